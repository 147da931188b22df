/*
 * Takes an exclusive flock on a lock file, either polling until a deadline or trying just once,
 * and ties it to a descriptor that a movable object owns. Both ways open the file, creating it
 * when missing, and hand the descriptor over only once the lock is granted, so on an error it
 * stays with the local Fd. Letting go unlocks and closes but leaves the file on disk for the next
 * holder.
 */
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/file_lock.hpp"
#include "platform/posix_util.hpp"

namespace quorvane::platform {

base::Result<FileLock> FileLock::Acquire(const std::filesystem::path& path, std::chrono::milliseconds timeout,
                                         unsigned mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(fmt::format("open {}: {}", path.string(), ErrnoText(errno)));
  Fd owned(AboveStdio(fd));
  if (!owned) return base::Fail(fmt::format("open {}: {}", path.string(), ErrnoText(errno)));
  // flock locks belong to the open file description, so separate opens in one process
  // exclude each other as separate processes do.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The sleep doubles from 1 ms to 2, 4, 8, 16 and 32, and stays there because 32 is no longer
  // below 20.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(owned.get(), LOCK_EX | LOCK_NB) == 0) return FileLock(owned.Release());
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return base::Fail(fmt::format("lock {}: {}", path.string(), ErrnoText(err)));
    // Checked only after a failed attempt, so a timeout of zero still tries once.
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Fail(fmt::format("lock {}: timed out after {}ms", path.string(), timeout.count()));
    }
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
}

base::Result<FileLock> FileLock::TryAcquire(const std::filesystem::path& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(fmt::format("open {}: {}", path.string(), ErrnoText(errno)));
  Fd owned(AboveStdio(fd));
  if (!owned) return base::Fail(fmt::format("open {}: {}", path.string(), ErrnoText(errno)));
  for (;;) {
    if (::flock(owned.get(), LOCK_EX | LOCK_NB) == 0) return FileLock(owned.Release());
    int err = errno;
    if (err == EINTR) continue;
    if (err == EWOULDBLOCK) return FileLock();
    return base::Fail(fmt::format("lock {}: {}", path.string(), ErrnoText(err)));
  }
}

FileLock::~FileLock() { Release(); }

FileLock::FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    Release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void FileLock::Release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  // Makes a second call do nothing; closing the old number again could hit a descriptor opened
  // since.
  fd_ = -1;
}

}  // namespace quorvane::platform
