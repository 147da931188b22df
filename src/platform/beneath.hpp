// Files opened beneath a folder, the path resolved by the kernel, never as text.
//
// Every reader and writer of the agent's files opens through here, so that what a rule
// judged is what is read or written: the system resolves the path link by link inside
// the folder (Linux openat2 with RESOLVE_BENEATH and RESOLVE_NO_MAGICLINKS; where the
// kernel lacks it, a walk of the components opened with O_NOFOLLOW, each link read and
// followed within the folder), and the caller reads or writes through the descriptor it
// got, so nothing can change between the judgement and the use.
//
//   auto ws = platform::Beneath::Open(workspace);
//   auto file = ws->OpenRead("src/../lnk/a.txt");
//   if (!file && file.error().Is(platform::kLeavesFolder)) { ...judge it as outside... }
//   file->real();      // where the kernel found it: judge the rules on this
//   file->ReadAll();   // the same file, whatever the folder holds by now
//
// What leaves the folder fails with the code kLeavesFolder: ".." above it, an absolute
// link (even one that leads back inside), a relative link that climbs out, and every
// magic link (/proc/<pid>/fd/…, /proc/<pid>/cwd). A caller that may read outside files
// after a question opens them with OpenReadAnywhere, which names what it opened by the
// real path the kernel gives the descriptor; a loader that reads nothing outside (the
// project's instruction files, its skills) does not.
//
// Writes: OpenForWrite resolves the file's folder beneath the root, creates missing
// folders below it when asked, and holds that folder open; `anchor()` names the file
// inside the held folder (through /proc/self/fd), so a write through it lands in the
// folder that was judged even when a name above it is swapped for a link meanwhile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/fs.hpp"

namespace quorvane::platform {

// The error code of a path whose resolution leaves the folder it was opened beneath.
inline constexpr std::string_view kLeavesFolder = "leaves_folder";
// The error code of OpenedFile::OpenPlain for a path with a link (or "..") on its way.
inline constexpr std::string_view kLinkOnTheWay = "link_on_the_way";
// The error codes of a bounded read's refusals (ReadFileBeneath with a limit): what
// stands there is no regular file (a FIFO, a device, a socket), or it holds more than
// the limit.
inline constexpr std::string_view kNotRegular = "not_regular";
inline constexpr std::string_view kTooLarge = "too_large";
// The bound of a file of the workspace read as settings (an ignore file, a rules file,
// a server list): far above any real one.
inline constexpr uint64_t kSettingsFileMaxBytes = uint64_t{1} << 20;

// A file or folder held open, with the real path the system gives it.
class OpenedFile {
 public:
  int fd() const { return handle_.fd(); }
  // Absolute, every link resolved: where the kernel found the file.
  const fs::path& real() const { return handle_.path(); }
  bool is_dir() const { return stamp_.is_dir(); }
  bool is_regular() const { return stamp_.is_regular(); }
  int64_t size() const { return stamp_.size; }
  // What the status query at the open found.
  const FileStamp& stamp() const { return stamp_; }
  // The whole content of a file (from its start, whatever was read before).
  [[nodiscard]] base::Result<std::string> ReadAll() const;
  // Up to `n` bytes of a file from `offset` (0 at its end), for a reader that keeps a
  // bounded part of it.
  [[nodiscard]] base::Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) const;
  // The entries of a folder, as OpenFolder::List lists them.
  [[nodiscard]] base::Result<std::vector<OpenFolder::Entry>> List() const;
  // Opens `relative` below this folder for reading when no link lies on its way (none
  // of its elements is a link, nor ".."), without blocking: the file is then this
  // folder's real path and `relative`, known without asking the system. A link on the
  // way fails with the code kLinkOnTheWay (open it beneath the root instead), a missing
  // file with a not-found error.
  [[nodiscard]] base::Result<OpenedFile> OpenPlain(std::string_view relative) const;
  // The stamp of what stands at `relative` below this folder, a link in the last place
  // not followed (its own stamp), without opening it; a missing entry is a not-found
  // error. It says nothing of where the path leads, only whether the file a stamp was
  // taken of before is still there, unchanged.
  [[nodiscard]] base::Result<FileStamp> StampBelow(std::string_view relative) const;

 private:
  friend class Beneath;
  friend base::Result<OpenedFile> OpenReadAnywhere(const fs::path& path);
  OpenedFile(int fd, fs::path real, const FileStamp& stamp) : handle_(fd, std::move(real)), stamp_(stamp) {}
  // Takes a descriptor opened non-blocking for reading: named and its kind learnt; a
  // regular file's reads block again. `fd` is closed on failure.
  static base::Result<OpenedFile> Adopt(int fd);
  detail::OpenHandle handle_;
  FileStamp stamp_;  // kind, size and times, from the status query at the open
};

// The folder a write goes into, held open, and the file's name in it.
class WriteTarget {
 public:
  // A path that names the file inside the held folder ("/proc/self/fd/<n>/<name>"):
  // give it to the writers of fs.hpp. Valid while this object lives.
  fs::path anchor() const;
  // The file's real path as judged: the held folder's real path and the name.
  const fs::path& real() const { return real_; }
  const fs::path& folder() const { return folder_.path(); }
  const std::string& name() const { return name_; }
  int folder_fd() const { return folder_.fd(); }
  // Writes the file atomically through the held folder: a temporary file made in it
  // (O_EXCL, O_NOFOLLOW) and renamed over the name, so a link standing in the file's
  // place is replaced, never followed. With `replace` false the write fails (code
  // platform::kFileExists) when anything stands at the name; without `sync` nothing is
  // flushed to the disk (WriteFileAtomicUnsynced).
  [[nodiscard]] base::Status Write(std::string_view data, unsigned mode, bool replace = true, bool sync = true) const;
  // Removes the file from the held folder (a link there is removed, not followed); a
  // missing file is a not-found error.
  [[nodiscard]] base::Status Remove() const;

 private:
  friend class Beneath;
  WriteTarget(int fd, fs::path folder, std::string name)
      : folder_(fd, std::move(folder)), name_(std::move(name)), real_(folder_.path() / name_) {}
  detail::OpenHandle folder_;
  std::string name_;
  fs::path real_;
};

// A folder held open, beneath which paths are resolved by the kernel.
class Beneath {
 public:
  // Holds `root` open; its own links are followed once, here. A missing folder is a
  // not-found error.
  [[nodiscard]] static base::Result<Beneath> Open(const fs::path& root);

  // The root's real path.
  const fs::path& root() const { return handle_.path(); }

  // Opens `relative` (a path under the root; "" or "." is the root itself; an absolute
  // path fails) for reading, a file or a folder. Fails with kLeavesFolder as above, with
  // a not-found error for a missing file.
  [[nodiscard]] base::Result<OpenedFile> OpenRead(std::string_view relative) const;

  // Where `relative` leads, as the system would follow it to open or create it: the real
  // path of its longest existing part, opened beneath the root, then the rest; a link
  // whose target is missing leads to that target (when that stays beneath). Fails with
  // kLeavesFolder as above.
  [[nodiscard]] base::Result<fs::path> Resolve(std::string_view relative) const;

  // The folder that holds the file `relative` leads to (a link to a file is followed to
  // its target), opened beneath the root; with `make_folders` missing folders are
  // created (0755) beneath it first. Fails with kLeavesFolder when the file would be
  // outside, and when `relative` names the root or a folder.
  [[nodiscard]] base::Result<WriteTarget> OpenForWrite(std::string_view relative, bool make_folders) const;

  // Removes the file `relative` names (a link itself, never what it leads to) from its
  // folder, that folder opened beneath the root. A folder is not removed; a missing file
  // is a not-found error; a folder above that leads out fails with kLeavesFolder.
  [[nodiscard]] base::Status Remove(std::string_view relative) const;

 private:
  Beneath(int fd, fs::path real) : handle_(fd, std::move(real)) {}
  detail::OpenHandle handle_;
};

// The whole regular file `path` (relative to `root`, or absolute and under it) as the
// kernel finds it beneath `root`: for a reader that walks the folder by names (an index,
// the code graph) and must read nothing a link takes outside. Fails as OpenRead does, and
// for a path not under `root` or not a regular file.
[[nodiscard]] base::Result<std::string> ReadFileBeneath(const fs::path& root, const fs::path& path);

// ReadFileBeneath for a file the program reads as its settings (an ignore file, a rules
// file): opened without blocking, and read only when it is a regular file of at most
// `max_bytes` bytes. Fails with the code kLeavesFolder, kNotRegular ("... is a FIFO") or
// kTooLarge, with a not-found error when it is missing, or as the read failed (a folder
// in its place: "is a directory").
[[nodiscard]] base::Result<std::string> ReadFileBeneath(const fs::path& root, const fs::path& path,
                                                        uint64_t max_bytes);

// Whether a bounded read refused what it found (kLeavesFolder, kNotRegular, kTooLarge),
// as against a missing file or a failed read. Its message says which and why.
bool IsRefusal(const base::Error& error);

// Opens `path` (absolute) for reading wherever it leads, links followed as usual but
// magic links refused, and names it by the real path the kernel gives the descriptor.
[[nodiscard]] base::Result<OpenedFile> OpenReadAnywhere(const fs::path& path);

// Where an absolute path leads as the system follows it to open or create it
// (ResolveLinks), refused with kLeavesFolder when a magic link lies on the way: a path
// outside a folder that is judged by where it leads must lead where it is opened.
[[nodiscard]] base::Result<fs::path> ResolveAnywhere(const fs::path& path);

// The real path the system gives an open descriptor.
[[nodiscard]] base::Result<fs::path> RealPathOf(int fd);

namespace detail {
// Whether the kernel's beneath-resolution is used (false: the component walk). Tests
// turn it off to run the walk on a kernel that has both.
void UseKernelBeneath(bool on);
}  // namespace detail

}  // namespace quorvane::platform
