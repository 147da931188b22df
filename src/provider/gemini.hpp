// The client for the native Gemini API: streamed replies from streamGenerateContent,
// whole replies collected from the stream, and embeddings with "text-embedding-004".
//
// The key travels only in the "key" query parameter; the sender reports addresses
// without their query, and every error text this client builds has the key removed.
// Gemini names function calls only by the function's name, so a reply's calls get ids
// of the form "call_<name>" (with "_2", "_3", ... when one function is called several
// times in one reply); a tool result is answered under the name of the call it answers.
// Thought parts are the model's reasoning: they arrive as ReasoningDelta only, so they
// never become the reply's text nor go back as the model's words.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "provider/provider.hpp"
#include "provider/sender.hpp"
#include "base/json_fwd.hpp"

namespace quorvane::provider {

// The built-in address of the Gemini API (scheme and host).
inline constexpr std::string_view kGeminiAPIBaseURL = "https://generativelanguage.googleapis.com";
// The model used when the client was made without one.
inline constexpr std::string_view kGeminiDefaultModel = "gemini-3-flash";
inline constexpr std::string_view kGeminiEmbeddingModel = "text-embedding-004";

class GeminiProvider : public Provider {
 public:
  // `api_base` replaces the built-in API address (tests, private deployments).
  GeminiProvider(std::string api_key, std::string model, std::string api_base = {});

  // Runs ChatStream and collects the reply.
  base::Result<ChatResponse> Chat(const base::Context& ctx, const ChatRequest& req) override;
  base::Status ChatStream(const base::Context& ctx, const ChatRequest& req, const StreamCallback& cb) override;
  base::Result<std::vector<std::vector<float>>> Embed(const base::Context& ctx,
                                                      const std::vector<std::string>& texts) override;
  std::string Name() const override { return "gemini"; }

  // The model as given at creation (may be empty: kGeminiDefaultModel is then used).
  const std::string& model() const { return model_; }
  // The address of `method` ("streamGenerateContent", ...) of `model`, without the query.
  std::string MethodURL(std::string_view model, std::string_view method) const;

  // The streamGenerateContent body for `req` (exposed for tests).
  base::Json BuildRequest(const ChatRequest& req) const;
  // The "contents" list for a conversation.
  static base::Json ConvertMessages(const std::vector<Message>& messages);
  // Reads a streamed reply, delivering chunks to `cb`.
  base::Status ProcessStream(ByteSource& body, const StreamCallback& cb) const;

 private:
  // `text` with every occurrence of the key replaced.
  std::string scrub(std::string_view text) const;

  std::string api_key_;
  std::string model_;
  std::string base_;
};

std::unique_ptr<GeminiProvider> NewGeminiProvider(std::string api_key, std::string model, std::string api_base = {});

}  // namespace quorvane::provider
