/*
 * Signs a user in to the Vorn API with a device code and keeps the resulting tokens. Requests pass
 * through Exchange, which builds the address and sends, then Decode, which turns a 2xx body into a
 * JSON object and other statuses into an HTTPError carried inside a base::Error. A sign-in runs
 * StartDeviceLogin, then WaitForDeviceToken, which polls until tokens arrive; SaveTokens puts them
 * in the settings and the environment. AccessToken later picks a token from those places, and
 * Status asks the service whether it is still accepted.
 */
#include "vornauth/vornauth.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <system_error>

#include "base/json.hpp"
#include "base/json_strict.hpp"
#include "base/text.hpp"
#include "config/settings.hpp"
#include "platform/env.hpp"

namespace quorvane::vornauth {

namespace env = platform::env;
namespace json = base::json;
using base::Error;
using base::Json;

namespace {

constexpr std::string_view kAccessTokenVar = "ZIDIRO_ACCESS_TOKEN";
// HTTPError::Message writes this prefix and AsHTTPError looks for it to recover the status, so the
// text is a format as well as wording.
constexpr std::string_view kHTTPErrorPrefix = "Vorn API returned HTTP ";

// A count of seconds (or milliseconds) from a reply as a whole number, fraction dropped;
// values beyond what the clock can hold are clamped, NaN is 0.
int64_t Whole(double v, double limit) {
  // NaN compares false with both limits, so clamp would pass it on to the integer cast, where it
  // is undefined behaviour.
  if (std::isnan(v)) return 0;
  v = std::clamp(v, -limit, limit);
  return static_cast<int64_t>(std::trunc(v));
}
// About 285 years: the clock counts nanoseconds in 64 bits.
constexpr double kMaxSeconds = 9e9;
// The same span as kMaxSeconds, in milliseconds: 9e9 seconds times 1000.
constexpr double kMaxMillis = 9e12;

// Takes the whole text or nothing: "30" and " +30 " give 30, while "30s" gives nullopt because
// from_chars stops before the end. Blanks and the plus sign are removed first, since from_chars
// accepts neither in front.
std::optional<double> ReadNumber(std::string_view text) {
  text = base::TrimSpace(text);
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Parses the API base as an address: everything before the path (scheme and
// authority), the path, and everything after it (query and fragment). nullopt when
// the text is no usable address.
struct URLParts {
  // Runs through the authority, with any user info and port; empty when the text has no "://".
  std::string head;
  std::string path;
  // Keeps its leading '?' or '#', so head, path and tail joined give the input back.
  std::string tail;
};

// A '%' must be followed by two hex digits: "%2F" passes, "%2" and "%zz" do not.
bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return false;
    }
  }
  return true;
}

// Cuts off scheme and authority first, if "://" is found, then splits the rest at the first '?' or
// '#'. Without "://" the text is path and tail alone. Escapes are checked in the path only.
std::optional<URLParts> ParseBase(std::string_view url) {
  for (unsigned char ch : url) {
    if (ch < 0x20 || ch == 0x7f) return std::nullopt;
  }
  if (url.empty() || url[0] == ':') return std::nullopt;
  URLParts p;
  std::string_view rest = url;
  if (size_t sep = url.find("://"); sep != std::string_view::npos) {
    std::string_view scheme = url.substr(0, sep);
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
    for (unsigned char ch : scheme) {
      if (!std::isalnum(ch) && ch != '+' && ch != '-' && ch != '.') return std::nullopt;
    }
    std::string_view after = url.substr(sep + 3);
    size_t end = after.find_first_of("/?#");
    std::string_view authority = after.substr(0, end);
    if (authority.find(' ') != std::string_view::npos) return std::nullopt;
    // What precedes the last '@' is user info, so a colon in it is not mistaken for a port:
    // "user:pw@host:8080" leaves "host:8080", whose "8080" is then checked for digits.
    std::string_view host =
        authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
    // A bracketed IPv6 host holds colons of its own, so the port check passes it by.
    if (!host.empty() && host[0] != '[') {
      if (size_t colon = host.find(':'); colon != std::string_view::npos) {
        for (char ch : host.substr(colon + 1)) {
          if (!std::isdigit(static_cast<unsigned char>(ch))) return std::nullopt;
        }
      }
    }
    p.head = std::string(url.substr(0, sep + 3 + authority.size()));
    rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
  }
  size_t tail = rest.find_first_of("?#");
  p.path = std::string(rest.substr(0, tail));
  if (tail != std::string_view::npos) p.tail = std::string(rest.substr(tail));
  if (!ValidEscapes(p.path)) return std::nullopt;
  return p;
}

std::string TrimRight(std::string s, char ch) {
  while (!s.empty() && s.back() == ch) s.pop_back();
  return s;
}

std::string_view TrimLeft(std::string_view s, char ch) {
  while (!s.empty() && s.front() == ch) s.remove_prefix(1);
  return s;
}

// One exchange with the service; a transport failure names the full address.
base::Result<platform::http::Response> Exchange(const Client& c, const base::Context& ctx, std::string_view method,
                                                std::string_view path, const std::string& token, const Json* body) {
  platform::http::Request req;
  req.method = std::string(method);
  req.url = c.APIURL(path);
  req.max_body = kMaxResponseBytes;
  if (body) {
    req.headers.emplace_back("content-type", "application/json");
    req.body = json::Dump(*body);
  }
  // The device login calls pass an empty token, because they run before there is one; no
  // authorization header is added then.
  if (!token.empty()) req.headers.emplace_back("authorization", "Bearer " + token);
  const platform::http::Client http = c.HTTPClient.value_or(platform::http::Client());
  auto resp = http.Do(ctx, req);
  if (!resp) return base::Fail(base::Wrapf(resp.error(), "cannot reach Vorn API at {}: {}", req.url, resp.error()));
  return resp;  // a body that broke off is decoded as far as it came
}

// The outcome of a reply: a 2xx body decoded into `out` (when given and not empty),
// else the HTTPError.
base::Status Decode(const platform::http::Response& resp, Json* out) {
  if (resp.status < 200 || resp.status > 299) {
    return base::Fail(HTTPError{resp.status, std::string(base::TrimSpace(resp.body))}.ToError());
  }
  // An empty 2xx body counts as success and leaves the target as it was, which is why callers here
  // start it as an empty object.
  if (!out || resp.body.empty()) return {};
  auto parsed = json::Parse(resp.body);
  if (!parsed) return base::Fail(base::Wrapf(parsed.error(), "failed to parse Vorn API response: {}", parsed.error()));
  // Callers look up keys in the result, so arrays, strings and numbers are refused before the
  // target is written.
  if (!parsed->is_object()) return base::Fail("failed to parse Vorn API response: the reply is not a JSON object");
  *out = std::move(*parsed);
  return {};
}

// The "do" step: exchange, then decode.
base::Status Do(const Client& c, const base::Context& ctx, std::string_view method, std::string_view path,
                const std::string& token, const Json* body, Json* out) {
  auto resp = Exchange(c, ctx, method, path, token, body);
  if (!resp) return base::Fail(resp.error());
  return Decode(*resp, out);
}

}  // namespace

// ---- errors ---------------------------------------------------------------------------

Error ErrDeviceLoginPending() { return Error::WithCode(std::string(kDeviceLoginPendingCode), "device login pending"); }

bool IsDeviceLoginPending(const Error& err) { return err.Is(kDeviceLoginPendingCode); }

std::string HTTPError::Message() const {
  if (Body.empty()) return fmt::format("{}{}", kHTTPErrorPrefix, StatusCode);
  return fmt::format("{}{}: {}", kHTTPErrorPrefix, StatusCode, Body);
}

// Status and body travel inside the message text until AsHTTPError reads them back.
Error HTTPError::ToError() const { return Error::WithCode(std::string(kHTTPErrorCode), Message()); }

// Walks from the error down its causes to the first one with the HTTP code, then undoes
// HTTPError::Message: "Vorn API returned HTTP 404: not found" gives StatusCode 404 and Body "not
// found". The number ends at the colon; with nothing after the digits, Body stays empty. A change
// to the message layout has to be made in both places.
std::optional<HTTPError> AsHTTPError(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->code() != kHTTPErrorCode) continue;
    std::string_view msg = e->message();
    if (!base::StartsWith(msg, kHTTPErrorPrefix)) return std::nullopt;
    msg.remove_prefix(kHTTPErrorPrefix.size());
    HTTPError h;
    auto [end, ec] = std::from_chars(msg.data(), msg.data() + msg.size(), h.StatusCode);
    if (ec != std::errc()) return std::nullopt;
    std::string_view rest(end, static_cast<size_t>(msg.data() + msg.size() - end));
    if (base::StartsWith(rest, ": ")) h.Body = std::string(rest.substr(2));
    return h;
  }
  return std::nullopt;
}

// ---- reply helpers ----------------------------------------------------------------------

std::string FirstMapString(const Json& obj, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const Json* v = json::Find(obj, key);
    // A missing, non-string or blank value does not end the search: {"device_code": " ",
    // "deviceCode": "abc"} yields "abc".
    if (!v || !v->is_string()) continue;
    auto trimmed = base::TrimSpace(v->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

// Accepts numbers sent as text too. Text that is no number moves the search to the next key:
// {"expires_in": "soon", "expiresIn": "60"} gives 60. The default applies only when no key yields
// a number.
double FirstMapFloat(const Json& obj, std::initializer_list<std::string_view> keys, double def) {
  for (auto key : keys) {
    const Json* v = json::Find(obj, key);
    if (!v) continue;
    if (v->is_number()) return v->get<double>();
    if (v->is_string()) {
      if (auto n = ReadNumber(v->get_ref<const std::string&>())) return *n;
    }
  }
  return def;
}

std::string FirstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    auto trimmed = base::TrimSpace(t);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

// A usable absolute time wins over a lifetime. Text that does not parse as RFC 3339 is passed
// over, and with no absolute time left the lifetime is added to the current time, one hour if the
// reply gives none.
SystemClock::time_point ResolveExpiresAt(const Json& reply) {
  for (std::string_view key : {"expires_at", "expiresAt"}) {
    const Json* v = json::Find(reply, key);
    if (!v) continue;
    if (v->is_number()) {
      double n = v->get<double>();
      // Above ten billion the number is read as milliseconds, so 1700000000 and 1700000000000 come
      // out as the same instant. The threshold lies above kMaxSeconds, so no count of seconds
      // within the clamp is misread.
      if (n > 10'000'000'000.0) return base::FromUnixMilli(Whole(n, kMaxMillis));
      return SystemClock::time_point(std::chrono::seconds(Whole(n, kMaxSeconds)));
    }
    if (v->is_string()) {
      if (auto t = base::ParseRFC3339(v->get_ref<const std::string&>())) return *t;
    }
  }
  double secs = FirstMapFloat(reply, {"expires_in", "expiresIn"}, 3600);
  return SystemClock::now() + std::chrono::seconds(Whole(secs, kMaxSeconds));
}

// ---- the client ---------------------------------------------------------------------------

Client NewClient() {
  Client c;
  c.APIBaseURL = std::string(base::TrimSpace(env::Get("ZIDIRO_API_URL")));
  if (c.APIBaseURL.empty()) c.APIBaseURL = std::string(kDefaultAPIBaseURL);
  c.WebBaseURL = std::string(base::TrimSpace(env::Get("ZIDIRO_WEB_URL")));
  if (c.WebBaseURL.empty()) c.WebBaseURL = std::string(kDefaultWebBaseURL);
  c.HTTPClient = platform::http::Client(kHTTPTimeout);
  return c;
}

// A base path of "/proxy/" and a call path of "/users/me" give "/proxy/api/v1/users/me", followed
// by the base's own query or fragment. A base path already ending in "/api/v1", in any letter
// case, gets no second copy. APIBaseURL is a field that can be set directly, so a blank one is
// handled here as well as in NewClient.
std::string Client::APIURL(std::string_view path) const {
  std::string root(base::TrimSpace(APIBaseURL));
  if (root.empty()) root = std::string(kDefaultAPIBaseURL);
  std::string_view rel = TrimLeft(path, '/');
  auto parts = ParseBase(root);
  if (!parts) return TrimRight(std::string(kDefaultAPIBaseURL), '/') + "/" + std::string(rel);
  std::string prefix = TrimRight(parts->path, '/');
  if (!base::EndsWith(base::ToLower(prefix), "/api/v1")) prefix += "/api/v1";
  return parts->head + TrimRight(prefix, '/') + "/" + std::string(rel) + parts->tail;
}

base::Status Client::PostJSON(const base::Context& ctx, std::string_view path, const std::string& token,
                              const Json& body, Json* out) const {
  return Do(*this, ctx, "POST", path, token, &body, out);
}

base::Status Client::GetJSON(const base::Context& ctx, std::string_view path, const std::string& token,
                             Json* out) const {
  return Do(*this, ctx, "GET", path, token, nullptr, out);
}

base::Result<DeviceLogin> Client::StartDeviceLogin(const base::Context& ctx, const std::string& client_name) const {
  Json body = Json::object();
  body["client"] = base::TrimSpace(client_name).empty() ? std::string("quorvane-cli") : client_name;
  body["scope"] = "quorvane_code";
  Json reply = Json::object();
  if (auto st = PostJSON(ctx, "/auth/device/code", "", body, &reply); !st) return base::Fail(st.error());

  DeviceLogin login;
  login.DeviceCode = FirstMapString(reply, {"device_code", "deviceCode"});
  login.UserCode = FirstMapString(reply, {"user_code", "userCode"});
  login.VerificationURL =
      FirstMapString(reply, {"verification_url", "verification_uri", "verificationUrl", "verificationUri"});
  // Polling needs the device code, and the user needs the other two to approve the login, so one
  // missing value ends it here.
  if (login.DeviceCode.empty() || login.UserCode.empty() || login.VerificationURL.empty()) {
    return base::Fail("Vorn API returned an incomplete device login response");
  }
  // Polls stay at least 2 seconds apart: an interval of 0.5 is cut to 0 and raised to 2, while a
  // missing one becomes 5.
  login.Interval = std::max<int64_t>(2, Whole(FirstMapFloat(reply, {"interval"}, 5), kMaxSeconds));
  // Defaults to 15 minutes. A lifetime of zero or less makes WaitForDeviceToken report expiry
  // without polling once.
  int64_t lifetime = Whole(FirstMapFloat(reply, {"expires_in", "expiresIn"}, 900), kMaxSeconds);
  login.ExpiresAt = SystemClock::now() + std::chrono::seconds(lifetime);
  return login;
}

base::Result<DeviceTokens> Client::PollDeviceToken(const base::Context& ctx, const std::string& device_code) const {
  Json body = Json::object();
  body["device_code"] = device_code;
  body["deviceCode"] = device_code;
  // Exchange is called directly because a 202 has to be told apart: Decode takes any 2xx as
  // success, and a 202 without a "pending" status in its body would end in the missing-token error
  // below.
  auto resp = Exchange(*this, ctx, "POST", "/auth/device/token", "", &body);
  if (!resp) return base::Fail(resp.error());
  if (resp->status == 202) return base::Fail(ErrDeviceLoginPending());
  Json reply = Json::object();
  if (auto st = Decode(*resp, &reply); !st) return base::Fail(st.error());
  if (base::EqualFold(json::GetString(reply, "status"), "pending")) return base::Fail(ErrDeviceLoginPending());

  DeviceTokens tokens;
  tokens.AccessToken = FirstMapString(reply, {"access_token", "accessToken"});
  tokens.RefreshToken = FirstMapString(reply, {"refresh_token", "refreshToken"});
  // Only the access token is required; a reply without a refresh token leaves that field empty.
  if (tokens.AccessToken.empty()) return base::Fail("Vorn API returned no access token");
  tokens.ExpiresAt = ResolveExpiresAt(reply);
  return tokens;
}

// Sleeps before each poll, the first included. A pending error goes round again, while any other,
// a transport failure among them, ends the wait. An ExpiresAt left at the clock's epoch means no
// deadline. The deadline is tested before the sleep, so the last poll can start about one interval
// after it.
base::Result<DeviceTokens> Client::WaitForDeviceToken(const base::Context& ctx, const DeviceLogin& login) const {
  auto interval = login.Interval > 0 ? std::chrono::seconds(login.Interval) : std::chrono::seconds(5);
  while (login.ExpiresAt == SystemClock::time_point{} || SystemClock::now() < login.ExpiresAt) {
    if (auto st = base::SleepContext(ctx, interval); !st) return base::Fail(st.error());
    auto tokens = PollDeviceToken(ctx, login.DeviceCode);
    if (tokens) return tokens;
    if (!IsDeviceLoginPending(tokens.error())) return base::Fail(tokens.error());
  }
  return base::Fail("device login expired");
}

base::Result<Json> Client::GetMe(const base::Context& ctx, const std::string& token) const {
  Json reply = Json::object();
  if (auto st = GetJSON(ctx, "/users/me", token, &reply); !st) return base::Fail(st.error());
  // The account may come wrapped in a "user" object or as the reply itself; callers get the
  // account in both cases.
  if (const Json* user = json::Find(reply, "user"); user && user->is_object()) return *user;
  return reply;
}

base::Result<Json> Client::Billing(const base::Context& ctx, const std::string& token) const {
  Json credits = Json::object();
  Json entitlements = Json::object();
  auto credits_st = GetJSON(ctx, "/billing/credits", token, &credits);
  auto entitlements_st = GetJSON(ctx, "/billing/entitlements", token, &entitlements);
  // One failed request is tolerated and leaves its half an empty object. Only when both fail is
  // there an error, and it is the one from credits.
  if (!credits_st && !entitlements_st) return base::Fail(credits_st.error());
  Json out = Json::object();
  out["credits"] = std::move(credits);
  out["entitlements"] = std::move(entitlements);
  return out;
}

// ---- tokens and status --------------------------------------------------------------------

base::Status SaveTokens(config::Store* store, const std::string& access_token, const std::string& refresh_token,
                        SystemClock::time_point expires_at) {
  if (!store) return base::Fail("settings store unavailable");
  // Both checks come before any write, so a blank token changes neither the environment nor the
  // settings.
  if (base::TrimSpace(access_token).empty()) return base::Fail("access token is empty");
  env::Set(kAccessTokenVar, access_token);
  int64_t expires_ms = base::UnixMilli(expires_at);
  return store->Update([&](config::Settings& s) {
    s.auth.vorn_access_token = access_token;
    s.auth.vorn_refresh_token = refresh_token;
    s.auth.vorn_expires_at = expires_ms;
    s.provider.api_keys["vorn"] = access_token;
    // The active key is replaced only while "vorn" is the selected provider; otherwise it belongs
    // to another provider and must stay.
    if (s.provider.provider == "vorn") s.provider.api_key = access_token;
  });
}

base::Status ClearTokens(config::Store* store) {
  // Comes before the store check, so the environment variable is dropped even without a store.
  // AccessToken falls back from one place to the next, so a copy left in any of them would still
  // sign the user in.
  env::Unset(kAccessTokenVar);
  if (!store) return base::Fail("settings store unavailable");
  return store->Update([](config::Settings& s) {
    s.auth.vorn_access_token.clear();
    s.auth.vorn_refresh_token.clear();
    s.auth.vorn_expires_at = 0;
    s.provider.api_keys.erase("vorn");
    if (s.provider.provider == "vorn") s.provider.api_key.clear();
  });
}

// Returns the trimmed token with a label for its source, or two empty strings. Saved sign-in comes
// first, then the provider key, then the environment; a blank entry counts as absent and lets the
// next one be tried.
std::pair<std::string, std::string> AccessToken(const config::Settings& settings) {
  if (auto t = base::TrimSpace(settings.auth.vorn_access_token); !t.empty()) return {std::string(t), "settings.auth"};
  if (auto it = settings.provider.api_keys.find("vorn"); it != settings.provider.api_keys.end()) {
    if (auto t = base::TrimSpace(it->second); !t.empty()) return {std::string(t), "provider.api_keys.vorn"};
  }
  std::string from_env = env::Get(kAccessTokenVar);
  if (auto t = base::TrimSpace(from_env); !t.empty()) return {std::string(t), "env"};
  return {"", ""};
}

AccountStatus Status(const base::Context& ctx, config::Store* store) {
  Client c = NewClient();
  AccountStatus st;
  st.APIBaseURL = c.APIBaseURL;
  st.WebBaseURL = c.WebBaseURL;
  if (!store) return st;
  config::Settings s = store->Get();
  auto [token, source] = AccessToken(s);
  // Reported as saved, in Unix milliseconds, and not compared with the clock: the service's answer
  // below decides whether the token counts.
  st.ExpiresAt = s.auth.vorn_expires_at;
  st.TokenSource = source;
  if (token.empty()) return st;
  st.Authenticated = true;
  auto me = c.GetMe(ctx, token);
  if (me) {
    st.User = json::ToRaw(*me);
  } else if (auto http = AsHTTPError(me.error()); http && (http->StatusCode == 401 || http->StatusCode == 403)) {
    // The service turned the token down: a saved token it rejects is no sign-in. An
    // unreachable service says nothing about the token, so that case stays signed in.
    st.Authenticated = false;
  }
  return st;
}

Json ToJson(const AccountStatus& s) {
  return json::Write(s, [](auto& f, auto& v) {
    f.Always("authenticated", v.Authenticated);
    // An account reply with no fields is left out instead of being written as an empty object.
    if (v.User.text != "{}") f.IfSet("user", v.User);
    f.IfSet("expiresAt", v.ExpiresAt);
    f.Always("apiBaseUrl", v.APIBaseURL);
    f.Always("webBaseUrl", v.WebBaseURL);
    f.IfSet("tokenSource", v.TokenSource);
  });
}

}  // namespace quorvane::vornauth
