// Time helpers: Unix milliseconds, RFC 3339 stamps, and durations printed the way the
// product shows them ("500ms", "1.5s", "2m0s").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::base {

using SystemClock = std::chrono::system_clock;

int64_t UnixMilli();
int64_t UnixMilli(SystemClock::time_point t);
int64_t UnixSeconds();
int64_t UnixNano();
SystemClock::time_point FromUnixMilli(int64_t ms);

// "2026-12-14T14:08:50.123456789+01:00" in the local zone ("Z" for UTC offset 0);
// trailing zeros of the fraction are dropped, and the fraction entirely when zero.
std::string FormatRFC3339Nano(SystemClock::time_point t);
// "2026-12-14T14:08:50+01:00" (seconds precision, local zone).
std::string FormatRFC3339(SystemClock::time_point t);
// The same in UTC ("...Z").
std::string FormatRFC3339UTC(SystemClock::time_point t);
// "Mon, 14 Dec 2026 14:08:50 CET": local time with the zone's abbreviation, English
// day and month names whatever the locale.
std::string FormatRFC1123(SystemClock::time_point t);

// "4:07PM": the local time of day on a 12-hour clock, hour without a leading zero.
std::string FormatKitchen(SystemClock::time_point t);
// Seconds since the epoch and the local offset from UTC, as git dates its commits:
// "1700000000 +0100".
std::string FormatUnixWithOffset(SystemClock::time_point t);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" (T and Z in either case).
// nullopt for any other text, an invalid date or time, or a time outside the clock's
// range.
std::optional<SystemClock::time_point> ParseRFC3339(std::string_view s);

// Go-style duration text: "0s", "1ns", "1.5µs", "500ms", "1.5s", "2m0s", "1h2m3s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Milliseconds as the timeline and the command line show them: "0ms" for 0 or less,
// "999ms", "1.5s", "1.001s", "1m0s", "1h0m0s" (seconds keep up to three decimals,
// without trailing zeros; hours are the largest unit).
std::string FormatTimelineDuration(int64_t ms);

}  // namespace quorvane::base
