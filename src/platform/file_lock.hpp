// Advisory locks between processes on a lock file.
//
// A lock file stands beside the data file it guards (the data file itself is replaced
// by atomic renames, so it cannot carry the lock). Every process that rewrites the data
// file takes the lock first; readers do not need it.
#pragma once

#include <chrono>
#include <filesystem>

#include "base/error.hpp"

namespace quorvane::platform {

class FileLock {
 public:
  // Opens `path` (created with `mode` when missing) and takes an exclusive lock on it,
  // waiting at most `timeout` for another holder to let go. Two FileLock objects on
  // the same path exclude each other also inside one process.
  static base::Result<FileLock> Acquire(const std::filesystem::path& path, std::chrono::milliseconds timeout,
                                        unsigned mode = 0600);

  // One attempt that does not wait: a lock that holds the file, or one that does not
  // (held() false) when another holder has it. Fails only when the file cannot be
  // opened or locked for another reason.
  static base::Result<FileLock> TryAcquire(const std::filesystem::path& path, unsigned mode = 0600);

  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& o) noexcept;
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return fd_ >= 0; }
  // Lets go of the lock early (the destructor does it otherwise).
  void Release();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quorvane::platform
