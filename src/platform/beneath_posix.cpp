/*
 * Resolves paths below a folder held open as a descriptor and reads, writes or removes what they
 * lead to. Beneath's lookups go through OpenBeneathFd, which asks openat2 or falls back to
 * WalkOpen and answers with a descriptor or a negative errno; EXDEV is the internal sign for a
 * path that leaves the folder, and BeneathError turns it into kLeavesFolder. Beneath::OpenRead and
 * OpenReadAnywhere hand their descriptor to Adopt, which takes the file's name from the kernel
 * rather than from the caller. Writing needs a fixed order: Resolve finds the destination,
 * OpenForWrite opens or creates its folder and checks that it is still the one resolved, and
 * WriteTarget then acts through that descriptor. The one shared state is the g_kernel_beneath
 * switch.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>

#include <fmt/core.h>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
// Without this header at build time the openat2 branches vanish and the fallbacks do all the work.
// With it, a running kernel that lacks the call is still handled, by the ENOSYS and E2BIG checks
// after each call.
#define QV_HAVE_OPENAT2 1
#endif

#include "base/text.hpp"
#include "platform/beneath.hpp"
#include "platform/posix_util.hpp"

namespace quorvane::platform {
namespace {

// Relaxed ordering is enough because the flag guards no other data; each open reads it once, so a
// change affects later opens and not one already under way.
std::atomic<bool> g_kernel_beneath{true};

base::Error BeneathError(std::string_view op, const fs::path& shown, int err) {
  // openat2 reports an escape under RESOLVE_BENEATH as EXDEV, and the walk and Resolve use the
  // same number, so one test covers them all. A caller that finds an escape by its own check
  // passes EXDEV here to get the same error code.
  if (err == EXDEV) {
    return base::Error::WithCode(std::string(kLeavesFolder),
                                 fmt::format("{} {}: the path leads outside {}", op, shown.string(), "the folder"));
  }
  // Only ENOENT counts as not found. A file standing where a folder is needed (ENOTDIR) stays a
  // generic error.
  auto kind = err == ENOENT ? base::ErrorKind::kNotFound : base::ErrorKind::kGeneric;
  return base::Error(fmt::format("{} {}: {}", op, shown.string(), ErrnoText(err)), kind);
}

std::deque<std::string> Elements(std::string_view path) {
  std::deque<std::string> out;
  for (auto& part : base::Split(path, "/")) {
    // Empty and "." elements go, so "a//./b/" gives a, b. A ".." is kept, because what it leads
    // back to depends on whether the element before it is a link.
    if (!part.empty() && part != ".") out.push_back(std::move(part));
  }
  return out;
}

// The text of the link open as `fd` (opened with O_PATH | O_NOFOLLOW), or -errno.
int ReadLinkOf(int fd, std::string& target) {
  target.assign(256, '\0');
  for (;;) {
    // The empty path makes readlinkat read the link behind the descriptor itself, so the text
    // belongs to the very link that was examined, even if its name has been replaced since.
    ssize_t n = ::readlinkat(fd, "", target.data(), target.size());
    if (n < 0) return -errno;
    // A result that fills the buffer may have been cut short, since readlinkat does not report
    // truncation. A 256-byte text is therefore read again into 512 bytes.
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return 0;
    }
    target.resize(target.size() * 2);
  }
}

// The walk for kernels without beneath-resolution: each element opened with O_NOFOLLOW
// below the one before, a link read and its elements walked in its place, ".." taking
// back the last folder entered; climbing above the root or an absolute link is EXDEV.
// Returns the descriptor opened with `flags`, or -errno.
int WalkOpen(int root, std::string_view relative, int flags) {
  // Holds the folders entered below the root, innermost last, and never the root itself. An empty
  // stack thus means the walk stands at the root, where ".." would climb out.
  std::vector<Fd> stack;
  std::deque<std::string> todo = Elements(relative);
  int links = 0;
  auto top = [&] { return stack.empty() ? root : stack.back().get(); };
  while (!todo.empty()) {
    std::string elem = std::move(todo.front());
    todo.pop_front();
    if (elem == "..") {
      if (stack.empty()) return -EXDEV;
      // Dropping the last descriptor returns to the folder the walk really came through. With lnk
      // pointing to a/b, "lnk/../x" is walked as a, b, "..", x and ends at a/x, as the kernel
      // would resolve it.
      stack.pop_back();
      continue;
    }
    // O_PATH only locates the element: a FIFO or device is not really opened while its kind is
    // still unknown, and a link yields a descriptor of the link itself.
    Fd fd(::openat(top(), elem.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return -errno;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return -errno;
    if (S_ISLNK(st.st_mode)) {
      // Counts links over the whole walk, not per element, so links that point at each other end
      // with ELOOP instead of feeding the queue for ever.
      if (++links > 40) return -ELOOP;
      std::string target;
      if (int err = ReadLinkOf(fd.get(), target); err != 0) return err;
      if (target.empty()) return -ENOENT;
      if (target.front() == '/') return -EXDEV;
      auto parts = Elements(target);
      // The target's elements go before what is left of the path, so a link in the middle is
      // replaced in place and its own ".." elements meet the same check against the root.
      todo.insert(todo.begin(), parts.begin(), parts.end());
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      stack.push_back(std::move(fd));
      continue;
    }
    if (!todo.empty()) {
      // Only ".." and links could still lead on from a file; the system refuses both.
      return -ENOTDIR;
    }
    // The O_PATH descriptor cannot be read, so the file is opened again by name with the caller's
    // flags. O_NOFOLLOW is needed here too, as the name may have become a link since the fstat.
    int out = ::openat(top(), elem.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    return out < 0 ? -errno : out;
  }
  // The path ended in a folder, or was empty. Opening "." gives a descriptor with the caller's
  // flags, which the O_PATH ones on the stack do not have.
  int out = ::openat(top(), ".", flags | O_CLOEXEC);
  return out < 0 ? -errno : out;
}

// Opens `relative` beneath the folder open as `root`; the descriptor or -errno (EXDEV:
// the path leaves the folder).
int OpenBeneathFd(int root, std::string_view relative, int flags) {
  std::string rel(relative.empty() ? "." : relative);
#ifdef QV_HAVE_OPENAT2
  if (g_kernel_beneath.load(std::memory_order_relaxed)) {
    // Zeroing matters: openat2 rejects a non-zero mode when no file is being created, and unknown
    // bits in the structure.
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // If all eight tries are interrupted or raced, control drops out of the loop to the walk
    // below, as it does when the kernel has no openat2.
    for (int attempt = 0; attempt < 8; ++attempt) {
      long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      int err = errno;
      if (err == EAGAIN || err == EINTR) continue;  // a rename raced the look-up
      if (err == ENOSYS || err == E2BIG) break;     // no openat2: walk instead
      if (err == ELOOP) {
        // A magic link met is refused with ELOOP as a loop is; tell them apart by
        // looking again with the magic links allowed, without opening anything.
        open_how probe{};
        probe.flags = O_PATH | O_CLOEXEC;
        probe.resolve = RESOLVE_BENEATH;
        long p = ::syscall(SYS_openat2, root, rel.c_str(), &probe, sizeof probe);
        if (p >= 0) {
          ::close(static_cast<int>(p));
          return -EXDEV;
        }
        // The look-up succeeding above, or failing here with EXDEV, both mean the path leaves the
        // folder. Any other failure is reported as the loop first seen.
        return -(errno == EXDEV ? EXDEV : ELOOP);
      }
      return -err;
    }
  }
#endif
  return WalkOpen(root, rel, flags);
}

base::Result<FileStamp> StampOfFd(int fd, const fs::path& shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(BeneathError("stat", shown, errno));
  return StampFromStat(st);
}

std::string Joined(const std::deque<std::string>& parts, size_t from) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

// `path` relative to `root` when it lies at or below it ("" for the root itself).
std::optional<std::string> Below(const fs::path& root, const fs::path& path) {
  const std::string r = root.string();
  const std::string p = path.string();
  if (p == r) return std::string();
  // The added slash keeps siblings apart: below "/w", "/w/a" gives "a" while "/work/a" gives
  // nothing. The root "/" already ends in one, and "//" would match no path.
  std::string prefix = r == "/" ? r : r + "/";
  if (!base::StartsWith(p, prefix)) return std::nullopt;
  return p.substr(prefix.size());
}

}  // namespace

void detail::UseKernelBeneath(bool on) { g_kernel_beneath.store(on, std::memory_order_relaxed); }

base::Result<fs::path> RealPathOf(int fd) {
  std::string link = fmt::format("/proc/self/fd/{}", fd);
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return base::Fail(fmt::format("name the open file {}: {}", fd, ErrnoText(errno)));
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  // Pipes and sockets have link texts such as "pipe:[123]" rather than a path. They are refused
  // because callers judge and report files by an absolute path.
  if (target.empty() || target.front() != '/') {
    return base::Fail(fmt::format("name the open file {}: it has no path ({})", fd, target));
  }
  return fs::path(target);
}

base::Result<std::string> OpenedFile::ReadAll() const {
  if (is_dir()) return base::Fail(fmt::format("read {}: is a directory", real().string()));
  if (is_regular()) {
    // From the start by offset, sized from the size seen at the open (one byte more, so
    // the end shows in the same pass), growing when the file grew since.
    std::string out(static_cast<size_t>(std::max<int64_t>(size(), 0)) + 1, '\0');
    size_t have = 0;
    for (;;) {
      if (have == out.size()) out.resize(out.size() * 2);
      const size_t want = out.size() - have;
      // pread leaves the descriptor's offset alone, so repeated reads and ReadAt calls on the same
      // object do not disturb each other.
      ssize_t n = ::pread(fd(), out.data() + have, want, static_cast<off_t>(have));
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(BeneathError("read", real(), errno));
      }
      have += static_cast<size_t>(n);
      // Fewer bytes than asked for: a regular file's end.
      if (static_cast<size_t>(n) < want) break;
    }
    out.resize(have);
    return out;
  }
  int dup = ::fcntl(fd(), F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return base::Fail(BeneathError("read", real(), errno));
  if (is_regular() && ::lseek(dup, 0, SEEK_SET) < 0) {
    int err = errno;
    ::close(dup);
    return base::Fail(BeneathError("read", real(), err));
  }
  return detail::ReadWholeFd(dup, real());
}

base::Result<size_t> OpenedFile::ReadAt(int64_t offset, char* buf, size_t n) const {
  if (is_dir()) return base::Fail(fmt::format("read {}: is a directory", real().string()));
  for (;;) {
    ssize_t got = ::pread(fd(), buf, n, static_cast<off_t>(offset));
    // May be fewer bytes than asked for, so a caller that wants a full range has to loop, as the
    // bounded ReadFileBeneath does. Only an interrupted call is repeated here.
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return base::Fail(BeneathError("read", real(), errno));
  }
}

namespace {

// Refuses what is no path below the folder `real` (`is_dir`), or climbs out of it.
base::Status CheckBelow(const char* verb, const fs::path& real, bool is_dir, std::string_view relative,
                        const fs::path& shown) {
  if (!is_dir) return base::Fail(fmt::format("{} {}: {} is not a folder", verb, shown.string(), real.string()));
  if (relative.empty() || relative.front() == '/') {
    return base::Fail(fmt::format("{} {}: not a path below {}", verb, shown.string(), real.string()));
  }
  // Compares whole elements: "src/../x" is refused at its second one, while a name such as "a..b"
  // passes. RESOLVE_BENEATH would allow a ".." that stays inside, but then the folder's path
  // joined with the text would no longer be the file's plain real path, which OpenPlain relies on.
  for (size_t at = 0; at < relative.size();) {
    size_t end = relative.find('/', at);
    if (end == std::string_view::npos) end = relative.size();
    if (relative.substr(at, end - at) == "..") {
      return base::Fail(base::Error::WithCode(std::string(kLinkOnTheWay),
                                              fmt::format("{} {}: \"..\" on the way", verb, shown.string())));
    }
    at = end + 1;
  }
  return base::Ok();
}

}  // namespace

base::Result<FileStamp> OpenedFile::StampBelow(std::string_view relative) const {
  const fs::path shown = real() / std::string(relative);
  if (auto st = CheckBelow("stat", real(), is_dir(), relative, shown); !st) return base::Fail(st.error());
  const std::string rel(relative);
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW governs the last element only; links in earlier elements are still
  // followed.
  if (::fstatat(fd(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return base::Fail(BeneathError("stat", shown, errno));
  return StampFromStat(st);
}

base::Result<OpenedFile> OpenedFile::OpenPlain(std::string_view relative) const {
  const fs::path shown = real() / std::string(relative);
  if (auto st = CheckBelow("open", real(), is_dir(), relative, shown); !st) return base::Fail(st.error());
  const std::string rel(relative);
  int fd = -1;
  int err = 0;
#ifdef QV_HAVE_OPENAT2
  if (g_kernel_beneath.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < 8; ++attempt) {
      long r = ::syscall(SYS_openat2, this->fd(), rel.c_str(), &how, sizeof how);
      if (r >= 0) {
        fd = static_cast<int>(r);
        break;
      }
      err = errno;
      if (err == EAGAIN || err == EINTR) continue;
      break;
    }
    // ENOSYS and E2BIG go on to the element-by-element open below. Everything else is final,
    // including an EAGAIN or EINTR left after eight tries.
    if (fd < 0 && err != ENOSYS && err != E2BIG) {
      if (err == ELOOP || err == EXDEV) {
        return base::Fail(base::Error::WithCode(std::string(kLinkOnTheWay),
                                                fmt::format("open {}: a link on the way", shown.string())));
      }
      return base::Fail(BeneathError("open", shown, err));
    }
  }
#endif
  if (fd < 0) {
    // Each element opened below the one before without following a link.
    const auto parts = Elements(relative);
    // Works on a duplicate, because each step closes the descriptor it replaces and this object's
    // own one must stay open.
    Fd cur(::fcntl(this->fd(), F_DUPFD_CLOEXEC, 3));
    for (size_t i = 0; i < parts.size(); ++i) {
      const bool last = i + 1 == parts.size();
      Fd next(::openat(cur.get(), parts[i].c_str(),
                       (last ? O_RDONLY | O_NONBLOCK | O_NOCTTY : O_PATH | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC));
      if (!next) {
        err = errno;
        // A link refused by O_NOFOLLOW shows as ELOOP on the last element but as ENOTDIR on an
        // earlier one, where O_DIRECTORY is set too. A plain file in the middle also gives
        // ENOTDIR, so the element is looked at again before a link is blamed.
        if (err == ELOOP || (err == ENOTDIR && !last)) {
          struct stat st {};
          if (::fstatat(cur.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            return base::Fail(base::Error::WithCode(std::string(kLinkOnTheWay),
                                                    fmt::format("open {}: a link on the way", shown.string())));
          }
        }
        return base::Fail(BeneathError("open", shown, err));
      }
      cur = std::move(next);
    }
    fd = cur.Release();
  }
  Fd held(fd);
  auto kind = StampOfFd(fd, shown);
  if (!kind) return base::Fail(kind.error());
  // O_NONBLOCK stays: it changes nothing for a regular file, and anything else is not
  // read here.
  return OpenedFile(held.Release(), shown, *kind);
}

base::Result<std::vector<OpenFolder::Entry>> OpenedFile::List() const {
  if (!is_dir()) return base::Fail(fmt::format("list {}: not a directory", real().string()));
  return detail::ListFolderFd(fd(), real());
}

fs::path WriteTarget::anchor() const { return fs::path(fmt::format("/proc/self/fd/{}", folder_.fd())) / name_; }

base::Result<OpenedFile> OpenedFile::Adopt(int fd) {
  // Takes ownership before anything can fail, so both error returns close the descriptor; Release
  // hands it on only at success.
  Fd owned(fd);
  auto real = RealPathOf(fd);
  if (!real) return base::Fail(real.error());
  auto kind = StampOfFd(fd, *real);
  if (!kind) return base::Fail(kind.error());
  if (kind->is_regular()) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return OpenedFile(owned.Release(), std::move(*real), *kind);
}

base::Result<Beneath> Beneath::Open(const fs::path& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(BeneathError("open", root, errno));
  // The root is named by the kernel, as the paths found beneath it are. Below compares the two as
  // text, so a root kept as the caller spelled it, perhaps through a link, would not match.
  auto real = RealPathOf(fd);
  if (!real) {
    ::close(fd);
    return base::Fail(real.error());
  }
  return Beneath(fd, std::move(*real));
}

base::Result<OpenedFile> Beneath::OpenRead(std::string_view relative) const {
  const fs::path shown = root() / std::string(relative);
  if (!relative.empty() && relative.front() == '/') {
    return base::Fail(fmt::format("open {}: not a path under {}", relative, root().string()));
  }
  // Non-blocking, so that a pipe put in the file's place cannot hold the reader.
  int fd = OpenBeneathFd(handle_.fd(), relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return base::Fail(BeneathError("open", shown, -fd));
  return OpenedFile::Adopt(fd);
}

base::Result<std::string> ReadFileBeneath(const fs::path& root, const fs::path& path) {
  fs::path relative = path;
  if (path.is_absolute()) {
    // A comparison of text, with the root as the caller gave it: for root "/w", "/w/src/a" becomes
    // "src/a", while "/x/a" becomes "../x/a" and is refused. Links are checked only later, in
    // OpenRead.
    relative = path.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") {
      return base::Fail(base::Error::WithCode(std::string(kLeavesFolder),
                                              fmt::format("read {}: not under {}", path.string(), root.string())));
    }
  }
  auto beneath = Beneath::Open(root);
  if (!beneath) return base::Fail(beneath.error());
  auto file = beneath->OpenRead(relative.generic_string());
  if (!file) return base::Fail(file.error());
  if (!file->is_regular()) return base::Fail(fmt::format("read {}: not a regular file", path.string()));
  return file->ReadAll();
}

namespace {

std::string KindName(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a folder";
  return "not a regular file";
}

std::string SizeWords(uint64_t bytes) {
  // Uses the largest unit that divides evenly, so the limit is stated exactly: 1048576 is "1 MiB",
  // 2048 is "2 KiB" and 1536 stays "1536 bytes".
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

bool IsRefusal(const base::Error& error) {
  return error.Is(kLeavesFolder) || error.Is(kNotRegular) || error.Is(kTooLarge);
}

base::Result<std::string> ReadFileBeneath(const fs::path& root, const fs::path& path, uint64_t max_bytes) {
  fs::path relative = path;
  if (path.is_absolute()) {
    relative = path.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") {
      return base::Fail(base::Error::WithCode(std::string(kLeavesFolder),
                                              fmt::format("read {}: not under {}", path.string(), root.string())));
    }
  }
  const fs::path shown = path.is_absolute() ? path : root / path;
  auto beneath = Beneath::Open(root);
  if (!beneath) return base::Fail(beneath.error());
  auto file = beneath->OpenRead(relative.generic_string());
  if (!file) {
    // The message is rewritten to name the path and the root, but the code is kept, because
    // IsRefusal goes by the code.
    if (file.error().Is(kLeavesFolder)) {
      return base::Fail(base::Error::WithCode(
          std::string(kLeavesFolder), fmt::format("{}: it leads outside {}", shown.string(), root.string())));
    }
    return base::Fail(file.error());
  }
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) return base::Fail(BeneathError("stat", shown, errno));
  // A folder cannot be read as a file: a plain read failure, as ReadFile's.
  if (S_ISDIR(st.st_mode)) return base::Fail(base::Error(fmt::format("read {}: is a directory", shown.string())));
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(base::Error::WithCode(std::string(kNotRegular),
                                            fmt::format("{}: it is {}, not a regular file", shown.string(),
                                                        KindName(st.st_mode))));
  }
  auto too_large = [&] {
    return base::Fail(base::Error::WithCode(
        std::string(kTooLarge), fmt::format("{}: it holds more than {}", shown.string(), SizeWords(max_bytes))));
  };
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large();
  // Read to the limit and one byte past it: a file that grew meanwhile is refused too.
  std::string out;
  out.resize(static_cast<size_t>(std::min<uint64_t>(max_bytes, static_cast<uint64_t>(st.st_size)) + 1));
  size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (have > max_bytes) return too_large();
      // Growth stops at one byte past the limit, which is enough to prove a file too large. A file
      // of 100 bytes starts with a 101-byte buffer; if it has grown and fills that, the next size
      // is 101 * 2 + 4096 = 4298, or the limit plus one if that is less.
      out.resize(static_cast<size_t>(std::min<uint64_t>(max_bytes + 1, have * 2 + 4096)));
    }
    auto got = file->ReadAt(static_cast<int64_t>(have), out.data() + have, out.size() - have);
    if (!got) return base::Fail(got.error());
    if (*got == 0) break;
    have += *got;
  }
  if (have > max_bytes) return too_large();
  out.resize(have);
  return out;
}

base::Status WriteTarget::Write(std::string_view data, unsigned mode, bool replace, bool sync) const {
  return detail::WriteFileAtomicAt(
      folder_.fd(), folder_.path(), name_, [data](const PieceWriter& put) { return put(data); }, mode, nullptr,
      replace, sync);
}

base::Status WriteTarget::Remove() const {
  // With no flags unlinkat removes the entry itself, a link included, and fails on a folder.
  if (::unlinkat(folder_.fd(), name_.c_str(), 0) != 0) return base::Fail(BeneathError("remove", real_, errno));
  return {};
}

base::Result<fs::path> Beneath::Resolve(std::string_view relative) const {
  std::string current(relative);
  if (!current.empty() && current.front() == '/') {
    return base::Fail(fmt::format("resolve {}: not a path under {}", relative, root().string()));
  }
  // Each round resolves the current path from the start; a link with a missing target rewrites the
  // path and costs one round. The bound ends chains that keep leading to further such links.
  for (int links = 0; links <= 40; ++links) {
    std::deque<std::string> parts = Elements(current);
    // The longest part that exists, opened beneath the root.
    for (size_t k = parts.size() + 1; k-- > 0;) {
      std::string prefix = Joined(std::deque<std::string>(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(k)), 0);
      int fd = OpenBeneathFd(handle_.fd(), prefix, O_PATH);
      if (fd < 0) {
        // Only a missing element or a file used as a folder justifies a shorter prefix. An escape
        // or a loop must end the search, or the shorter prefix would hide it.
        if (-fd == ENOENT || -fd == ENOTDIR) continue;
        return base::Fail(BeneathError("resolve", root() / current, -fd));
      }
      Fd held(fd);
      auto real = RealPathOf(fd);
      if (!real) return base::Fail(real.error());
      if (k == parts.size()) return *real;
      // The first missing element may be a link whose target is missing: follow it.
      struct stat st {};
      if (::fstatat(fd, parts[k].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        Fd link(::openat(fd, parts[k].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        std::string target;
        if (!link) return base::Fail(BeneathError("resolve", root() / current, errno));
        if (int err = ReadLinkOf(link.get(), target); err != 0) {
          return base::Fail(BeneathError("resolve", root() / current, -err));
        }
        if (target.empty() || target.front() == '/') return base::Fail(BeneathError("resolve", root() / current, EXDEV));
        auto at = Below(root(), *real);
        if (!at) return base::Fail(BeneathError("resolve", root() / current, EXDEV));
        std::string rest = Joined(parts, k + 1);
        // Rebuilds the path as the link's folder, its target, then the rest. If lnk at the root
        // points to the missing "new/dir", "lnk/x" becomes "new/dir/x", and the next round applies
        // the same escape checks to it.
        current = *at;
        for (const std::string& piece : {target, rest}) {
          if (piece.empty()) continue;
          if (!current.empty()) current += '/';
          current += piece;
        }
        break;  // resolve the new path from the start
      }
      // The rest does not exist: its elements are appended, ".." taken as text.
      fs::path out = *real;
      for (size_t i = k; i < parts.size(); ++i) {
        if (parts[i] == "..") {
          out = out.parent_path();
        } else {
          out /= parts[i];
        }
      }
      // Opening the prefix proved only the existing part to be inside. Elements taken as text can
      // still climb out: with root "/w", "new/../../x" ends at "/x" and fails here.
      if (!Below(root(), out)) return base::Fail(BeneathError("resolve", root() / current, EXDEV));
      return out;
    }
    if (links == 40) break;
  }
  return base::Fail(BeneathError("resolve", root() / std::string(relative), ELOOP));
}

base::Result<WriteTarget> Beneath::OpenForWrite(std::string_view relative, bool make_folders) const {
  // Resolving first means a link to a file is written at its target. The rest works on that real
  // path, so any link met later has appeared since.
  auto real = Resolve(relative);
  if (!real) return base::Fail(real.error());
  auto at = Below(root(), *real);
  if (!at) return base::Fail(BeneathError("write", *real, EXDEV));
  if (at->empty()) return base::Fail(fmt::format("write {}: is a directory", real->string()));
  fs::path rel(*at);
  std::string name = rel.filename().string();
  std::string folder = rel.parent_path().string();

  // For a file directly in the root the folder text is empty, which OpenBeneathFd takes as the
  // root.
  int fd = OpenBeneathFd(handle_.fd(), folder, O_RDONLY | O_DIRECTORY);
  if (fd == -ENOENT && make_folders) {
    // Made one element at a time below the one before, never through a link.
    Fd cur(::fcntl(handle_.fd(), F_DUPFD_CLOEXEC, 3));
    for (const auto& elem : Elements(folder)) {
      if (elem == "..") return base::Fail(BeneathError("write", *real, EXDEV));
      // EEXIST is accepted because earlier elements usually exist and another process may create
      // the same folder at this moment. The open that follows decides whether what stands there is
      // a real folder.
      if (::mkdirat(cur.get(), elem.c_str(), 0755) != 0 && errno != EEXIST) {
        return base::Fail(BeneathError("create folder", real->parent_path(), errno));
      }
      Fd next(::openat(cur.get(), elem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return base::Fail(BeneathError("create folder", real->parent_path(), errno == ELOOP ? EXDEV : errno));
      cur = std::move(next);
    }
    fd = cur.Release();
  }
  if (fd < 0) return base::Fail(BeneathError("write", *real, -fd));
  Fd held(fd);
  // The folder held must be the one judged: a name swapped meanwhile fails the write.
  auto folder_real = RealPathOf(fd);
  if (!folder_real) return base::Fail(folder_real.error());
  if (*folder_real != real->parent_path()) {
    return base::Fail(fmt::format("write {}: the folder changed while it was being opened", real->string()));
  }
  struct stat st {};
  // A path to an existing folder such as "src" gets this far, with "src" as the file name and the
  // root as its folder, and is refused here.
  if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    return base::Fail(fmt::format("write {}: is a directory", real->string()));
  }
  return WriteTarget(held.Release(), std::move(*folder_real), std::move(name));
}

base::Status Beneath::Remove(std::string_view relative) const {
  const fs::path shown = root() / std::string(relative);
  fs::path rel(std::string{relative});
  // Normalising exposes paths that name no file: "a/.." becomes "." and "src/" ends in an empty
  // name, both refused below. A leading ".." survives and makes the open of the parent folder fail
  // as leaving the root.
  rel = rel.lexically_normal();
  const std::string name = rel.filename().string();
  if (rel.is_absolute() || name.empty() || name == "." || name == "..") {
    return base::Fail(fmt::format("remove {}: not a file under {}", shown.string(), root().string()));
  }
  int fd = OpenBeneathFd(handle_.fd(), rel.parent_path().string(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return base::Fail(BeneathError("remove", shown, -fd));
  Fd held(fd);
  if (::unlinkat(fd, name.c_str(), 0) != 0) return base::Fail(BeneathError("remove", shown, errno));
  return {};
}

base::Result<fs::path> ResolveAnywhere(const fs::path& path) {
  auto real = ResolveLinks(path);
  if (!real) return base::Fail(real.error());
#ifdef QV_HAVE_OPENAT2
  if (g_kernel_beneath.load(std::memory_order_relaxed)) {
    // The longest part of the path that exists, looked up with magic links refused: one
    // met on the way (the part that names it exists) fails the look-up with ELOOP, which
    // a plain loop cannot do here, as ResolveLinks followed every link.
    std::string prefix = path.string();
    while (!prefix.empty()) {
      open_how how{};
      how.flags = O_PATH | O_CLOEXEC;
      how.resolve = RESOLVE_NO_MAGICLINKS;
      long fd = ::syscall(SYS_openat2, AT_FDCWD, prefix.c_str(), &how, sizeof how);
      if (fd >= 0) {
        ::close(static_cast<int>(fd));
        break;
      }
      int err = errno;
      if (err == EAGAIN || err == EINTR) continue;
      if (err == ENOSYS || err == E2BIG) break;
      if (err == ELOOP) {
        return base::Fail(base::Error::WithCode(
            std::string(kLeavesFolder), fmt::format("resolve {}: a magic link (/proc) lies on the way", path.string())));
      }
      if (err != ENOENT && err != ENOTDIR) return base::Fail(BeneathError("resolve", path, err));
      auto slash = prefix.find_last_of('/');
      if (slash == std::string::npos || slash == 0) break;
      // Cuts the last element and looks again: for "/a/b/new" with "new" missing, "/a/b" is tried
      // next. Missing elements cannot be magic links, so checking the existing part is enough.
      prefix.resize(slash);
    }
  }
#endif
  return real;
}

base::Result<OpenedFile> OpenReadAnywhere(const fs::path& path) {
  const std::string text = path.string();
  if (text.empty() || text.front() != '/') return base::Fail(fmt::format("open {}: path is not absolute", text));
  int fd = -1;
#ifdef QV_HAVE_OPENAT2
  if (g_kernel_beneath.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
      long r = ::syscall(SYS_openat2, AT_FDCWD, text.c_str(), &how, sizeof how);
      if (r >= 0) {
        fd = static_cast<int>(r);
        break;
      }
      int err = errno;
      if (err == EAGAIN || err == EINTR) continue;
      if (err == ENOSYS || err == E2BIG) break;
      // A refusal has to return at once. Going on would reach the plain open below, which follows
      // the magic links that RESOLVE_NO_MAGICLINKS has just rejected.
      return base::Fail(BeneathError("open", path, err));
    }
  }
#endif
  if (fd < 0) {
    fd = ::open(text.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return base::Fail(BeneathError("open", path, errno));
  }
  return OpenedFile::Adopt(fd);
}

}  // namespace quorvane::platform
