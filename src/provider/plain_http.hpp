// A plain HTTP client for the account service: one request, one attempt, no network
// events, the whole body read into memory (the platform client with a time-out of its
// own). Provider traffic uses the retrying sender instead (sender.hpp).
//
//   PlainHTTPClient client(std::chrono::seconds(20));
//   auto resp = client.Do(ctx, {"POST", url, {{"content-type", "application/json"}}, body});
//   if (!resp) return base::Fail(resp.error());   // Post "https://host/x": ...
//   if (resp->status == 200) ... resp->body ...
#pragma once

#include <chrono>

#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/http_client.hpp"

namespace quorvane::provider {

// method, url, headers, body, max_body (`truncated`), ...
using PlainHTTPRequest = platform::http::Request;
// status, body, body_error, truncated
using PlainHTTPResponse = platform::http::Response;

class PlainHTTPClient {
 public:
  // `timeout` > 0 bounds the whole exchange, body included.
  explicit PlainHTTPClient(std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) : timeout_(timeout) {}

  std::chrono::milliseconds timeout() const { return timeout_; }

  // Sends the request once under `ctx` and the client's time-out (the request's own
  // time-out, when shorter, holds too). Redirects are followed (at most 10, http and
  // https only). Failures before the response headers read `Post "<address without
  // query>": <reason>`; when the context or the time-out ends the exchange the reason
  // is the context's error and stays in the chain.
  base::Result<PlainHTTPResponse> Do(const base::Context& ctx, const PlainHTTPRequest& req) const {
    if (timeout_.count() <= 0 || (req.timeout.count() > 0 && req.timeout <= timeout_)) {
      return platform::http::Do(ctx, req);
    }
    PlainHTTPRequest bounded = req;
    bounded.timeout = timeout_;
    return platform::http::Do(ctx, bounded);
  }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace quorvane::provider
