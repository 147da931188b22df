#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/core.h>

#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace quorvane::platform {
namespace {

base::Error ErrnoError(std::string_view op, const fs::path& p, int err) {
  auto kind = err == ENOENT ? base::ErrorKind::kNotFound : base::ErrorKind::kGeneric;
  return base::Error(fmt::format("{} {}: {}", op, p.string(), std::strerror(err)), kind);
}

// Fresh randomness on every call: a per-thread generator would repeat its sequence in
// a forked child.
std::string RandomSuffix() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

}  // namespace

base::Status WriteFileAtomic(const fs::path& path, std::string_view data, unsigned mode) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  fs::path tmp;
  int fd = -1;
  // A temporary name left by a writer that died is skipped, never reused.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = dir / fmt::format(".{}.tmp-{}", path.filename().string(), RandomSuffix());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return base::Fail(ErrnoError("open", tmp, errno));
  auto fail = [&](std::string_view op) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(ErrnoError(op, tmp, err));
  };
  // The umask may have narrowed the mode at creation; set it exactly.
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(ErrnoError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(ErrnoError("rename", path, err));
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

base::Status AppendFile(const fs::path& path, std::string_view data, unsigned mode, bool sync) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(ErrnoError("open", path, errno));
  auto fail = [&](std::string_view op) {
    int err = errno;
    ::close(fd);
    return base::Fail(ErrnoError(op, path, err));
  };
  // One write call: with O_APPEND the kernel places it whole at the end of the file. A
  // short write (a full disk) is finished by further writes.
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (sync && ::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) return base::Fail(ErrnoError("close", path, errno));
  return {};
}

base::Result<std::string> ReadFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(ErrnoError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::Fail(ErrnoError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

base::Status MakeDirs(const fs::path& path, unsigned mode) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return {};
  fs::path cur;
  for (const auto& part : path) {
    cur /= part;
    if (cur.empty() || fs::is_directory(cur, ec)) continue;
    if (::mkdir(cur.c_str(), mode) != 0) {
      int err = errno;
      // Lost a race with another creator: fine only if a folder now stands there.
      if (err == EEXIST && fs::is_directory(cur, ec)) continue;
      return base::Fail(ErrnoError("mkdir", cur, err == EEXIST ? ENOTDIR : err));
    }
  }
  return {};
}

base::Status Chmod(const fs::path& path, unsigned mode) {
  if (::chmod(path.c_str(), mode) != 0) return base::Fail(ErrnoError("chmod", path, errno));
  return {};
}

base::Result<unsigned> FileMode(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(ErrnoError("stat", path, errno));
  return static_cast<unsigned>(st.st_mode & 07777);
}

base::Result<fs::path> HomeDir() {
  std::string h = env::Get("HOME");
  if (!h.empty()) return fs::path(h);
  struct passwd pw {};
  struct passwd* res = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir && *res->pw_dir) {
    return fs::path(res->pw_dir);
  }
  return base::Fail("$HOME is not defined");
}

base::Result<fs::path> ProductDir() {
  auto h = HomeDir();
  if (!h) return base::Fail(h.error());
  return *h / ".quorvane";
}

fs::path TempDir() {
  std::string t = env::Get("TMPDIR");
  return t.empty() ? fs::path("/tmp") : fs::path(t);
}

base::Result<fs::path> UserCacheDir() {
#ifdef __APPLE__
  std::string h = env::Get("HOME");
  if (h.empty()) return base::Fail("$HOME is not defined");
  return fs::path(h) / "Library" / "Caches";
#else
  std::string dir = env::Get("XDG_CACHE_HOME");
  if (!dir.empty()) {
    if (!fs::path(dir).is_absolute()) return base::Fail("path in $XDG_CACHE_HOME is relative");
    return fs::path(dir);
  }
  std::string h = env::Get("HOME");
  if (h.empty()) return base::Fail("neither $XDG_CACHE_HOME nor $HOME are defined");
  return fs::path(h) / ".cache";
#endif
}

}  // namespace quorvane::platform
