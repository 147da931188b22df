// Speech to text for recorded voice: ffmpeg turns an audio file into 16 kHz mono WAV,
// then a local whisper program (its path and model file are settings) transcribes it.
//
//   auto t = whisper::NewTranscriber("/opt/whisper/main", "/opt/whisper/ggml-base.bin");
//   if (!t) return Fail(t.error());                       // the tmp folder can't be made
//   auto text = (*t)->Transcribe(ctx, "/home/u/.quorvane/tmp/AwACAg.ogg");
//
// The caller owns the audio file and removes it; the transcriber makes one WAV file per
// call, named after the audio's base name (voice.ogg -> voice.wav) in the product's
// tmp folder, and always removes it. That file is created afresh, readable by the
// owner only; a name already taken there (another transcription of the same base name,
// or a stray file) fails the call instead of being reused, so two recordings never mix.
// Callers give audio files distinct base names.
//
// Both programs end with the context of the call (their whole process group is
// stopped). Failures wrap their cause, so a missing program or a refused access reads
// with the system's own words ("executable file not found", "no such file or
// directory", "permission denied"):
//   "ffmpeg conversion failed: <cause> (output: <ffmpeg's output>)"
//   "whisper transcription failed: <cause> (stderr: <whisper's errors>)"
//   "whisper transcription failed: <cause>"           (the program could not be started)
// An empty transcript is no error: the callers decide what no speech means.
//
// A transcriber holds no lock and serves several calls at once.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace quorvane::whisper {

class Transcriber {
 public:
  Transcriber(std::string whisper_path, std::string model_path, std::filesystem::path tmp_dir);

  // The recognised text of one audio file, its lines joined by single blanks.
  [[nodiscard]] base::Result<std::string> Transcribe(const base::Context& ctx, const std::string& audio_path) const;

  const std::string& WhisperPath() const { return whisper_path_; }
  const std::string& ModelPath() const { return model_path_; }
  const std::filesystem::path& TmpDir() const { return tmp_dir_; }

 private:
  std::string whisper_path_;
  std::string model_path_;
  std::filesystem::path tmp_dir_;
};

// Makes the product's tmp folder (0755) and a transcriber working in it. Neither the
// program nor the model is looked for here.
[[nodiscard]] base::Result<std::shared_ptr<Transcriber>> NewTranscriber(std::string whisper_path,
                                                                        std::string model_path);

namespace detail {
// The WAV file for an audio path: its base name less the part from the last "." (a dot
// in a folder name does not count), plus ".wav", in `tmp_dir`.
std::filesystem::path WavPathFor(const std::filesystem::path& tmp_dir, std::string_view audio_path);
// The transcript in whisper's output: each line trimmed, empty lines and the program's
// diagnostics ("whisper_...", "system_info...", "main:...") dropped, the rest joined by
// single blanks.
std::string CleanOutput(std::string_view output);
}  // namespace detail

}  // namespace quorvane::whisper
