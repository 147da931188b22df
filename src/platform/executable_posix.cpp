#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "platform/executable.hpp"
#include "platform/process_stats.hpp"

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

void ReleaseProgramCode() {
  if (auto tracer = ProcessStatusField(0, "TracerPid"); !tracer || *tracer != 0) return;
  // The first object the loader lists is the program itself.
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void*) -> int {
        const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          // Code only: writable segments and the relocated read-only data hold the
          // process's own changes, which would be lost.
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0 || (ph.p_flags & PF_W) != 0) continue;
          const uintptr_t start = (info->dlpi_addr + ph.p_vaddr + page - 1) & ~(page - 1);
          const uintptr_t end = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz) & ~(page - 1);
          if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
        }
        return 1;
      },
      nullptr);
}

}  // namespace quorvane::platform
