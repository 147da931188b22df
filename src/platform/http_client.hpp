// The plain HTTP client: one request, one attempt, the whole body read into memory,
// and the pieces every HTTP user of the system shares: how an address is shown in
// messages, how a request is named in a transport failure, which proxy a request
// goes through, and header and method checks. (The streaming provider sender drives
// libcurl itself and shares the curl-level pieces through http_curl.hpp.)
//
//   http::Request req{.method = "POST", .url = url, .headers = {{"content-type", "application/json"}}, .body = doc};
//   auto resp = http::Do(ctx, req);
//   if (!resp) return base::Fail(resp.error());  // Post "https://host/x": dial tcp host:443: connect: connection
//   refused if (resp->status == 200) ... resp->body ...
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace quorvane::platform::http {

// Header fields in order: name, value. An empty value sends the field with no value.
using Headers = std::vector<std::pair<std::string, std::string>>;

enum class RedirectPolicy {
  kFollow,          // up to 10 redirects anywhere (http and https only)
  kSameOriginOnly,  // only to the same scheme, host and port (requests that carry keys)
};

struct Request {
  std::string method = "GET";  // empty means "GET"; any other token is sent as given
  std::string url;
  Headers headers;
  std::optional<std::string> body;       // sent when present
  size_t max_body = SIZE_MAX;            // body bytes kept; reading stops there (`truncated`)
  std::chrono::milliseconds timeout{0};  // > 0 bounds the whole exchange, redirects and body included
  RedirectPolicy redirects = RedirectPolicy::kFollow;
};

struct Response {
  int status = 0;
  Headers headers;  // the final answer's header fields, names as sent
  std::string body;
  // Set when the body broke off after the final headers had arrived (the context or the
  // time-out ended it, or the connection failed); `body` holds what came.
  std::optional<base::Error> body_error;
  // True when the body was longer than the request's limit and was cut there.
  bool truncated = false;
};

// Sends the request once under `ctx`; a cancelled or expired context wakes the wait at
// once. Redirects (301, 302, 303, 307, 308) are followed as the request's policy says;
// 301 to 303 turn a request other than GET or HEAD into a body-less GET, and a redirect
// to another origin does not carry Authorization or Cookie headers along. Failures
// before the final headers read `<Method> "<address without query>": <reason>` (see
// RequestName); the error's cause is the reason alone, and when the context or the
// time-out ended the exchange that cause is the context's error.
base::Result<Response> Do(const base::Context& ctx, const Request& req);

// A client with a time-out of its own, for callers that keep one configured client
// (the account client):
//
//   http::Client client(std::chrono::seconds(20));
//   auto resp = client.Do(ctx, req);   // as Do, bounded by 20 s
class Client {
 public:
  // `timeout` > 0 bounds the whole exchange, body included.
  explicit Client(std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) : timeout_(timeout) {}

  std::chrono::milliseconds timeout() const { return timeout_; }

  // Do() under the client's time-out; the request's own time-out holds too when it is
  // shorter.
  [[nodiscard]] base::Result<Response> Do(const base::Context& ctx, const Request& req) const {
    if (timeout_.count() <= 0 || (req.timeout.count() > 0 && req.timeout <= timeout_)) return http::Do(ctx, req);
    Request bounded = req;
    bounded.timeout = timeout_;
    return http::Do(ctx, bounded);
  }

 private:
  std::chrono::milliseconds timeout_;
};

// ---- shared pieces ---------------------------------------------------------------------

// The first value of the header field `name` (ASCII case-insensitive), or nullopt.
std::optional<std::string> FindHeader(const Headers& headers, std::string_view name);

// The wait an answer asks for in its Retry-After header, given in seconds (an HTTP date
// is not read); nullopt when there is none or it does not read as a number.
std::optional<std::chrono::milliseconds> RetryAfterHeader(const Response& resp);

// One part of a multipart/form-data body: a plain field, or a file when `filename` is
// set.
struct FormPart {
  std::string name;
  std::string value;         // the field's text or the file's bytes
  std::string filename;      // set for a file
  std::string content_type;  // files only; empty: application/octet-stream
};
struct Form {
  std::string content_type;  // "multipart/form-data; boundary=..."
  std::string body;
};
// The body for `parts` under a random boundary that none of them contains. Names and
// file names lose their quotes and line breaks.
Form MultipartForm(const std::vector<FormPart>& parts);

// The address without its query and fragment (for messages, logs and events).
std::string RedactAddress(std::string_view url);
// `Post "https://host/x"`: the method as a capitalised word and the redacted address,
// the name a transport failure is reported under.
std::string RequestName(std::string_view method, std::string_view url);
// "404 Not Found": the code and its reason phrase (the code alone when the phrase is
// not known), as failures name an answer's status.
std::string StatusLine(int code);
// Query-component escaping: unreserved bytes stay, space becomes "+", the rest %XX.
std::string QueryEscape(std::string_view s);
// The reverse: "+" becomes a space and %XX its byte; nullopt when a "%" is not followed
// by two hexadecimal digits.
std::optional<std::string> QueryUnescape(std::string_view s);

// An HTTP token (method or header name): letters, digits and !#$%&'*+-.^_`|~.
bool IsToken(std::string_view s);
// A header value without control bytes other than tab (no line breaks to smuggle
// another header in).
bool ValidHeaderValue(std::string_view v);
// The first header problem: `invalid header field name "X"` or `invalid header field
// value for "X"`.
base::Status CheckHeaders(const Headers& headers);

// The parts of an address that transport decisions and messages need.
struct Address {
  std::string scheme;     // lower case
  std::string host;       // as written; IPv6 in brackets
  std::string host_port;  // host and port, the scheme's default port when none is given
  std::string origin;     // "scheme://host:port", lower case
  std::string port;       // the port, or the scheme's default (ws 80, wss 443 too)
  std::string path;       // "/" at least
  std::string query;      // without "?"; empty when none
  bool user_info = false;  // a user name or password is written before the host
};
// Fails with `parse "<address without query>": <reason>`.
base::Result<Address> ParseAddress(std::string_view url);

bool IsLoopbackHost(std::string_view host);
// The proxy for a request to `a` from HTTPS_PROXY / HTTP_PROXY (upper case first) or
// ALL_PROXY, read through the environment facade; "" for direct. Loopback addresses
// always go direct.
std::string ProxyFor(const Address& a);
// NO_PROXY (or no_proxy): hosts that go direct whatever the proxy variables say.
std::string NoProxyList();

}  // namespace quorvane::platform::http
