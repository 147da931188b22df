#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "platform/executable.hpp"

namespace quorvane::platform {
namespace {

// The target of a symbolic link; empty with errno set when it cannot be read.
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

base::Result<std::string> ProcessExecutable(int pid) {
  if (pid < 1) return base::Fail(base::Errorf("no process {}", pid));
  errno = 0;
  std::string path = ReadLink(fmt::format("/proc/{}/exe", pid));
  if (path.empty()) {
    int err = errno;
    if (err == ENOENT) return base::Fail(base::Errorf("no process {}", pid));
    return base::Fail(base::Errorf("executable of process {}: {}", pid, std::strerror(err != 0 ? err : EIO)));
  }
  // The kernel marks a program file that is gone since the start.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

bool ProcessRunsOurExecutable(int pid) {
  auto theirs = ProcessExecutable(pid);
  if (!theirs) return false;
  const std::string ours = ExecutablePath();
  return !ours.empty() && *theirs == ours;
}

base::Status TerminateProcess(int pid) {
  if (pid < 1) return base::Fail(base::Errorf("refusing to signal pid {}", pid));
  if (::kill(pid, SIGTERM) != 0) return base::Fail(base::Errorf("kill {}: {}", pid, std::strerror(errno)));
  return base::Ok();
}

}  // namespace quorvane::platform
