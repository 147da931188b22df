/*
 * Builds the typed chunks passed to a stream callback and shapes the errors a stream read can end
 * with. Emit records in a flag that the callback failed, and StreamOutcomeForCaller reads such a
 * flag, so one stream needs the same flag in both. SentExcerpt gathers the start of the received
 * text while reading goes on and quotes it in an error when no usable answer came out.
 */
#include "provider/stream_chunks.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.hpp"
#include "base/text.hpp"
#include "provider/error_translation.hpp"

namespace quorvane::provider {

base::Status Emit(const StreamCallback& cb, StreamChunk chunk, bool& callback_failed) {
  auto st = cb(chunk);
  if (!st) callback_failed = true;
  return st;
}

base::Error CutStream(std::string_view end_event) {
  return base::Error(fmt::format("reply ended before {}: unexpected EOF", end_event));
}

// A callback's own error may look like a network failure; the flag keeps it from being relabelled
// as one.
base::Status StreamOutcomeForCaller(base::Status st, bool callback_failed) {
  if (!st && !callback_failed && IsRetryableNetworkError(st.error())) {
    return base::Fail(base::Error::Wrap("stream interrupted by network instability", st.error()));
  }
  return st;
}

namespace {
constexpr size_t kExcerptBytes = 300;
}  // namespace

void SentExcerpt::Line(std::string_view line) {
  if (text_.size() >= kExcerptBytes) return;
  if (!text_.empty()) text_ += '\n';
  // The line break counts too: at 299 bytes it fills the excerpt and leaves 300 - 300 = 0 for the
  // line. The inner min keeps the unsigned subtraction from wrapping.
  text_ += base::TruncateUTF8(line, kExcerptBytes - std::min(text_.size(), kExcerptBytes));
}

void SentExcerpt::Data(std::string_view payload) {
  // Set before the size check, so data that arrives after the excerpt is full still counts.
  any_data_ = true;
  if (text_.size() < kExcerptBytes) Line("data: " + std::string(base::TruncateUTF8(payload, kExcerptBytes)));
}

base::Error SentExcerpt::EmptyAnswer() const {
  return base::Errorf("the model service's answer held no content; it sent: {}", text_);
}

base::Error SentExcerpt::NotAStream() const {
  return base::Errorf("the model service's answer is not an event stream; it sent: {}", text_);
}

base::Error SentExcerpt::BrokenEvent(std::string_view payload) {
  // What came before a broken event is not the whole answer.
  return base::Errorf("the model service sent an event that is not a JSON object: {}",
                      base::TruncateUTF8(payload, kExcerptBytes));
}

std::optional<base::Error> EmptyReply(const ChatResponse& reply, std::string_view body) {
  if (!reply.Content.empty() || !reply.ToolCalls.empty() || !reply.Thinking.empty() || !reply.StopReason.empty()) {
    return std::nullopt;
  }
  SentExcerpt sent;
  sent.Line(body);
  return sent.EmptyAnswer();
}

StreamChunk TextChunk(std::string text) {
  StreamChunk c;
  c.Type = ChunkKind::kContentBlockDelta;
  c.Delta = std::move(text);
  return c;
}

// Has the same type as a text chunk; a receiver tells them apart by which field is filled.
StreamChunk ReasoningChunk(std::string text) {
  StreamChunk c;
  c.Type = ChunkKind::kContentBlockDelta;
  c.ReasoningDelta = std::move(text);
  return c;
}

StreamChunk UsageChunk(const Usage& u) {
  StreamChunk c;
  c.Type = ChunkKind::kUsage;
  c.Usage = u;
  return c;
}

StreamChunk ToolChunk(ToolUseBlock call) {
  StreamChunk c;
  c.Type = ChunkKind::kToolUse;
  c.ToolUse = std::move(call);
  return c;
}

StreamChunk StopReasonChunk(std::string reason) {
  StreamChunk c;
  c.Type = ChunkKind::kMessageDelta;
  c.StopReason = std::move(reason);
  return c;
}

StreamChunk StopChunk() {
  StreamChunk c;
  c.Type = ChunkKind::kMessageStop;
  return c;
}

namespace wire {

// A member of another type, JSON null included, gives nullptr like a missing one, so callers need
// a single check.
const base::Json* Object(const base::Json& j, std::string_view key) {
  const base::Json* v = base::json::Find(j, key);
  return v && v->is_object() ? v : nullptr;
}

const base::Json* Array(const base::Json& j, std::string_view key) {
  const base::Json* v = base::json::Find(j, key);
  return v && v->is_array() ? v : nullptr;
}

}  // namespace wire

}  // namespace quorvane::provider
