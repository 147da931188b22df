#include "safeguard/sandbox.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "base/log.hpp"
#include "base/time.hpp"
#include "base/text.hpp"
#include "git/hidden_index.hpp"
#include "paths/paths.hpp"
#include "platform/env.hpp"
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
std::vector<std::string> ReadableFolders(const std::vector<std::string>& emptied, const std::string& home,
                                         const std::string& search_path, const std::string& product,
                                         const std::string& root) {
  std::vector<std::string> covered = emptied;
  for (const char* private_dir : {"/tmp", "/var/tmp", "/run"}) covered.emplace_back(private_dir);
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

struct Sandbox::Walked {
  std::string rules;
  std::vector<std::pair<std::string, platform::FileVersion>> folders;
  std::vector<platform::HiddenPath> hidden;
};

std::vector<platform::HiddenPath> Sandbox::Hidden(const std::string& root, const MayRead& may_read,
                                                  const std::optional<std::string>& rules_revision) const {
  if (!rules_revision || !may_read) return detail::HiddenPaths(root, may_read);
  std::shared_ptr<const Walked> last;
  {
    std::lock_guard lock(walked_mu_);
    if (auto it = walked_.find(root); it != walked_.end()) last = it->second;
  }
  if (last && last->rules == *rules_revision) {
    const bool same = std::all_of(last->folders.begin(), last->folders.end(), [](const auto& f) {
      auto now = platform::VersionOf(f.first);
      return now && *now == f.second;
    });
    if (same) return last->hidden;
  }
  // A change within the file system's clock step of a folder's recorded time could
  // leave that time as it was; a folder changed this recently is looked at again.
  constexpr int64_t kSettledNs = 2'000'000'000;
  const int64_t began = base::UnixNano();
  auto next = std::make_shared<Walked>();
  next->rules = *rules_revision;
  next->hidden = detail::HiddenPaths(root, may_read, &next->folders);
  const bool settled = !next->folders.empty() && std::all_of(next->folders.begin(), next->folders.end(), [&](const auto& f) {
    return f.second.modified_ns < began - kSettledNs;
  });
  constexpr size_t kKeptWorkspaces = 16;
  std::lock_guard lock(walked_mu_);
  if (!settled) {
    walked_.erase(root);
  } else {
    if (walked_.size() >= kKeptWorkspaces && !walked_.contains(root)) walked_.erase(walked_.begin());
    walked_[root] = next;
  }
  return next->hidden;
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
  c.readable = ReadableFolders(c.emptied, home_text, search, product, root);
  c.hidden = Hidden(root, may_read, rules_revision);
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
  // A tracked file that is hidden is marked left out of the work tree in the index git
  // reads, and git says that part of the tracked files is not there, instead of calling
  // them deleted or changed.
  if (!c.hidden.empty() && !product.empty() && product != "/") {
    c.stand_ins = detail::HiddenTrackedIndexes(root, c.hidden, fs::path(product) / "sandbox-index");
    if (!c.stand_ins.empty()) {
      for (auto& [name, value] : c.env) {
        if (name == "GIT_CONFIG_COUNT") value = "3";
      }
      // The empty stand-in of a hidden file is expected there: git keeps its mark.
      c.env.insert(c.env.end(), {{"GIT_CONFIG_KEY_1", "core.sparseCheckout"},
                                 {"GIT_CONFIG_VALUE_1", "true"},
                                 {"GIT_CONFIG_KEY_2", "sparse.expectFilesOutsideOfPatterns"},
                                 {"GIT_CONFIG_VALUE_2", "true"}});
    }
  }
  return c;
}

base::Result<std::vector<std::string>> Sandbox::Wrap(const platform::Confinement& c,
                                                     const std::vector<std::string>& args) const {
  return confiner_->Wrap(c, args);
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

std::vector<platform::FileStandIn> HiddenTrackedIndexes(const std::string& root,
                                                        const std::vector<platform::HiddenPath>& hidden,
                                                        const fs::path& store) {
  std::vector<platform::FileStandIn> out;
  // The indexes are named where they really lie; the view shows the workspace as `root`.
  const auto real = platform::ResolveLinks(root);
  const std::string real_root = real ? paths::Clean(real->string()) : root;
  for (const auto& s : git::IndexesForHidden(hidden, store)) {
    std::string target = paths::Clean(s.index.string());
    if (real_root != root && Under(target, real_root)) target = root + target.substr(real_root.size());
    if (Under(target, root)) out.push_back({s.copy.string(), target});
  }
  return out;
}

std::vector<platform::HiddenPath> HiddenPaths(const fs::path& root, const MayRead& may_read,
                                              std::vector<std::pair<std::string, platform::FileVersion>>* folders) {
  std::vector<platform::HiddenPath> out;
  auto note = [folders](const fs::path& dir) {
    if (!folders) return true;
    auto v = platform::VersionOf(dir);
    if (!v) return false;
    folders->emplace_back(dir.string(), *v);
    return true;
  };
  // A folder that cannot be looked at leaves the walk unrecorded: it is not used again.
  auto unrecorded = [folders] {
    if (folders) folders->clear();
  };
  if (!note(root)) unrecorded();
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) return out;
  const std::string prefix = root.string() + (root.string().ends_with('/') ? "" : "/");
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    // The entry's type as the folder listing gave it: no look-up of its own.
    if (it->is_symlink(ec)) continue;
    const bool dir = it->is_directory(ec);
    if (it->path().filename() == ".git") {
      if (dir) it.disable_recursion_pending();
      continue;
    }
    const std::string& abs = it->path().native();
    const std::string rel = abs.starts_with(prefix) ? abs.substr(prefix.size())
                                                    : it->path().lexically_relative(root).generic_string();
    if (!may_read || may_read(rel)) {
      if (dir && folders && !folders->empty() && !note(it->path())) unrecorded();
      continue;
    }
    out.push_back({it->path().string(), dir});
    if (dir) it.disable_recursion_pending();
  }
  if (ec) unrecorded();
  return out;
}

}  // namespace detail

}  // namespace quorvane::safeguard
