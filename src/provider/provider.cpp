/*
 * Turns the provider-neutral records into their JSON form and reads token counts back from it.
 * Each conversion hands a field list, written as a generic lambda, to the shared JSON helpers,
 * which run it over the record. Always writes a field even at zero or empty, while IfSet leaves it
 * out. AnswerText stands apart and filters stream chunks down to answer text.
 */
#include "provider/provider.hpp"

#include "base/json.hpp"
#include "base/json_strict.hpp"

namespace quorvane::provider {

namespace json = base::json;
using base::Json;

// One list serves both writing and reading, so a counter added here is handled in both directions.
constexpr auto kUsageFields = [](auto& f, auto& v) {
  f.Always("input_tokens", v.InputTokens);
  f.Always("output_tokens", v.OutputTokens);
  f.IfSet("cached_input_tokens", v.CachedInputTokens);
  f.IfSet("cache_creation_tokens", v.CacheCreationTokens);
  f.IfSet("reasoning_output_tokens", v.ReasoningOutputTokens);
};

Json ToJson(const Usage& v) { return json::Write(v, kUsageFields); }

Usage UsageFromJson(const Json& j) { return json::ReadTolerant<Usage>(j, kUsageFields); }

Json ToJson(const ChatRequest& x) {
  return json::Write(x, [](auto& f, auto& v) {
    f.Always("model", v.Model);
    f.Always("messages", v.Messages);
    f.IfSet("max_tokens", v.MaxTokens);
    f.IfSet("temperature", v.Temperature);
    f.IfSet("top_p", v.TopP);
    f.IfSet("tools", v.Tools);
    f.IfSet("system", v.SystemPrompt);
  });
}

Json ToJson(const ChatResponse& x) {
  return json::Write(x, [](auto& f, auto& v) {
    f.Always("id", v.ID);
    f.Always("model", v.Model);
    f.Always("content", v.Content);
    f.IfSet("tool_calls", v.ToolCalls);
    f.Always("stop_reason", v.StopReason);
    f.Always("usage", v.Usage);
    f.IfSet("thinking_blocks", v.Thinking);
  });
}

std::string_view ChunkKindName(ChunkKind kind) {
  switch (kind) {
    case ChunkKind::kContentBlockDelta: return "content_block_delta";
    case ChunkKind::kToolUse: return "tool_use";
    case ChunkKind::kUsage: return "usage";
    case ChunkKind::kMessageDelta: return "message_delta";
    case ChunkKind::kMessageStop: return "message_stop";
    case ChunkKind::kThinkingBlock: return "thinking_block";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "unknown";
}

// The result views c.Delta, so it must not outlive the chunk. Delta "Hi" beside a non-empty
// ReasoningDelta yields "", since reasoning rules out the whole chunk.
std::string_view AnswerText(const StreamChunk& c) {
  if (c.Type != ChunkKind::kContentBlockDelta || c.ReasoningMarker || !c.ReasoningDelta.empty()) return {};
  return c.Delta;
}

Json ToJson(const StreamChunk& x) {
  return json::Write(x, [](auto& f, auto& v) {
    f.Always("type", ChunkKindName(v.Type));
    f.IfSet("delta", v.Delta);
    f.IfSet("reasoning_delta", v.ReasoningDelta);
    f.IfSet("reasoning_marker", v.ReasoningMarker);
    f.IfSet("tool_use", v.ToolUse);
    f.IfSet("stop_reason", v.StopReason);
    f.IfSet("usage", v.Usage);
    f.IfSet("thinking", v.Thinking);
  });
}

}  // namespace quorvane::provider
