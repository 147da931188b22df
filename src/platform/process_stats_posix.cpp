#include "platform/process_stats.hpp"

#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/fs.hpp"

namespace quorvane::platform {

namespace {

std::string ProcFile(int pid, std::string_view name) {
  return pid == 0 ? fmt::format("/proc/self/{}", name) : fmt::format("/proc/{}/{}", pid, name);
}

}  // namespace

void LimitRetainedMemory() {
#if defined(__GLIBC__)
  // Setting the bounds also stops the library from moving them.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
#endif
}

// Under the address sanitizer the memory is its allocator's, which the C library's trim
// does not know; the library's own allocator is never set up there, and trimming it
// from two threads at once crashes.
#if defined(__SANITIZE_ADDRESS__)
#define QV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_ADDRESS_SANITIZER 1
#endif
#endif

void ReleaseFreeMemory() {
#if defined(__GLIBC__) && !defined(QV_ADDRESS_SANITIZER)
  ::malloc_trim(0);
#endif
}

std::optional<double> ProcessCpuSeconds(int pid) {
  auto text = ReadFile(ProcFile(pid, "stat"));
  if (!text) return std::nullopt;
  // The command name, in parentheses, may hold blanks: count the fields after it.
  const size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  const std::string_view rest = std::string_view(*text).substr(close + 1);
  for (size_t at = 0; at < rest.size();) {
    const size_t end = std::min(rest.find(' ', at), rest.size());
    if (end > at) fields.push_back(rest.substr(at, end - at));
    at = end + 1;
  }
  // utime and stime, in clock ticks, are the 12th and 13th fields after the name.
  if (fields.size() < 13) return std::nullopt;
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return std::nullopt;
  const double ticks = std::strtod(std::string(fields[11]).c_str(), nullptr) +
                       std::strtod(std::string(fields[12]).c_str(), nullptr);
  return ticks / static_cast<double>(hz);
}

std::optional<int64_t> ProcessStatusField(int pid, std::string_view field) {
  auto text = ReadFile(ProcFile(pid, "status"));
  if (!text) return std::nullopt;
  const std::string_view all(*text);
  for (size_t start = 0; start < all.size();) {
    const size_t nl = std::min(all.find('\n', start), all.size());
    const std::string_view line = all.substr(start, nl - start);
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':') {
      const std::string value(line.substr(field.size() + 1));
      char* end = nullptr;
      const long long v = std::strtoll(value.c_str(), &end, 10);
      if (end == value.c_str()) return std::nullopt;
      return v;
    }
    start = nl + 1;
  }
  return std::nullopt;
}

}  // namespace quorvane::platform
