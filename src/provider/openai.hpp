// Clients for OpenAI's protocols: chat completions (also spoken by OpenRouter, DeepSeek,
// Mistral, MiniMax, Zhipu, xAI, Gemini's compatible endpoint and the hosted gateway)
// and the Responses API.
//
// Reasoning never joins the answer. The chat-completions stream shows a service's
// reasoning text between "<thinking>" markers: the reasoning chunks carry it in
// ReasoningDelta and the markers are flagged ReasoningMarker, so AnswerText() keeps
// only the answer. The Responses stream delivers reasoning summaries and text as
// ReasoningDelta only, and each finished reasoning item as a "thinking_block" chunk
// (ChatResponse::Thinking for whole replies): kept on the assistant message
// (Message::Thinking), it goes back ahead of that message's output in the next
// request, encrypted, since nothing is stored with the service.
//
// A stream that ends before its end event (a finish reason or "[DONE]" for chat
// completions; response.completed, response.incomplete or response.failed for
// Responses) is a cut stream: ChatStream fails it as "stream interrupted by network
// instability: ...", a retryable network failure, never a finished answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "provider/provider.hpp"
#include "provider/sender.hpp"
#include "base/json_fwd.hpp"

namespace quorvane::provider {

// Default service addresses (settings of the product; clients take their own base
// address and fall back to these when it is empty).
inline constexpr std::string_view kOpenAIAPIBaseURL = "https://api.openai.com";
// The product's web address, sent to OpenRouter as the referring site.
inline constexpr std::string_view kProductWebURL = "https://quorvane.dev";

// Markers of provider hosts inside a base address.
inline constexpr std::string_view kZhipuHostMarker = "bigmodel.cn";      // the older host
inline constexpr std::string_view kZhipuNewHostMarker = "api.z.ai";      // the current host
inline constexpr std::string_view kGeminiHostMarker = "generativelanguage.googleapis.com";
inline constexpr std::string_view kXAIHostMarker = "api.x.ai";

// The attempt time-out for a configured value in milliseconds: 0 gives 120 s, anything
// below 30 s gives 30 s.
std::chrono::milliseconds OpenAIAttemptTimeout(int64_t ms);

class OpenAIProvider : public Provider {
 public:
  OpenAIProvider(std::string api_key, std::string model, std::string base_url, std::string organization,
                 std::string project, int64_t attempt_timeout_ms);

  base::Result<ChatResponse> Chat(const base::Context& ctx, const ChatRequest& req) override;
  base::Status ChatStream(const base::Context& ctx, const ChatRequest& req, const StreamCallback& cb) override;
  base::Result<std::vector<std::vector<float>>> Embed(const base::Context& ctx,
                                                     const std::vector<std::string>& texts) override;
  std::string Name() const override;

  const std::string& model() const { return model_; }
  // The full chat-completions address.
  const std::string& BaseURL() const { return base_url_; }
  std::chrono::milliseconds AttemptTimeout() const { return attempt_timeout_; }

  // The request body for `req` (exposed for tests).
  base::Json BuildRequest(const ChatRequest& req, bool stream) const;
  // True when the address is OpenAI's own service, which takes the output limit as
  // "max_completion_tokens" (compatible services take "max_tokens").
  bool SendsMaxCompletionTokens() const;
  // The headers of a call (logs the masked key).
  RequestHeaders headers() const;
  // Reads a streamed reply, delivering chunks to `cb`.
  base::Status ProcessStream(ByteSource& body, const StreamCallback& cb) const;

  // The compact text of BuildRequest(req, stream), as sent: the same bytes as its Dump,
  // with the tool list and the system message written once and copied while a request
  // carries the same ones as the one before.
  std::string RequestText(const ChatRequest& req, bool stream) const;

 private:
  // The written tool list and system message of the last request, with what they were
  // written from.
  struct WrittenParts {
    std::vector<Tool> tools;
    std::string tools_text;
    std::string system_prompt;
    std::string system_text;
  };
  base::Json BuildTree(const ChatRequest& req, bool stream, const WrittenParts* parts) const;
  // Sends the body with the retry loop of Chat (`stream` off) or ChatStream (on): up to
  // 6 or 5 attempts with a doubling back-off from 1 s, and one retried 429.
  [[nodiscard]] base::Result<SentRequest> send(const base::Context& ctx, const std::string& body, const RequestHeaders& h,
                                 bool stream) const;

  std::string api_key_;
  std::string model_;
  std::string base_url_;
  std::string organization_;
  std::string project_;
  std::chrono::milliseconds attempt_timeout_;
  bool max_completion_tokens_ = false;  // SendsMaxCompletionTokens()
  mutable std::mutex written_mu_;
  mutable std::shared_ptr<const WrittenParts> written_;
};

std::unique_ptr<OpenAIProvider> NewOpenAIProvider(std::string api_key, std::string model, std::string base_url,
                                                  std::string organization, std::string project,
                                                  int64_t attempt_timeout_ms);

// Parses a whole chat-completions reply (already decoded as JSON).
ChatResponse ParseResponse(const base::Json& reply);

// The wait before retrying a 429: "Retry-After" of 1 to 5 whole seconds is taken as it
// is; otherwise the back-off plus up to 499 ms of jitter, at most 3 s.
std::chrono::milliseconds RateLimitBackoff(const HTTPResponse& resp, std::chrono::milliseconds backoff);
std::chrono::milliseconds RateLimitBackoff(std::string_view retry_after, std::chrono::milliseconds backoff);

class OpenAIResponsesProvider : public Provider {
 public:
  OpenAIResponsesProvider(std::string api_key, std::string model, std::string base_url, std::string organization,
                          std::string project, int64_t attempt_timeout_ms);

  base::Result<ChatResponse> Chat(const base::Context& ctx, const ChatRequest& req) override;
  base::Status ChatStream(const base::Context& ctx, const ChatRequest& req, const StreamCallback& cb) override;
  base::Result<std::vector<std::vector<float>>> Embed(const base::Context& ctx,
                                                     const std::vector<std::string>& texts) override;
  std::string Name() const override;

  const std::string& model() const { return model_; }
  // The full Responses address.
  const std::string& BaseURL() const { return base_url_; }
  std::chrono::milliseconds AttemptTimeout() const { return attempt_timeout_; }

  base::Json BuildRequest(const ChatRequest& req, bool stream) const;
  base::Status ProcessStream(ByteSource& body, const StreamCallback& cb) const;

 private:
  RequestHeaders headers() const;

  std::string api_key_;
  std::string model_;
  std::string base_url_;
  std::string organization_;
  std::string project_;
  std::chrono::milliseconds attempt_timeout_;
  int64_t attempt_timeout_ms_;
};

std::unique_ptr<OpenAIResponsesProvider> NewOpenAIResponsesProvider(std::string api_key, std::string model,
                                                                    std::string base_url, std::string organization,
                                                                    std::string project,
                                                                    int64_t attempt_timeout_ms);

// The Responses address for a configured base address.
std::string NormalizeResponsesBaseURL(std::string_view base_url);

// Parses a whole Responses reply (already decoded as JSON).
ChatResponse ParseResponsesResponse(const base::Json& reply);

}  // namespace quorvane::provider
