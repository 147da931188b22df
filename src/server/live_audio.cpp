// Dictation from a client's microphone: audio_start, audio_chunk (Base64 pieces) and
// audio_stop, which transcribes the recording with the local whisper setup.
//
// Each connection records into a buffer of its own (keyed by its writer), so two
// clients dictating at once never mix their pieces; the buffer goes when the
// connection closes.
#include <fmt/format.h>

#include <optional>
#include <random>
#include <string_view>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "config/settings.hpp"
#include "livemode/controller.hpp"
#include "paths/paths.hpp"
#include "platform/fs.hpp"
#include "server/live_requests.hpp"
#include "server/payload.hpp"
#include "server/requests.hpp"
#include "whisper/transcriber.hpp"

namespace quorvane::server {

using base::Json;

namespace {

constexpr size_t kMaxAudioBytes = 26'214'400;  // 25 MiB

Json Result(bool ok, std::string text, std::string error, std::string phase, bool retryable) {
  Json out = Json::object();
  out["ok"] = ok;
  if (!text.empty()) out["text"] = std::move(text);
  if (!error.empty()) out["error"] = std::move(error);
  if (!phase.empty()) out["phase"] = std::move(phase);
  if (retryable) out["retryable"] = true;
  return out;
}

Json Failed(std::string error, std::string phase, bool retryable = false) {
  return Result(false, {}, std::move(error), std::move(phase), retryable);
}

// A program, model or file that is missing or unusable needs setup; anything else may
// pass on a second try.
std::pair<std::string, bool> ClassifyTranscriptionError(const base::Error& err) {
  const std::string text = base::ToLower(err.message());
  for (const char* setup : {"executable file not found", "no such file or directory", "permission denied"}) {
    if (text.find(setup) != std::string::npos) return {"setup", false};
  }
  return {"transcription", true};
}

// The Base64 text of a payload that is exactly {"data":"..."} (white space allowed
// between the tokens) with nothing to unescape in the text: the form clients send,
// read without building a JSON document. Anything else is read by the JSON reader.
std::optional<std::string_view> PlainData(std::string_view p) {
  auto skip = [&] {
    while (!p.empty() && (p.front() == ' ' || p.front() == '\t' || p.front() == '\n' || p.front() == '\r')) {
      p.remove_prefix(1);
    }
  };
  auto take = [&](std::string_view token) {
    skip();
    if (!p.starts_with(token)) return false;
    p.remove_prefix(token.size());
    return true;
  };
  if (!take("{") || !take("\"data\"") || !take(":") || !take("\"")) return std::nullopt;
  const size_t end = p.find_first_of("\"\\");
  if (end == std::string_view::npos || p[end] != '"') return std::nullopt;
  const std::string_view data = p.substr(0, end);
  p.remove_prefix(end + 1);
  if (!take("}")) return std::nullopt;
  skip();
  if (!p.empty()) return std::nullopt;
  return data;
}

// Removes the file when it goes out of scope.
struct RemoveOnExit {
  std::filesystem::path path;
  ~RemoveOnExit() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

}  // namespace

void LiveRequests::ConnectionClosed(const ResponseWriter& writer) {
  std::lock_guard lock(audio_mu_);
  audio_.erase(&writer);
  if (auto it = transcribing_.find(&writer); it != transcribing_.end()) it->second();
}

void LiveRequests::HandleAudioStart(const RPCMessage& msg, ResponseWriter& w) {
  {
    std::lock_guard lock(audio_mu_);
    audio_.erase(&w);
  }
  w.Send(Reply(msg, "response", detail::Sorted({{"ok", true}})));
}

void LiveRequests::HandleAudioChunk(const RPCMessage& msg, ResponseWriter& w) {
  std::string data_text;
  std::optional<std::string_view> data = PlainData(msg.Payload.text);
  if (!data) {
    auto obj = detail::PayloadObject(msg);
    base::Status st = obj ? detail::ReadText(*obj, "data", data_text) : base::Status(base::Fail(obj.error()));
    if (!st) {
      w.Send(PlainFailure(msg, "Invalid audio chunk payload: " + st.error().message()));
      return;
    }
    data = data_text;
  }
  std::string piece;
  if (auto decoded = base::Base64DecodeStrict(*data, piece); !decoded) {
    w.Send(PlainFailure(msg, "Invalid audio chunk encoding: " + decoded.error().message()));
    return;
  }
  if (piece.empty()) {
    w.Send(Reply(msg, "response", detail::Sorted({{"ok", true}})));
    return;
  }
  std::lock_guard lock(audio_mu_);
  Recording& rec = audio_[&w];
  if (rec.size + piece.size() > kMaxAudioBytes) {
    // The client starts over: what it sent so far is dropped, memory included.
    audio_.erase(&w);
    w.Send(PlainFailure(msg, fmt::format("Audio recording is larger than {} MB.", kMaxAudioBytes >> 20)));
    return;
  }
  rec.size += piece.size();
  rec.pieces.push_back(std::move(piece));
  w.Send(Reply(msg, "response", detail::Sorted({{"ok", true}})));
}

void LiveRequests::HandleAudioStop(const RPCMessage& msg, ResponseWriter& w) {
  Recording audio;
  // ffmpeg and whisper end with the request: when the daemon stops or the client leaves.
  auto [ctx, cancel] = base::WithCancel(basis_.root);
  {
    std::lock_guard lock(audio_mu_);
    if (auto it = audio_.find(&w); it != audio_.end()) {
      audio = std::move(it->second);
      audio_.erase(it);
    }
    transcribing_[&w] = cancel;
  }
  Json result = TranscribeWebviewAudio(ctx, audio);
  {
    std::lock_guard lock(audio_mu_);
    transcribing_.erase(&w);
  }
  cancel();
  w.Send(Reply(msg, "audio_transcription_result", result));
}

base::Result<std::shared_ptr<whisper::Transcriber>> LiveRequests::EnsureTranscriber() {
  std::lock_guard lock(transcriber_mu_);
  if (transcriber_) return transcriber_;
  // The settings name the pair; the live-mode configuration only when they name neither.
  std::string program, model;
  bool from_settings = false;
  if (basis_.settings) {
    const auto lm = basis_.settings->Get().live_mode;
    if (!detail::Blank(lm.whisper_binary) || !detail::Blank(lm.whisper_model)) {
      program = detail::Trimmed(lm.whisper_binary);
      model = detail::Trimmed(lm.whisper_model);
      from_settings = true;
    }
  }
  if (!from_settings) {
    std::lock_guard config_lock(config_mu_);
    if (config_) {
      program = detail::Trimmed(config_->WhisperBinary);
      model = detail::Trimmed(config_->WhisperModel);
    }
  }
  if (program.empty() || model.empty()) {
    return base::Fail(
        "Voice input requires local Whisper setup. Set Whisper binary and Whisper model in Settings > Integrations.");
  }
  auto made = whisper::NewTranscriber(program, model);
  if (!made) return base::Fail(made.error());
  transcriber_ = *made;
  return transcriber_;
}

Json LiveRequests::TranscribeWebviewAudio(const base::Context& ctx, const Recording& audio) {
  if (audio.size == 0) return Failed("No audio was captured.", "recording");
  auto transcriber = EnsureTranscriber();
  if (!transcriber) return Failed(transcriber.error().message(), "setup");
  const std::filesystem::path dir = paths::GetTmpDir();
  if (auto st = platform::MakeDirs(dir, 0755); !st) {
    return Failed("Failed to prepare audio temp directory: " + st.error().message(), "recording");
  }
  // A fresh name, created here and readable by the owner only: no other file is
  // written in its place.
  std::filesystem::path file;
  base::Status created = base::Fail("no name left");
  std::random_device seed;
  std::mt19937_64 random(static_cast<uint64_t>(seed()) << 32 | seed());
  for (int attempt = 0; attempt < 16 && !created; ++attempt) {
    file = dir / fmt::format("quorvane-webview-audio-{}.webm", random() % 10'000'000'000ULL);
    created = platform::CreateFileExclusive(file, 0600);
  }
  if (!created) return Failed("Failed to create audio temp file: " + created.error().message(), "recording");
  RemoveOnExit cleanup{file};
  for (const auto& piece : audio.pieces) {
    if (auto st = platform::AppendFile(file, piece, 0600); !st) {
      return Failed("Failed to save audio: " + st.error().message(), "recording");
    }
  }
  auto text = (*transcriber)->Transcribe(ctx, file.string());
  if (!text) {
    auto [phase, retryable] = ClassifyTranscriptionError(text.error());
    return Failed(text.error().message(), phase, retryable);
  }
  std::string trimmed = detail::Trimmed(*text);
  if (trimmed.empty()) return Failed("No speech was detected.", "transcription", true);
  return Result(true, std::move(trimmed), {}, {}, false);
}

}  // namespace quorvane::server
