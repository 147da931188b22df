/*
 * Converts system clock times to and from Unix counts and RFC 3339 text, and prints times and
 * durations in several fixed styles. The RFC 3339 writers share Format, which splits a time into
 * whole seconds and a non-negative fraction; ParseRFC3339 goes the other way and rejects text that
 * does not match in full. FormatDuration builds its decimals with Fixed, while
 * FormatTimelineDuration works on whole milliseconds. Local output depends on the process's time
 * zone, read through localtime_r.
 */
#include "base/time.hpp"

#include <fmt/format.h>

#include <cctype>
#include <ctime>

namespace quorvane::base {

int64_t UnixMilli() { return UnixMilli(SystemClock::now()); }
int64_t UnixMilli(SystemClock::time_point t) {
  // duration_cast cuts toward zero, so a time 1.5 ms before the epoch gives -1, not -2.
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(SystemClock::now().time_since_epoch()).count();
}
int64_t UnixNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SystemClock::now().time_since_epoch()).count();
}
SystemClock::time_point FromUnixMilli(int64_t ms) {
  // The cast scales ms up to the clock's finer unit, so ms must lie within the range that unit can
  // hold.
  return SystemClock::time_point(std::chrono::duration_cast<SystemClock::duration>(std::chrono::milliseconds(ms)));
}

namespace {

std::string Format(SystemClock::time_point t, bool nanos, bool utc) {
  auto ns_total = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns_total / 1000000000;
  int64_t frac = ns_total % 1000000000;
  // Division cuts toward zero, so times before 1970 leave a negative fraction. Half a second
  // before the epoch gives secs 0 and frac -500000000, corrected to -1 and 500000000, which prints
  // as 23:59:59.5 in UTC.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (utc) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos && frac != 0) {
    // Padding to nine digits keeps leading zeros significant: 120000000 ends as ".12" and 5000 as
    // ".000005".
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = utc ? 0 : tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    // The sign is taken off first so that hours and minutes come from a positive number: -12600
    // seconds gives "-03:30".
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

// Fraction digits of v / unit without trailing zeros, e.g. (1500, 1000) -> "1.5".
std::string Fixed(uint64_t v, uint64_t unit) {
  std::string out = fmt::format("{}", v / unit);
  uint64_t rem = v % unit;
  if (rem == 0) return out;
  // unit must be a power of ten: width counts its zeros, and the remainder is padded to that many
  // digits. Fixed(1005, 1000) pads 5 to "005" and gives "1.005"; unpadded it would read "1.5".
  int width = 0;
  for (uint64_t u = unit; u > 1; u /= 10) ++width;
  std::string f = fmt::format("{:0{}}", rem, width);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}

}  // namespace

std::string FormatRFC3339Nano(SystemClock::time_point t) { return Format(t, true, false); }
std::string FormatRFC3339(SystemClock::time_point t) { return Format(t, false, false); }
std::string FormatRFC3339UTC(SystemClock::time_point t) { return Format(t, false, true); }

std::string FormatKitchen(SystemClock::time_point t) {
  // floor rounds down before 1970 too, where a plain cast would move a fractional time into the
  // following second.
  std::time_t tt = static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  // Hours 0 and 12 both show as 12 and the suffix tells them apart: 0:05 is "12:05AM", 13:05 is
  // "1:05PM".
  int hour = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  return fmt::format("{}:{:02}{}", hour, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
}

std::string FormatUnixWithOffset(SystemClock::time_point t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // Works in minutes from here: an offset of -12600 seconds is -210 minutes, magnitude 210,
  // printed as "-0330".
  const long off = tm.tm_gmtoff / 60;
  const long mag = off < 0 ? -off : off;
  return fmt::format("{} {}{:02}{:02}", secs, off < 0 ? '-' : '+', mag / 60, mag % 60);
}

std::string FormatRFC1123(SystemClock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  const char* zone = tm.tm_zone != nullptr ? tm.tm_zone : "";
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}", kDays[tm.tm_wday % 7], tm.tm_mday,
                     kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, zone);
}

namespace {

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  // Checking the length here lets ParseRFC3339 ask for fields near the end of the text without a
  // test of its own. out may be changed on failure, so it has meaning only when the result is
  // true.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<SystemClock::time_point> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  // 19 characters of date and time plus at least one for the zone make 20, so the fixed positions
  // here and s[19] below are in range. The order matters: the size test must come first.
  if (s.size() < 20 || !Digits(s, 0, 4, y) || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ymd.ok() refuses days the month lacks, such as February 30. Second 60 is let in for leap
  // seconds and rolls over in the sum below, so 23:59:60Z equals 00:00:00Z of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  size_t pos = 19;
  int64_t frac_ns = 0;
  if (s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      // Digits after the ninth are read but dropped, so the fraction is cut, not rounded, and
      // frac_ns stays below one second.
      if (digits < 9) {
        frac_ns = frac_ns * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" is 5 after one digit, and eight more factors
    // of ten make 500000000.
    for (int i = digits; i < 9; ++i) frac_ns *= 10;
  }
  int64_t offset_s = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is how far local time runs ahead of UTC, so it is subtracted below: 14:00+01:00
    // becomes 13:00 UTC.
    offset_s = oh * 3600 + om * 60;
    if (s[pos] == '-') offset_s = -offset_s;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  int64_t unix_s =
      static_cast<int64_t>(sys_days{ymd}.time_since_epoch().count()) * 86400 + h * 3600 + mi * 60 + sec - offset_s;
  // The clock counts nanoseconds in 64 bits: about 292 years either side of 1970.
  constexpr int64_t kLimit = 9'000'000'000;  // seconds
  // Tested in whole seconds before the conversion, which could overflow in nanoseconds. The limit
  // is about 285 years, which leaves room for the fraction to be added.
  if (unix_s > kLimit || unix_s < -kLimit) return std::nullopt;
  return SystemClock::time_point(duration_cast<SystemClock::duration>(seconds{unix_s} + nanoseconds{frac_ns}));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating the smallest int64_t would overflow, so one is added before the sign change and again
  // after it: -5 becomes -(-4) + 1 = 5.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000) {
    out = fmt::format("{}ns", u);
  } else if (u < 1000000) {
    // Fixed keeps every digit and does not round, so 999999 ns stays "999.999µs" and never reads
    // as 1000µs.
    out = Fixed(u, 1000) + "\u00b5s";
  } else if (u < 1000000000) {
    out = Fixed(u, 1000000) + "ms";
  } else {
    // Splits off whole minutes and keeps the rest in nanoseconds. For 3723.5 seconds, total_min is
    // 62 and secs_ns 3500000000, giving "1h2m3.5s".
    uint64_t secs_ns = u % 60000000000ULL;
    uint64_t total_min = u / 60000000000ULL;
    uint64_t h = total_min / 60, m = total_min % 60;
    std::string s = Fixed(secs_ns, 1000000000) + "s";
    if (h > 0) {
      out = fmt::format("{}h{}m{}", h, m, s);
    } else if (total_min > 0) {
      out = fmt::format("{}m{}", m, s);
    } else {
      out = s;
    }
  }
  return neg ? "-" + out : out;
}

std::string FormatTimelineDuration(int64_t ms) {
  if (ms <= 0) return "0ms";
  if (ms < 1000) return fmt::format("{}ms", ms);
  // Each unit is reduced by the next larger one, except hours, which keep growing. 3723004 ms
  // gives h 1, m 2, s 3 and frac 4, printed as "1h2m3.004s".
  int64_t h = ms / 3600000, m = (ms / 60000) % 60, s = (ms / 1000) % 60, frac = ms % 1000;
  std::string out;
  if (h > 0) out += fmt::format("{}h", h);
  // Zero minutes are still written after hours, so one hour reads "1h0m0s".
  if (h > 0 || m > 0) out += fmt::format("{}m", m);
  out += fmt::format("{}", s);
  if (frac > 0) {
    std::string f = fmt::format("{:03}", frac);
    while (f.ends_with('0')) f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

}  // namespace quorvane::base
