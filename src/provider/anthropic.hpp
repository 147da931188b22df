// The client for Anthropic's Messages API.
//
//   auto p = NewAnthropicProvider(key, "claude-sonnet-4-6");
//   p->ChatStream(ctx, req, [&](const StreamChunk& c) -> base::Status { ... });
//
// With extended thinking on, the API wants each signed thinking block back, unchanged,
// at the head of the assistant message that carries the tool calls it led to. The
// stream hands every finished block to the callback as a "thinking_block" chunk (and
// Chat returns them in ChatResponse::Thinking); the caller keeps them on the assistant
// message (Message::Thinking), and the next request sends them back.
//
// An "error" event inside a stream fails the reply with the event's error type as the
// error's code; "overloaded_error" and "api_error" are the service's passing trouble,
// like an HTTP 529 or 500 (IsServerSideError). A stream that began (message_start) and
// ends without message_stop is cut: ChatStream fails it as "stream interrupted by
// network instability: ...", a retryable network failure.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "provider/provider.hpp"
#include "provider/sender.hpp"
#include "base/json_fwd.hpp"

namespace quorvane::provider {

// The built-in address of the Anthropic API (scheme and host).
inline constexpr std::string_view kAnthropicAPIBaseURL = "https://api.anthropic.com";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
// Output limit when the request sets none, and the thinking budget.
inline constexpr int64_t kAnthropicDefaultMaxTokens = 8192;
inline constexpr int64_t kAnthropicThinkingBudget = 2048;
// With thinking on, a top_p below this is refused by the API and is left out.
inline constexpr double kAnthropicThinkingMinTopP = 0.95;
// Thinking is asked for only when the output limit is at least this.
inline constexpr int64_t kAnthropicThinkingMinMaxTokens = 4000;

// True for the models that take a thinking budget (the id, in any letter case,
// contains "claude-3-7", "claude-sonnet-4-6" or "claude-haiku-4-5").
bool SupportsAnthropicExtendedThinking(std::string_view model);

class AnthropicProvider : public Provider {
 public:
  // `api_base` replaces the built-in API address (a gateway, a model served on this
  // machine); the Messages endpoint is that address followed by "/v1/messages", or by
  // "/messages" when it ends with "/v1", or the address itself when it ends with
  // "/v1/messages".
  AnthropicProvider(std::string api_key, std::string model, std::string api_base = {});

  base::Result<ChatResponse> Chat(const base::Context& ctx, const ChatRequest& req) override;
  base::Status ChatStream(const base::Context& ctx, const ChatRequest& req, const StreamCallback& cb) override;
  // Always fails: the API has no embeddings.
  base::Result<std::vector<std::vector<float>>> Embed(const base::Context& ctx,
                                                      const std::vector<std::string>& texts) override;
  std::string Name() const override { return "anthropic"; }

  const std::string& model() const { return model_; }
  // The full Messages address.
  const std::string& endpoint() const { return endpoint_; }

  // The request body for `req` (exposed for tests).
  base::Json BuildRequest(const ChatRequest& req, bool stream) const;
  // Whether `req` is sent with a thinking budget.
  bool ThinkingEnabled(const ChatRequest& req) const;
  // Maps a whole reply (decoded JSON; `raw` is its text, so tool inputs keep their bytes).
  static ChatResponse ParseResponse(const base::Json& reply, std::string_view raw = {});
  // Reads a streamed reply, delivering chunks to `cb`.
  base::Status ProcessStream(ByteSource& body, const StreamCallback& cb) const;

 private:
  RequestHeaders headers() const;

  std::string api_key_;
  std::string model_;
  std::string endpoint_;
};

std::unique_ptr<AnthropicProvider> NewAnthropicProvider(std::string api_key, std::string model,
                                                        std::string api_base = {});

}  // namespace quorvane::provider
