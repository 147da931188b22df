// Internal to the config package: the small HTTP GET client of the free-model sync and
// the key check. The transport stays inside http_get.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace quorvane::config::detail {

enum class RedirectPolicy {
  kFollow,          // follow up to 10 redirects anywhere
  kSameOriginOnly,  // follow only to the same scheme, host and port (requests with keys)
};

struct HttpGetRequest {
  std::string url;
  std::vector<std::string> headers;                      // "Name: value"
  std::chrono::milliseconds timeout{0};                  // whole exchange; 0 for none
  size_t max_body = std::numeric_limits<size_t>::max();  // bytes kept; the rest is not read
  RedirectPolicy redirects = RedirectPolicy::kFollow;
};

struct HttpGetResponse {
  long status = 0;
  std::string body;
};

// Sends the request under `ctx` (its end aborts the transfer with the context's
// error). Transport failures read "GET <address without query>: <reason>".
base::Result<HttpGetResponse> HttpGet(const base::Context& ctx, const HttpGetRequest& req);

// Query-component escaping: unreserved bytes stay, space becomes "+", the rest %XX.
std::string QueryEscape(std::string_view s);

// The address without its query and fragment (for messages).
std::string RedactQuery(std::string_view url);

}  // namespace quorvane::config::detail
