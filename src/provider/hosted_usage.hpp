// Metering of calls to the hosted models: a quote before the call (which may refuse it
// or hand out a reservation) and a report after it, both against the account service
// and authorised with the signed-in account's token (ZIDIRO_ACCESS_TOKEN).
//
//   auto reservation = PreflightVornHostedUsage(ctx, event);   // before the model call
//   if (!reservation) return base::Fail(reservation.error());  // refusal or failure
//   ... the call; event.ReservationID = *reservation; counts filled in ...
//   if (auto st = ReportVornHostedUsage(ctx, event); !st) return st;
//
// Calls that are not metered, or made without a token, pass both steps without a request.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

#include "provider/usage.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "config/providers.hpp"

namespace quorvane::provider {

// The account service's built-in API base address, used when ZIDIRO_API_URL is empty.
using config::kVornAPIBaseURL;

// Each metering request ends at the latest this long after it starts.
inline constexpr std::chrono::seconds kHostedUsageTimeout{8};

// True when the call is metered: never with the user's own key or for a ":free" model;
// otherwise for provider "vorn" and for every hosted key.
bool ShouldReportHostedUsage(const UsageEvent& event);

// Asks the account service whether the call may go ahead. Returns the reservation id
// (empty when the call is not metered, no token is set or the service gave none), or
// the refusal ("Quorvane Code hosted AI credits are required: <link>", ...) or the
// transport failure.
base::Result<std::string> PreflightVornHostedUsage(const base::Context& ctx, const UsageEvent& event);

// Reports a finished call. Any 2xx answer is success.
base::Status ReportVornHostedUsage(const base::Context& ctx, const UsageEvent& event);

// ZIDIRO_API_URL (or the built-in base) without trailing "/", then `path` unchanged.
std::string VornAPIURL(std::string_view path);

// The first text that is not blank, trimmed; else empty text.
std::string FirstNonEmptyString(std::initializer_list<std::string_view> texts);

// Replaces the metering deadline for the life of the object (tests).
class ScopedHostedUsageTimeout {
 public:
  explicit ScopedHostedUsageTimeout(std::chrono::milliseconds timeout);
  ~ScopedHostedUsageTimeout();
  ScopedHostedUsageTimeout(const ScopedHostedUsageTimeout&) = delete;
  ScopedHostedUsageTimeout& operator=(const ScopedHostedUsageTimeout&) = delete;

 private:
  std::chrono::milliseconds saved_;
};

}  // namespace quorvane::provider
