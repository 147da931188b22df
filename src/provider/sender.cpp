// The retrying sender: attempts through the pooled transport, back-off, and one
// network event per step.
#include "provider/sender.hpp"

#include <mutex>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/time.hpp"
#include "platform/http_client.hpp"

namespace quorvane::provider {

namespace http = platform::http;
using base::Clock;
using base::Error;
using std::chrono::milliseconds;

namespace {

// Whole milliseconds since t, with the fraction cut off: 1.9 ms gives 1.
int64_t MillisSince(Clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t).count();
}

// Shared by all requests made under one context, possibly at once, so `mu` guards first_retry.
// That stays unset until a retry is first considered, which is when the bound starts to run.
struct RetryBudget {
  milliseconds bound;
  std::mutex mu;
  std::optional<Clock::time_point> first_retry;
};

const char kRetryBudgetTag = 0;
const base::ContextKey kRetryBudgetKey{&kRetryBudgetTag, "provider_retry_budget"};

}  // namespace

// The context holds a shared pointer, so contexts derived from the result draw on the same budget
// instead of each starting their own.
base::Context WithRetryBudget(const base::Context& ctx, milliseconds bound) {
  auto budget = std::make_shared<RetryBudget>();
  budget->bound = bound;
  return ctx.WithValue(kRetryBudgetKey, std::move(budget));
}

// Tells whether a wait would end within the budget; without a budget every wait fits. The first
// call starts the clock, so asking has a side effect. With a bound of 2000 ms, a first call with a
// 500 ms wait passes, and a call 1200 ms later with a 1000 ms wait fails, as 2200 exceeds 2000.
// Only the start of the next attempt is bounded, not its length.
bool RetryFits(const base::Context& ctx, milliseconds wait) {
  const auto* budget = ctx.ValueAs<std::shared_ptr<RetryBudget>>(kRetryBudgetKey);
  if (!budget || !*budget) return true;
  RetryBudget& b = **budget;
  const auto now = Clock::now();
  std::lock_guard lock(b.mu);
  if (!b.first_retry) b.first_retry = now;
  return now + wait <= *b.first_retry + b.bound;
}

// Makes up to kProviderMaxAttempts attempts, waiting between them, and returns the first response
// that is not retried. An HTTP error status still comes back as a successful result, so callers
// must check the status themselves.
base::Result<SentRequest> DoRequestWithTimeout(const base::Context& ctx, std::string_view method,
                                               std::string_view url, const RequestHeaders& headers,
                                               const RequestBody& body, milliseconds attempt_timeout) {
  // The body is read once, up front, and the attempts share the bytes, so a retry sends the same
  // content.
  std::shared_ptr<const std::string> bytes;
  if (body.present()) {
    auto read = body.Read();
    if (!read) return base::Fail(read.error());
    bytes = std::make_shared<const std::string>(std::move(*read));
  }

  const std::string safe_url = RedactURL(url);
  const std::string method_text(method);
  auto event = [&](std::string_view type, int attempt) {
    ProviderNetworkEvent e;
    e.Type = std::string(type);
    e.Method = method_text;
    e.URL = safe_url;
    e.Attempt = attempt;
    e.MaxAttempts = kProviderMaxAttempts;
    return e;
  };

  const auto start = Clock::now();
  EmitProviderNetworkEvent(ctx, event(kProviderRequestStarted, 1));

  if (!http::IsToken(method)) return base::Fail(base::Errorf("invalid method \"{}\"", method));
  auto target = http::ParseAddress(url);
  if (!target) return base::Fail(target.error());

  milliseconds backoff(500);
  for (int n = 1; n <= kProviderMaxAttempts; ++n) {
    base::Context actx = ctx;
    base::CancelFunc end_attempt;
    // Each attempt gets a fresh deadline under the caller's context; with no time-out, the attempt
    // runs on ctx itself.
    if (attempt_timeout.count() > 0) std::tie(actx, end_attempt) = base::WithTimeout(ctx, attempt_timeout);

    const auto attempt_start = Clock::now();
    auto opened = OpenAttempt(actx, method, url, *target, headers, bytes, end_attempt);
    // A request that could not be built ends the loop at once, with no retry.
    if (!opened && opened.error().stage == AttemptStage::kBuild) return base::Fail(opened.error().error);

    // Waits out the back-off; false (after the closing event) when the request ends.
    auto wait_backoff = [&]() -> base::Status {
      // The wait runs on ctx, not actx, because the attempt's own deadline may already have
      // passed.
      if (auto st = base::SleepContext(ctx, backoff); !st) {
        ProviderNetworkEvent e = event(kProviderRequestFailed, n);
        e.LatencyMs = MillisSince(start);
        e.Error = st.error().message();
        e.Category = "cancelled";
        EmitProviderNetworkEvent(ctx, std::move(e));
        return st;
      }
      // Doubled only after the wait, so the log line and event sent before it report the delay
      // really used: 500 ms, then 1000, then 2000.
      backoff *= 2;
      return base::Ok();
    };

    if (!opened) {
      Error err = opened.error().error;
      // RetryFits stands last so that an error which will not be retried does not start the
      // budget's clock. The checks take ctx, so the error is judged against the caller's context
      // and not the attempt's.
      if (n < kProviderMaxAttempts && !IsFatalNetworkError(ctx, err) && IsRetryableNetworkError(err) &&
          RetryFits(ctx, backoff)) {
        base::log::Printf("[Network] Attempt {} failed: {}. Retrying in {}...", n, err.message(),
                          base::FormatDuration(backoff));
        ProviderNetworkEvent e = event(kProviderRequestRetrying, n);
        e.DelayMs = backoff.count();
        // A retry event reports this attempt's duration, while a closing event counts from the
        // first attempt, waits included.
        e.LatencyMs = MillisSince(attempt_start);
        e.Error = err.message();
        e.Category = ProviderNetworkCategoryFromError(ctx, err);
        EmitProviderNetworkEvent(ctx, std::move(e));
        if (auto w = wait_backoff(); !w) return base::Fail(w.error());
        continue;
      }
      ProviderNetworkEvent e = event(kProviderRequestFailed, n);
      e.LatencyMs = MillisSince(start);
      e.Error = err.message();
      e.Category = ProviderNetworkCategoryFromError(ctx, err);
      EmitProviderNetworkEvent(ctx, std::move(e));
      return base::Fail(err);
    }

    std::unique_ptr<HTTPResponse> resp = std::move(*opened);
    const int status = resp->StatusCode();
    // On the last attempt, or once the budget is spent, a 5xx falls through and is handed to the
    // caller as a response.
    if (status >= 500 && n < kProviderMaxAttempts && RetryFits(ctx, backoff)) {
      base::log::Printf("[Network] API returned {}. Retrying in {}...", status, base::FormatDuration(backoff));
      ProviderNetworkEvent e = event(kProviderRequestRetrying, n);
      e.StatusCode = status;
      e.DelayMs = backoff.count();
      e.LatencyMs = MillisSince(attempt_start);
      e.Error = fmt::format("provider returned HTTP {}", status);
      e.Category = "server";
      EmitProviderNetworkEvent(ctx, std::move(e));
      // Lets go of the discarded response before the wait, so it is not held through the back-off.
      resp.reset();
      if (auto w = wait_backoff(); !w) return base::Fail(w.error());
      continue;
    }

    // Anything below 400 counts as a success, so a 304 is reported as "ok"; a 404 becomes "http"
    // and a final 503 "server".
    ProviderNetworkEvent e = event(status < 400 ? kProviderRequestSucceeded : kProviderRequestFailed, n);
    e.StatusCode = status;
    e.LatencyMs = MillisSince(start);
    if (status < 400) {
      e.Category = "ok";
    } else {
      e.Error = fmt::format("provider returned HTTP {}", status);
      if (status == 400 || status == 401 || status == 403) {
        e.Category = "config";
      } else if (status == 429) {
        e.Category = "rate_limit";
      } else if (status >= 500) {
        e.Category = "server";
      } else {
        e.Category = "http";
      }
    }
    EmitProviderNetworkEvent(ctx, std::move(e));
    // end_attempt goes to the caller along with the response, since the attempt's deadline is
    // still in force when this returns.
    return SentRequest{std::move(resp), end_attempt};
  }
  // Every pass through the loop returns or continues to a further attempt, so this is reached only
  // if kProviderMaxAttempts is below 1.
  return base::Fail("unreachable: no attempt made");
}

base::Result<std::unique_ptr<HTTPResponse>> DoRequest(const base::Context& ctx, std::string_view method,
                                                      std::string_view url, const RequestHeaders& headers,
                                                      const RequestBody& body) {
  // Zero means no deadline per attempt, so no time-out context is made and the result's cancel
  // function can be dropped.
  auto sent = DoRequestWithTimeout(ctx, method, url, headers, body, milliseconds(0));
  if (!sent) return base::Fail(sent.error());
  return std::move(sent->Response);
}

}  // namespace quorvane::provider
