#include "provider/stream_chunks.hpp"

#include "base/json.hpp"

namespace quorvane::provider {

base::Status Emit(const StreamCallback& cb, StreamChunk chunk, bool& callback_failed) {
  auto st = cb(chunk);
  if (!st) callback_failed = true;
  return st;
}

StreamChunk TextChunk(std::string text) {
  StreamChunk c;
  c.Type = ChunkKind::kContentBlockDelta;
  c.Delta = std::move(text);
  return c;
}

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
