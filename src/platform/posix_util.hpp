// Small POSIX helpers shared by the platform's *_posix.cpp files. Not for other
// packages: they reach the operating system through the platform's own interfaces.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/fs.hpp"

namespace quorvane::platform {

// The stamp of what a status query found.
inline FileStamp StampFromStat(const struct stat& st) {
  FileStamp s;
  s.device = static_cast<uint64_t>(st.st_dev);
  s.inode = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<int64_t>(st.st_size);
  s.modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.changed_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  s.mode = static_cast<uint32_t>(st.st_mode);
  return s;
}

// strerror text starting in lower case ("no such file or directory").
inline std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Fills `out` with `n` bytes of the kernel's random source, without opening a file and
// fresh on every call (a forked child does not repeat them). False when the source fails.
inline bool FillRandom(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, GRND_NONBLOCK);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.Release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A descriptor numbered 3 or above, close-on-exec, so a child's dup2 onto 0..2 never
// clobbers it even when this process runs with a standard stream closed.
inline int AboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

// A close-on-exec pipe; both ends blocking.
inline bool MakePipe(Fd& read_end, Fd& write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  read_end.Reset(AboveStdio(p[0]));
  write_end.Reset(AboveStdio(p[1]));
  return read_end && write_end;
}

inline void SetNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// write() that turns a closed reader into EPIPE instead of a process-wide SIGPIPE.
inline ssize_t WriteNoSigpipe(int fd, std::string_view data) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n = ::write(fd, data.data(), data.size());
  int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = err;
  return n;
}

// Writes everything (blocking descriptor); false on error.
inline bool WriteAllNoSigpipe(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = WriteNoSigpipe(fd, data);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

// Writes everything to a file (blocking descriptor), finishing short writes and retrying
// interrupted ones; false with errno set on error.
inline bool WriteAllToFile(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Reads up to `len` bytes, retrying short reads until end of stream.
inline ssize_t ReadFull(int fd, void* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::read(fd, static_cast<char*>(buf) + got, len - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return static_cast<ssize_t>(got);
}

// A self-pipe that wakes a poll() loop from other threads.
class WakePipe {
 public:
  WakePipe() {
    if (MakePipe(r_, w_)) {
      SetNonBlocking(r_.get());
      SetNonBlocking(w_.get());
    }
  }
  int read_fd() const { return r_.get(); }
  void Wake() {
    char c = 1;
    ssize_t unused = ::write(w_.get(), &c, 1);
    (void)unused;
  }
  void Drain() {
    char buf[64];
    while (::read(r_.get(), buf, sizeof buf) > 0) {
    }
  }

 private:
  Fd r_, w_;
};

// Starting a child (process_posix.cpp). The child gets the three descriptors as its
// standard streams, `extra_fds` as its descriptors 3, 4, ... in order, and either leads
// a new process group or, with `new_session`, a new session whose controlling terminal
// is its standard input (a pseudo-terminal).
struct SpawnSpec {
  std::vector<std::string> args;
  std::string dir;
  std::optional<std::vector<std::string>> env;
  std::vector<std::string> extra_env;
  int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;
  std::vector<int> extra_fds;
  bool new_session = false;
};
struct SpawnResult {
  pid_t pid;
  std::string path;
};
base::Result<SpawnResult> Spawn(const SpawnSpec& spec);

}  // namespace quorvane::platform
