#include "provider/provider.hpp"

#include "base/json.hpp"
#include "base/json_strict.hpp"

namespace quorvane::provider {

namespace json = base::json;
using base::Json;

Json ToJson(const Usage& x) {
  return json::Write(x, [](auto& f, auto& v) {
    f.Always("input_tokens", v.InputTokens);
    f.Always("output_tokens", v.OutputTokens);
    f.IfSet("cached_input_tokens", v.CachedInputTokens);
    f.IfSet("cache_creation_tokens", v.CacheCreationTokens);
    f.IfSet("reasoning_output_tokens", v.ReasoningOutputTokens);
  });
}

Usage UsageFromJson(const Json& j) {
  Usage u;
  u.InputTokens = json::GetInt(j, "input_tokens");
  u.OutputTokens = json::GetInt(j, "output_tokens");
  u.CachedInputTokens = json::GetInt(j, "cached_input_tokens");
  u.CacheCreationTokens = json::GetInt(j, "cache_creation_tokens");
  u.ReasoningOutputTokens = json::GetInt(j, "reasoning_output_tokens");
  return u;
}

Json ToJson(const ChatRequest& v) {
  Json j = Json::object();
  j["model"] = v.Model;
  j["messages"] = protocol::ToJsonList(v.Messages);
  json::PutNonZero(j, "max_tokens", v.MaxTokens);
  json::PutNonZero(j, "temperature", v.Temperature);
  json::PutNonZero(j, "top_p", v.TopP);
  if (!v.Tools.empty()) {
    Json tools = Json::array();
    for (const auto& t : v.Tools) tools.push_back(protocol::ToJson(t));
    j["tools"] = std::move(tools);
  }
  json::PutNonEmpty(j, "system", v.SystemPrompt);
  return j;
}

Json ToJson(const ChatResponse& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["model"] = v.Model;
  j["content"] = v.Content;
  if (!v.ToolCalls.empty()) {
    Json calls = Json::array();
    for (const auto& c : v.ToolCalls) calls.push_back(protocol::ToJson(c));
    j["tool_calls"] = std::move(calls);
  }
  j["stop_reason"] = v.StopReason;
  j["usage"] = ToJson(v.Usage);
  if (!v.Thinking.empty()) {
    Json blocks = Json::array();
    for (const auto& b : v.Thinking) blocks.push_back(protocol::ToJson(b));
    j["thinking_blocks"] = std::move(blocks);
  }
  return j;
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
  return "unknown";
}

std::string_view AnswerText(const StreamChunk& c) {
  if (c.Type != ChunkKind::kContentBlockDelta || c.ReasoningMarker || !c.ReasoningDelta.empty()) return {};
  return c.Delta;
}

Json ToJson(const StreamChunk& v) {
  Json j = Json::object();
  j["type"] = ChunkKindName(v.Type);
  json::PutNonEmpty(j, "delta", v.Delta);
  json::PutNonEmpty(j, "reasoning_delta", v.ReasoningDelta);
  json::PutTrue(j, "reasoning_marker", v.ReasoningMarker);
  if (v.ToolUse) j["tool_use"] = protocol::ToJson(*v.ToolUse);
  json::PutNonEmpty(j, "stop_reason", v.StopReason);
  if (v.Usage) j["usage"] = ToJson(*v.Usage);
  if (v.Thinking) j["thinking"] = protocol::ToJson(*v.Thinking);
  return j;
}

}  // namespace quorvane::provider
