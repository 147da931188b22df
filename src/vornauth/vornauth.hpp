// The client of the account service: sign-in by device approval, the stored tokens,
// the token in use and where it came from, the user record, credits and entitlements.
//
//   Client c = NewClient();
//   auto login = c.StartDeviceLogin(ctx, "quorvane-cli");   // show VerificationURL and UserCode
//   auto tokens = c.WaitForDeviceToken(ctx, *login);        // polls until approved
//   SaveTokens(store, tokens->AccessToken, tokens->RefreshToken, tokens->ExpiresAt);
//
// Tokens go to the settings (auth section and the "vorn" provider key) and to
// ZIDIRO_ACCESS_TOKEN in the process; they are never logged or shown.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "base/time.hpp"
#include "config/providers.hpp"
#include "platform/http_client.hpp"

namespace quorvane::config {
class Store;
struct Settings;
}  // namespace quorvane::config

namespace quorvane::vornauth {

using base::SystemClock;

// Built-in addresses, used when ZIDIRO_API_URL and ZIDIRO_WEB_URL are empty.
inline constexpr std::string_view kDefaultAPIBaseURL = config::kVornAPIBaseURL;
inline constexpr std::string_view kDefaultWebBaseURL = "https://app.zidiro.com";

inline constexpr std::chrono::seconds kHTTPTimeout{20};
// Reply bodies are cut at this size before they are decoded.
inline constexpr size_t kMaxResponseBytes = 1 << 20;

// The code of the error PollDeviceToken returns while the user has not approved yet.
inline constexpr std::string_view kDeviceLoginPendingCode = "vornauth.device_login_pending";
// "device login pending".
base::Error ErrDeviceLoginPending();
bool IsDeviceLoginPending(const base::Error& err);

// A reply outside 200-299. Travels as a base::Error (code kHTTPErrorCode) whose
// message is Message(); AsHTTPError gets it back.
inline constexpr std::string_view kHTTPErrorCode = "vornauth.http_error";
struct HTTPError {
  int StatusCode = 0;
  std::string Body;
  // "Vorn API returned HTTP %d: %s", or "Vorn API returned HTTP %d" without a body.
  std::string Message() const;
  base::Error ToError() const;
};
std::optional<HTTPError> AsHTTPError(const base::Error& err);

struct DeviceLogin {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURL;
  int64_t Interval = 0;                 // whole seconds between polls; at least 2 from StartDeviceLogin
  SystemClock::time_point ExpiresAt{};  // the epoch: not set
};

struct DeviceTokens {
  std::string AccessToken;
  std::string RefreshToken;
  SystemClock::time_point ExpiresAt{};
};

// The account state as clients see it.
struct AccountStatus {
  bool Authenticated = false;  // "authenticated"
  base::RawJson User;          // "user": the user record; left out when empty or {}
  int64_t ExpiresAt = 0;       // "expiresAt", Unix ms, left out when 0
  std::string APIBaseURL;      // "apiBaseUrl"
  std::string WebBaseURL;      // "webBaseUrl"
  std::string TokenSource;     // "tokenSource": "settings.auth", "provider.api_keys.vorn", "env"; left out when empty
};
base::Json ToJson(const AccountStatus& s);

// A plain value, copied freely.
struct Client {
  std::string APIBaseURL;
  std::string WebBaseURL;
  // Without one, requests go through a client with no time-out of its own.
  std::optional<platform::http::Client> HTTPClient;

  // POST /auth/device/code. An empty client name is "quorvane-cli".
  base::Result<DeviceLogin> StartDeviceLogin(const base::Context& ctx, const std::string& client_name) const;
  // POST /auth/device/token once: the tokens, ErrDeviceLoginPending, or another error.
  base::Result<DeviceTokens> PollDeviceToken(const base::Context& ctx, const std::string& device_code) const;
  // Polls every Interval seconds (the first poll after one interval) until tokens
  // arrive, a poll fails, the context ends or the login expires ("device login expired").
  base::Result<DeviceTokens> WaitForDeviceToken(const base::Context& ctx, const DeviceLogin& login) const;
  // GET /users/me: the reply's "user" object, or the whole reply.
  base::Result<base::Json> GetMe(const base::Context& ctx, const std::string& token) const;
  // GET /billing/credits and /billing/entitlements: {"credits": ..., "entitlements": ...};
  // fails only when both requests fail (with the credits failure).
  base::Result<base::Json> Billing(const base::Context& ctx, const std::string& token) const;

  // The address of `path` under the API base, "/api/v1" added when the base lacks it.
  std::string APIURL(std::string_view path) const;
  // Requests with a JSON reply object decoded into `out` (left alone for an empty body).
  base::Status PostJSON(const base::Context& ctx, std::string_view path, const std::string& token,
                        const base::Json& body, base::Json* out) const;
  base::Status GetJSON(const base::Context& ctx, std::string_view path, const std::string& token,
                       base::Json* out) const;
};

Client NewClient();

// Stores the tokens: ZIDIRO_ACCESS_TOKEN, the auth section, the "vorn" entry of
// api_keys and, when "vorn" is the selected provider, api_key.
base::Status SaveTokens(config::Store* store, const std::string& access_token, const std::string& refresh_token,
                        SystemClock::time_point expires_at);
// Removes what SaveTokens stored (the variable also when there is no store).
base::Status ClearTokens(config::Store* store);
// The token in use and its source; both empty when there is none.
std::pair<std::string, std::string> AccessToken(const config::Settings& settings);
// Never fails: a failing user-record request only leaves the user out, and one the
// service answers with 401 or 403 also reports the token as not signed in.
AccountStatus Status(const base::Context& ctx, config::Store* store);

// Reply-object helpers (exposed for tests).
SystemClock::time_point ResolveExpiresAt(const base::Json& reply);
std::string FirstMapString(const base::Json& obj, std::initializer_list<std::string_view> keys);
double FirstMapFloat(const base::Json& obj, std::initializer_list<std::string_view> keys, double def);
std::string FirstNonEmpty(std::initializer_list<std::string_view> texts);

}  // namespace quorvane::vornauth
