/*
 * Reads, writes and inspects files and folders through POSIX calls, handing system failures back
 * as error results. The atomic writes all end in WriteAtomicAt: it creates and locks a temporary
 * file in the target's folder, lets a producer fill it, and has Publish rename it to its final
 * name. RemoveAbandonedWrites relies on the same naming and the same lock to tell leftovers from
 * files in use. Whole-file reads share ReadOpenFile, while OpenFolder and FileReader keep their
 * descriptor in an OpenHandle, so later calls work on what was opened even if the path is renamed
 * meanwhile.
 */
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/posix_util.hpp"

namespace quorvane::platform {
namespace {

// Only ENOENT becomes a not-found error; EACCES, ENOTDIR and the rest are generic. The code is a
// parameter, not read from errno here, so that a caller can save it before clean-up calls
// overwrite it.
base::Error ErrnoError(std::string_view op, const fs::path& p, int err) {
  auto kind = err == ENOENT ? base::ErrorKind::kNotFound : base::ErrorKind::kGeneric;
  return base::Error(fmt::format("{} {}: {}", op, p.string(), std::strerror(err)), kind);
}

// Fresh randomness on every call: a per-thread generator would repeat its sequence in
// a forked child. One system call; the standard device (which opens a file of its own
// on every construction) only where that call fails.
std::string RandomSuffix() {
  uint32_t words[2];
  if (!FillRandom(words, sizeof words)) {
    std::random_device rd;
    words[0] = rd();
    words[1] = rd();
  }
  // Each word is padded to eight digits, so the suffix always has 16: the words 0x1a and 0x2b give
  // "0000001a0000002b". AtomicWriteTemporaryPattern counts on that length.
  return fmt::format("{:08x}{:08x}", words[0], words[1]);
}

// Shared by the names written, the clean-up's prefix and the ignore pattern. After a change,
// temporary files left under the old mark are no longer found by either of the last two.
constexpr std::string_view kTemporaryMark = ".tmp-";

}  // namespace

std::string AtomicWriteTemporaryPattern() {
  std::string pattern = fmt::format(".*{}", kTemporaryMark);
  // One set for each digit of RandomSuffix; the two must change together.
  for (int i = 0; i < 16; ++i) pattern += "[0-9a-f]";
  return pattern;
}

namespace {

// ".<name>.tmp-" and a random suffix: the temporary file of a write of `name`.
std::string TemporaryName(const std::string& name) {
  // For "a.json" this gives ".a.json.tmp-" and 16 digits. The result is 22 bytes longer than
  // `name`, and it too must fit the file system's limit on name length.
  return fmt::format(".{}{}{}", name, kTemporaryMark, RandomSuffix());
}

// The temporary name beside `path`, as errors name it.
fs::path TemporaryName(const fs::path& path) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  return dir / TemporaryName(path.filename().string());
}

// Moves the finished temporary file to its name in the same folder; without `replace`,
// only to a free name. Whatever stands at the name (a file, a link) is replaced, never
// followed.
int Publish(int dir, const std::string& tmp, const std::string& name, bool replace) {
  // A rename within one folder swaps the name in one step, so a reader opening it gets the old
  // file or the new one.
  if (replace) return ::renameat(dir, tmp.c_str(), dir, name.c_str());
  if (::renameat2(dir, tmp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only these two codes mean that the no-replace rename is unsupported. Others, EEXIST above all,
  // are the real outcome and go to the caller in errno.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the no-replace rename: a second link never replaces either.
  if (::linkat(dir, tmp.c_str(), dir, name.c_str(), 0) != 0) return -1;
  ::unlinkat(dir, tmp.c_str(), 0);
  // Once the link exists the content is published, so a failure to remove the temporary name does
  // not turn the call into a failure.
  return 0;
}

// The atomic write into the folder open as `dir` (shown as `dir_shown` in errors): the
// temporary file is made there with O_EXCL and O_NOFOLLOW, and renamed over `name`.
base::Status WriteAtomicAt(int dir, const fs::path& dir_shown, const std::string& name, const FileProducer& produce,
                           unsigned mode, const FileOwner* owner, bool replace, bool sync) {
  // Used for error texts only: the system calls below take `dir` and a bare name, so the write
  // stays in the opened folder even if that is renamed meanwhile.
  const fs::path path = dir_shown / name;
  std::string tmp_name;
  fs::path tmp;
  int fd = -1;
  // A temporary name left by a writer that died is skipped, never reused.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp_name = TemporaryName(name);
    tmp = dir_shown / tmp_name;
    fd = ::openat(dir, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // Only a name collision is worth another try; a missing permission or a full disk would fail
    // the same way with each new name.
    if (fd < 0 && errno != EEXIST) break;
    if (fd < 0) continue;
    // The lock tells RemoveAbandonedWrites that a live writer owns the file (it goes
    // with the process). One that removed the name before the lock was taken leaves a
    // file without links: a fresh name then.
    struct stat st {};
    // Only a lock that was obtained on a file without links leads to a retry. Where the file
    // system refuses locks the write goes on unlocked, and RemoveAbandonedWrites, which needs the
    // lock itself, leaves such a file alone.
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink == 0) {
      ::close(fd);
      fd = -1;
      // Set by hand because no call failed here: if this was the last attempt, the error below is
      // built from errno.
      errno = EEXIST;
    }
  }
  if (fd < 0) return base::Fail(ErrnoError("open", tmp, errno));
  auto fail = [&](std::string_view op) {
    // Saved first, since close and unlinkat may overwrite errno before the error is built.
    int err = errno;
    ::close(fd);
    ::unlinkat(dir, tmp_name.c_str(), 0);
    return base::Fail(ErrnoError(op, tmp, err));
  };
  if (owner) {
    // The owner first: a change of owner clears the set-id bits, which the mode below
    // puts back. Ids the process may not give (not the superuser, a group it is not in,
    // an id unknown to its user namespace) are left as created: the content matters
    // more than the owner.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail("stat");
    // Tries both ids first, then the group alone if that still differs. For example, user 1000
    // writing for owner 0:50 fails the first call; if it belongs to group 50, the second gives
    // 1000:50. When both ids already match, no call is made.
    if ((st.st_uid != owner->uid || st.st_gid != owner->gid) && ::fchown(fd, owner->uid, owner->gid) != 0 &&
        st.st_gid != owner->gid) {
      if (::fchown(fd, static_cast<uid_t>(-1), owner->gid) != 0) {
        // Not this group either: the process's own stays.
      }
    }
  }
  // The umask may have narrowed the mode at creation; set it exactly.
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  {
    // Handed to the producer, which may call it any number of times; each piece goes after the one
    // before. It refers to locals of this call, so a producer must not keep it beyond its own
    // return.
    const PieceWriter write = [&](std::string_view piece) -> base::Status {
      if (!WriteAllToFile(fd, piece)) return base::Fail(ErrnoError("write", tmp, errno));
      return {};
    };
    // The producer's result alone decides whether the file is published, so a producer has to
    // return the failure of a piece it could not write. Its error is passed on without the
    // temporary path added.
    if (auto st = produce(write); !st) {
      ::close(fd);
      ::unlinkat(dir, tmp_name.c_str(), 0);
      return st;
    }
  }
  // The content must reach the disk before the rename does; otherwise a crash could leave the
  // final name on a file whose data was never stored.
  if (sync && ::fsync(fd) != 0) return fail("sync");
  // Some file systems report a failed write only at close, so the result counts. The descriptor is
  // not closed a second time, which is why `fail` is not used from here on.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlinkat(dir, tmp_name.c_str(), 0);
    return base::Fail(ErrnoError("close", tmp, err));
  }
  if (Publish(dir, tmp_name, name, replace) != 0) {
    int err = errno;
    ::unlinkat(dir, tmp_name.c_str(), 0);
    // Gives a taken name its own code, so that callers of WriteFileAtomicNew can tell it from
    // other failures without reading the text.
    if (err == EEXIST) {
      return base::Fail(base::Error::WithCode(std::string(kFileExists), fmt::format("{} already exists", path.string())));
    }
    return base::Fail(ErrnoError("rename", path, err));
  }
  // Stores the folder's new entry, so it comes after the rename. Its result is not reported: the
  // new content already stands under its name.
  if (sync) ::fsync(dir);
  return {};
}

base::Status WriteAtomic(const fs::path& path, const FileProducer& produce, unsigned mode, const FileOwner* owner,
                         bool replace = true, bool sync = true) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const std::string name = path.filename().string();
  // The folder is opened once and the whole write goes through this descriptor. A symbolic link in
  // the folder's path is followed, unlike one standing at the file's own name.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return base::Fail(ErrnoError("open", TemporaryName(path), errno));
  Fd held(dfd);
  // Passes the parent as given, not the "." put in for an empty one, so that errors for a bare
  // "a.txt" do not read "./a.txt".
  return WriteAtomicAt(dfd, path.parent_path(), name, produce, mode, owner, replace, sync);
}

}  // namespace

base::Status detail::WriteFileAtomicAt(int folder, const fs::path& folder_shown, const std::string& name,
                                       const FileProducer& produce, unsigned mode, const FileOwner* owner,
                                       bool replace, bool sync) {
  // openat follows a slash out of the folder and ignores the folder altogether for an absolute
  // path; only a single element keeps the write inside it.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return base::Fail(fmt::format("write {}: not a file name", (folder_shown / name).string()));
  }
  return WriteAtomicAt(folder, folder_shown, name, produce, mode, owner, replace, sync);
}

size_t RemoveAbandonedWrites(const fs::path& path) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const std::string prefix = fmt::format(".{}{}", path.filename().string(), kTemporaryMark);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  // Names are gathered first and removed after the listing is closed, so the removals do not
  // change the folder while it is being walked. They are copied because readdir may reuse its
  // entry on the next call.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() > prefix.size() && name.starts_with(prefix)) names.emplace_back(name);
  }
  ::closedir(d);
  size_t removed = 0;
  for (const auto& name : names) {
    const fs::path p = dir / name;
    // Reading access is enough to take the lock. A link fails to open, and a FIFO opens without
    // waiting for a writer and is then turned away by the check for a regular file.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    // `held` describes the opened file and `now` whatever has the name after locking. If device
    // and inode differ, the name was given to another file in between and must stay. The lock is
    // tried without waiting, so a live writer makes this entry a skip, not a delay.
    struct stat held {};
    struct stat now {};
    // A writer at work holds the lock; a dead one's went with its process. The name
    // must still be the file that was locked.
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::lstat(p.c_str(), &now) == 0 && now.st_ino == held.st_ino && now.st_dev == held.st_dev &&
        ::unlink(p.c_str()) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  return removed;
}

base::Status WriteFileAtomic(const fs::path& path, std::string_view data, unsigned mode) {
  // The lambda holds only a view of the caller's data. That is enough because WriteAtomic runs the
  // producer before it returns.
  return WriteAtomic(path, [data](const PieceWriter& write) { return write(data); }, mode, nullptr);
}

base::Status WriteFileAtomicUnsynced(const fs::path& path, std::string_view data, unsigned mode) {
  // The last two arguments are replace and sync: an existing file is still replaced, only the
  // flushes of file and folder are left out.
  return WriteAtomic(path, [data](const PieceWriter& write) { return write(data); }, mode, nullptr, true, false);
}

base::Status WriteFileAtomicNew(const fs::path& path, std::string_view data, unsigned mode) {
  // Turns replacing off and keeps the default sync.
  return WriteAtomic(path, [data](const PieceWriter& write) { return write(data); }, mode, nullptr, false);
}

base::Status WriteFileAtomic(const fs::path& path, std::string_view data, unsigned mode, const FileOwner& owner) {
  return WriteAtomic(path, [data](const PieceWriter& write) { return write(data); }, mode, &owner);
}

base::Status WriteFileAtomic(const fs::path& path, const FileProducer& produce, unsigned mode,
                             const FileOwner* owner) {
  return WriteAtomic(path, produce, mode, owner);
}

base::Result<FileOwner> OwnerOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(ErrnoError("stat", path, errno));
  return FileOwner{static_cast<uint32_t>(st.st_uid), static_cast<uint32_t>(st.st_gid)};
}

base::Status AppendFile(const fs::path& path, std::string_view data, unsigned mode, bool sync) {
  // The mode applies only when the file is created here, and the umask narrows it; an existing
  // file keeps its own bits.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(ErrnoError("open", path, errno));
  auto fail = [&](std::string_view op) {
    int err = errno;
    ::close(fd);
    return base::Fail(ErrnoError(op, path, err));
  };
  // One write call: with O_APPEND the kernel places it whole at the end of the file. A
  // short write (a full disk) is finished by further writes.
  if (!WriteAllToFile(fd, data)) return fail("write");
  // A failure here or at close comes after the data was appended, so a caller that simply repeats
  // the call may append the record twice.
  if (sync && ::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) return base::Fail(ErrnoError("close", path, errno));
  return {};
}

base::Status WriteFile(const fs::path& path, std::string_view data, unsigned mode) {
  // O_TRUNC empties the file at once, so any later failure has already cost the old content. A
  // symbolic link at `path` is written through.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(ErrnoError("open", path, errno));
  if (!WriteAllToFile(fd, data)) {
    int err = errno;
    ::close(fd);
    return base::Fail(ErrnoError("write", path, err));
  }
  if (::close(fd) != 0) return base::Fail(ErrnoError("close", path, errno));
  return {};
}

namespace {

// The rest of ReadFile once the file is open; closes fd. `path_of()` names the file in
// an error.
template <typename PathOf>
base::Result<std::string> ReadOpenFile(int fd, const PathOf& path_of) {
  // Read straight into the string: sized from the file's length (one byte more, so the
  // end shows in the same pass), growing when the file is longer than it said.
  std::string out;
  // The size for anything without a useful length: pipes, and files that report zero though they
  // have content, as under /proc.
  size_t room = 65536;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) room = static_cast<size_t>(st.st_size) + 1;
  out.reserve(room);
  for (;;) {
    const size_t len = out.size();
    // Doubles from 64 KiB on, so that a long file of unknown length needs few copies: 65536 bytes
    // full leads to at least 131072.
    if (out.capacity() == len) out.reserve(len + std::max<size_t>(65536, len));
    ssize_t n = 0;
    int err = 0;
    // Reads into the spare room without zeroing it first. The length returned keeps the earlier
    // bytes when the read fails or ends, and errno is saved at once because the string's own work
    // follows.
    out.resize_and_overwrite(out.capacity(), [&](char* p, size_t cap) {
      n = ::read(fd, p + len, cap - len);
      if (n < 0) err = errno;
      return n > 0 ? len + static_cast<size_t>(n) : len;
    });
    if (n < 0) {
      // The string still holds what was read so far, so an interrupted read is simply repeated.
      if (err == EINTR) continue;
      ::close(fd);
      return base::Fail(ErrnoError("read", path_of(), err));
    }
    // Only a read of zero bytes is the end. A 10-byte file gets room for at least 11: the first
    // read returns 10, the second finds room left and returns 0.
    if (n == 0) break;
  }
  ::close(fd);
  return out;
}

}  // namespace

base::Result<std::string> ReadFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(ErrnoError("open", path, errno));
  // The path is given as a callable so that it is built only for an error; OpenFolder::ReadFile
  // saves joining two paths on each successful read this way.
  return ReadOpenFile(fd, [&] { return path; });
}

base::Result<std::string> detail::ReadWholeFd(int fd, const fs::path& shown) {
  // Reading starts at the descriptor's current position, so the caller hands it over at the start
  // of the file.
  return ReadOpenFile(fd, [&] { return shown; });
}

base::Result<OpenFolder> OpenFolder::Open(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(ErrnoError("open", path, errno));
  return OpenFolder(fd, path);
}

base::Result<std::vector<OpenFolder::Entry>> OpenFolder::List() const {
  return detail::ListFolderFd(handle_.fd(), handle_.path());
}

base::Result<std::vector<OpenFolder::Entry>> detail::ListFolderFd(int fd, const fs::path& shown) {
  // The listing reads through a handle of its own, so the folder's stays at the start.
  int dup = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return base::Fail(ErrnoError("open", shown, errno));
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    int err = errno;
    ::close(dup);
    return base::Fail(ErrnoError("open", shown, err));
  }
  std::vector<OpenFolder::Entry> out;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, and only
    // if it was cleared before.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return base::Fail(ErrnoError("read", shown, err));
      return out;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    OpenFolder::Entry entry{std::string(name)};
    unsigned char type = e->d_type;
    // Other types come with the listing and need no further query. A link to a folder counts as a
    // folder; a dangling link stays unknown, so both flags are false.
    if (type == DT_LNK || type == DT_UNKNOWN) {  // the kind of what it names
      struct stat st {};
      type = ::fstatat(fd, e->d_name, &st, 0) != 0 ? DT_UNKNOWN
             : S_ISDIR(st.st_mode)                  ? DT_DIR
             : S_ISREG(st.st_mode)                  ? DT_REG
                                                    : DT_UNKNOWN;
    }
    entry.is_dir = type == DT_DIR;
    entry.is_regular = type == DT_REG;
    out.push_back(std::move(entry));
  }
}

base::Result<std::string> OpenFolder::ReadFile(const std::string& relative) const {
  int fd = ::openat(handle_.fd(), relative.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(ErrnoError("open", handle_.path() / relative, errno));
  return ReadOpenFile(fd, [&] { return handle_.path() / relative; });
}

base::Result<OpenFolder::EntryStat> OpenFolder::StatEntry(const std::string& name) const {
  EntryStat out;
  struct stat st {};
  if (::fstatat(handle_.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // A missing entry is a successful answer, with the default kind kMissing, not an error as in
    // StampOfEntry.
    if (errno == ENOENT) return out;
    return base::Fail(ErrnoError("stat", handle_.path() / name, errno));
  }
  out.kind = S_ISREG(st.st_mode)   ? EntryStat::Kind::kRegular
             : S_ISDIR(st.st_mode) ? EntryStat::Kind::kFolder
             : S_ISLNK(st.st_mode) ? EntryStat::Kind::kLink
                                   : EntryStat::Kind::kOther;
  // Keeps the set-user-id, set-group-id and sticky bits along with the nine access bits.
  out.mode = static_cast<unsigned>(st.st_mode & 07777);
  out.owner = FileOwner{static_cast<uint32_t>(st.st_uid), static_cast<uint32_t>(st.st_gid)};
  out.device = static_cast<uint64_t>(st.st_dev);
  out.inode = static_cast<uint64_t>(st.st_ino);
  return out;
}

base::Result<FileReader> OpenFolder::OpenFile(const std::string& name) const {
  const fs::path shown = handle_.path() / name;
  int fd = ::openat(handle_.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // O_NOFOLLOW reports a link at the name as ELOOP, whose usual text about too many links would
    // mislead here.
    if (err == ELOOP) return base::Fail(fmt::format("open {}: the name is a symbolic link", shown.string()));
    return base::Fail(ErrnoError("open", shown, err));
  }
  Fd held(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(ErrnoError("stat", shown, errno));
  // A folder opens for reading without complaint, and only reading it fails. Reporting that now
  // gives the error ReadFile gives for a folder.
  if (S_ISDIR(st.st_mode)) return base::Fail(ErrnoError("read", shown, EISDIR));
  if (!S_ISREG(st.st_mode)) return base::Fail(fmt::format("open {}: not a regular file", shown.string()));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // O_NONBLOCK was needed only for the open and is cleared above. Release passes the descriptor on
  // to the FileReader, whose handle closes it.
  return FileReader(held.Release(), shown);
}

base::Status OpenFolder::CheckWritable(const std::string& name) const {
  // Without O_CREAT and O_TRUNC nothing is made or emptied, so a missing name fails. O_NONBLOCK
  // keeps a FIFO without a reader from holding the call.
  int fd = ::openat(handle_.fd(), name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Fail(fmt::format("open {}: {}", (handle_.path() / name).string(), ErrnoText(errno)));
  ::close(fd);
  return {};
}

base::Status OpenFolder::WriteAtomic(const std::string& name, const FileProducer& produce, unsigned mode,
                                     const FileOwner* owner) const {
  return detail::WriteFileAtomicAt(handle_.fd(), handle_.path(), name, produce, mode, owner);
}

namespace {

// Leaves out the stamp's change time and mode, so a chmod alone changes the stamp but not the
// version.
FileVersion VersionFromStat(const struct stat& st) {
  const FileStamp s = StampFromStat(st);
  return FileVersion{.device = s.device, .inode = s.inode, .size = s.size, .modified_ns = s.modified_ns};
}

}  // namespace

// The mode must hold the file type bits as well as the permissions; these three tests read nothing
// else.
bool FileStamp::is_dir() const { return S_ISDIR(mode); }
bool FileStamp::is_regular() const { return S_ISREG(mode); }
bool FileStamp::is_link() const { return S_ISLNK(mode); }

base::Result<FileStamp> StampOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(ErrnoError("stat", path, errno));
  return StampFromStat(st);
}

int64_t FileClockNs() {
  // The coarse clock stands at the last tick. The precise one may be ahead of it, and a file
  // changed after the call could then bear a time before the value returned.
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

base::Result<FileVersion> VersionOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(ErrnoError("stat", path, errno));
  return VersionFromStat(st);
}

base::Result<FileStamp> StampOfEntry(const fs::path& path) {
  struct stat st {};
  // lstat lets is_link be true here; StampOf follows links and reports their target instead.
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(ErrnoError("lstat", path, errno));
  return StampFromStat(st);
}

base::Result<FileReader> FileReader::Open(const fs::path& path) {
  // Opened without blocking: a FIFO or a device put in the file's place holds nobody.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return base::Fail(ErrnoError("open", path, errno));
  Fd held(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(ErrnoError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return base::Fail(ErrnoError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return base::Fail(fmt::format("open {}: not a regular file", path.string()));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return FileReader(held.Release(), path);
}

detail::OpenHandle::OpenHandle(OpenHandle&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  // Marks the source as empty, so its destructor does not close a descriptor that now belongs to
  // this handle.
  other.fd_ = -1;
}

detail::OpenHandle& detail::OpenHandle::operator=(OpenHandle&& other) noexcept {
  // Without this test a self-assignment would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

detail::OpenHandle::~OpenHandle() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<size_t> FileReader::ReadAt(int64_t offset, char* buf, size_t len) const {
  size_t got = 0;
  while (got < len) {
    // pread leaves the file's own position alone, so passes at different offsets do not disturb
    // each other. Asking for 100 bytes at offset 950 of a 1000-byte file gets 50, then 0, and
    // returns 50.
    ssize_t n = ::pread(handle_.fd(), buf + got, len - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return base::Fail(ErrnoError("read", handle_.path(), errno));
    }
  }
  return got;
}

base::Result<FileVersion> FileReader::Version() const {
  // Asks the open descriptor, so after a rename over the path this still describes the old file; a
  // different result from VersionOf shows the replacement.
  struct stat st {};
  if (::fstat(handle_.fd(), &st) != 0) return base::Fail(ErrnoError("stat", handle_.path(), errno));
  return VersionFromStat(st);
}

base::Status MakeDirs(const fs::path& path, unsigned mode) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return {};
  fs::path cur;
  // Grows the path by one element at a time: "/a/b" checks "/", "/a", then "/a/b". The umask
  // narrows `mode` for each folder made. Folders made before a failure stay, and an empty path
  // succeeds without making anything.
  for (const auto& part : path) {
    cur /= part;
    if (cur.empty() || fs::is_directory(cur, ec)) continue;
    if (::mkdir(cur.c_str(), mode) != 0) {
      int err = errno;
      // Lost a race with another creator: fine only if a folder now stands there.
      if (err == EEXIST && fs::is_directory(cur, ec)) continue;
      // EEXIST left over here means that something other than a folder has the name, so the error
      // says "not a directory" instead of "file exists".
      return base::Fail(ErrnoError("mkdir", cur, err == EEXIST ? ENOTDIR : err));
    }
  }
  return {};
}

base::Status CreateFileExclusive(const fs::path& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(ErrnoError("create", path, errno));
  // The umask may have narrowed the mode at creation; set it exactly.
  int rc = ::fchmod(fd, mode);
  int err = errno;
  ::close(fd);
  // O_EXCL proved that this call made the file, so removing it on failure takes nobody else's.
  if (rc != 0) {
    ::unlink(path.c_str());
    return base::Fail(ErrnoError("chmod", path, err));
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

base::Result<FileStat> StatFile(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(ErrnoError("stat", path, errno));
  FileStat out;
  out.is_dir = S_ISDIR(st.st_mode);
  out.is_regular = S_ISREG(st.st_mode);
  out.size = static_cast<int64_t>(st.st_size);
  // Whole milliseconds, the rest cut off: 1 s and 999999999 ns give 1999.
  out.modified_unix_ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return out;
}

base::Result<fs::path> HomeDir() {
  std::string h = env::Get("HOME");
  if (!h.empty()) return fs::path(h);
  struct passwd pw {};
  struct passwd* res = nullptr;
  char buf[4096];
  // The call returns 0 with `res` null when the user has no entry, so both are tested. The strings
  // lie in `buf`, hence the copy into a path before returning.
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

fs::path ScratchDir() {
  constexpr unsigned long long kMinFree = 1ULL << 30;
  auto roomy = [](const std::string& dir) {
    // Creating files in a folder takes both write and search permission. A relative path is
    // refused because its meaning would change with the working directory.
    if (dir.empty() || dir.front() != '/' || ::access(dir.c_str(), W_OK | X_OK) != 0) return false;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    struct statvfs vfs {};
    if (::statvfs(dir.c_str(), &vfs) != 0) return false;
    // Counts the blocks open to ordinary users, not those reserved for the superuser; with
    // 4096-byte blocks, 262144 are enough. The cast widens the product before it can overflow a
    // 32-bit type.
    return static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize >= kMinFree;
  };
  for (const std::string& dir : {env::Get("XDG_RUNTIME_DIR"), std::string("/dev/shm")}) {
    if (roomy(dir)) return fs::path(dir);
  }
  return TempDir();
}

base::Result<fs::path> MakeTempDir(std::string_view prefix) { return MakeTempDir(TempDir(), prefix); }

base::Result<fs::path> MakeTempDir(const fs::path& parent, std::string_view prefix) {
  // mkdtemp overwrites the six X in place, so the string must be writable and holds the real name
  // afterwards.
  std::string tmpl = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail(ErrnoError("mkdtemp", tmpl, errno));
  return fs::path(tmpl);
}

base::Result<fs::path> UserCacheDir() {
#ifdef __APPLE__
  std::string h = env::Get("HOME");
  if (h.empty()) return base::Fail("$HOME is not defined");
  return fs::path(h) / "Library" / "Caches";
#else
  std::string dir = env::Get("XDG_CACHE_HOME");
  if (!dir.empty()) {
    // A relative value is an error, not a reason to fall back to $HOME.
    if (!fs::path(dir).is_absolute()) return base::Fail("path in $XDG_CACHE_HOME is relative");
    return fs::path(dir);
  }
  // Reads the variable alone; HomeDir's look-up in the account database does not apply here.
  std::string h = env::Get("HOME");
  if (h.empty()) return base::Fail("neither $XDG_CACHE_HOME nor $HOME are defined");
  return fs::path(h) / ".cache";
#endif
}

namespace {

// Puts the elements of `path` before those still waiting, in their order; empty ones are dropped,
// so "a//b/" gives "a", "b". With "y" waiting, a link's target "../z" makes the queue "..", "z",
// "y".
void PushElements(std::deque<std::string>& todo, const std::string& path) {
  std::deque<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  todo.insert(todo.begin(), parts.begin(), parts.end());
}

void Parent(std::string& cur) {
  size_t slash = cur.rfind('/');
  // "/a/b" becomes "/a", "/a" becomes "/", and "/" stays as it is, so ".." cannot climb above the
  // root.
  cur.resize(slash == 0 || slash == std::string::npos ? 1 : slash);
}

}  // namespace

base::Result<fs::path> ResolveLinks(const fs::path& path) {
  const std::string text = path.string();
  if (text.empty() || text.front() != '/') {
    return base::Fail(fmt::format("resolve {}: path is not absolute", text));
  }
  std::deque<std::string> todo;
  PushElements(todo, text);
  // While look-ups go on, `cur` is an absolute path free of links, without a trailing slash except
  // for the root itself. That is why ".." may be applied to it as text.
  std::string cur = "/";
  bool missing = false;
  int links = 0;
  while (!todo.empty()) {
    std::string elem = std::move(todo.front());
    todo.pop_front();
    if (elem == ".") continue;
    if (elem == "..") {
      Parent(cur);
      continue;
    }
    std::string next = cur == "/" ? "/" + elem : cur + "/" + elem;
    // Once set, `missing` stays set: even after a ".." back into an existing folder, nothing more
    // is looked up.
    if (missing) {
      cur = std::move(next);
      continue;
    }
    struct stat st{};
    if (::lstat(next.c_str(), &st) != 0) {
      int err = errno;
      // ENOTDIR counts as missing too, so an element below a regular file is appended as text.
      if (err != ENOENT && err != ENOTDIR) return base::Fail(ErrnoError("lstat", next, err));
      missing = true;
      cur = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      cur = std::move(next);
      continue;
    }
    // Counts links over the whole path, not per element: the 40th is still followed, the 41st
    // fails.
    if (++links > 40) return base::Fail(ErrnoError("resolve", path, ELOOP));
    // One byte more than the reported length, so a target that fits leaves room to spare: 9
    // characters read into 10. A full buffer may mean a cut-off target and is doubled and read
    // again. Links that report length 0 start with 257.
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    for (;;) {
      ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n < 0) return base::Fail(ErrnoError("readlink", next, errno));
      if (static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    // `cur` still names the folder holding the link, which is where a relative target starts; an
    // absolute one starts over from the root.
    if (!target.empty() && target.front() == '/') cur = "/";
    PushElements(todo, target);
  }
  return fs::path(cur);
}

}  // namespace quorvane::platform
