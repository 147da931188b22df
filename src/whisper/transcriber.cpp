/*
 * Turns recorded speech into text by running two child programs in turn, with a WAV file passed
 * between them. Transcribe derives the WAV's path, reserves that file, has ffmpeg fill it and then
 * lets the whisper program read it; CleanOutput reduces what that program prints to the spoken
 * words. The tmp folder has to exist before Transcribe runs: NewTranscriber makes it, while the
 * bare constructor does not.
 */
#include "whisper/transcriber.hpp"

#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "paths/paths.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace quorvane::whisper {

namespace fs = std::filesystem;

namespace detail {

fs::path WavPathFor(const fs::path& tmp_dir, std::string_view audio_path) {
  std::string_view base = audio_path;
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (auto slash = base.rfind('/'); slash != std::string_view::npos && base.size() > 1) {
    base.remove_prefix(slash + 1);
  }
  // The last dot counts: "talk.v2.ogg" becomes "talk.v2.wav", and a name without a dot just gains
  // ".wav".
  if (auto dot = base.rfind('.'); dot != std::string_view::npos) base = base.substr(0, dot);
  return tmp_dir / (std::string(base) + ".wav");
}

std::string CleanOutput(std::string_view output) {
  std::vector<std::string> kept;
  for (std::string_view line : base::Split(output, "\n")) {
    line = base::TrimSpace(line);
    // The prefixes are tested after trimming, so indented diagnostics go too: "main: x\n Hello
    // \n\n there" gives "Hello there".
    if (line.empty() || base::StartsWith(line, "whisper_") || base::StartsWith(line, "system_info") ||
        base::StartsWith(line, "main:")) {
      continue;
    }
    kept.emplace_back(line);
  }
  return base::Join(kept, " ");
}

}  // namespace detail

Transcriber::Transcriber(std::string whisper_path, std::string model_path, fs::path tmp_dir)
    : whisper_path_(std::move(whisper_path)), model_path_(std::move(model_path)), tmp_dir_(std::move(tmp_dir)) {}

base::Result<std::shared_ptr<Transcriber>> NewTranscriber(std::string whisper_path, std::string model_path) {
  fs::path tmp = paths::GetTmpDir();
  if (auto st = platform::MakeDirs(tmp, 0755); !st) return base::Fail(st.error());
  return std::make_shared<Transcriber>(std::move(whisper_path), std::move(model_path), std::move(tmp));
}

base::Result<std::string> Transcriber::Transcribe(const base::Context& ctx, const std::string& audio_path) const {
  const fs::path wav = detail::WavPathFor(tmp_dir_, audio_path);

  // The WAV file is ours from here on: made fresh and owner-only, removed on every way
  // out (ffmpeg's -y then writes into it, keeping its mode).
  if (auto st = platform::CreateFileExclusive(wav, 0600); !st) {
    return base::Fail(base::Wrapf(st.error(), "ffmpeg conversion failed: {} (output: )", st.error()));
  }
  // Declared after the file was created, so a call that found the name taken returns earlier and
  // leaves the other call's WAV in place. The error_code overload keeps a failed removal from
  // throwing out of the destructor.
  struct RemoveOnExit {
    const fs::path& path;
    ~RemoveOnExit() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } remove_wav{wav};

  platform::ProcessOptions convert;
  convert.args = {"ffmpeg", "-y", "-i", audio_path, "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le", wav.string()};
  // ffmpeg reports on stderr; merging the streams puts that report in stdout_text, which the
  // failure message quotes.
  convert.combine_output = true;
  auto converted = platform::RunProcess(ctx, std::move(convert));
  base::Status conversion = converted ? converted->Check() : base::Status(base::Fail(converted.error()));
  if (!conversion) {
    const std::string output = converted ? converted->stdout_text : std::string();
    return base::Fail(
        base::Wrapf(conversion.error(), "ffmpeg conversion failed: {} (output: {})", conversion.error(), output));
  }

  platform::ProcessOptions recognize;
  // "-nt" turns timestamps off, as CleanOutput would leave them in the text; "-l auto" has the
  // language detected.
  recognize.args = {whisper_path_, "-m", model_path_, "-f", wav.string(), "-nt", "-l", "auto"};
  auto recognized = platform::RunProcess(ctx, std::move(recognize));
  if (!recognized) return base::Fail(base::Error::Wrap("whisper transcription failed", recognized.error()));
  if (auto st = recognized->Check(); !st) {
    return base::Fail(
        base::Wrapf(st.error(), "whisper transcription failed: {} (stderr: {})", st.error(), recognized->stderr_text));
  }

  std::string text = detail::CleanOutput(recognized->stdout_text);
  base::log::Printf("Transcribed text: {}", text);
  return text;
}

}  // namespace quorvane::whisper
