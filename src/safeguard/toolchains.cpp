#include "safeguard/toolchains.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include "base/digest.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "paths/paths.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "safeguard/sandbox.hpp"

namespace quorvane::safeguard {

namespace fs = std::filesystem;

namespace {

// Links followed from one program before giving up (a loop).
constexpr int kMaxHops = 40;
// A program's first bytes, enough to tell a compiled one from a script.
constexpr size_t kProbeBytes = 4096;

bool PathIn(std::string_view p, std::string_view root) {
  if (root.empty()) return false;
  if (root == "/") return true;
  return p == root || (base::StartsWith(p, root) && p.size() > root.size() && p[root.size()] == '/');
}

std::string ParentPath(const std::string& p) {
  const size_t at = p.rfind('/');
  if (at == std::string::npos || at == 0) return "/";
  return p.substr(0, at);
}

std::string BaseName(const std::string& p) {
  const size_t at = p.rfind('/');
  return at == std::string::npos ? p : p.substr(at + 1);
}

// "KEY=value" lines (go's settings file, npm's): the value of each key, the last one
// winning; blank lines and comments skipped.
std::map<std::string, std::string, std::less<>> SettingLines(std::string_view text) {
  std::map<std::string, std::string, std::less<>> out;
  for (auto line : base::SplitLines(text)) {
    line = base::TrimSpace(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    out[std::string(base::TrimSpace(line.substr(0, eq)))] = std::string(base::TrimSpace(line.substr(eq + 1)));
  }
  return out;
}

// A URL's "user:password@" (a value that carries a credential).
bool HoldsPassword(std::string_view value) {
  static const RE2 pattern(R"([A-Za-z][A-Za-z0-9+.-]*://[^/@\s:]*:[^/@\s]*@)");
  return RE2::PartialMatch(value, pattern);
}

}  // namespace

// An entry a view was found from, with its stamp then (none: it was missing). A folder
// looked at only for being one (`which_only`) is the same while the same folder stands
// there: what it holds, and so its times, does not count.
struct Seen {
  std::string path;
  std::optional<platform::FileStamp> stamp;
  bool which_only = false;
  bool Stands() const {
    auto now = platform::StampOfEntry(path);
    if (!now || !stamp) return !now && !stamp;
    if (!which_only) return *now == *stamp;
    return now->device == stamp->device && now->inode == stamp->inode && now->is_dir();
  }
};

struct Toolchains::Found {
  ToolchainView view;
  std::vector<Seen> seen;  // every entry the view was found from
};

namespace {

struct EntryKind {
  bool exists = false;
  bool link = false;
  bool dir = false;
  bool regular = false;
};

// One look at the user's environment.
class ToolchainFinder {
 public:
  ToolchainFinder(const ToolchainPlaces& places, const std::vector<std::string>& environ) : pl_(places) {
    for (const auto& entry : environ) {
      const size_t eq = entry.find('=');
      if (eq != std::string::npos && eq > 0) env_.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    if (!pl_.home.empty()) {
      homes_.push_back(paths::Clean(pl_.home));
      if (auto real = platform::ResolveLinks(pl_.home); real && paths::Clean(real->string()) != homes_.front()) {
        homes_.push_back(paths::Clean(real->string()));
      }
    }
  }

  void Run() {
    SearchPath();
    Python();
    Go();
    Node();
    RustAndJava();
    Git();
    GitFolders();
  }

  ToolchainView& view() { return view_; }
  std::vector<Seen>& seen() { return seen_; }

 private:
  std::string Env(std::string_view name) const {
    auto it = env_.find(std::string(name));
    return it == env_.end() ? std::string() : it->second;
  }
  // An absolute path the environment names, cleaned; empty otherwise.
  std::string EnvPath(std::string_view name) const {
    std::string v = Env(name);
    return !v.empty() && v.front() == '/' ? paths::Clean(v) : std::string();
  }
  std::string ConfigHome() const {
    std::string x = EnvPath("XDG_CONFIG_HOME");
    if (!x.empty()) return x;
    return Home().empty() ? std::string() : Home() + "/.config";
  }
  const std::string& Home() const {
    static const std::string none;
    return homes_.empty() ? none : homes_.front();
  }

  // --- looking, with a record of every entry looked at --------------------------------

  // `which_only`: the caller asks what stands there, never what a folder there holds.
  EntryKind Look(const std::string& p, bool which_only = false) {
    EntryKind k;
    std::optional<platform::FileStamp> stamp;
    if (auto v = platform::StampOfEntry(p)) stamp = *v;
    if (stamp) {
      k.exists = true;
      k.link = stamp->is_link();
      k.dir = stamp->is_dir();
      k.regular = stamp->is_regular();
    }
    which_only = which_only && k.dir;
    if (auto [at, added] = looked_.try_emplace(p, seen_.size()); added) {
      seen_.push_back({p, stamp, which_only});
    } else if (!which_only) {
      seen_[at->second].which_only = false;  // now looked at for what it holds too
    }
    return k;
  }
  // The kind of what `p` leads to (links followed, each looked at).
  EntryKind LookThrough(const std::string& p, bool which_only = false) {
    std::string cur = p;
    for (int hop = 0; hop < kMaxHops; ++hop) {
      EntryKind k = Look(cur, which_only);
      if (!k.link) return k;
      std::error_code ec;
      const fs::path target = fs::read_symlink(cur, ec);
      if (ec) return {};
      cur = target.is_absolute() ? paths::Clean(target.string()) : paths::Clean(ParentPath(cur) + "/" + target.string());
    }
    return {};
  }
  bool IsDir(const std::string& p) { return LookThrough(p).dir; }
  bool IsFile(const std::string& p) { return LookThrough(p).regular; }
  // The first `limit` bytes of a file (a program may be large: only its start is read).
  std::optional<std::string> Read(const std::string& p, size_t limit = 1 << 20) {
    if (!IsFile(p)) return std::nullopt;
    // Without blocking, and only a regular file: a FIFO put there meanwhile is not read.
    auto reader = platform::FileReader::Open(p);
    if (!reader) return std::nullopt;
    // As much as the file holds (a small settings file is not given a buffer of the limit).
    auto version = reader->Version();
    if (version && version->size >= 0 && static_cast<uint64_t>(version->size) < limit) limit = static_cast<size_t>(version->size);
    std::string text(limit, '\0');
    auto got = reader->ReadAt(0, text.data(), limit);
    if (!got) return std::nullopt;
    text.resize(*got);
    return text;
  }
  // The entries of a folder, sorted (its version, looked at, covers a change of them).
  std::vector<std::string> List(const std::string& dir) {
    std::vector<std::string> out;
    if (!IsDir(dir)) return out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      out.push_back(it->path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // --- places -------------------------------------------------------------------------

  bool InHome(const std::string& p) const {
    return std::any_of(homes_.begin(), homes_.end(), [&](const std::string& h) { return PathIn(p, h); });
  }
  static bool SystemPlace(const std::string& p) {
    return std::any_of(std::begin(kSystemFolders), std::end(kSystemFolders),
                       [&](std::string_view s) { return PathIn(p, s); });
  }
  // Never shown by these rules: the product folder, the home folder, the workspace, what
  // holds any of them, and what lies in the product folder or the workspace.
  bool Forbidden(const std::string& p) const {
    if (p.empty() || p.front() != '/' || p == "/") return true;
    if (!pl_.product.empty() && (PathIn(p, pl_.product) || PathIn(pl_.product, p))) return true;
    if (!pl_.root.empty() && (PathIn(p, pl_.root) || PathIn(pl_.root, p))) return true;
    return std::any_of(homes_.begin(), homes_.end(), [&](const std::string& h) { return PathIn(h, p); });
  }
  // Folders that hold the user's own files besides a toolchain's: never shown whole as a
  // toolchain's prefix.
  bool General(const std::string& p) const {
    if (Forbidden(p)) return true;
    for (const auto& h : homes_) {
      for (const char* sub : {"/.local", "/.config", "/.cache", "/.local/share", "/bin", "/opt", "/tools", "/apps"}) {
        if (p == h + sub) return true;
      }
    }
    return false;
  }
  // `p` is seen inside already: the system's folders, the workspace, or what was added.
  bool Shown(const std::string& p) const {
    if (SystemPlace(p) || PathIn(p, pl_.root)) return true;
    return std::any_of(view_.readable.begin(), view_.readable.end(), [&](const std::string& r) { return PathIn(p, r); });
  }
  void AddReadable(const std::string& p) {
    if (Forbidden(p) || Shown(p)) return;
    std::erase_if(view_.readable, [&](const std::string& r) { return PathIn(r, p); });
    view_.readable.push_back(p);
  }
  void AddIfPresent(const std::string& p) {
    if (!p.empty() && !Forbidden(p) && LookThrough(p).exists) AddReadable(p);
  }

  // A toolchain's prefix, known by its layout.
  bool ToolchainRoot(const std::string& p) {
    if (General(p)) return false;
    if (IsFile(p + "/pyvenv.cfg") || IsDir(p + "/pkg/tool") || IsDir(p + "/lib/node_modules") ||
        IsDir(p + "/lib/rustlib") || IsFile(p + "/lib/modules")) {
      return true;
    }
    for (const auto& name : List(p + "/lib")) {
      if (base::StartsWith(name, "python2") || base::StartsWith(name, "python3")) return true;
    }
    return false;
  }
  // The virtual environment `p` lies in, or empty.
  std::string VenvOf(const std::string& p) {
    for (std::string at = ParentPath(p); !General(at); at = ParentPath(at)) {
      if (IsFile(at + "/pyvenv.cfg")) return at;
    }
    return {};
  }

  // A virtual environment: its root, and where its interpreter's links lead.
  void ShowVenv(const std::string& root) {
    if (Forbidden(root) || !venvs_.insert(root).second) return;
    AddReadable(root);
    for (const auto& name : List(root + "/bin")) {
      const std::string entry = root + "/bin/" + name;
      if (base::StartsWith(name, "python") && Look(entry).link) ShowProgram(entry);
    }
  }

  // Makes the place of `p` (a program, or a link on the way to one) seen inside by
  // showing the toolchain it belongs to; false when it belongs to none.
  bool ShowPlaceOf(const std::string& p) {
    if (Shown(p)) return true;
    if (Forbidden(p)) return false;
    if (std::string venv = VenvOf(p); !venv.empty()) {
      ShowVenv(venv);
      return Shown(p);
    }
    if (const size_t at = p.find("/lib/node_modules/"); at != std::string::npos) {
      const std::string prefix = p.substr(0, at);
      if (ToolchainRoot(prefix)) {
        AddReadable(prefix);
      } else {
        std::string rest = p.substr(at + 18);
        size_t end = rest.find('/');
        if (!rest.empty() && rest.front() == '@' && end != std::string::npos) end = rest.find('/', end + 1);
        AddReadable(prefix + "/lib/node_modules/" + rest.substr(0, end));
      }
      return Shown(p);
    }
    const std::string dir = ParentPath(p);
    if (BaseName(dir) == "bin" && ToolchainRoot(ParentPath(dir))) {
      AddReadable(ParentPath(dir));
      return Shown(p);
    }
    if (!InHome(p)) {
      ShowMachineFolder(dir);
      return Shown(p);
    }
    return false;
  }

  bool Compiled(const std::string& p) {
    auto head = Read(p, kProbeBytes);
    return head && head->size() >= 4 && head->compare(0, 4, "\x7f" "ELF") == 0;
  }

  // Makes the program at `p` runnable inside, following its links one step at a time;
  // false when it cannot be shown (a script of the user's own, a link that leads
  // nowhere or into a folder never shown).
  bool ShowProgram(const std::string& p) {
    std::string cur = p;
    for (int hop = 0; hop < kMaxHops; ++hop) {
      // A name never leads into the workspace.
      if (PathIn(cur, pl_.root)) return false;
      const EntryKind k = Look(cur);
      if (!k.exists) return false;
      if (k.link) {
        // Each link on the way must be seen inside where it stands; the first is the caller's.
        if (cur != p && !ShowPlaceOf(cur)) return false;
        std::error_code ec;
        const fs::path target = fs::read_symlink(cur, ec);
        if (ec) return false;
        cur = target.is_absolute() ? paths::Clean(target.string()) : paths::Clean(ParentPath(cur) + "/" + target.string());
        continue;
      }
      if (!k.regular) return false;
      if (ShowPlaceOf(cur)) return true;
      // A compiled program outside any toolchain is shown as itself; a script there is
      // the user's own.
      if (!Forbidden(cur) && Compiled(cur)) {
        AddReadable(cur);
        return true;
      }
      return false;
    }
    return false;
  }

  // A folder of the machine outside the home folder: whole, with a prefix's libraries.
  void ShowMachineFolder(const std::string& dir) {
    if (SystemPlace(dir) || Forbidden(dir)) return;
    AddIfPresent(dir);
    if (BaseName(dir) == "bin") {
      const std::string prefix = ParentPath(dir);
      if (ToolchainRoot(prefix)) {
        AddReadable(prefix);
      } else {
        AddIfPresent(prefix + "/lib");
        AddIfPresent(prefix + "/libexec");
      }
    }
  }

  // --- the rules ----------------------------------------------------------------------

  void SearchPath() {
    std::set<std::string> done;
    for (const auto& entry : base::Split(Env("PATH"), ":")) {
      if (entry.empty() || entry.front() != '/') continue;
      const std::string dir = paths::Clean(entry);
      if (!done.insert(dir).second || SystemPlace(dir) || Forbidden(dir)) continue;
      if (!IsDir(dir)) continue;
      if (!InHome(dir)) {
        ShowMachineFolder(dir);
        for (const auto& name : List(dir)) {
          if (Look(dir + "/" + name).link) ShowProgram(dir + "/" + name);
        }
        continue;
      }
      const std::string parent = ParentPath(dir);
      if (IsFile(parent + "/pyvenv.cfg") && !General(parent)) {
        ShowVenv(parent);
        continue;
      }
      // A version manager: its shims or launchers, and the versions they start.
      const bool shims = BaseName(dir) == "shims" && (IsDir(parent + "/versions") || IsDir(parent + "/installs"));
      const bool launchers = BaseName(dir) == "bin" && IsDir(parent + "/tools/image");
      if ((shims || launchers) && !General(parent)) {
        AddReadable(parent);
        continue;
      }
      if (BaseName(dir) == "bin" && ToolchainRoot(parent)) {
        AddReadable(parent);
        for (const auto& name : List(dir)) {
          if (Look(dir + "/" + name).link) ShowProgram(dir + "/" + name);
        }
        continue;
      }
      PickFrom(dir);
    }
  }

  // A folder of the user's own: only what runs a toolchain's program.
  void PickFrom(const std::string& dir) {
    platform::PickedFolder picked{.path = dir};
    for (const auto& name : List(dir)) {
      const std::string entry = dir + "/" + name;
      const EntryKind k = Look(entry);
      if (k.link) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(entry, ec);
        if (!ec && ShowProgram(entry)) picked.links.emplace_back(name, target.string());
        continue;
      }
      if (!k.regular) continue;
      if (Compiled(entry)) {
        picked.files.push_back(name);
        continue;
      }
      // The entry point pip writes runs the interpreter its first line names.
      if (auto text = Read(entry, kProbeBytes); text && detail::IsPipEntryPoint(*text)) {
        const auto first = base::SplitLines(*text).front();
        const std::string interpreter(base::TrimSpace(first.substr(2)));
        if (!interpreter.empty() && interpreter.front() == '/' && interpreter.find(' ') == std::string::npos &&
            (Shown(interpreter) || ShowProgram(interpreter))) {
          picked.files.push_back(name);
        }
      }
    }
    if (!picked.links.empty() || !picked.files.empty()) view_.picked.push_back(std::move(picked));
  }

  void Python() {
    for (const char* name : {"VIRTUAL_ENV", "CONDA_PREFIX"}) {
      const std::string root = EnvPath(name);
      if (root.empty() || !IsDir(root)) continue;
      if (IsFile(root + "/pyvenv.cfg")) {
        ShowVenv(root);
      } else if (!General(root)) {
        AddReadable(root);
      }
    }
    std::string base = EnvPath("PYTHONUSERBASE");
    if (base.empty() && !Home().empty()) base = Home() + "/.local";
    if (base.empty()) return;
    for (const auto& name : List(base + "/lib")) {
      if (base::StartsWith(name, "python")) AddIfPresent(base + "/lib/" + name + "/site-packages");
    }
  }

  // The value of a Go setting as go reads it: the environment, then its settings file.
  std::string GoSetting(const std::map<std::string, std::string, std::less<>>& file, std::string_view key) const {
    std::string v = Env(key);
    if (!v.empty()) return v;
    auto it = file.find(key);
    return it == file.end() ? std::string() : it->second;
  }

  void Go() {
    std::string settings = Env("GOENV");
    if (settings == "off") settings.clear();
    if (settings.empty() && !ConfigHome().empty()) settings = ConfigHome() + "/go/env";
    std::map<std::string, std::string, std::less<>> file;
    if (!settings.empty() && settings.front() == '/') {
      if (auto text = Read(paths::Clean(settings))) file = SettingLines(*text);
    }
    // The file is not shown: what it sets is passed on, where the environment does not.
    for (const auto& [key, value] : file) {
      const bool go_key = base::StartsWith(key, "GO") || base::StartsWith(key, "CGO_");
      if (!go_key || key == "GOENV" || !Env(key).empty() || HoldsPassword(value)) continue;
      view_.env.emplace_back(key, value);
    }
    std::string goroot = GoSetting(file, "GOROOT");
    if (!goroot.empty() && goroot.front() == '/') {
      goroot = paths::Clean(goroot);
      if (!General(goroot)) AddIfPresent(goroot);
    } else {
      goroot.clear();
      // go finds its root from where its program really lies.
      for (const auto& entry : base::Split(Env("PATH"), ":")) {
        if (entry.empty() || entry.front() != '/' || !LookThrough(entry + "/go").regular) continue;
        if (auto real = platform::ResolveLinks(entry + "/go")) {
          const std::string root = ParentPath(ParentPath(paths::Clean(real->string())));
          if (IsDir(root + "/pkg/tool")) goroot = root;
        }
        break;
      }
    }
    if (!goroot.empty()) {
      if (auto version = Read(goroot + "/VERSION", 256)) {
        view_.go_version = std::string(base::TrimSpace(base::SplitLines(*version).front()));
      }
    }
    std::string gopath = GoSetting(file, "GOPATH");
    gopath = base::Split(gopath, ":").front();
    if (gopath.empty() || gopath.front() != '/') gopath = Home().empty() ? std::string() : Home() + "/go";
    std::string cache = GoSetting(file, "GOMODCACHE");
    if ((cache.empty() || cache.front() != '/') && !gopath.empty()) cache = paths::Clean(gopath) + "/pkg/mod";
    if (!cache.empty() && cache.front() == '/') AddIfPresent(paths::Clean(cache));
  }

  void Node() {
    std::string prefix = EnvPath("NPM_CONFIG_PREFIX");
    if (prefix.empty()) prefix = EnvPath("npm_config_prefix");
    if (prefix.empty() && !Home().empty()) {
      // ~/.npmrc holds tokens and is not shown: its prefix alone is passed on.
      if (auto text = Read(Home() + "/.npmrc")) {
        auto values = SettingLines(*text);
        if (auto it = values.find("prefix"); it != values.end()) {
          std::string p = it->second;
          if (base::StartsWith(p, "~/")) p = Home() + p.substr(1);
          if (!p.empty() && p.front() == '/') {
            prefix = paths::Clean(p);
            view_.env.emplace_back("NPM_CONFIG_PREFIX", prefix);
          }
        }
      }
    }
    if (!prefix.empty()) AddIfPresent(prefix + "/lib/node_modules");
    for (const auto& entry : base::Split(Env("NODE_PATH"), ":")) {
      if (!entry.empty() && entry.front() == '/' && !General(paths::Clean(entry))) AddIfPresent(paths::Clean(entry));
    }
  }

  void RustAndJava() {
    if (Home().empty()) return;
    std::string cargo = EnvPath("CARGO_HOME");
    if (cargo.empty()) cargo = Home() + "/.cargo";
    for (const char* sub : {"/registry", "/git"}) AddIfPresent(cargo + sub);
    std::string rustup = EnvPath("RUSTUP_HOME");
    if (rustup.empty()) rustup = Home() + "/.rustup";
    if (!General(rustup)) AddIfPresent(rustup);
    if (std::string java = EnvPath("JAVA_HOME"); !java.empty() && !General(java)) AddIfPresent(java);
  }

  // A file of the user's git settings named by a configuration ("~/" expanded).
  std::string GitNamedFile(const std::string& text, std::string_view key) const {
    std::string section, out;
    for (auto line : base::SplitLines(text)) {
      line = base::TrimSpace(line);
      if (line.empty() || line.front() == '#' || line.front() == ';') continue;
      if (line.front() == '[') {
        section = base::ToLower(line.substr(1, line.find(']') == std::string_view::npos ? line.size() - 1
                                                                                          : line.find(']') - 1));
        continue;
      }
      const size_t eq = line.find('=');
      if (section != "core" || eq == std::string_view::npos) continue;
      if (base::ToLower(base::TrimSpace(line.substr(0, eq))) != key) continue;
      std::string v(base::TrimSpace(line.substr(eq + 1)));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (base::StartsWith(v, "~/") && !Home().empty()) v = Home() + v.substr(1);
      out = v;
    }
    return out;
  }

  void Git() {
    std::vector<std::string> configs;
    if (std::string global = EnvPath("GIT_CONFIG_GLOBAL"); !global.empty()) {
      configs.push_back(global);
    } else {
      if (!Home().empty()) configs.push_back(Home() + "/.gitconfig");
      if (!ConfigHome().empty()) configs.push_back(ConfigHome() + "/git/config");
    }
    std::string excludes, attributes;
    for (const auto& path : configs) {
      auto text = Read(path);
      if (!text) continue;
      if (std::string e = GitNamedFile(*text, "excludesfile"); !e.empty()) excludes = e;
      if (std::string a = GitNamedFile(*text, "attributesfile"); !a.empty()) attributes = a;
      if (SystemPlace(path) || pl_.copies.empty()) continue;
      const std::string clean = detail::GitSettingsWithoutCredentials(*text).value_or(*text);
      const std::string copy = pl_.copies + "/git/" + base::Sha256Hex(path + '\0' + clean).substr(0, 24) + ".config";
      if (!platform::FileExists(copy)) {
        if (auto st = platform::MakeDirs(pl_.copies + "/git", 0700); !st) continue;
        if (auto st = platform::WriteFileAtomicUnsynced(copy, clean, 0600); !st) {
          base::log::Warnf("sandbox: failed to write {}: {}", copy, st.error().message());
          continue;
        }
      }
      view_.substitutes.emplace_back(path, copy);
    }
    if (excludes.empty() && !ConfigHome().empty()) excludes = ConfigHome() + "/git/ignore";
    if (attributes.empty() && !ConfigHome().empty()) attributes = ConfigHome() + "/git/attributes";
    for (const auto& file : {excludes, attributes}) {
      if (!file.empty() && file.front() == '/' && IsFile(paths::Clean(file))) AddReadable(paths::Clean(file));
    }
  }

  // The repository's git folders as git finds them from the command's folder: the first
  // folder up from it holding ".git" (a folder, or a file naming one), and the folder
  // that one shares its store with ("commondir").
  void GitFolders() {
    const std::string start = pl_.dir.empty() ? pl_.root : pl_.dir;
    if (start.empty() || start.front() != '/') return;
    std::string git_dir;
    std::string top;
    for (std::string at = paths::Clean(start);; at = ParentPath(at)) {
      const std::string dot = (at == "/" ? std::string() : at) + "/.git";
      // A git folder changes with every command that writes its index: only its being
      // there counts (a file there is read, and so changes the view with its text).
      const EntryKind k = LookThrough(dot, true);
      if (k.dir) {
        git_dir = dot;
      } else if (k.regular) {
        if (auto text = Read(dot, 4096)) {
          std::string_view line = base::TrimSpace(base::SplitLines(*text).front());
          if (base::StartsWith(line, "gitdir:")) {
            std::string target(base::TrimSpace(line.substr(7)));
            if (!target.empty()) git_dir = paths::Clean(target.front() == '/' ? target : at + "/" + target);
          }
        }
      }
      if (k.exists) {
        top = at;
        break;
      }
      if (at == "/") break;
    }
    if (git_dir.empty()) return;
    // A repository of the home folder itself holds the user's own files.
    if (std::any_of(homes_.begin(), homes_.end(), [&](const std::string& h) { return PathIn(h, top); })) return;
    std::string common = git_dir;
    if (auto text = Read(git_dir + "/commondir", 4096)) {
      std::string rel(base::TrimSpace(*text));
      if (!rel.empty()) common = paths::Clean(rel.front() == '/' ? rel : git_dir + "/" + rel);
    }
    for (const auto& g : {git_dir, common}) {
      if (PathIn(g, pl_.root) || Forbidden(g) || !IsDir(g)) continue;
      if (std::find(view_.git_dirs.begin(), view_.git_dirs.end(), g) == view_.git_dirs.end()) view_.git_dirs.push_back(g);
    }
    // A repository above the workspace is found across the sandbox's own mounts.
    if (!view_.git_dirs.empty() && !PathIn(top, pl_.root)) view_.env.emplace_back("GIT_DISCOVERY_ACROSS_FILESYSTEM", "1");
  }

  const ToolchainPlaces& pl_;
  std::map<std::string, std::string, std::less<>> env_;
  std::vector<std::string> homes_;
  ToolchainView view_;
  std::set<std::string> venvs_;
  std::map<std::string, size_t> looked_;  // each entry's place in seen_
  std::vector<Seen> seen_;
};

// The variables a look depends on.
constexpr std::string_view kLookedVariables[] = {"PATH", "HOME", "npm_config_prefix"};

}  // namespace

ToolchainView Toolchains::Find(const ToolchainPlaces& places, const std::vector<std::string>& environ) {
  std::string key = places.home + '\0' + places.product + '\0' + places.root + '\0' + places.dir + '\0' + places.copies;
  for (const auto& entry : environ) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    const bool used = std::find(std::begin(kToolchainVariables), std::end(kToolchainVariables), name) !=
                          std::end(kToolchainVariables) ||
                      std::find(std::begin(kLookedVariables), std::end(kLookedVariables), name) !=
                          std::end(kLookedVariables);
    if (used) {
      key += '\0';
      key += entry;
    }
  }
  std::shared_ptr<const Found> last;
  {
    std::lock_guard lock(mu_);
    if (auto it = found_.find(key); it != found_.end()) last = it->second;
  }
  if (last) {
    const bool same = std::all_of(last->seen.begin(), last->seen.end(), [](const Seen& s) { return s.Stands(); });
    if (same) return last->view;
  }
  ToolchainFinder finder(places, environ);
  finder.Run();
  auto found = std::make_shared<Found>();
  found->view = std::move(finder.view());
  found->seen = std::move(finder.seen());
  constexpr size_t kKept = 32;
  std::lock_guard lock(mu_);
  if (found_.size() >= kKept && !found_.contains(key)) found_.erase(found_.begin());
  found_[key] = found;
  return found->view;
}

namespace detail {

bool IsPipEntryPoint(std::string_view text) {
  static const RE2 pattern(
      R"(#![^\n]*\n)"
      R"(# -\*- coding: utf-8 -\*-\n)"
      R"(import re\n)"
      R"(import sys\n)"
      R"(from [A-Za-z_][A-Za-z0-9_.]* import [A-Za-z_][A-Za-z0-9_]*\n)"
      R"(if __name__ == ['"]__main__['"]:\n)"
      R"(    sys\.argv\[0\] = re\.sub\(r['"]\(-script\\\.pyw\|\\\.exe\)\?\$['"], ['"]['"], sys\.argv\[0\]\)\n)"
      R"(    sys\.exit\([A-Za-z_][A-Za-z0-9_.]*\(\)\)\n?)");
  return RE2::FullMatch(text, pattern);
}

}  // namespace detail

}  // namespace quorvane::safeguard
