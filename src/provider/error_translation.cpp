#include "provider/error_translation.hpp"

#include <initializer_list>
#include <string_view>

#include "base/text.hpp"

namespace quorvane::provider {

namespace {

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

bool isRetryableNetworkError(const std::optional<base::Error>& err) {
  if (!err) return false;
  std::string text = base::ToLower(err->message());
  return ContainsAny(text, {"timeout", "temporary", "connection reset", "broken pipe", "eof", "no such host",
                            "server misbehaving", "i/o timeout", "can't assign requested address",
                            "cannot assign requested address", "network is unreachable"});
}

bool isFatalNetworkError(const base::Context& ctx, const std::optional<base::Error>& err) {
  if (ctx.Done()) return true;
  if (!err) return false;
  std::string text = base::ToLower(err->message());
  return ContainsAny(text, {"connection refused", "certificate", "x509"});
}

std::string providerNetworkCategoryFromError(const base::Context& ctx, const std::optional<base::Error>& err) {
  if (!err) return "";
  if (isFatalNetworkError(ctx, err)) return "fatal";
  if (isRetryableNetworkError(err)) return "network";
  return "unknown";
}

bool isServerSideError(const std::optional<base::Error>& err) {
  if (!err) return false;
  for (std::string_view code : {"overloaded_error", "api_error", "server_error"}) {
    if (err->Is(code)) return true;
  }
  // "<name> error <status>: <body>" as the clients report a status: the first status in
  // the text counts (the body may quote others).
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string_view text = err->message();
  for (size_t at = text.find("error "); at != std::string_view::npos; at = text.find("error ", at + 1)) {
    std::string_view rest = text.substr(at + 6);
    if (rest.size() >= 4 && digit(rest[0]) && digit(rest[1]) && digit(rest[2]) && rest[3] == ':') return rest[0] == '5';
  }
  return false;
}

std::string TranslateError(const std::optional<base::Error>& err) {
  if (!err) return "";
  const std::string& t = err->message();
  auto has = [&](std::string_view part) { return t.find(part) != std::string::npos; };
  if (has("401") || has("Unauthorized") || has("invalid_api_key")) {
    return "⚠️ Authentication error: Please check your API key in Settings.";
  }
  if (has("429") || has("Rate limit") || has("Too Many Requests")) {
    return "⏳ Rate limit exceeded: Please wait a moment or try a different provider/model.";
  }
  if (has("max_tokens") || has("context_length") || has("too many tokens")) {
    if (has("max_tokens") && has("range")) {
      return "🛑 Parameter error: The selected model does not support this request length. Try shortening your "
             "context or selecting a different model.";
    }
    return "🛑 Context full: Too much data for this model. Try clearing chat history or compressing files.";
  }
  if (has("model_not_found") || (has("404") && has("model"))) {
    return "🔍 Model not found: Check the model name in Settings or ensure it's available for your API key.";
  }
  if (has("deadline exceeded") || has("timeout")) {
    return "🌐 Connection timeout: Check your internet connection or the AI provider's status page.";
  }
  if (has("connection refused") || has("no such host")) {
    return "🌐 Network error: Cannot reach the AI server. Check your internet or proxy settings.";
  }
  if (has("insufficient_balance") || has("credit")) {
    return "💰 Insufficient balance: Please check your AI provider account credits.";
  }
  if (has("API error 500") || has("Internal Server Error") || isServerSideError(err)) {
    return "🛠 Internal AI Server Error: The provider is temporarily unavailable. Please try again later.";
  }
  return "❌ An error occurred: " + t + "\n\nIf this persists, try resetting settings or changing models.";
}

}  // namespace quorvane::provider
