/*
 * Turns inotify events into batches of changed paths for a folder tree. WatchTree opens the
 * descriptor, judges the file system and walks the root, asking for one watch per folder. dirs_
 * maps each watch number back to its folder, since an event carries only that number and an entry
 * name. Wait polls once, drains the queue into one batch, and walks folders that appear so that
 * their contents are watched and reported too.
 */
#include "platform/tree_watch.hpp"
#include "platform/inotify_posix.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include "base/log.hpp"

namespace quorvane::platform {

namespace {

namespace fs = std::filesystem;

// IN_ONLYDIR makes the kernel refuse a path that is not a folder, so one swapped for a file after
// the walk saw it gets no watch.
constexpr uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR;

class InotifyTreeWatch : public TreeWatch {
 public:
  explicit InotifyTreeWatch(int fd) : fd_(fd) {}
  ~InotifyTreeWatch() override { ::close(fd_); }

  // Watches `dir` and every folder below it; the other entries found go to `found`
  // when given (a folder made or moved in brings them along unannounced).
  void AddTree(const fs::path& dir, std::vector<fs::path>* found = nullptr) {
    // The watch goes on before the listing, so an entry made in between is not missed; it may
    // instead be seen by both and reported twice.
    AddOne(dir);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      // is_directory follows links, so the second test keeps linked folders out of the watch; they
      // count as plain entries.
      if (it->is_directory(e2) && !it->is_symlink(e2)) {
        AddOne(it->path());
      } else if (found) {
        found->push_back(it->path());
      }
    }
  }

  base::Result<Changes> Wait(std::chrono::milliseconds timeout) override {
    Changes out;
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (n < 0) {
      if (errno == EINTR) return out;
      return base::Fail(fmt::format("watch: poll: {}", std::strerror(errno)));
    }
    if (n == 0) return out;
    auto st = detail::DrainInotify(
        fd_,
        [&](const inotify_event& ev) {
          auto dir = dirs_.find(ev.wd);
          if (dir == dirs_.end()) return;
          // The kernel sends IN_IGNORED once a watch is gone, so its number is forgotten here.
          if (ev.mask & IN_IGNORED) {
            dirs_.erase(dir);
            return;
          }
          // An event about the watched folder itself has no name and stands for the folder; with
          // the name a.go in /work/ws/src the path is /work/ws/src/a.go.
          fs::path path = ev.len > 0 ? dir->second / ev.name : dir->second;
          if (ev.mask & IN_ISDIR) {
            if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
              out.paths.push_back(path);
              AddTree(path, &out.paths);
              return;
            }
          } else {
            if (ev.mask & IN_CREATE) out.made.push_back(path);
            if (ev.mask & IN_CLOSE_WRITE) out.closed.push_back(path);
          }
          out.paths.push_back(std::move(path));
        },
        &out.overflow);
    if (!st) return base::Fail(st.error());
    return out;
  }

  bool Whole() const override { return local_ && !missed_; }
  void SetLocal(bool local) { local_ = local; }

 private:
  void AddOne(const fs::path& dir) {
    int wd = ::inotify_add_watch(fd_, dir.c_str(), kMask);
    if (wd < 0) {
      if (!limit_logged_) base::log::Printf("[Watcher] cannot watch {}: {}", dir.string(), std::strerror(errno));
      limit_logged_ = true;
      // Never cleared: after one failed add, Whole answers false for the life of the watch.
      missed_ = true;
      return;
    }
    // A folder moved within the tree keeps its watch number, so the walk that follows IN_MOVED_TO
    // replaces its old path here.
    dirs_[wd] = dir;
  }

  int fd_;
  std::map<int, fs::path> dirs_;
  bool limit_logged_ = false;
  bool missed_ = false;
  bool local_ = false;
};

// Whether the folder lies on a file system whose changes this machine's kernel makes
// (and so tells): the local disk and memory file systems, not a network or user-space one.
bool LocalFileSystem(const fs::path& dir) {
  struct statfs st {};
  // A folder that cannot be examined counts as not local, which keeps Whole false.
  if (::statfs(dir.c_str(), &st) != 0) return false;
  switch (static_cast<unsigned long>(st.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0x794C7630:  // overlayfs
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
    case 0x858458F6:  // ramfs
      return true;
    default:
      return false;
  }
}

}  // namespace

base::Result<std::unique_ptr<TreeWatch>> WatchTree(const std::filesystem::path& root) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return base::Fail(fmt::format("watch: inotify: {}", std::strerror(errno)));
  auto w = std::make_unique<InotifyTreeWatch>(fd);
  w->SetLocal(LocalFileSystem(root));
  w->AddTree(root);
  return std::unique_ptr<TreeWatch>(std::move(w));
}

}  // namespace quorvane::platform
