#include "safeguard/sandbox.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <cctype>
#include <optional>
#include <set>
#include <system_error>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/text.hpp"
#include "git/hidden_index.hpp"
#include "git/repo_config.hpp"
#include "paths/paths.hpp"
#include "platform/beneath.hpp"
#include "platform/env.hpp"
#include "platform/folder_watch.hpp"
#include "platform/fs.hpp"

namespace quorvane::safeguard {

namespace fs = std::filesystem;

namespace {

// Folders of installed packages, large and not written by a check, whose entries a
// throwaway copy shows from the original instead of copying them; the folder itself is
// the copy's, so a build writes its cache beside them ("node_modules/.cache").
constexpr std::string_view kPassthroughNames[] = {"node_modules"};

bool Under(std::string_view p, std::string_view root) {
  if (root == "/") return true;
  return p == root || (base::StartsWith(p, root) && p.size() > root.size() && p[root.size()] == '/');
}

// `p` and where it leads, each once.
std::vector<std::string> Forms(const std::string& p) {
  std::vector<std::string> out{paths::Clean(p)};
  if (auto real = platform::ResolveLinks(p); real && paths::Clean(real->string()) != out.front()) {
    out.push_back(paths::Clean(real->string()));
  }
  return out;
}

void AddOnce(std::vector<std::string>& list, std::string p) {
  if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(std::move(p));
}

// The system's configuration: shown less what no other user may read.
constexpr std::string_view kConfigFolder = "/etc";
// A look through /etc is used again for this long while the folder itself is unchanged.
constexpr int64_t kSystemWalkReuseNs = 10'000'000'000;
// A git settings file larger than this is shown empty.
constexpr size_t kMaxGitSettings = 1 << 20;

// The system folders the sandbox shows whole, and where each leads, each once.
std::vector<std::string> SystemForms() {
  std::vector<std::string> out;
  for (auto sys : kSystemFolders) {
    for (auto& form : Forms(std::string(sys))) AddOnce(out, std::move(form));
  }
  return out;
}

// Whether the view may show `p` again read-only for a toolchain: never the product
// folder, the workspace, a folder that holds either of them or the home folder, nor
// what the system folders (`system`: SystemForms) show already.
bool MayShowAgain(const std::string& p, const std::string& home, const std::string& product,
                  const std::string& root, const std::vector<std::string>& system) {
  if (p.empty() || p.front() != '/' || p == "/") return false;
  for (const auto& form : Forms(p)) {
    if (Under(form, product) || Under(product, form) || Under(form, root) || Under(root, form) ||
        (!home.empty() && Under(home, form))) {
      return false;
    }
    for (const auto& sys : system) {
      if (Under(form, sys)) return false;
    }
  }
  return true;
}

// Sets `name` in `env` to `value`, in place when it is there.
void SetVariable(std::vector<std::pair<std::string, std::string>>& env, std::string_view name, std::string value) {
  for (auto& [n, v] : env) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  env.emplace_back(std::string(name), std::move(value));
}

}  // namespace

std::string SandboxMissingNotice(std::string_view reason) {
  return fmt::format(
      "Safe commands run in a sandbox, which cannot start here ({}); they are asked instead, and the checks after "
      "edits do not run.",
      reason);
}

std::string SandboxRemedy(std::string_view reason) {
  if (base::Contains(reason, "not installed")) {
    return fmt::format(
        "install bubblewrap (Debian and Ubuntu: apt install bubblewrap; Fedora: dnf install bubblewrap), or name one "
        "with {}=/path/to/bwrap",
        platform::kBubblewrapEnv);
  }
  if (base::Contains(reason, "not found at") || base::Contains(reason, "is not absolute")) {
    return fmt::format("{} names no bubblewrap program: point it at one (an absolute path), or unset it",
                       platform::kBubblewrapEnv);
  }
  return fmt::format(
      "allow unprivileged user namespaces (sysctl -w kernel.unprivileged_userns_clone=1 where that setting exists; "
      "on Ubuntu 23.10 and later sysctl -w kernel.apparmor_restrict_unprivileged_userns=0, or an AppArmor profile "
      "that lets bwrap use them; in a container, one started with user namespaces allowed), or set {} to a "
      "bubblewrap installed setuid root",
      platform::kBubblewrapEnv);
}

base::Json SandboxHealth(const Sandbox& sandbox) {
  base::Json j = base::Json::object();
  auto why = sandbox.Unavailable();
  j["available"] = !why.has_value();
  j["name"] = std::string(sandbox.Name());
  if (why) {
    j["reason"] = *why;
    j["remedy"] = SandboxRemedy(*why);
  }
  return j;
}

Sandbox::Sandbox(std::shared_ptr<const platform::Confiner> confiner)
    : confiner_(std::move(confiner)), toolchains_(std::make_unique<Toolchains>()) {}

Sandbox::~Sandbox() {
  if (copies_.empty()) return;
  std::error_code ec;
  fs::remove_all(copies_, ec);
}

std::shared_ptr<Sandbox> Sandbox::System() {
  static const std::shared_ptr<Sandbox> sandbox = std::make_shared<Sandbox>(platform::SystemConfiner());
  return sandbox;
}

std::optional<std::string> Sandbox::Unavailable() const {
  if (auto st = confiner_->Ready(); !st) return st.error().message();
  return std::nullopt;
}

std::string Sandbox::TakeNotice(std::string_view session) {
  auto why = Unavailable();
  if (!why) return {};
  if (session.empty()) session = "default";
  {
    std::lock_guard lock(told_mu_);
    // A long-lived daemon serves many sessions: the record stays bounded, and a session
    // forgotten is told again at worst.
    constexpr size_t kRemembered = 4096;
    if (told_.contains(session)) return {};
    if (told_.size() >= kRemembered) told_.clear();
    told_.emplace(session);
  }
  base::log::Warnf("{}", SandboxMissingNotice(*why));
  return SandboxMissingNotice(*why);
}

namespace {

// An empty regular file (0400) or folder (0500) of the user's own, shown in place of
// what the view covers: made when missing, and made again when anything else holds
// its name.
std::optional<std::string> EmptyFile(const fs::path& path) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::regular && fs::file_size(path, ec) == 0 && !ec) {
    return path.string();
  }
  if (auto made = platform::MakeDirs(path.parent_path(), 0700); !made) return std::nullopt;
  if (auto st2 = platform::WriteFileAtomicUnsynced(path, "", 0400); !st2) {
    base::log::Warnf("sandbox: failed to make {}: {}", path.string(), st2.error().message());
    return std::nullopt;
  }
  return path.string();
}

std::optional<std::string> EmptyFolder(const fs::path& path) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::directory && fs::is_empty(path, ec) && !ec) {
    return path.string();
  }
  fs::remove_all(path, ec);
  if (auto made = platform::MakeDirs(path, 0700); !made) return std::nullopt;
  if (auto st = platform::Chmod(path, 0500); !st) return std::nullopt;
  return path.string();
}

// `file` lies below `tree` and no part of its path below `tree` is a link: the sandbox,
// which shows `tree` at its own path, shows `file` at that path.
bool LinkFreeBelow(const std::string& file, const std::string& tree) {
  if (file == tree || !Under(file, tree)) return false;
  auto real_tree = platform::ResolveLinks(tree);
  auto real_file = platform::ResolveLinks(file);
  if (!real_tree || !real_file) return false;
  return paths::Clean(real_file->string()) == paths::Clean(real_tree->string() + file.substr(tree.size()));
}

// The git folder a ".git" entry stands for: the folder itself, or the one a ".git" file
// names ("gitdir: ../.git/modules/sub", relative to the file's folder).
std::optional<std::string> GitFolderOf(const std::string& entry) {
  std::error_code ec;
  const auto type = fs::symlink_status(entry, ec).type();
  if (type == fs::file_type::directory) return entry;
  if (type != fs::file_type::regular) return std::nullopt;
  const fs::path where(entry);
  auto text = platform::ReadFileBeneath(where.parent_path(), where.filename(), 4096);
  if (!text) return std::nullopt;
  std::string_view t = base::TrimSpace(*text);
  if (!base::StartsWith(t, "gitdir:")) return std::nullopt;
  const std::string named(base::TrimSpace(t.substr(7)));
  if (named.empty()) return std::nullopt;
  return paths::Clean(named.front() == '/' ? named : (fs::path(entry).parent_path() / named).string());
}

// The settings files of a git folder: its own, each worktree's, and those of the
// repositories of its submodules (kept in "modules", nested as deep as they nest).
void GitSettingsFiles(const std::string& git_dir, int depth, std::vector<std::string>& out) {
  for (const char* name : {"config", "config.worktree"}) AddOnce(out, git_dir + "/" + name);
  std::error_code ec;
  for (fs::directory_iterator it(git_dir + "/worktrees", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) AddOnce(out, it->path().string() + "/config.worktree");
  }
  if (depth >= 8) return;
  // A module's name may hold slashes: every folder below "modules" that holds a HEAD is
  // a repository.
  fs::recursive_directory_iterator it(git_dir + "/modules", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (it.depth() > 8 || !it->is_directory(ec) || it->is_symlink(ec)) {
      it.disable_recursion_pending();
      continue;
    }
    if (fs::is_regular_file(it->path() / "HEAD", ec)) {
      GitSettingsFiles(it->path().string(), depth + 1, out);
      it.disable_recursion_pending();
    }
  }
}

}  // namespace

struct Sandbox::SystemWalk {
  platform::FileVersion top;
  int64_t at_ns = 0;
  std::vector<platform::HiddenPath> covered;
};

base::Result<std::vector<platform::HiddenPath>> Sandbox::Covered() const {
  const std::string top(kConfigFolder);
  auto version = platform::VersionOf(top);
  if (!version) return std::vector<platform::HiddenPath>{};  // no /etc: nothing to cover
  const int64_t now = base::UnixNano();
  {
    std::lock_guard lock(walked_mu_);
    if (system_walk_ && system_walk_->top == *version && now - system_walk_->at_ns < kSystemWalkReuseNs) {
      return system_walk_->covered;
    }
  }
  auto covered = detail::UnreadableByOthers(top);
  if (!covered) covered = detail::UnreadableByOthers(top);
  if (!covered) return base::Fail(base::Error::Wrap("sandbox: failed to look through " + top, covered.error()));
  auto next = std::make_shared<SystemWalk>();
  next->top = *version;
  next->at_ns = now;
  next->covered = *covered;
  std::lock_guard lock(walked_mu_);
  system_walk_ = std::move(next);
  return *covered;
}

std::vector<platform::ReplacedFile> Sandbox::GitSettingsShown(const std::vector<std::string>& trees,
                                                              const std::vector<std::string>& git_entries) const {
  std::vector<std::string> git_dirs;
  for (const auto& entry : git_entries) {
    auto dir = GitFolderOf(entry);
    if (!dir) continue;
    AddOnce(git_dirs, *dir);
    // A worktree's git folder keeps its settings in the repository's common folder.
    if (auto common = platform::ReadFileBeneath(*dir, "commondir", 4096)) {
      const std::string named(base::TrimSpace(*common));
      if (!named.empty()) {
        AddOnce(git_dirs, paths::Clean(named.front() == '/' ? named : *dir + "/" + named));
      }
    }
  }
  std::vector<std::string> files;
  for (const auto& dir : git_dirs) GitSettingsFiles(dir, 0, files);
  std::vector<platform::ReplacedFile> out;
  for (const auto& file : files) {
    std::error_code ec;
    if (fs::symlink_status(file, ec).type() != fs::file_type::regular) continue;
    const auto tree = std::find_if(trees.begin(), trees.end(), [&](const std::string& t) { return LinkFreeBelow(file, t); });
    if (tree == trees.end()) continue;
    std::string cleaned;
    if (fs::file_size(file, ec) <= kMaxGitSettings && !ec) {
      // Read where the view shows it: a link swapped in since the look leads nowhere else.
      auto text = platform::ReadFileBeneath(*tree, file, kMaxGitSettings);
      if (!text) continue;  // unreadable here, unreadable inside
      auto shown = detail::GitSettingsWithoutCredentials(*text);
      if (!shown) continue;
      cleaned = std::move(*shown);
    }
    std::lock_guard lock(copies_mu_);
    if (copies_.empty()) {
      auto made = platform::MakeTempDir("quorvane-sandbox-");
      if (!made) {
        base::log::Warnf("sandbox: failed to make a folder for settings copies: {}", made.error().message());
        continue;
      }
      copies_ = *made;
    }
    const fs::path copy = copies_ / ("git-settings-" + base::Sha256Hex(cleaned).substr(0, 32));
    if (!fs::exists(copy, ec)) {
      if (auto st = platform::WriteFileAtomicUnsynced(copy, cleaned, 0400); !st) {
        base::log::Warnf("sandbox: failed to write {}: {}", copy.string(), st.error().message());
        continue;
      }
    }
    out.push_back({copy.string(), file});
  }
  return out;
}

namespace {

// Each picture of a workspace's hidden paths gets a number of its own, in the order
// they were made: a kept-up sandbox serves only the commands of its own picture.
std::atomic<uint64_t> g_views{0};
uint64_t NextView() { return g_views.fetch_add(1) + 1; }

// A change within the file system's clock step of a folder's recorded time could leave
// that time as it was: a folder changed this recently is looked at again.
constexpr int64_t kSettledNs = 2'000'000'000;
constexpr size_t kKeptWorkspaces = 16;
// Exposures remembered, for the commands still running that were described before them.
constexpr size_t kKeptExposures = 64;

}  // namespace

// What is hidden in one workspace, and what happened to it.
struct Sandbox::Watched {
  struct Entry {
    bool dir = false;
    uint64_t inode = 0;  // as the walk found it; 0: not looked at
  };

  std::mutex mu;
  std::string root;
  std::string rules;  // the revision the entries were judged with; empty: none yet
  std::unique_ptr<platform::FolderWatch> watch;  // null: not watched, the folders are looked at instead
  std::map<std::string, Entry> hidden;           // absolute path
  std::set<std::string> git_entries;             // the ".git" entries met, absolute
  std::vector<std::pair<std::string, platform::FileVersion>> folders;  // the walk's, when there is no watch
  bool reusable = false;  // without a watch: the walk may be used again while no folder changed
  bool unwatchable = false;  // the user's watches ran out here: the folders are looked at instead
  uint64_t view = 0;
  // The latest view made by anything but hidden paths appearing, and the ones that
  // appeared since (Confinement::view_base, view_added).
  uint64_t base = 0;
  std::vector<platform::HiddenPath> since_base;
  std::vector<platform::HiddenPath> list;  // `hidden` as Describe hands it on
  // Each time a path the rules refuse appeared, or one hidden was replaced: the view it
  // made and what happened. A command described at an earlier view may have seen it.
  std::deque<std::pair<uint64_t, std::string>> exposures;
  uint64_t forgotten = 0;  // the newest view of an exposure no longer kept

  std::string Relative(const std::string& abs) const {
    return abs.size() > root.size() + 1 ? abs.substr(root.size() + 1) : std::string();
  }

  void Expose(std::string what) {
    const uint64_t v = NextView();
    view = v;
    exposures.emplace_back(v, std::move(what));
    while (exposures.size() > kKeptExposures) {
      forgotten = exposures.front().first;
      exposures.pop_front();
    }
  }

  void MakeList() {
    list.clear();
    list.reserve(hidden.size());
    for (const auto& [path, e] : hidden) list.push_back({path, e.dir});
  }

  // Whether `abs` lies in a hidden folder (where nothing is watched or judged).
  bool InHidden(const std::string& abs) const {
    for (size_t at = abs.rfind('/'); at != std::string::npos && at > root.size(); at = abs.rfind('/', at - 1)) {
      auto it = hidden.find(abs.substr(0, at));
      if (it != hidden.end()) return it->second.dir;
    }
    return false;
  }

  void EraseBelow(const std::string& abs) {
    const std::string from = abs + "/", to = abs + "0";  // '0' follows '/'
    hidden.erase(hidden.lower_bound(from), hidden.lower_bound(to));
  }

  // Walks `start` (the root, or a folder that appeared), watching each folder before
  // it is read, and adds what it hides. Returns the paths it newly hid.
  base::Result<std::vector<std::string>> Walk(const fs::path& start, const MayRead& may_read) {
    bool watch_failed = false;
    auto entering = [&](const fs::path& dir) {
      if (watch && !watch->Add(dir)) {
        watch_failed = true;
        watch.reset();
      }
      if (!watch) {
        if (auto v = platform::VersionOf(dir)) folders.emplace_back(dir.string(), *v);
      }
    };
    std::vector<std::string> git_found;
    auto found = detail::HiddenPaths(root, may_read, entering, start, &git_found, watch != nullptr);
    if (!found) return base::Fail(found.error());
    git_entries.insert(git_found.begin(), git_found.end());
    if (watch_failed) {
      // The folders walked before are in no list: the next look walks again, unwatched.
      unwatchable = true;
      reusable = false;
      base::log::Warnf("sandbox: the folders of {} cannot all be watched (the user's watches ran out); its folders "
                       "are looked at before each command instead",
                       root);
    }
    std::vector<std::string> added;
    for (auto& h : *found) {
      Entry e{.dir = h.dir};
      if (auto v = platform::VersionOf(h.path)) e.inode = v->inode;
      auto [it, fresh] = hidden.insert_or_assign(h.path, e);
      if (fresh) added.push_back(h.path);
      if (h.dir) EraseBelow(h.path);
    }
    return added;
  }

  // Walks the whole workspace again, as judged by `revision`.
  base::Status Rebuild(const MayRead& may_read, std::string revision, std::optional<std::string> exposure) {
    const bool first = rules.empty();
    const std::map<std::string, Entry> before = std::move(hidden);
    hidden.clear();
    git_entries.clear();
    folders.clear();
    rules.clear();
    reusable = false;
    watch.reset();
    if (!unwatchable) {
      auto w = platform::NewFolderWatch();
      if (w) watch = std::move(*w);
    }
    const bool unwatched = watch == nullptr;
    const int64_t began = base::UnixNano();
    auto added = Walk(root, may_read);
    base::log::Debugf("sandbox: walked {} for hidden files ({} hidden)", root, hidden.size());
    if (!added) {
      watch.reset();
      hidden.clear();
      return base::Fail(added.error());
    }
    rules = revision;
    // Unwatched from the start, the walk's folders are all listed, and tell a change.
    reusable = unwatched && !folders.empty() && std::all_of(folders.begin(), folders.end(), [&](const auto& f) {
      return f.second.modified_ns < began - kSettledNs;
    });
    // What is hidden now and was not before, or is another file than before, may have
    // been shown to a command that ran meanwhile.
    if (!first && !exposure) {
      for (const auto& [path, e] : hidden) {
        auto was = before.find(path);
        if (was == before.end() || (was->second.inode != 0 && e.inode != 0 && was->second.inode != e.inode)) {
          exposure = fmt::format("{} {}", base::Quote(Relative(path)), was == before.end() ? "is hidden now" : "was replaced");
          break;
        }
      }
    }
    // A walk again follows a change of the workspace's folders, which may have changed
    // what a folder that holds a hidden entry lists besides it: a new picture.
    if (exposure && !first) {
      Expose(std::move(*exposure));
    } else {
      view = NextView();
    }
    base = view;
    since_base.clear();
    MakeList();
    return base::Ok();
  }

  // Takes what the watch saw since the last look and judges each name that came or went.
  base::Status Follow(const MayRead& may_read) {
    auto taken = watch->Take();
    if (!taken || taken->overflow) {
      return Rebuild(may_read, rules, std::string("more changed in the workspace than could be followed"));
    }
    if (taken->changes.empty()) return base::Ok();
    bool changed = false;
    const uint64_t view_before = view;
    // Whether every change that made a new picture was a hidden path appearing, and those.
    bool only_appeared = true;
    std::vector<platform::HiddenPath> appeared;
    // The folders that list a hidden entry are shown rebuilt without it: a name that
    // comes or goes in one of them is a new picture too.
    std::set<std::string> holders;
    for (const auto& [path, e] : hidden) holders.insert(path.substr(0, path.rfind('/')));
    for (const auto& change : taken->changes) {
      // What this change did is folded into the whole when the pass ends, wherever it
      // ends: it changed the picture, and did so only by a hidden path appearing.
      struct Fold {
        bool& changed;
        bool& only_appeared;
        bool changed_before;
        bool appeared_here = false;
        ~Fold() {
          if (changed && !appeared_here) only_appeared = false;
          changed = changed || changed_before;
        }
      } fold{changed, only_appeared, std::exchange(changed, false)};
      const std::string abs = change.path.string();
      if (abs.size() <= root.size() + 1 || !abs.starts_with(root) || abs[root.size()] != '/') continue;
      if (InHidden(abs)) continue;
      if (holders.contains(change.path.parent_path().string())) changed = true;
      std::error_code ec;
      const auto type = fs::symlink_status(change.path, ec).type();
      if (change.path.filename() == ".git") {
        if (type == fs::file_type::not_found || type == fs::file_type::symlink) {
          changed = git_entries.erase(abs) > 0 || changed;
        } else {
          changed = git_entries.insert(abs).second || changed;
        }
        continue;
      }
      auto known = hidden.find(abs);
      if (type == fs::file_type::not_found || type == fs::file_type::symlink) {
        // Gone (or a link, judged where it leads): nothing of it to hide here.
        if (type == fs::file_type::not_found) watch->Remove(change.path);
        if (known != hidden.end()) {
          hidden.erase(known);
          changed = true;
        }
        if (type == fs::file_type::not_found) {
          const size_t count = hidden.size();
          EraseBelow(abs);
          changed = changed || count != hidden.size();
        }
        continue;
      }
      const bool is_dir = type == fs::file_type::directory;
      const std::string rel = Relative(abs);
      if (!may_read(rel)) {
        Entry e{.dir = is_dir};
        if (auto v = platform::VersionOf(change.path)) e.inode = v->inode;
        if (known == hidden.end()) {
          hidden.emplace(abs, e);
          if (is_dir) {
            watch->Remove(change.path);
            EraseBelow(abs);
          }
          fold.appeared_here = true;
          appeared.push_back({abs, is_dir});
          Expose(fmt::format("{} appeared", base::Quote(rel)));
        } else if (change.appeared) {
          known->second = e;
          Expose(fmt::format("{} was replaced", base::Quote(rel)));
        }
        changed = true;
        continue;
      }
      if (known != hidden.end()) {
        hidden.erase(known);
        changed = true;
      }
      if (is_dir && change.appeared) {
        // A folder that came: watched, then read, so nothing made in it meanwhile is missed.
        auto added = Walk(change.path, may_read);
        if (!added) return Rebuild(may_read, rules, std::nullopt);
        for (const auto& path : *added) Expose(fmt::format("{} appeared", base::Quote(Relative(path))));
        changed = true;
        // The watches ran out: the workspace is looked through again now, unwatched, so
        // this command too is shown the picture as it is (and each later one, by
        // the folders it was looked at with).
        if (!watch) return Rebuild(may_read, rules, std::nullopt);
      }
    }
    if (changed) {
      if (view == view_before) view = NextView();
      if (only_appeared && base != 0) {
        since_base.insert(since_base.end(), appeared.begin(), appeared.end());
      } else {
        base = view;
        since_base.clear();
      }
      MakeList();
    }
    return base::Ok();
  }

  // Makes the picture current for `revision`.
  base::Status Refresh(const MayRead& may_read, const std::string& revision) {
    if (rules != revision) return Rebuild(may_read, revision, std::nullopt);
    if (watch) return Follow(may_read);
    const bool same = reusable && std::all_of(folders.begin(), folders.end(), [](const auto& f) {
      auto now = platform::VersionOf(f.first);
      return now && *now == f.second;
    });
    return same ? base::Ok() : Rebuild(may_read, revision, std::nullopt);
  }
};

std::shared_ptr<Sandbox::Watched> Sandbox::WatchedOf(const std::string& root) const {
  std::lock_guard lock(walked_mu_);
  if (auto it = walked_.find(root); it != walked_.end()) return it->second;
  if (walked_.size() >= kKeptWorkspaces) walked_.erase(walked_.begin());
  auto w = std::make_shared<Watched>();
  w->root = root;
  walked_[root] = w;
  return w;
}

base::Result<platform::Confinement> Sandbox::Describe(const std::string& root, const std::string& dir,
                                                      const MayRead& may_read,
                                                      std::optional<std::string> rules_revision) const {
  return Build(root, dir, may_read, std::move(rules_revision), nullptr);
}

base::Result<platform::Confinement> Sandbox::DescribeCheck(const std::string& root, const std::string& dir,
                                                           const MayRead& may_read,
                                                           std::optional<std::string> rules_revision) const {
  std::string go_version;
  auto c = Build(root, dir, may_read, std::move(rules_revision), &go_version);
  if (!c) return c;
  c->git_dirs.clear();
  if (go_version.empty()) return c;
  // Go's own build cache for the workspace, in the product folder.
  const std::string product = paths::Clean(paths::GetGlobalDir().string());
  if (product.empty() || product == "/") return c;
  const std::string name = base::Sha256Hex(c->root).substr(0, 24);
  const fs::path cache = fs::path(product) / "sandbox" / "go-build" / name;
  const fs::path stamp = fs::path(product) / "sandbox" / "go-build" / (name + ".hidden");
  std::string hidden;
  for (const auto& h : c->hidden) {
    hidden += h.path;
    hidden += '\0';
  }
  const std::string mark = base::Sha256Hex(hidden);
  auto was = platform::ReadFile(stamp);
  std::error_code ec;
  if (!was || *was != mark) {
    fs::remove_all(cache, ec);
    if (ec) base::log::Warnf("sandbox: failed to empty {}: {}", cache.string(), ec.message());
  }
  if (auto made = platform::MakeDirs(cache, 0700); made && !ec) {
    if (!was || *was != mark) base::log::Dropped(platform::WriteFileAtomicUnsynced(stamp, mark, 0600), "go cache stamp");
    c->kept.push_back(cache.string());
    c->env.emplace_back("GOCACHE", cache.string());
  }
  // A check builds a copy without the repository's history: go stamps no version
  // (known since Go 1.18).
  int minor = 0;
  if (base::StartsWith(go_version, "go1.")) minor = std::atoi(go_version.c_str() + 4);
  if (minor >= 18 || base::StartsWith(go_version, "devel")) {
    std::string flags = platform::env::Get("GOFLAGS");
    for (const auto& [k, v] : c->env) {
      if (k == "GOFLAGS") flags = v;
    }
    std::erase_if(c->env, [](const auto& kv) { return kv.first == "GOFLAGS"; });
    c->env.emplace_back("GOFLAGS", std::string(base::TrimSpace(flags + " -buildvcs=false")));
  }
  return c;
}

base::Result<platform::Confinement> Sandbox::Build(const std::string& root_in, const std::string& dir,
                                                   const MayRead& may_read, std::optional<std::string> rules_revision,
                                                   std::string* go_version) const {
  if (root_in.empty() || root_in.front() != '/') {
    return base::Fail(base::Errorf("sandbox: workspace {} is not absolute", base::Quote(root_in)));
  }
  const std::string root = paths::Clean(root_in);
  if (root == "/") return base::Fail("sandbox: the workspace is the whole file system");
  platform::Confinement c;
  c.root = root;
  c.dir = dir.empty() ? root : paths::Clean(dir);
  std::string home_text;
  if (auto home = platform::HomeDir(); home && home->is_absolute()) home_text = paths::Clean(home->string());
  const std::string product = paths::Clean(paths::GetGlobalDir().string());
  if (!home_text.empty() && home_text != "/") {
    for (auto& f : Forms(home_text)) AddOnce(c.emptied, std::move(f));
  }
  c.home = c.emptied.empty() ? std::string("/tmp") : c.emptied.front();
  for (auto sys : kSystemFolders) c.system.emplace_back(sys);
  auto covered = Covered();
  if (!covered) return base::Fail(covered.error());
  c.covered = std::move(*covered);
  const std::string search = platform::env::Get("PATH");
  const std::vector<std::string> environ = platform::env::Environ();
  ToolchainView tools = toolchains_->Find(
      {.home = home_text, .product = product, .root = root, .dir = c.dir, .copies = product + "/sandbox"}, environ);
  const std::vector<std::string> system_forms = tools.readable.empty() ? std::vector<std::string>() : SystemForms();
  for (auto& r : tools.readable) {
    if (MayShowAgain(r, home_text, product, root, system_forms)) AddOnce(c.readable, std::move(r));
  }
  c.picked = std::move(tools.picked);
  for (auto& [shown, copy] : tools.substitutes) c.replaced.push_back({std::move(copy), std::move(shown)});
  c.git_dirs = std::move(tools.git_dirs);
  if (go_version) *go_version = tools.go_version;
  std::vector<std::string> git_entries;
  if (rules_revision && may_read) {
    auto w = WatchedOf(root);
    std::lock_guard lock(w->mu);
    if (auto st = w->Refresh(may_read, *rules_revision); !st) {
      return base::Fail(base::Error::Wrap("sandbox: the workspace cannot be looked through", st.error()));
    }
    c.hidden = w->list;
    c.view = w->view;
    if (w->base != 0 && w->base != w->view) {
      c.view_base = w->base;
      c.view_added = w->since_base;
    }
    git_entries.assign(w->git_entries.begin(), w->git_entries.end());
  } else {
    // A look that stops part way (a folder went away meanwhile) is done once more; what
    // it found so far is never used.
    auto found = detail::HiddenPaths(root, may_read, {}, {}, &git_entries);
    if (!found) {
      git_entries.clear();
      found = detail::HiddenPaths(root, may_read, {}, {}, &git_entries);
    }
    if (!found) return base::Fail(base::Error::Wrap("sandbox: the workspace cannot be looked through", found.error()));
    c.hidden = std::move(*found);
  }
  // The product folder is never shown, wherever it lies, nor the home folder where the
  // workspace holds it (it is shown empty).
  for (const auto& top : {product, home_text}) {
    if (top.empty() || top == "/") continue;
    for (const auto& form : Forms(top)) {
      if (form != root && Under(form, root)) c.hidden.push_back({form, true});
    }
  }
  std::vector<std::string> trees{root};
  trees.insert(trees.end(), c.readable.begin(), c.readable.end());
  trees.insert(trees.end(), c.git_dirs.begin(), c.git_dirs.end());
  git_entries.insert(git_entries.end(), c.git_dirs.begin(), c.git_dirs.end());
  auto settings = GitSettingsShown(trees, git_entries);
  c.replaced.insert(c.replaced.end(), settings.begin(), settings.end());
  if ((!c.covered.empty() || !c.hidden.empty()) && !product.empty() && product != "/") {
    if (auto empty = EmptyFile(fs::path(product) / "sandbox-empty")) c.empty_file = *empty;
    if (auto empty = EmptyFolder(fs::path(product) / "sandbox-empty.d")) c.empty_dir = *empty;
  }
  c.env = detail::ConfinedEnvironment(environ);
  for (auto& [name, value] : tools.env) SetVariable(c.env, name, std::move(value));
  SetVariable(c.env, "PATH", detail::ConfinedSearchPath(search, root));
  SetVariable(c.env, "HOME", c.home);
  SetVariable(c.env, "TMPDIR", "/tmp");
  // git runs no file-system monitor a repository (or one of its submodules) names;
  // submodule processes inherit these.
  SetVariable(c.env, "GIT_CONFIG_COUNT", "1");
  SetVariable(c.env, "GIT_CONFIG_KEY_0", "core.fsmonitor");
  SetVariable(c.env, "GIT_CONFIG_VALUE_0", "false");
  // A tracked file that is hidden is marked left out of the work tree in the index git
  // reads, and git says that part of the tracked files is not there, instead of calling
  // them deleted.
  if (!c.hidden.empty() && !product.empty() && product != "/") {
    auto indexes = detail::HiddenTrackedIndexes(root, c.hidden, fs::path(product) / "sandbox-index", c.view);
    if (!indexes.empty()) {
      c.replaced.insert(c.replaced.end(), indexes.begin(), indexes.end());
      SetVariable(c.env, "GIT_CONFIG_COUNT", "3");
      SetVariable(c.env, "GIT_CONFIG_KEY_1", "core.sparseCheckout");
      SetVariable(c.env, "GIT_CONFIG_VALUE_1", "true");
      SetVariable(c.env, "GIT_CONFIG_KEY_2", "sparse.expectFilesOutsideOfPatterns");
      SetVariable(c.env, "GIT_CONFIG_VALUE_2", "true");
    }
  }
  return c;
}

base::Result<std::vector<std::string>> Sandbox::Wrap(const platform::Confinement& c,
                                                     const std::vector<std::string>& args) const {
  return confiner_->Wrap(c, args);
}

std::optional<std::string> Sandbox::Changed(const platform::Confinement& c, const MayRead& may_read,
                                            const std::optional<std::string>& rules_revision) const {
  if (c.view == 0 || !rules_revision || !may_read) return std::nullopt;
  auto w = WatchedOf(c.root);
  std::lock_guard lock(w->mu);
  if (auto st = w->Refresh(may_read, *rules_revision); !st) {
    return fmt::format("the workspace could not be looked through again ({})", st.error().message());
  }
  for (const auto& [view, what] : w->exposures) {
    if (view > c.view) return fmt::format("{} in the workspace while the command ran, and the sandbox hides it", what);
  }
  if (c.view < w->forgotten) return std::string("files the sandbox hides changed in the workspace while the command ran");
  return std::nullopt;
}

// --- throwaway copy -------------------------------------------------------------------

base::Result<std::unique_ptr<ScratchCopy>> ScratchCopy::Make(platform::Confinement& c) {
  auto dir = platform::MakeTempDir("quorvane-check-");
  if (!dir) return base::Fail(base::Error::Wrap("sandbox: failed to make the check's copy", dir.error()));
  std::unique_ptr<ScratchCopy> copy(new ScratchCopy(*dir));
  // A workspace that is the home folder is shown empty: nothing of it is copied.
  if (std::find(c.emptied.begin(), c.emptied.end(), c.root) != c.emptied.end()) {
    c.scratch = dir->string();
    return copy;
  }
  std::vector<std::string> hidden;
  for (const auto& h : c.hidden) hidden.push_back(h.path);
  const fs::path root(c.root);
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) return base::Fail(base::Errorf("sandbox: failed to read {}: {}", c.root, ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) return base::Fail(base::Errorf("sandbox: failed to copy {}: {}", c.root, ec.message()));
    const fs::path& src = it->path();
    const std::string abs = src.string();
    const fs::path rel = src.lexically_relative(root);
    const fs::path dst = *dir / rel;
    if (std::find(hidden.begin(), hidden.end(), abs) != hidden.end()) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
      continue;
    }
    const auto type = it->symlink_status(ec).type();
    const std::string name = src.filename().string();
    // A check builds without the repository's history: nothing of git is copied.
    if (name == ".git") {
      if (type == fs::file_type::directory) it.disable_recursion_pending();
      continue;
    }
    if (type == fs::file_type::directory) {
      if (std::find(std::begin(kPassthroughNames), std::end(kPassthroughNames), name) != std::end(kPassthroughNames)) {
        it.disable_recursion_pending();
        fs::create_directories(dst, ec);
        if (ec) return base::Fail(base::Errorf("sandbox: failed to copy {}: {}", abs, ec.message()));
        std::error_code lec;
        for (fs::directory_iterator entry(src, lec), stop; !lec && entry != stop; entry.increment(lec)) {
          const std::string entry_abs = entry->path().string();
          // Where builds keep their caches: the copy's own, empty and writable.
          if (entry->path().filename() == ".cache") {
            fs::create_directories(dst / ".cache", ec);
            continue;
          }
          if (std::find(hidden.begin(), hidden.end(), entry_abs) != hidden.end()) continue;
          c.passthrough.push_back(entry_abs);
        }
        if (lec) return base::Fail(base::Errorf("sandbox: failed to read {}: {}", abs, lec.message()));
        continue;
      }
      fs::create_directories(dst, ec);
    } else if (type == fs::file_type::symlink) {
      fs::copy_symlink(src, dst, ec);
    } else if (type == fs::file_type::regular) {
      fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
    } else {
      continue;  // sockets, fifos, devices
    }
    if (ec) return base::Fail(base::Errorf("sandbox: failed to copy {}: {}", abs, ec.message()));
  }
  c.scratch = dir->string();
  return copy;
}

ScratchCopy::~ScratchCopy() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
  if (ec) base::log::Debugf("sandbox: failed to remove {}: {}", dir_.string(), ec.message());
}

// --- why a confined command failed ----------------------------------------------------

bool ShownInside(const platform::Confinement& c, std::string_view path) {
  const std::string p = paths::Clean(path);
  for (const auto& h : c.hidden) {
    if (h.path == p || (h.dir && Under(p, h.path))) return false;
  }
  if (Under(p, c.root)) return true;
  auto any_under = [&p](const std::vector<std::string>& list) {
    return std::any_of(list.begin(), list.end(), [&p](const std::string& r) { return Under(p, r); });
  };
  if (any_under(c.readable) || any_under(c.git_dirs) || any_under(c.kept)) return true;
  for (const auto& r : c.replaced) {
    if (p == r.path) return true;
  }
  for (const auto& picked : c.picked) {
    if (!Under(p, picked.path)) continue;
    for (const auto& [name, target] : picked.links) {
      if (Under(p, picked.path + "/" + name)) return true;
    }
    for (const auto& name : picked.files) {
      if (Under(p, picked.path + "/" + name)) return true;
    }
    return false;
  }
  if (any_under(c.emptied)) return false;
  for (const char* private_dir : {"/tmp", "/var/tmp", "/run"}) {
    if (Under(p, private_dir)) return false;
  }
  // Nothing else is there but the system's own folders, less what they cover.
  for (const auto& h : c.covered) {
    if (h.path == p || (h.dir && Under(p, h.path))) return false;
  }
  for (const auto& form : Forms(p)) {
    for (const auto& sys : c.system) {
      if (Under(form, sys)) return true;
    }
  }
  return Under(p, "/dev") || Under(p, "/proc");
}

namespace {

// The program a line of output says was not found ("sh: 1: black: not found",
// "bash: black: command not found", "env: 'node': No such file or directory",
// "exec: \"black\": executable file not found in $PATH", "spawn black ENOENT").
std::vector<std::string> MissingPrograms(std::string_view output) {
  static const RE2 patterns[] = {
      RE2(R"re((?m)^(?:[^:\n]*: )?(?:line \d+: |\d+: )?([^\s:'"/]+): (?:command )?not found)re"),
      RE2(R"re((?m)env: '?([^\s:'"]+)'?: No such file or directory)re"),
      RE2(R"re(exec: "([^"\s]+)": executable file not found)re"),
      RE2(R"re(spawn ([^\s]+) ENOENT)re"),
      RE2(R"re(which: no ([^\s]+) in)re"),
  };
  std::vector<std::string> out;
  for (const auto& re : patterns) {
    re2::StringPiece in(output.data(), output.size());
    std::string name;
    while (RE2::FindAndConsume(&in, re, &name)) {
      if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    }
  }
  return out;
}

// The programs a command line names: the first word of each part, and what `which`,
// `type`, `command -v` and `hash` are asked about.
std::vector<std::string> NamedPrograms(std::string_view command) {
  std::vector<std::string> out;
  for (const auto& part : base::Split(command, "\n")) {
    std::vector<std::string> words;
    for (auto& w : base::Fields(part)) {
      if (w == "&&" || w == "||" || w == ";" || w == "|") {
        words.clear();
        continue;
      }
      words.push_back(w);
      const std::string& first = words.front();
      const bool asked = words.size() > 1 && (first == "which" || first == "type" || first == "hash" ||
                                              (first == "command" && words.size() > 2 && words[1] == "-v"));
      if (words.size() == 1 || (asked && w.front() != '-')) {
        if (w.find('/') == std::string::npos && w.find('=') == std::string::npos) out.push_back(w);
      }
    }
  }
  return out;
}

// Where the user's own search path finds `name` (absolute folders outside the
// workspace only), or empty.
std::string FoundOutside(const std::string& name, std::string_view root) {
  for (const auto& dir : base::Split(detail::ConfinedSearchPath(platform::env::Get("PATH"), root), ":")) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    std::error_code ec;
    const auto st = fs::status(candidate, ec);
    if (!ec && fs::is_regular_file(st) && (st.permissions() & fs::perms::others_exec) != fs::perms::none) {
      return candidate;
    }
    if (!ec && fs::is_regular_file(st) && (st.permissions() & fs::perms::owner_exec) != fs::perms::none) {
      return candidate;
    }
  }
  return {};
}

// Whether the program found at `path` runs inside: it and each link on its way is shown.
bool RunsInside(const platform::Confinement& c, const std::string& path) {
  std::string cur = path;
  for (int hop = 0; hop < 40; ++hop) {
    if (!ShownInside(c, cur)) return false;
    std::error_code ec;
    if (!fs::is_symlink(cur, ec)) return true;
    const fs::path target = fs::read_symlink(cur, ec);
    if (ec) return false;
    cur = target.is_absolute() ? paths::Clean(target.string())
                               : paths::Clean((fs::path(cur).parent_path() / target).string());
  }
  return false;
}

}  // namespace

std::optional<std::string> SandboxCause(const platform::Confinement& c, std::string_view command,
                                        std::string_view output, int exit_code) {
  // The sandbox's own words.
  for (auto line : base::SplitLines(output)) {
    if (base::StartsWith(line, "bwrap: ")) return fmt::format("the sandbox failed: {}", line.substr(7));
    if (base::StartsWith(line, "quorvane-sandbox: ")) return fmt::format("the sandbox failed: {}", line.substr(18));
  }
  // A program the user has that the sandbox does not show.
  std::vector<std::string> names = MissingPrograms(output);
  if (exit_code != 0) {
    for (auto& n : NamedPrograms(command)) {
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
    }
  }
  for (const auto& name : names) {
    const std::string found = FoundOutside(name, c.root);
    if (!found.empty() && !RunsInside(c, found)) {
      return fmt::format("{} (at {}) is not in the sandbox: a script in your home folder is not shown there", name,
                         found);
    }
  }
  if (base::Contains(output, "Read-only file system")) {
    return std::string("it writes where the sandbox is read-only");
  }
  for (std::string_view words : {"Network is unreachable", "Temporary failure in name resolution",
                                 "Could not resolve host", "getaddrinfo", "ENOTFOUND", "EAI_AGAIN", "dial tcp",
                                 "Name or service not known"}) {
    if (base::Contains(output, words)) return std::string("it needs the network, which the sandbox does not have");
  }
  // A path it names that the sandbox hides (a hidden file is shown empty).
  std::set<std::string> hidden_rel;
  for (const auto& h : c.hidden) {
    hidden_rel.insert(h.path);
    if (Under(h.path, c.root) && h.path.size() > c.root.size()) hidden_rel.insert(h.path.substr(c.root.size() + 1));
  }
  static const RE2 token(R"re(([~./A-Za-z0-9_@+-][^\s'"`:,;()\[\]<>]*))re");
  re2::StringPiece in(output.data(), output.size());
  std::string word;
  int looked = 0;
  while (RE2::FindAndConsume(&in, token, &word) && ++looked < 4096) {
    while (!word.empty() && (word.back() == '.' || word.back() == '/')) word.pop_back();
    if (base::StartsWith(word, "./")) word = word.substr(2);
    if (word.empty()) continue;
    if (hidden_rel.contains(word)) return fmt::format("{} is hidden in the sandbox (its content is not shown)", word);
    std::string abs = word;
    if (base::StartsWith(word, "~/")) {
      if (auto home = platform::HomeDir()) abs = home->string() + word.substr(1);
    }
    if (abs.front() != '/' || abs == "/") continue;
    std::error_code ec;
    if (!ShownInside(c, abs) && fs::exists(abs, ec)) return fmt::format("{} is not shown in the sandbox", word);
  }
  return std::nullopt;
}

// --- detail ---------------------------------------------------------------------------

namespace detail {

std::string ConfinedSearchPath(std::string_view path, std::string_view root_in) {
  const std::string root = paths::Clean(root_in);
  std::vector<std::string> kept;
  for (const auto& entry : base::Split(path, ":")) {
    if (entry.empty() || entry.front() != '/') continue;
    const std::string dir = paths::Clean(entry);
    bool inside = false;
    for (const auto& form : Forms(dir)) inside = inside || Under(form, root);
    if (!inside) AddOnce(kept, dir);
  }
  return base::Join(kept, ":");
}

std::vector<platform::ReplacedFile> HiddenTrackedIndexes(const std::string& root,
                                                         const std::vector<platform::HiddenPath>& hidden,
                                                         const fs::path& store, uint64_t picture) {
  std::vector<platform::ReplacedFile> out;
  // The indexes are named where they really lie; the view shows the workspace as `root`.
  const auto real = platform::ResolveLinks(root);
  const std::string real_root = real ? paths::Clean(real->string()) : root;
  for (const auto& s : git::IndexesForHidden(hidden, store, picture)) {
    std::string target = paths::Clean(s.index.string());
    if (real_root != root && Under(target, real_root)) target = root + target.substr(real_root.size());
    if (Under(target, root)) out.push_back({s.copy.string(), target});
  }
  return out;
}

base::Result<std::vector<platform::HiddenPath>> HiddenPaths(const fs::path& root, const MayRead& may_read,
                                                            const EnteringFolder& entering, const fs::path& start,
                                                            std::vector<std::string>* git_entries, bool gone_is_empty) {
  std::vector<platform::HiddenPath> out;
  const std::string prefix = root.string() + (root.string().ends_with('/') ? "" : "/");
  std::vector<fs::path> folders{start.empty() ? root : start};
  while (!folders.empty()) {
    const fs::path dir = std::move(folders.back());
    folders.pop_back();
    if (entering) entering(dir);
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    // One this user may not read cannot be read inside either. A folder that went away
    // meanwhile holds nothing to hide only where a watch on its parent tells if it comes
    // back (elsewhere under another name); otherwise, as anything else, it leaves the
    // walk unfinished.
    if (ec == std::errc::permission_denied ||
        (gone_is_empty && (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory))) {
      continue;
    }
    if (ec) return base::Fail(base::Errorf("failed to read {}: {}", dir.string(), ec.message()));
    for (; it != end; it.increment(ec)) {
      // The entry's type as the folder listing gave it: no look-up of its own.
      if (it->is_symlink(ec)) continue;
      const bool is_dir = it->is_directory(ec);
      if (it->path().filename() == ".git") {
        if (git_entries) git_entries->push_back(it->path().string());
        continue;
      }
      const std::string& abs = it->path().native();
      const std::string rel = abs.starts_with(prefix) ? abs.substr(prefix.size())
                                                      : it->path().lexically_relative(root).generic_string();
      if (!may_read || may_read(rel)) {
        if (is_dir) folders.push_back(it->path());
        continue;
      }
      out.push_back({it->path().string(), is_dir});
    }
    if (ec && (!gone_is_empty || ec != std::errc::no_such_file_or_directory)) {
      return base::Fail(base::Errorf("failed to read {}: {}", dir.string(), ec.message()));
    }
  }
  return out;
}

base::Result<std::vector<platform::HiddenPath>> UnreadableByOthers(const fs::path& top) {
  std::vector<platform::HiddenPath> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(top, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) return base::Fail(base::Errorf("{}: {}", top.string(), ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (st.type() == fs::file_type::symlink) continue;
    const fs::perms p = st.permissions();
    const bool others_read = (p & fs::perms::others_read) != fs::perms::none;
    const bool others_search = (p & fs::perms::others_exec) != fs::perms::none;
    const bool dir = st.type() == fs::file_type::directory;
    if (others_read && (!dir || others_search)) continue;
    out.push_back({it->path().string(), dir});
    if (dir) it.disable_recursion_pending();
  }
  if (ec) return base::Fail(base::Errorf("{}: {}", it == end ? top.string() : it->path().string(), ec.message()));
  return out;
}

namespace {

bool SchemeChar(unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }

// Where an address's authority ends ("https://user:pw@host/path": at the "/"). A
// password may hold anything else, blanks and quotes included: all of it up to the last
// "@" before that end goes.
bool EndsAuthority(char c) { return c == '/' || c == '?' || c == '#' || c == '\n' || c == '\r'; }

// `text` with every address's user and password taken out; a user alone over ssh (an
// account: "ssh://git@host") stays.
std::string WithoutUserInfo(std::string_view text) {
  std::string out;
  size_t done = 0;
  for (size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
    size_t start = at;
    while (start > 0 && SchemeChar(static_cast<unsigned char>(text[start - 1]))) --start;
    if (start == at || start < done) continue;
    const size_t auth = at + 3;
    size_t end = auth;
    while (end < text.size() && !EndsAuthority(text[end])) ++end;
    const size_t last_at = text.substr(auth, end - auth).rfind('@');
    if (last_at == std::string_view::npos) continue;
    const std::string_view user_info = text.substr(auth, last_at);
    if (user_info.find(':') == std::string_view::npos &&
        base::Contains(base::ToLower(text.substr(start, at - start)), "ssh")) {
      continue;
    }
    out.append(text.substr(done, auth - done));
    done = auth + last_at + 1;
  }
  out.append(text.substr(done));
  return out;
}

// A value or subsection name written as git reads it back: quoted, with its quotes,
// backslashes and control characters escaped.
std::string Quoted(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::optional<std::string> GitSettingsWithoutCredentials(std::string_view text) {
  // Text that cannot hold any is shown as it is, with no copy to mount. (git's quoting
  // and escapes make no "@", and a setting's or section's name is never quoted.)
  if (text.find('@') == std::string_view::npos && !base::ContainsFold(text, "extraheader") &&
      !base::ContainsFold(text, "credential")) {
    return std::nullopt;
  }
  // Written again from what git reads of it, so nothing git would read is left unseen.
  std::string out;
  std::string section_line;
  for (const auto& e : git::ParseConfig(text)) {
    const size_t first = e.key.find('.');
    const size_t last = e.key.rfind('.');
    if (first == std::string::npos || last + 1 >= e.key.size()) continue;
    const std::string_view key = e.key;
    const std::string_view section = key.substr(0, first);
    const std::string_view name = key.substr(last + 1);
    const std::string sub = last > first ? WithoutUserInfo(key.substr(first + 1, last - first - 1)) : std::string();
    // The credential helpers and what they are told (a helper may be a shell line that
    // prints a password), and authorization headers.
    if (name == "extraheader" || section == "credential") continue;
    std::string header = "[" + std::string(section) + (last > first ? " " + Quoted(sub) : std::string()) + "]\n";
    if (header != section_line) {
      out += header;
      section_line = std::move(header);
    }
    out += "\t" + std::string(name);
    if (!e.bare) out += " = " + Quoted(WithoutUserInfo(e.value));
    out += "\n";
  }
  return out;
}

namespace {

// The variables a confined program gets from the caller's environment: what programs
// and toolchains need, nothing that holds a credential.
constexpr std::string_view kConfinedVariables[] = {
    // the user, the shell, the locale and the terminal
    "PATH", "HOME", "USER", "LOGNAME", "SHELL", "LANG", "LANGUAGE", "TZ", "TERM", "COLORTERM", "NO_COLOR",
    "CLICOLOR", "CLICOLOR_FORCE", "FORCE_COLOR", "TMPDIR",
    // C and C++ builds
    "CC", "CXX", "CPP", "AR", "LD", "CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS", "PKG_CONFIG_PATH",
    "LD_LIBRARY_PATH", "LIBRARY_PATH", "C_INCLUDE_PATH", "CPLUS_INCLUDE_PATH", "CMAKE_PREFIX_PATH",
    "CMAKE_GENERATOR", "MAKEFLAGS",
    // Go
    "GOROOT", "GOPATH", "GOBIN", "GOFLAGS", "GOMODCACHE", "GO111MODULE", "GOTOOLCHAIN", "GOPROXY", "GOPRIVATE",
    "GONOPROXY", "GONOSUMDB", "GOSUMDB", "GOINSECURE", "GOOS", "GOARCH", "GOAMD64", "GOARM", "GOEXPERIMENT",
    "CGO_ENABLED", "CGO_CFLAGS", "CGO_CPPFLAGS", "CGO_CXXFLAGS", "CGO_LDFLAGS",
    // Rust
    "CARGO_HOME", "RUSTUP_HOME", "RUSTUP_TOOLCHAIN", "RUSTFLAGS", "RUSTDOCFLAGS", "CARGO_TARGET_DIR",
    "CARGO_BUILD_TARGET",
    // Node
    "NODE_PATH", "NODE_ENV", "NODE_OPTIONS", "NVM_DIR", "NVM_BIN",
    // Python
    "VIRTUAL_ENV", "CONDA_PREFIX", "CONDA_DEFAULT_ENV", "PYENV_ROOT", "PYENV_VERSION", "PYTHONPATH",
    "PYTHONHOME", "PYTHONDONTWRITEBYTECODE", "PYTHONUNBUFFERED", "PYTHONIOENCODING",
    // Java, Ruby, .NET
    "JAVA_HOME", "GRADLE_USER_HOME", "MAVEN_HOME", "M2_HOME", "GEM_HOME", "GEM_PATH", "RBENV_ROOT",
    "DOTNET_ROOT"};

// `value` holds an address with a user or a password in it ("postgres://app:pw@db/x",
// "https://token@host"); a user alone over ssh is an account and does not count.
bool HoldsUserInfo(std::string_view value) { return WithoutUserInfo(value) != value; }

}  // namespace

std::vector<std::pair<std::string, std::string>> ConfinedEnvironment(const std::vector<std::string>& environ) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : environ) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    const std::string_view name = std::string_view(entry).substr(0, eq);
    const std::string_view value = std::string_view(entry).substr(eq + 1);
    const bool allowed = base::StartsWith(name, "LC_") ||
                         std::find(std::begin(kConfinedVariables), std::end(kConfinedVariables), name) !=
                             std::end(kConfinedVariables) ||
                         std::find(std::begin(kToolchainVariables), std::end(kToolchainVariables), name) !=
                             std::end(kToolchainVariables);
    if (!allowed || HoldsUserInfo(value)) continue;
    if (std::any_of(out.begin(), out.end(), [&](const auto& kept) { return kept.first == name; })) continue;
    out.emplace_back(std::string(name), std::string(value));
  }
  return out;
}

}  // namespace detail

}  // namespace quorvane::safeguard
