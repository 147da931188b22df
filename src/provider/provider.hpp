// The model-provider interface and the provider-neutral request, reply and stream
// records that every client maps to its own wire protocol.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "protocol/records.hpp"

namespace quorvane::provider {

using protocol::Message;
using protocol::ThinkingBlock;
using protocol::Tool;
using protocol::ToolUseBlock;

// Token counts of one call; 0 when the service does not report a counter.
struct Usage {
  int64_t InputTokens = 0;            // "input_tokens"
  int64_t OutputTokens = 0;           // "output_tokens"
  int64_t CachedInputTokens = 0;      // "cached_input_tokens", left out when 0
  int64_t CacheCreationTokens = 0;    // "cache_creation_tokens", left out when 0
  int64_t ReasoningOutputTokens = 0;  // "reasoning_output_tokens", left out when 0
  bool operator==(const Usage&) const = default;
};

struct ChatRequest {
  std::string Model;              // "model": not sent; clients use their own model
  std::vector<Message> Messages;  // "messages"
  int64_t MaxTokens = 0;          // "max_tokens", left out when 0 (client default)
  double Temperature = 0;         // "temperature", left out when 0 (not set)
  double TopP = 0;                // "top_p", left out when 0 (not set)
  std::vector<Tool> Tools;        // "tools", left out when empty
  std::string SystemPrompt;       // "system", left out when empty
  bool operator==(const ChatRequest&) const = default;
};

struct ChatResponse {
  std::string ID;                        // "id"
  std::string Model;                     // "model"
  std::string Content;                   // "content"
  std::vector<ToolUseBlock> ToolCalls;   // "tool_calls", left out when empty
  std::string StopReason;                // "stop_reason"
  provider::Usage Usage;                    // "usage"
  // "thinking_blocks", left out when empty: the reply's signed reasoning blocks, to be
  // kept on the assistant message (Message::Thinking) and sent back with it.
  std::vector<ThinkingBlock> Thinking;
  bool operator==(const ChatResponse&) const = default;
};

// Kinds of stream chunk; the JSON form carries their names ("content_block_delta", ...).
enum class ChunkKind {
  kContentBlockDelta,  // "content_block_delta": answer text (Delta) and/or reasoning (ReasoningDelta)
  kToolUse,            // "tool_use": one complete tool call
  kUsage,              // "usage": token counts so far
  kMessageDelta,       // "message_delta": the stop reason
  kMessageStop,        // "message_stop": the reply is complete
  // "thinking_block": one complete reasoning block (`Thinking`) that the service wants
  // back unchanged with the assistant message in the next request: the caller keeps it
  // on Message::Thinking.
  kThinkingBlock,
};

// The kind's name in the JSON form.
std::string_view ChunkKindName(ChunkKind kind);

struct StreamChunk {
  ChunkKind Type = ChunkKind::kContentBlockDelta;  // "type"
  std::string Delta;                     // "delta", left out when empty
  std::string ReasoningDelta;            // "reasoning_delta", left out when empty
  // "reasoning_marker", left out when false: Delta is display text that opens or closes
  // a block of reasoning, not part of the answer.
  bool ReasoningMarker = false;
  std::optional<ToolUseBlock> ToolUse;   // "tool_use", left out when absent
  std::string StopReason;                // "stop_reason", left out when empty
  std::optional<provider::Usage> Usage;    // "usage", left out when absent
  std::optional<ThinkingBlock> Thinking;  // "thinking", left out when absent
  bool operator==(const StreamChunk&) const = default;
};

// The part of a chunk that belongs to the answer (what is kept as the assistant's
// text and sent back): the Delta of a content chunk that carries no reasoning and is
// no reasoning marker; "" for every other chunk.
std::string_view AnswerText(const StreamChunk& c);

// Receives one chunk. A returned error stops the stream: the client reads no more,
// calls the callback no more and returns that error from ChatStream.
using StreamCallback = std::function<base::Status(const StreamChunk&)>;

// One model service. A client is made once with its key, model and endpoint, keeps no
// other state and serves any number of concurrent calls.
class Provider {
 public:
  virtual ~Provider() = default;
  // One whole reply. The request's Model is not sent; the client's own model is.
  virtual base::Result<ChatResponse> Chat(const base::Context& ctx, const ChatRequest& req) = 0;
  // A streamed reply: `cb` is called on the caller's thread, once per chunk, in arrival
  // order. Returns after the stream ended (ok), failed, or was stopped by the callback.
  virtual base::Status ChatStream(const base::Context& ctx, const ChatRequest& req, const StreamCallback& cb) = 0;
  // One vector per text, in order; an empty list gives an empty result.
  virtual base::Result<std::vector<std::vector<float>>> Embed(const base::Context& ctx,
                                                             const std::vector<std::string>& texts) = 0;
  // The short provider id ("openai", "anthropic", ...). Never fails, never calls out.
  virtual std::string Name() const = 0;
};

base::Json ToJson(const Usage& v);
base::Json ToJson(const ChatRequest& v);
base::Json ToJson(const ChatResponse& v);
base::Json ToJson(const StreamChunk& v);
Usage UsageFromJson(const base::Json& j);

}  // namespace quorvane::provider
