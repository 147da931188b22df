#include "safeguard/sandbox.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>
#include <system_error>

#include "base/log.hpp"
#include "base/time.hpp"
#include "base/text.hpp"
#include "paths/paths.hpp"
#include "platform/env.hpp"
#include "platform/folder_watch.hpp"
#include "platform/fs.hpp"
#include "protocol/redact.hpp"

namespace quorvane::safeguard {

namespace fs = std::filesystem;

namespace {

// Folders a throwaway copy shows from the original instead of copying them: git's
// store and installed packages, large and not written by a check.
constexpr std::string_view kPassthroughNames[] = {".git", "node_modules"};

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

// Folders the sandbox empties a confined program still needs, read-only: those of the
// search path (with the "lib" and "libexec" beside a "bin", where a tool keeps the rest
// of itself) and the package caches of the build tools. Never the product folder, a
// folder that holds it, or a folder of the workspace.
std::vector<std::string> ReadableFolders(const platform::Confinement& c, const std::string& home,
                                         const std::string& search_path, const std::string& product,
                                         const std::string& root) {
  const std::vector<std::string> covered = platform::WritableFolders(c);
  std::vector<std::string> out;
  auto add = [&](const std::string& p) {
    if (p.empty() || p.front() != '/' || Under(p, product) || Under(product, p) || Under(p, root)) return;
    for (const auto& c : covered) {
      if (p != c && Under(p, c)) {
        AddOnce(out, p);
        return;
      }
    }
  };
  for (const auto& entry : base::Split(search_path, ":")) {
    if (entry.empty() || entry.front() != '/') continue;
    const std::string dir = paths::Clean(entry);
    add(dir);
    if (base::EndsWith(dir, "/bin")) {
      const std::string parent = dir.substr(0, dir.size() - 4);
      add(parent + "/lib");
      add(parent + "/libexec");
    }
  }
  if (home.empty()) return out;
  auto env_or = [](std::string_view name, const std::string& fallback) {
    auto v = platform::env::Lookup(name);
    return v && !v->empty() && v->front() == '/' ? paths::Clean(*v) : fallback;
  };
  const std::string cargo = env_or("CARGO_HOME", home + "/.cargo");
  for (const char* sub : {"/bin", "/registry", "/git"}) add(cargo + sub);
  add(env_or("RUSTUP_HOME", home + "/.rustup"));
  add(env_or("GOMODCACHE", env_or("GOPATH", home + "/go") + "/pkg/mod"));
  return out;
}

}  // namespace

std::string SandboxMissingNotice(std::string_view reason) {
  return fmt::format("Safe commands run in a sandbox, which cannot start here ({}); they are asked instead.", reason);
}

Sandbox::Sandbox(std::shared_ptr<const platform::Confiner> confiner) : confiner_(std::move(confiner)) {}

std::shared_ptr<Sandbox> Sandbox::System() {
  static const std::shared_ptr<Sandbox> sandbox = std::make_shared<Sandbox>(platform::SystemConfiner());
  return sandbox;
}

std::optional<std::string> Sandbox::Unavailable() const {
  if (auto st = confiner_->Ready(); !st) return st.error().message();
  return std::nullopt;
}

std::string Sandbox::TakeNotice() {
  if (!asked_for_want_.load()) return {};
  auto why = Unavailable();
  if (!why || told_.exchange(true)) return {};
  base::log::Warnf("{}", SandboxMissingNotice(*why));
  return SandboxMissingNotice(*why);
}

namespace {

// The empty regular file shown in place of a hidden file: made (0400) when missing, and
// made again when anything else holds its name.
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

}  // namespace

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
  std::vector<std::pair<std::string, platform::FileVersion>> folders;  // the walk's, when there is no watch
  bool reusable = false;  // without a watch: the walk may be used again while no folder changed
  bool unwatchable = false;  // the user's watches ran out here: the folders are looked at instead
  uint64_t view = 0;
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
    auto found = detail::HiddenPaths(root, may_read, entering, start);
    if (!found) return base::Fail(found.error());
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
    if (exposure && !first) {
      Expose(std::move(*exposure));
    } else if (first || hidden.size() != before.size() ||
               !std::equal(hidden.begin(), hidden.end(), before.begin(),
                           [](const auto& a, const auto& b) { return a.first == b.first && a.second.dir == b.second.dir; })) {
      view = NextView();
    }
    MakeList();
    return base::Ok();
  }

  // Takes what the watch saw since the last look and judges each name that came or went.
  base::Status Follow(const MayRead& may_read) {
    auto taken = watch->Take();
    if (!taken || taken->overflow) {
      return Rebuild(may_read, rules, std::string("more changed in the workspace than could be followed"));
    }
    bool changed = false;
    const uint64_t view_before = view;
    for (const auto& change : taken->changes) {
      const std::string abs = change.path.string();
      if (abs.size() <= root.size() + 1 || !abs.starts_with(root) || abs[root.size()] != '/') continue;
      if (change.path.filename() == ".git" || InHidden(abs)) continue;
      std::error_code ec;
      const auto type = fs::symlink_status(change.path, ec).type();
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
        if (!watch) return base::Ok();  // the watches ran out: looked at before each command from now
      }
    }
    if (changed) {
      if (view == view_before) view = NextView();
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

base::Result<platform::Confinement> Sandbox::Describe(const std::string& root_in, const std::string& dir,
                                                      const MayRead& may_read,
                                                      std::optional<std::string> rules_revision) const {
  if (root_in.empty() || root_in.front() != '/') {
    return base::Fail(base::Errorf("sandbox: workspace {} is not absolute", base::Quote(root_in)));
  }
  const std::string root = paths::Clean(root_in);
  platform::Confinement c;
  c.root = root;
  c.dir = dir.empty() ? root : paths::Clean(dir);
  std::string home_text;
  if (auto home = platform::HomeDir(); home && home->is_absolute()) home_text = paths::Clean(home->string());
  const std::string product = paths::Clean(paths::GetGlobalDir().string());
  for (const auto& top : {home_text, product}) {
    if (top.empty() || top == "/") continue;
    for (auto& f : Forms(top)) AddOnce(c.emptied, std::move(f));
  }
  const std::string search = platform::env::Get("PATH");
  c.readable = ReadableFolders(c, home_text, search, product, root);
  if (rules_revision && may_read) {
    auto w = WatchedOf(root);
    std::lock_guard lock(w->mu);
    if (auto st = w->Refresh(may_read, *rules_revision); !st) {
      return base::Fail(base::Error::Wrap("sandbox: the workspace cannot be looked through", st.error()));
    }
    c.hidden = w->list;
    c.view = w->view;
  } else {
    auto found = detail::HiddenPaths(root, may_read);
    if (!found) return base::Fail(base::Error::Wrap("sandbox: the workspace cannot be looked through", found.error()));
    c.hidden = std::move(*found);
  }
  if (!c.hidden.empty() && !product.empty() && product != "/") {
    if (auto empty = EmptyFile(fs::path(product) / "sandbox-empty")) c.empty_file = *empty;
  }
  c.unset = detail::SecretVariables(platform::env::Environ());
  c.env = {
      {"PATH", detail::ConfinedSearchPath(search, root)},
      {"TMPDIR", "/tmp"},
      // git runs no file-system monitor a repository (or one of its submodules) names;
      // submodule processes inherit these.
      {"GIT_CONFIG_COUNT", "1"},
      {"GIT_CONFIG_KEY_0", "core.fsmonitor"},
      {"GIT_CONFIG_VALUE_0", "false"},
  };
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
    if (type == fs::file_type::directory) {
      const std::string name = src.filename().string();
      if (std::find(std::begin(kPassthroughNames), std::end(kPassthroughNames), name) != std::end(kPassthroughNames)) {
        c.passthrough.push_back(abs);
        it.disable_recursion_pending();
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

// --- detail ---------------------------------------------------------------------------

namespace detail {

std::vector<std::string> SecretVariables(const std::vector<std::string>& environ) {
  std::vector<std::string> out;
  for (const auto& entry : environ) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (!name.empty() && protocol::IsSecretVariable(name)) out.emplace_back(name);
  }
  return out;
}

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

base::Result<std::vector<platform::HiddenPath>> HiddenPaths(const fs::path& root, const MayRead& may_read,
                                                            const EnteringFolder& entering, const fs::path& start) {
  std::vector<platform::HiddenPath> out;
  const std::string prefix = root.string() + (root.string().ends_with('/') ? "" : "/");
  std::vector<fs::path> folders{start.empty() ? root : start};
  while (!folders.empty()) {
    const fs::path dir = std::move(folders.back());
    folders.pop_back();
    if (entering) entering(dir);
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    // A folder that went away meanwhile holds nothing to hide; one this user may not
    // read cannot be read inside either. Anything else leaves the walk unfinished.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
        ec == std::errc::permission_denied) {
      continue;
    }
    if (ec) return base::Fail(base::Errorf("failed to read {}: {}", dir.string(), ec.message()));
    for (; it != end; it.increment(ec)) {
      // The entry's type as the folder listing gave it: no look-up of its own.
      if (it->is_symlink(ec)) continue;
      const bool is_dir = it->is_directory(ec);
      if (it->path().filename() == ".git") continue;
      const std::string& abs = it->path().native();
      const std::string rel = abs.starts_with(prefix) ? abs.substr(prefix.size())
                                                      : it->path().lexically_relative(root).generic_string();
      if (!may_read || may_read(rel)) {
        if (is_dir) folders.push_back(it->path());
        continue;
      }
      out.push_back({it->path().string(), is_dir});
    }
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return base::Fail(base::Errorf("failed to read {}: {}", dir.string(), ec.message()));
    }
  }
  return out;
}

}  // namespace detail

}  // namespace quorvane::safeguard
