#include "base/time.hpp"

#include <ctime>

#include <fmt/format.h>

namespace quorvane::base {

int64_t UnixMilli() { return UnixMilli(SystemClock::now()); }
int64_t UnixMilli(SystemClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(SystemClock::now().time_since_epoch()).count();
}
int64_t UnixNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SystemClock::now().time_since_epoch()).count();
}
SystemClock::time_point FromUnixMilli(int64_t ms) {
  return SystemClock::time_point(std::chrono::duration_cast<SystemClock::duration>(std::chrono::milliseconds(ms)));
}

namespace {

std::string Format(SystemClock::time_point t, bool nanos, bool utc) {
  auto ns_total = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns_total / 1000000000;
  int64_t frac = ns_total % 1000000000;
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
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = utc ? 0 : tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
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

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000) {
    out = fmt::format("{}ns", u);
  } else if (u < 1000000) {
    out = Fixed(u, 1000) + "\u00b5s";
  } else if (u < 1000000000) {
    out = Fixed(u, 1000000) + "ms";
  } else {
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

}  // namespace quorvane::base
