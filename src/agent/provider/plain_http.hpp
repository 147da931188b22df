// A plain HTTP client for the account service: one request, one attempt, no network
// events, the whole body read into memory. Provider traffic uses the retrying sender
// instead (sender.hpp).
//
//   PlainHTTPClient client(std::chrono::seconds(20));
//   auto resp = client.Do(ctx, {"POST", url, {{"content-type", "application/json"}}, body});
//   if (!resp) return base::Fail(resp.error());   // Post "https://host/x": ...
//   if (resp->status == 200) ... resp->body ...
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace quorvane::agent {

struct PlainHTTPRequest {
  std::string method;  // "GET" or "POST" (any other word is sent as given)
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  std::optional<std::string> body;                           // sent when present
  size_t max_body = SIZE_MAX;                                // body bytes kept; reading stops there (`truncated`)
};

struct PlainHTTPResponse {
  int status = 0;
  std::string body;
  // Set when the body broke off after the headers had arrived; `body` holds what came.
  std::optional<base::Error> body_error;
  // True when the body was longer than the request's limit and was cut there.
  bool truncated = false;
};

class PlainHTTPClient {
 public:
  // `timeout` > 0 bounds the whole exchange, body included.
  explicit PlainHTTPClient(std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) : timeout_(timeout) {}

  std::chrono::milliseconds timeout() const { return timeout_; }

  // Sends the request once under `ctx` (and the client's time-out). Redirects are
  // followed (at most 10, http and https only). Failures before the response headers
  // read `Post "<address without query>": <reason>`; when the context or the time-out
  // ends the exchange the reason is the context's error and stays in the chain.
  base::Result<PlainHTTPResponse> Do(const base::Context& ctx, const PlainHTTPRequest& req) const;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace quorvane::agent
