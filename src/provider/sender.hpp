// The one way provider clients send a request: through the pooled transport, with up
// to five attempts for transient failures and a doubling back-off, every request's life
// reported as network events. This header brings the sender's other parts along:
// network_events.hpp, error_translation.hpp and transport.hpp.
//
//   auto sent = DoRequestWithTimeout(ctx, "POST", url, headers, RequestBody(body), 45s);
//   if (!sent) return base::Wrapf(sent.error(), "request failed: {}", sent.error());
//   HTTPResponse& resp = *sent->Response;
//   if (resp.StatusCode() != 200) ...
//   ReadSSE(resp, opts, handler);       // the body streams while the request runs
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "provider/error_translation.hpp"
#include "provider/network_events.hpp"
#include "provider/transport.hpp"

namespace quorvane::provider {

// Attempts the sender makes at most.
inline constexpr int kProviderMaxAttempts = 5;

struct SentRequest {
  std::unique_ptr<HTTPResponse> Response;
  // Ends the attempt's context; set only when a per-attempt time-out was given. Closing
  // or destroying the response ends the attempt as well.
  base::CancelFunc Cancel;
};

// Sends a request through the shared client with up to five attempts: transport
// failures that are retryable and not fatal, and statuses of 500 and above, are retried
// after 0.5, 1, 2 and 4 s, while the context's retry budget (below) allows. Returns the response whatever its status (4xx at once; 5xx
// when the last attempt gets one). `attempt_timeout` > 0 bounds each attempt, reading
// of the body included. Events go to the context's observer.
base::Result<SentRequest> DoRequestWithTimeout(const base::Context& ctx, std::string_view method,
                                               std::string_view url, const RequestHeaders& headers,
                                               const RequestBody& body,
                                               std::chrono::milliseconds attempt_timeout);

// A bound on the time one piece of work (one turn of the agent) spends retrying its
// provider requests, shared by every layer that retries under the context: the sender,
// the clients and the turn loop. The bound counts from the first failure that would be
// retried; a retry whose wait would end past it is not made, and the failure at hand is
// the answer (a status of 500 and above is then returned as the last attempt's).
[[nodiscard]] base::Context WithRetryBudget(const base::Context& ctx, std::chrono::milliseconds bound);
// Whether a retry after waiting `wait` still fits the context's retry budget (always
// true without one). The first call starts the budget's clock.
bool RetryFits(const base::Context& ctx, std::chrono::milliseconds wait);

// DoRequestWithTimeout without a per-attempt time-out.
base::Result<std::unique_ptr<HTTPResponse>> DoRequest(const base::Context& ctx, std::string_view method,
                                                      std::string_view url, const RequestHeaders& headers,
                                                      const RequestBody& body);

}  // namespace quorvane::provider
