/*
 * Settles which address a bot calls and sends requests there. A configured address is picked
 * first, then checked, and the send loop keeps its own count of retries and time slept. What
 * differs between the messengers, the pause to read and the wording of errors, comes in through
 * the policy.
 */
#include "livemode/bot_http.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "platform/env.hpp"

namespace quorvane::livemode {

namespace {

using namespace std::chrono_literals;

constexpr int kMaxRateLimitRetries = 3;
constexpr std::chrono::milliseconds kRateLimitBudget = 60s;

}  // namespace

std::string ServiceURL(std::string_view variable, std::string_view default_url) {
  std::string v(base::TrimSpace(platform::env::Get(variable)));
  return v.empty() ? std::string(default_url) : v;
}

base::Result<std::string> CheckedServiceURL(std::string_view service, std::string url) {
  namespace http = platform::http;
  while (!url.empty() && url.back() == '/') url.pop_back();
  auto addr = http::ParseAddress(url);
  if (!addr) return base::Fail(addr.error());
  if (addr->scheme != "https" && !(addr->scheme == "http" && http::IsLoopbackHost(addr->host))) {
    return base::Fail(base::Errorf("{} API address {} refused: only https, or http to a loopback host", service,
                                   http::RedactAddress(url)));
  }
  return url;
}

base::Result<platform::http::Response> SendWaitingOutRateLimits(const base::Context& ctx,
                                                                const platform::http::Request& req,
                                                                const RateLimitPolicy& policy) {
  int retries = 0;
  std::chrono::milliseconds waited{0};
  for (;;) {
    auto resp = platform::http::Do(ctx, req);
    if (!resp) return base::Fail(policy.request_error(resp.error()));
    if (resp->status == 429 && retries < kMaxRateLimitRetries) {
      auto wait = policy.retry_after(*resp);
      // With 50s already waited, a pause of 10s still fits the 60s budget and is slept; one of 11s
      // does not, and the 429 answer is returned at once.
      if (waited + wait <= kRateLimitBudget) {
        base::log::Printf("{} rate limited; retrying in {}", policy.what, base::FormatDuration(wait));
        if (auto st = base::SleepContext(ctx, wait); !st) return base::Fail(st.error());
        waited += wait;
        ++retries;
        continue;
      }
    }
    return resp;
  }
}

}  // namespace quorvane::livemode
