#include "platform/folder_watch.hpp"
#include "platform/inotify_posix.hpp"

#include <fmt/format.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

namespace quorvane::platform {

namespace {

namespace fs = std::filesystem;

// Names coming and going only; the folder itself moved or removed shows as its
// parent's note. Links are not followed.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW |
                           IN_EXCL_UNLINK;

class InotifyFolderWatch : public FolderWatch {
 public:
  explicit InotifyFolderWatch(int fd) : fd_(fd) {}
  ~InotifyFolderWatch() override { ::close(fd_); }

  base::Status Add(const fs::path& dir) override {
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), kMask);
    if (wd < 0) {
      const int e = errno;
      if (e == ENOSPC) return base::Fail(fmt::format("watch {}: the user's folder watches ran out", dir.string()));
      // A folder gone meanwhile: its parent's watch tells if it comes back.
      if (e == ENOENT || e == ENOTDIR) return base::Ok();
      return base::Fail(fmt::format("watch {}: {}", dir.string(), std::strerror(e)));
    }
    // The same folder under another name (a watch the kernel already had) moves here.
    if (auto old = by_wd_.find(wd); old != by_wd_.end()) by_path_.erase(old->second);
    by_wd_[wd] = dir.string();
    by_path_[dir.string()] = wd;
    return base::Ok();
  }

  void Remove(const fs::path& dir) override {
    const std::string top = dir.string();
    auto drop = [this](std::map<std::string, int>::iterator it) {
      ::inotify_rm_watch(fd_, it->second);
      by_wd_.erase(it->second);
      return by_path_.erase(it);
    };
    if (auto it = by_path_.find(top); it != by_path_.end()) drop(it);
    // Below `top`: the names that start with "top/", which sort together.
    const std::string from = top + "/", to = top + "0";  // '0' follows '/'
    for (auto it = by_path_.lower_bound(from); it != by_path_.end() && it->first < to;) it = drop(it);
  }

  base::Result<Changes> Take() override {
    Changes out;
    auto st = detail::DrainInotify(
        fd_,
        [&](const inotify_event& ev) {
          auto dir = by_wd_.find(ev.wd);
          if (dir == by_wd_.end()) return;
          if (ev.mask & IN_IGNORED) {  // the folder is gone: its parent noted it
            if (auto p = by_path_.find(dir->second); p != by_path_.end() && p->second == ev.wd) by_path_.erase(p);
            by_wd_.erase(dir);
            return;
          }
          if (ev.len == 0) return;
          out.changes.push_back({fs::path(dir->second) / ev.name, (ev.mask & (IN_CREATE | IN_MOVED_TO)) != 0});
        },
        &out.overflow);
    if (!st) return base::Fail(st.error());
    return out;
  }

  size_t Count() const override { return by_wd_.size(); }

 private:
  int fd_;
  std::map<int, std::string> by_wd_;
  std::map<std::string, int> by_path_;
};

}  // namespace

base::Result<std::unique_ptr<FolderWatch>> NewFolderWatch() {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return base::Fail(fmt::format("watch: inotify: {}", std::strerror(errno)));
  return std::unique_ptr<FolderWatch>(std::make_unique<InotifyFolderWatch>(fd));
}

}  // namespace quorvane::platform
