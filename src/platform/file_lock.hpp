// Advisory locks between processes on a lock file.
//
// A lock file stands beside the data file it guards (the data file itself is replaced
// by atomic renames, so it cannot carry the lock). Every process that rewrites the data
// file takes the lock first; readers do not need it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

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

// A name that one process of the machine holds at a time, whatever its HOME or folder:
// on Linux an abstract Unix socket bound under the name, which the kernel lets go when
// the holder releases it or ends, however it ends; it is not inherited by the
// programs the holder starts.
class MachineClaim {
 public:
  // One attempt that does not wait: a claim that holds the name, or one that does not
  // (held() false) when another process holds it. Fails only when the claim cannot be
  // tried. `name` is at most 100 bytes of printable ASCII.
  static base::Result<MachineClaim> TryAcquire(std::string_view name);

  MachineClaim() = default;
  ~MachineClaim();
  MachineClaim(MachineClaim&& o) noexcept;
  MachineClaim& operator=(MachineClaim&& o) noexcept;
  MachineClaim(const MachineClaim&) = delete;
  MachineClaim& operator=(const MachineClaim&) = delete;

  bool held() const { return fd_ >= 0; }
  void Release();

 private:
  explicit MachineClaim(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quorvane::platform
