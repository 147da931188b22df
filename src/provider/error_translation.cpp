/*
 * Sorts provider failures for the program, as fatal, network or server-side, and words them for
 * the user. Nearly all of it is a search through the error's text, so rewording a message
 * elsewhere can change how it is classed. The network checks lower-case the text first, while
 * TranslateError and the status search match letter case exactly. Where several patterns fit, the
 * order of the tests decides.
 */
#include "provider/error_translation.hpp"

#include <initializer_list>
#include <string_view>

#include <fmt/format.h>

#include "base/text.hpp"

namespace quorvane::provider {

namespace {

// Matches letter case exactly, so callers pass lower-cased text and lower-case parts.
bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

// The host of the first quoted address in a transport failure's text
// (`Post "https://host:443/v1/x": ...`), or "".
std::string_view QuotedHost(std::string_view text) {
  for (std::string_view scheme : {"\"http://", "\"https://"}) {
    size_t at = text.find(scheme);
    if (at == std::string_view::npos) continue;
    std::string_view rest = text.substr(at + scheme.size());
    size_t end = rest.find_first_of("/?#\"");
    rest = rest.substr(0, end);
    // User information is dropped so that it does not show up in a message. This has to come
    // before the cut at the colon, which "user:word@host:443" also has ahead of the host; here it
    // leaves "host:443", and then "host".
    if (size_t at_sign = rest.rfind('@'); at_sign != std::string_view::npos) rest.remove_prefix(at_sign + 1);
    // An IPv6 address is full of colons, so it is cut at its closing bracket instead; the general
    // cut would leave only "[".
    if (rest.starts_with('[')) return rest.substr(0, rest.find(']') + 1);  // [::1]:80
    return rest.substr(0, rest.find(':'));
  }
  return {};
}

// `plain` when the text names no address; else `lead`, the host, then `tail`.
std::string NamingHost(std::string_view text, std::string_view plain, std::string_view lead, std::string_view tail) {
  std::string_view host = QuotedHost(text);
  if (host.empty()) return std::string(plain);
  return fmt::format("{}{}{}", lead, host, tail);
}

}  // namespace

bool IsRetryableNetworkError(const std::optional<base::Error>& err) {
  if (!err) return false;
  std::string text = base::ToLower(err->message());
  return ContainsAny(text, {"timeout", "temporary", "connection reset", "broken pipe", "eof", "server misbehaving",
                            "i/o timeout", "can't assign requested address", "cannot assign requested address",
                            "network is unreachable"});
}

bool IsFatalNetworkError(const base::Context& ctx, const std::optional<base::Error>& err) {
  // A finished context is fatal even without an error: nobody is waiting for another attempt.
  if (ctx.Done()) return true;
  if (!err) return false;
  std::string text = base::ToLower(err->message());
  return ContainsAny(text, {"connection refused", "no such host", "tls: handshake failure", "certificate", "x509"});
}

std::string ProviderNetworkCategoryFromError(const base::Context& ctx, const std::optional<base::Error>& err) {
  if (!err) return "";
  // Fatal is tested first, so a text with both "certificate" and "timeout" is fatal, not a network
  // failure to try again.
  if (IsFatalNetworkError(ctx, err)) return "fatal";
  if (IsRetryableNetworkError(err)) return "network";
  return "unknown";
}

bool IsServerSideError(const std::optional<base::Error>& err) {
  if (!err) return false;
  // The code is the firmer sign and is tried before the text; it is how an error event inside a
  // stream is recognised.
  for (std::string_view code : {"overloaded_error", "api_error", "server_error"}) {
    if (err->Is(code)) return true;
  }
  // "<name> error <status>: <body>" as the clients report a status: the first status in
  // the text counts (the body may quote others).
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string_view text = err->message();
  for (size_t at = text.find("error "); at != std::string_view::npos; at = text.find("error ", at + 1)) {
    std::string_view rest = text.substr(at + 6);
    // The length is checked before the digits are read. "API error 529: busy" gives true, while
    // "API error 400: got error 500: x" gives false, because the search ends at the first status.
    // An "error " followed by other words is passed over.
    if (rest.size() >= 4 && digit(rest[0]) && digit(rest[1]) && digit(rest[2]) && rest[3] == ':') return rest[0] == '5';
  }
  return false;
}

std::string TranslateError(const std::optional<base::Error>& err) {
  if (!err) return "";
  const std::string& t = err->message();
  auto has = [&](std::string_view part) { return t.find(part) != std::string::npos; };
  // A status code counts only as a number of its own, never as a piece of a longer one
  // (the port in "127.0.0.1:42901" is no rate limit).
  auto has_status = [&](std::string_view code) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    for (size_t at = t.find(code); at != std::string::npos; at = t.find(code, at + 1)) {
      const size_t end = at + code.size();
      if ((at == 0 || !digit(t[at - 1])) && (end == t.size() || !digit(t[end]))) return true;
    }
    return false;
  };
  // The first match wins from here on, so specific causes stand ahead of general ones. A text with
  // both 401 and "timeout" is reported as an authentication error.
  if (has_status("401") || has("Unauthorized") || has("invalid_api_key")) {
    return "⚠️ Authentication error: Please check your API key in Settings.";
  }
  if (has_status("429") || has("Rate limit") || has("Too Many Requests")) {
    return "⏳ Rate limit exceeded: Please wait a moment or try a different provider/model.";
  }
  if (has("max_tokens") || has("context_length") || has("too many tokens")) {
    // The word "range" separates a limit the model does not accept from a conversation that has
    // grown too long.
    if (has("max_tokens") && has("range")) {
      return "🛑 Parameter error: The selected model does not support this request length. Try shortening your "
             "context or selecting a different model.";
    }
    return "🛑 Context full: Too much data for this model. Try clearing chat history or compressing files.";
  }
  // A 404 alone may just as well mean a wrong address, so it counts only when the text also speaks
  // of a model.
  if (has("model_not_found") || (has_status("404") && has("model"))) {
    return "🔍 Model not found: Check the model name in Settings or ensure it's available for your API key.";
  }
  // The network's failures name the host that could not be reached, when the text has it.
  if (has("deadline exceeded") || has("timeout")) {
    return NamingHost(t, "🌐 Connection timeout: Check your internet connection or the AI provider's status page.",
                      "🌐 Connection timeout: No answer from ",
                      ". Check your internet connection or the AI provider's status page.");
  }
  if (has("connection refused") || has("no such host")) {
    return NamingHost(t, "🌐 Network error: Cannot reach the AI server. Check your internet or proxy settings.",
                      "🌐 Network error: Cannot reach the AI server at ", ". Check your internet or proxy settings.");
  }
  if (has("insufficient_balance") || has("credit")) {
    return "💰 Insufficient balance: Please check your AI provider account credits.";
  }
  // IsServerSideError adds the other 5xx statuses, such as 529, and errors that carry only a code.
  // Standing this late, it leaves a 5xx whose text names a clearer cause to the tests above.
  if (has("API error 500") || has("Internal Server Error") || IsServerSideError(err)) {
    return "🛠 Internal AI Server Error: The provider is temporarily unavailable. Please try again later.";
  }
  // Nothing matched, so the original text is shown in full.
  return "❌ An error occurred: " + t + "\n\nIf this persists, try resetting settings or changing models.";
}

}  // namespace quorvane::provider
