// The HTTP sending both messenger bots share: a request to the messenger's service that
// waits out its rate limits. The bots build the request and read the answer themselves
// (each service has its own error document).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/http_client.hpp"

namespace quorvane::livemode {

// The address of a messenger's service: the environment variable `variable` when set
// (surrounding space trimmed), else `default_url`.
std::string ServiceURL(std::string_view variable, std::string_view default_url);

// The base address a bot calls, without a final "/": `url` as given, which must be
// https, or http to a loopback host ("<service> API address <url> refused: only https,
// or http to a loopback host"; a token in the address is not shown).
[[nodiscard]] base::Result<std::string> CheckedServiceURL(std::string_view service, std::string url);

struct RateLimitPolicy {
  // Names the request in the log line of a wait ("Discord GET /users/@me").
  std::string what;
  // The pause a "429 Too Many Requests" answer asks for.
  std::function<std::chrono::milliseconds(const platform::http::Response&)> retry_after;
  // The error of a request that got no answer, from the client's error.
  std::function<base::Error(const base::Error&)> request_error;
};

// Sends `req`; a 429 answer is sent again after the pause it asks for, at most three
// times and while the pauses together stay within a minute, after which the 429 answer
// is returned like any other. Errors: a request without answer (as `request_error`
// names it), or the context's end during a pause.
[[nodiscard]] base::Result<platform::http::Response> SendWaitingOutRateLimits(const base::Context& ctx,
                                                                              const platform::http::Request& req,
                                                                              const RateLimitPolicy& policy);

}  // namespace quorvane::livemode
