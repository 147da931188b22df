// Network events, the transport-error tests and the user messages for provider errors.
#include <array>
#include <memory>

#include "provider/sender.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "platform/http_client.hpp"

namespace quorvane::provider {

namespace json = base::json;
using base::Json;

namespace {

// Private tags: context keys owned by this file cannot collide with anybody else's.
const char kObserverTag = 0;
const char kMetadataTag = 0;
// The key takes the tag's address, not its value, so two tags that both hold 0 still make two
// different keys.
const base::ContextKey kObserverKey{&kObserverTag, "provider_network_observer"};
const base::ContextKey kMetadataKey{&kMetadataTag, "provider_network_metadata"};

// Compares case exactly. The callers lower-case the text first, so the parts they list have to be
// in lower case too.
bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// Writes each field whatever its value, where ToJson leaves out unset ones. A new field has to be
// added to both.
Json ProviderNetworkEvent::Payload() const {
  Json j = Json::object();
  j["type"] = Type;
  j["provider"] = Provider;
  j["model"] = Model;
  j["session_id"] = SessionID;
  j["run_id"] = RunID;
  j["method"] = Method;
  j["url"] = URL;
  j["status_code"] = StatusCode;
  j["attempt"] = Attempt;
  j["max_attempts"] = MaxAttempts;
  j["delay_ms"] = DelayMs;
  j["latency_ms"] = LatencyMs;
  j["error"] = Error;
  j["category"] = Category;
  j["timestamp"] = Timestamp;
  return j;
}

Json ToJson(const ProviderNetworkEvent& e) {
  Json j = Json::object();
  j["type"] = e.Type;
  json::PutNonEmpty(j, "provider", e.Provider);
  json::PutNonEmpty(j, "model", e.Model);
  json::PutNonEmpty(j, "session_id", e.SessionID);
  json::PutNonEmpty(j, "run_id", e.RunID);
  json::PutNonEmpty(j, "method", e.Method);
  json::PutNonEmpty(j, "url", e.URL);
  // The int fields are widened so that they are passed as the same type as the 64-bit delay and
  // latency.
  json::PutNonZero(j, "status_code", static_cast<int64_t>(e.StatusCode));
  json::PutNonZero(j, "attempt", static_cast<int64_t>(e.Attempt));
  json::PutNonZero(j, "max_attempts", static_cast<int64_t>(e.MaxAttempts));
  json::PutNonZero(j, "delay_ms", e.DelayMs);
  json::PutNonZero(j, "latency_ms", e.LatencyMs);
  json::PutNonEmpty(j, "error", e.Error);
  json::PutNonEmpty(j, "category", e.Category);
  j["timestamp"] = e.Timestamp;
  return j;
}

base::Context WithProviderNetworkObserver(const base::Context& ctx, ProviderNetworkObserver observer) {
  // Held through a shared pointer to a const function, so contexts carrying this value share one
  // observer, which lives as long as the last of them.
  return ctx.WithValue(kObserverKey, std::make_shared<const ProviderNetworkObserver>(std::move(observer)));
}

base::Context WithProviderNetworkMetadata(const base::Context& ctx, std::string provider, std::string model,
                                          std::string session_id, std::string run_id) {
  // The four texts are stored as one value under one key, so a second call on the resulting
  // context sets all four anew and merges nothing.
  return ctx.WithValue(kMetadataKey, ProviderNetworkMetadata{std::move(provider), std::move(model),
                                                             std::move(session_id), std::move(run_id)});
}

void emitProviderNetworkEvent(const base::Context& ctx, ProviderNetworkEvent event) {
  const auto* observer = ctx.ValueAs<std::shared_ptr<const ProviderNetworkObserver>>(kObserverKey);
  // Covers three cases: no observer in the context, a null pointer, and a std::function without a
  // target, which would throw when called.
  if (!observer || !*observer || !**observer) return;
  if (const auto* md = ctx.ValueAs<ProviderNetworkMetadata>(kMetadataKey)) {
    // Metadata in the context replaces what the sender of the event had filled in, even with empty
    // texts. Without metadata the event's own values stand.
    event.Provider = md->Provider;
    event.Model = md->Model;
    event.SessionID = md->SessionID;
    event.RunID = md->RunID;
  }
  if (event.Timestamp == 0) event.Timestamp = base::UnixMilli();
  (**observer)(event);
}

// Judges by words in the message, since nothing else of the error is looked at. Lower-casing comes
// first, so "unexpected EOF" matches "eof".
bool isRetryableNetworkError(const std::optional<base::Error>& err) {
  if (!err) return false;
  std::string text = base::ToLower(err->message());
  return ContainsAny(text, {"timeout", "temporary", "connection reset", "broken pipe", "eof", "no such host",
                            "server misbehaving", "i/o timeout", "can't assign requested address",
                            "cannot assign requested address", "network is unreachable"});
}

bool isFatalNetworkError(const base::Context& ctx, const std::optional<base::Error>& err) {
  // Asked before the error is looked at: once the context has ended, even an "i/o timeout" is
  // fatal, because a further attempt would run under the same ended context.
  if (ctx.Done()) return true;
  if (!err) return false;
  std::string text = base::ToLower(err->message());
  return ContainsAny(text, {"connection refused", "certificate", "x509"});
}

std::string providerNetworkCategoryFromError(const base::Context& ctx, const std::optional<base::Error>& err) {
  if (!err) return "";
  // Fatal goes first because a message can match both lists: "certificate check: timeout" is
  // "fatal", not "network".
  if (isFatalNetworkError(ctx, err)) return "fatal";
  if (isRetryableNetworkError(err)) return "network";
  return "unknown";
}

// The first group that matches decides, so the order of the tests is part of the result: "API
// error 429: out of credit" gives the rate limit text, not the one about the balance. Case matters
// here, unlike in the two tests above.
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
    // Separates a limit the model does not accept, as in "max_tokens is out of range", from a
    // context that is too long. Both mention tokens, but the advice to the user differs.
    if (has("max_tokens") && has("range")) {
      return "🛑 Parameter error: The selected model does not support this request length. Try shortening your "
             "context or selecting a different model.";
    }
    return "🛑 Context full: Too much data for this model. Try clearing chat history or compressing files.";
  }
  // A 404 alone may come from a wrong address as well, so it counts just when the message also
  // speaks of a model.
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
  if (has("API error 500") || has("Internal Server Error")) {
    return "🛠 Internal AI Server Error: The provider is temporarily unavailable. Please try again later.";
  }
  // A failure that matches no group keeps its whole message, so the user can still pass the
  // details on.
  return "❌ An error occurred: " + t + "\n\nIf this persists, try resetting settings or changing models.";
}

std::string RedactURL(std::string_view url) { return platform::http::RedactAddress(url); }

// Capitalises the first letter and each letter after a hyphen and lowers the rest: "CONTENT-type"
// becomes "Content-Type".
std::string CanonicalHeaderKey(std::string_view name) {
  // A name that is not a valid header token is handed back untouched instead of being half
  // rewritten.
  if (!platform::http::IsToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Set from the character just handled. A digit after a hyphen uses up the capital, so "x-2fa"
    // becomes "X-2fa".
    upper = c == '-';
  }
  return out;
}

}  // namespace quorvane::provider
