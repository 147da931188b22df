// Files and well-known folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quorvane::platform {

namespace fs = std::filesystem;

// Writes `data` to `path` so that a crash or a full disk never leaves a partial file:
// a temporary file in the same folder (".<name>.tmp-<random>", locked while it is
// written), written and synced, given `mode`, then renamed over the target (and the
// folder synced). The parent folder must exist.
base::Status WriteFileAtomic(const fs::path& path, std::string_view data, unsigned mode = 0644);

// WriteFileAtomic without the syncs: readers see the old content or the new one, never
// a part, but after a crash the file may hold the old content, be empty or be missing.
// Only for files that are checked and rewritten from their source before every use.
base::Status WriteFileAtomicUnsynced(const fs::path& path, std::string_view data, unsigned mode = 0644);

// Removes the temporary files that writers of `path` killed half-way left beside it:
// those of WriteFileAtomic's naming for this name that no live writer holds. A writer
// still at work keeps its file. Returns how many were removed; a folder that cannot be
// read removes nothing.
size_t RemoveAbandonedWrites(const fs::path& path);

// A pattern in the form of git's ignore files that matches the temporary files of
// WriteFileAtomic's naming (".<name>.tmp-" and 16 hex digits), for a walk of a folder
// that writers may be writing into at the same time.
std::string AtomicWriteTemporaryPattern();

// The code of the error WriteFileAtomicNew fails with when the name is taken.
inline constexpr std::string_view kFileExists = "file_exists";

// WriteFileAtomic that never replaces a file: the content appears whole under `path`
// only when no file of that name exists; otherwise the call fails with an error of code
// kFileExists and the existing file stays as it was.
base::Status WriteFileAtomicNew(const fs::path& path, std::string_view data, unsigned mode = 0644);

// Who owns a file: user and group ids.
struct FileOwner {
  uint32_t uid = 0;
  uint32_t gid = 0;
  bool operator==(const FileOwner&) const = default;
};
// The owner of the file (symbolic links followed), or an error.
base::Result<FileOwner> OwnerOf(const fs::path& path);
// WriteFileAtomic that also gives the new file `owner`, as far as the process may: the
// superuser sets both ids, another user may set a group it belongs to. What the process
// may not change stays the process's own; that is no failure.
base::Status WriteFileAtomic(const fs::path& path, std::string_view data, unsigned mode, const FileOwner& owner);
// Writes one piece to the temporary file of a producing atomic write; fails as the
// write did.
using PieceWriter = std::function<base::Status(std::string_view)>;
// Produces a file's content in pieces; its failure abandons the write.
using FileProducer = std::function<base::Status(const PieceWriter&)>;
// WriteFileAtomic whose content `produce` writes piece by piece, so that it never has to
// stand in memory whole. When `produce` fails, the temporary file is removed, the
// target is left as it was, and its error is returned as it stands. `owner` as above
// when given.
base::Status WriteFileAtomic(const fs::path& path, const FileProducer& produce, unsigned mode,
                             const FileOwner* owner);
// Appends `data` to `path` (created with `mode` when missing) in one write to a file
// opened for appending, so that records appended by several processes never
// interleave; with `sync` the file is flushed to the disk before it is closed.
base::Status AppendFile(const fs::path& path, std::string_view data, unsigned mode = 0600, bool sync = false);

// Writes `data` to `path` in place: created with `mode` (less the umask) when missing,
// else emptied first. A crash can leave it partial; files that must survive one are
// written with WriteFileAtomic.
base::Status WriteFile(const fs::path& path, std::string_view data, unsigned mode = 0644);

// The whole file. A missing file is a not-found error.
base::Result<std::string> ReadFile(const fs::path& path);

namespace detail {
// An open descriptor and the path it was opened by, closed with its owner.
class OpenHandle {
 public:
  OpenHandle(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  OpenHandle(OpenHandle&& other) noexcept;
  OpenHandle& operator=(OpenHandle&& other) noexcept;
  OpenHandle(const OpenHandle&) = delete;
  OpenHandle& operator=(const OpenHandle&) = delete;
  ~OpenHandle();
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }

 private:
  int fd_ = -1;
  fs::path path_;
};
}  // namespace detail

// A folder held open: its entries listed and the files below it read by names relative
// to it, so that the folder's own path is not looked up again for each of them.
class FileReader;

class OpenFolder {
 public:
  // A missing folder is a not-found error.
  [[nodiscard]] static base::Result<OpenFolder> Open(const fs::path& path);
  struct Entry {
    std::string name;
    bool is_dir = false;      // symbolic links followed, as std::filesystem's
    bool is_regular = false;  // directory_entry::is_directory and is_regular_file
  };
  // The entries without "." and "..", in the order the system lists them. An entry that
  // cannot be looked up is listed as neither kind.
  [[nodiscard]] base::Result<std::vector<Entry>> List() const;
  // The whole file at `relative` below the folder, as ReadFile reads `path() / relative`
  // (its errors name that path).
  [[nodiscard]] base::Result<std::string> ReadFile(const std::string& relative) const;
  const fs::path& path() const { return handle_.path(); }

  // What stands at the entry `name` of the folder, the entry itself looked at: a link is
  // a link, never what it leads to.
  struct EntryStat {
    enum class Kind { kMissing, kRegular, kFolder, kLink, kOther };
    Kind kind = Kind::kMissing;
    unsigned mode = 0;  // permission bits
    FileOwner owner;
    uint64_t device = 0, inode = 0;  // which file it is
  };
  [[nodiscard]] base::Result<EntryStat> StatEntry(const std::string& name) const;
  // The regular file at the entry `name`, opened for reading without following a link
  // in its place (a link, a FIFO or a device fails; nothing can block the open).
  [[nodiscard]] base::Result<FileReader> OpenFile(const std::string& name) const;
  // Fails as opening the file at `name` for writing would, without changing it (opened
  // for appending, a link in its place not followed): "open <path>: permission denied".
  [[nodiscard]] base::Status CheckWritable(const std::string& name) const;
  // WriteFileAtomic of the entry `name` in this folder: the temporary file is made in
  // this folder (O_EXCL, O_NOFOLLOW) and renamed over the name, so whatever stands there
  // (a file, a link) is replaced, and a link is never written through. `owner` as
  // WriteFileAtomic's.
  [[nodiscard]] base::Status WriteAtomic(const std::string& name, const FileProducer& produce, unsigned mode,
                                         const FileOwner* owner) const;

 private:
  OpenFolder(int fd, fs::path path) : handle_(fd, std::move(path)) {}
  detail::OpenHandle handle_;
};

namespace detail {
// The atomic write of the entry `name` of the folder open as `folder` (named
// `folder_shown` in errors), as OpenFolder::WriteAtomic writes; without `replace`, only
// to a free name (WriteFileAtomicNew); without `sync`, unsynced (WriteFileAtomicUnsynced).
// `name` is one element.
[[nodiscard]] base::Status WriteFileAtomicAt(int folder, const fs::path& folder_shown, const std::string& name,
                                             const FileProducer& produce, unsigned mode, const FileOwner* owner,
                                             bool replace = true, bool sync = true);
// The whole content read from `fd`, which is closed; errors name `shown`.
[[nodiscard]] base::Result<std::string> ReadWholeFd(int fd, const fs::path& shown);
// The entries of the folder open as `fd` (left open), as OpenFolder::List lists them.
[[nodiscard]] base::Result<std::vector<OpenFolder::Entry>> ListFolderFd(int fd, const fs::path& shown);
}  // namespace detail

// Which file a path names and the state of its content, as far as a status query tells:
// equal versions mean the same file, most likely unchanged.
struct FileVersion {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modified_ns = 0;  // modification time, Unix nanoseconds
  bool operator==(const FileVersion&) const = default;
};
// What a status query tells of whether a file changed since it was last looked at: a
// write, a rename over it, or a change of its attributes changes it (the change time
// included, which no program can set back). Links followed.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  uint32_t mode = 0;
  bool operator==(const FileStamp&) const = default;
  // The kind of file, from `mode`.
  bool is_dir() const;
  bool is_regular() const;
  bool is_link() const;
};
// A missing file is a not-found error.
base::Result<FileStamp> StampOf(const fs::path& path);
// Now, by the clock the system dates file changes with (Unix nanoseconds). That clock
// moves in ticks, so a file changed after this call has a change time at or after what
// it returned: a stamp whose change time lies before it cannot be shared with a later
// change.
int64_t FileClockNs();
// The version of the file at `path` (links followed). A missing file is a not-found error.
base::Result<FileVersion> VersionOf(const fs::path& path);
// The stamp of the entry at `path` itself: a symbolic link is not followed (its own
// identity, kind and times). A missing entry is a not-found error.
base::Result<FileStamp> StampOfEntry(const fs::path& path);

// A file opened for reading at given offsets, for several passes over the same open
// file. Errors read as those of ReadFile ("open <path>: ...", "read <path>: ..."). Only
// a regular file is opened, without blocking ("open <path>: not a regular file").
class FileReader {
 public:
  [[nodiscard]] static base::Result<FileReader> Open(const fs::path& path);

  // Up to `len` bytes from `offset` into `buf`; fewer only at the end of the file.
  [[nodiscard]] base::Result<size_t> ReadAt(int64_t offset, char* buf, size_t len) const;
  // The open file's version now.
  [[nodiscard]] base::Result<FileVersion> Version() const;
  const fs::path& path() const { return handle_.path(); }

 private:
  friend class OpenFolder;
  FileReader(int fd, fs::path path) : handle_(fd, std::move(path)) {}
  detail::OpenHandle handle_;
};
// Creates `path` as a new empty file with exactly `mode`, failing when anything (a file,
// a folder, a link) already stands there ("create <path>: File exists"): the caller
// owns what it made and nobody else's file is opened in its place.
base::Status CreateFileExclusive(const fs::path& path, unsigned mode = 0600);
// Creates the folder and its parents with `mode` (existing ones are left alone).
base::Status MakeDirs(const fs::path& path, unsigned mode = 0755);
// Sets permission bits (e.g. 0600).
base::Status Chmod(const fs::path& path, unsigned mode);
// Permission bits of the file, or an error.
base::Result<unsigned> FileMode(const fs::path& path);

// An absolute path as the system follows it to open or create a file: every symbolic
// link met in the part that exists is resolved (chains, relative targets, and ".." after
// a link, which leaves the link's target), a link whose target is missing leads to that
// target, and the first missing element ends the look-ups: the rest is appended with
// "." and ".." applied as text. Fails for a relative path, after 40 links (a loop), or
// when an element cannot be looked up for another reason than being absent.
base::Result<fs::path> ResolveLinks(const fs::path& path);

// What one status query tells about a file (symbolic links followed).
struct FileStat {
  bool is_dir = false;
  bool is_regular = false;
  int64_t size = 0;
  int64_t modified_unix_ms = 0;
};
// One query for type, size and modification time. A missing file is a not-found error.
base::Result<FileStat> StatFile(const fs::path& path);

// The user's home folder: $HOME, else the account database.
base::Result<fs::path> HomeDir();
// The product folder, ~/.quorvane (not created here).
base::Result<fs::path> ProductDir();
// The folder for temporary files ($TMPDIR or /tmp).
fs::path TempDir();
// The folder for short-lived files that need not survive a crash or a reboot and are
// written with many syncs (a throwaway browser profile): a memory-backed one when there
// is one with room to spare ($XDG_RUNTIME_DIR, else /dev/shm; at least 1 GiB free and
// writable by this process), else TempDir(). On a busy disk each sync can take tens of
// milliseconds; in memory it costs nothing.
fs::path ScratchDir();
// A new private folder (mode 0700) in the temporary folder, named `prefix` and a random
// suffix; no other process can have made or entered it first.
base::Result<fs::path> MakeTempDir(std::string_view prefix);
// The same in `parent`, which must exist; an existing path is never reused.
base::Result<fs::path> MakeTempDir(const fs::path& parent, std::string_view prefix);
// The user's folder for cached data: $XDG_CACHE_HOME, else ~/.cache (~/Library/Caches on
// macOS). Fails when neither is known.
base::Result<fs::path> UserCacheDir();

}  // namespace quorvane::platform
