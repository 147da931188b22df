#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/executable.hpp"

namespace quorvane::platform {

namespace {

std::string ReadLink(const std::string& path) {
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return "";
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::string ExecutablePath() { return ReadLink("/proc/self/exe"); }

bool ProcessExists(int pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

bool ProcessRunsOurExecutable(int pid) {
  if (pid <= 0) return false;
  // The same file (device and inode), or the same path when our file has been replaced
  // since that process started (a rebuild or an upgrade); a stranger that happens to
  // reuse the pid is neither.
  std::string proc = "/proc/" + std::to_string(pid) + "/exe";
  struct stat theirs {}, ours {};
  if (::stat(proc.c_str(), &theirs) == 0 && ::stat("/proc/self/exe", &ours) == 0 &&
      theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino) {
    return true;
  }
  std::string path = ReadLink(proc);
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return !path.empty() && path == ExecutablePath();
}

}  // namespace quorvane::platform
