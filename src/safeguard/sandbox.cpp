#include "safeguard/sandbox.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <set>
#include <system_error>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/text.hpp"
#include "paths/paths.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "protocol/redact.hpp"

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

Sandbox::~Sandbox() = default;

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
  const std::vector<std::string> environ = platform::env::Environ();
  ToolchainView tools = toolchains_->Find(
      {.home = home_text, .product = product, .root = root, .dir = c.dir, .copies = product + "/sandbox"}, environ);
  c.readable = std::move(tools.readable);
  c.picked = std::move(tools.picked);
  c.substitutes = std::move(tools.substitutes);
  c.git_dirs = std::move(tools.git_dirs);
  if (go_version) *go_version = tools.go_version;
  c.hidden = Hidden(root, may_read, rules_revision);
  if (!c.hidden.empty() && !product.empty() && product != "/") {
    if (auto empty = EmptyFile(fs::path(product) / "sandbox-empty")) c.empty_file = *empty;
  }
  c.unset = detail::SecretVariables(environ);
  c.env = {
      {"PATH", detail::ConfinedSearchPath(search, root)},
      {"TMPDIR", "/tmp"},
      // git runs no file-system monitor a repository (or one of its submodules) names;
      // submodule processes inherit these.
      {"GIT_CONFIG_COUNT", "1"},
      {"GIT_CONFIG_KEY_0", "core.fsmonitor"},
      {"GIT_CONFIG_VALUE_0", "false"},
  };
  c.env.insert(c.env.end(), tools.env.begin(), tools.env.end());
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
  for (const auto& [shown, source] : c.substitutes) {
    if (p == shown) return true;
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
  return true;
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
