/*
 * Finds the repository around a folder, reads its config files and index, and names settings and a
 * hook through which git would run programs. RepositoryPrograms takes the full path: LocateFrom
 * walks up to the git folder, ReadRepositoryConfig parses the config files with their includes
 * spliced in place, and ProgramKeys keeps the keys that NamesProgram picks. That matching relies
 * on the parser giving section and key names in lower case, while a quoted subsection keeps its
 * case.
 */
#include "git/repo_config.hpp"

#include <fmt/format.h>

#include <cctype>
#include <system_error>

#include "base/text.hpp"
#include "git/snapshot_repo.hpp"
#include "platform/fs.hpp"

namespace quorvane::git {

namespace fs = std::filesystem;

namespace {

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
bool Alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool Alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool Blank(char c) { return c == ' ' || c == '\t'; }
bool Space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Reads one file's text the way git's own reader walks it.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {
    if (base::StartsWith(text_, "\xEF\xBB\xBF")) at_ = 3;
  }

  std::vector<ConfigEntry> Entries() {
    while (at_ < text_.size()) {
      char c = text_[at_];
      if (Space(c)) {
        ++at_;
      } else if (c == '#' || c == ';') {
        SkipLine();
      } else if (c == '[') {
        ++at_;
        if (!Header()) {
          // Keys after a broken header are skipped until the next good one, and not filed under
          // the section before it.
          section_.reset();
          SkipLine();
        }
      } else if (Alpha(c) && section_) {
        if (!KeyLine()) SkipLine();
      } else {
        SkipLine();
      }
    }
    return std::move(entries_);
  }

 private:
  void SkipLine() {
    while (at_ < text_.size() && text_[at_] != '\n') ++at_;
  }

  // After "[": "section]", "section \"sub\"]" or "section.sub]".
  bool Header() {
    std::string name;
    while (at_ < text_.size() && (Alnum(text_[at_]) || text_[at_] == '-' || text_[at_] == '.')) {
      name += Lower(text_[at_++]);
    }
    if (name.empty() || at_ >= text_.size()) return false;
    if (text_[at_] == ']') {
      ++at_;
      section_ = std::move(name);
      return true;
    }
    if (!Blank(text_[at_])) return false;
    while (at_ < text_.size() && Blank(text_[at_])) ++at_;
    if (at_ >= text_.size() || text_[at_] != '"') return false;
    ++at_;
    std::string sub;
    for (;;) {
      if (at_ >= text_.size() || text_[at_] == '\n') return false;
      char c = text_[at_++];
      if (c == '"') break;
      if (c == '\\') {
        if (at_ >= text_.size() || text_[at_] == '\n') return false;
        c = text_[at_++];
      }
      sub += c;
    }
    if (at_ >= text_.size() || text_[at_] != ']') return false;
    ++at_;
    // The quoted part keeps its case: `[Diff "Foo"]` gives "diff.Foo", whereas `[Diff.Foo]` gives
    // "diff.foo".
    section_ = name + "." + sub;
    return true;
  }

  // "name", "name = value".
  bool KeyLine() {
    std::string name;
    while (at_ < text_.size() && (Alnum(text_[at_]) || text_[at_] == '-')) name += Lower(text_[at_++]);
    while (at_ < text_.size() && Blank(text_[at_])) ++at_;
    if (at_ >= text_.size() || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '#' || text_[at_] == ';') {
      // A name without "=" counts as true. The third field marks it, so that a bare "path" under
      // [include] is not taken for a file named "true".
      entries_.push_back({*section_ + "." + name, "true", true});
      SkipLine();
      return true;
    }
    if (text_[at_] != '=') return false;
    ++at_;
    auto value = Value();
    if (!value) return false;
    entries_.push_back({*section_ + "." + name, std::move(*value), false});
    return true;
  }

  // nullopt (a newline inside quotes, an unknown escape, a backslash at the end of the text) makes
  // the caller drop the line. `out` collects blanks after the first character, and `kept` cuts the
  // trailing ones: for `"a "  ; note` out reaches four characters, kept stays 2, and the value is
  // "a ".
  std::optional<std::string> Value() {
    std::string out;
    size_t kept = 0;  // length without trailing blanks outside quotes
    bool quoted = false;
    bool started = false;
    for (;;) {
      if (at_ >= text_.size()) break;
      char c = text_[at_++];
      if (c == '\r' && at_ < text_.size() && text_[at_] == '\n') c = text_[at_++];
      if (c == '\n') {
        if (quoted) {
          --at_;  // the line is skipped, not the next one
          return std::nullopt;
        }
        break;
      }
      if (!quoted && (c == '#' || c == ';')) {
        SkipLine();
        break;
      }
      if (!quoted && Space(c)) {
        if (started) out += c;
        continue;
      }
      started = true;
      if (c == '"') {
        quoted = !quoted;
        kept = out.size();
        continue;
      }
      if (c == '\\') {
        if (at_ >= text_.size()) return std::nullopt;
        char e = text_[at_++];
        if (e == '\r' && at_ < text_.size() && text_[at_] == '\n') e = text_[at_++];
        switch (e) {
          case '\n': continue;  // the value goes on on the next line
          case 't': c = '\t'; break;
          case 'b': c = '\b'; break;
          case 'n': c = '\n'; break;
          case '"':
          case '\\': c = e; break;
          default: return std::nullopt;
        }
      }
      out += c;
      kept = out.size();
    }
    out.resize(kept);
    return out;
  }

  std::string_view text_;
  size_t at_ = 0;
  std::optional<std::string> section_;
  std::vector<ConfigEntry> entries_;
};

// The path an include names, or empty when it names none.
fs::path IncludePath(std::string_view value, const fs::path& from_file) {
  if (value.empty()) return {};
  if (value == "~" || base::StartsWith(value, "~/")) {
    auto home = platform::HomeDir();
    if (!home) return {};
    // The slash after "~" is dropped as well: joining the home folder with an absolute "/x" would
    // give "/x" alone. For "~" itself the rest is empty.
    return *home / std::string(value.substr(value.size() > 1 ? 2 : 1));
  }
  fs::path p{std::string(value)};
  if (p.is_relative()) p = from_file.parent_path() / p;
  return p;
}

// The condition of an includeIf is not evaluated, so its file is read even where git would pass it
// by, and the result can hold more entries than git uses there.
bool IsInclude(std::string_view key) {
  return key == "include.path" || (base::StartsWith(key, "includeif.") && base::EndsWith(key, ".path"));
}

base::Status ReadFileInto(const fs::path& file, int depth, std::vector<ConfigEntry>& out) {
  // Also ends a file that includes itself, directly or through others. Depths 0 to
  // kMaxIncludeDepth are read; the next one fails the whole read.
  if (depth > kMaxIncludeDepth) {
    return base::Fail(base::Errorf("failed to read git config {}: includes nested too deep", file.string()));
  }
  std::error_code ec;
  auto status = fs::status(file, ec);
  if (status.type() == fs::file_type::not_found) return base::Ok();
  auto text = platform::ReadFile(file);
  if (!text) return base::Fail(base::Errorf("failed to read git config {}: {}", file.string(), text.error().message()));
  for (auto& e : ParseConfig(*text)) {
    const bool include = IsInclude(e.key) && !e.bare;
    // Worked out before the move below empties `e`. The included entries follow their include
    // directly, keeping the order in which a later value overrides an earlier one.
    fs::path target = include ? IncludePath(e.value, file) : fs::path();
    out.push_back(std::move(e));
    if (target.empty()) continue;
    if (auto st = ReadFileInto(target, depth + 1, out); !st) return st;
  }
  return base::Ok();
}

// Values git reads as a boolean.
bool IsBoolean(std::string_view value) {
  std::string v = base::ToLower(base::TrimSpace(value));
  return v.empty() || v == "true" || v == "false" || v == "yes" || v == "no" || v == "on" || v == "off" ||
         v == "1" || v == "0";
}

// "section.sub.name" split at its first and last dots.
struct KeyParts {
  std::string_view section, sub, name;
};
// "diff.a.b.textconv" gives section diff, sub "a.b", name textconv, as a subsection may hold dots;
// "core.pager" has one dot and leaves `sub` empty. The parts are views into `key` and last as long
// as it does.
KeyParts Split(std::string_view key) {
  KeyParts k;
  size_t first = key.find('.');
  size_t last = key.rfind('.');
  if (first == std::string_view::npos) {
    k.section = key;
    return k;
  }
  k.section = key.substr(0, first);
  k.name = key.substr(last + 1);
  if (last > first) k.sub = key.substr(first + 1, last - first - 1);
  return k;
}

bool NamesProgram(const ConfigEntry& e) {
  const auto k = Split(e.key);
  if (k.section == "core") {
    if (!k.sub.empty()) return false;
    // core.fsmonitor holds either a boolean, for git's built-in monitor, or a command, so the
    // value has to decide.
    if (k.name == "fsmonitor" || k.name == "pager") return !IsBoolean(e.value);
    return k.name == "sshcommand" || k.name == "gitproxy" || k.name == "askpass" || k.name == "hookspath";
  }
  if (k.section == "pager") return !IsBoolean(e.value);
  if (k.section == "diff") {
    if (k.sub.empty()) return k.name == "external";
    return k.name == "textconv" || k.name == "command";
  }
  if (k.section == "filter") return !k.sub.empty();
  if (k.section == "gpg") return k.name == "program";
  return false;
}

bool IsGitDir(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / "HEAD", ec) && fs::is_directory(dir / "objects", ec);
}

}  // namespace

// A linked worktree's git folder holds a `commondir` file leading to the main one:
// /r/.git/worktrees/w with "../.." leads to /r/.git. Without the file, or with a blank one, the
// folder is its own common folder.
fs::path CommonDir(const fs::path& git_dir) {
  auto text = platform::ReadFile(git_dir / "commondir");
  if (!text) return git_dir;
  fs::path common{std::string(base::TrimSpace(*text))};
  if (common.empty()) return git_dir;
  return common.is_relative() ? git_dir / common : common;
}

std::vector<ConfigEntry> ParseConfig(std::string_view text) { return Reader(text).Entries(); }

namespace {

struct Location {
  fs::path git_dir;
  std::optional<fs::path> top;  // the work tree's top folder; none for a bare repository
  fs::path from;                // the folder looked from, links resolved
};

// From `at`, a folder named as it really is, up.
std::optional<Location> LocateFrom(fs::path at) {
  std::error_code ec;
  const fs::path from = at;
  for (int guard = 0; guard < 4096; ++guard) {
    const fs::path dot = at / ".git";
    auto type = fs::symlink_status(dot, ec).type();
    if (type == fs::file_type::symlink) type = fs::status(dot, ec).type();
    if (type == fs::file_type::directory) return Location{dot, at, from};
    if (type == fs::file_type::regular) {
      auto text = platform::ReadFile(dot);
      if (text) {
        std::string_view t = base::TrimSpace(*text);
        if (base::StartsWith(t, "gitdir:")) {
          fs::path target{std::string(base::TrimSpace(t.substr(7)))};
          // Linked worktrees and submodules have a file here; a relative target is taken from the
          // folder holding that file. A file without the "gitdir:" start is passed over and the
          // walk goes on.
          return Location{target.is_relative() ? at / target : target, at, from};
        }
      }
    }
    // A bare repository, or a start inside a `.git` folder: there is no work tree to name, so
    // `top` stays empty.
    if (IsGitDir(at)) return Location{at, std::nullopt, from};
    if (at == at.root_path() || !at.has_parent_path()) break;
    at = at.parent_path();
  }
  return std::nullopt;
}

std::optional<Location> Locate(const fs::path& dir) {
  std::error_code ec;
  // Links are resolved first, so that going up follows real parents. The end of the path need not
  // exist.
  fs::path at = fs::weakly_canonical(dir, ec);
  if (ec || at.empty()) return std::nullopt;
  return LocateFrom(std::move(at));
}

}  // namespace

std::optional<RepositoryPlace> FindRepositoryFrom(const fs::path& real_dir) {
  if (real_dir.empty() || !real_dir.is_absolute()) return std::nullopt;
  auto where = LocateFrom(real_dir);
  if (!where) return std::nullopt;
  return RepositoryPlace{std::move(where->git_dir), std::move(where->top)};
}

std::optional<fs::path> FindGitDir(const fs::path& dir) {
  auto where = Locate(dir);
  if (!where) return std::nullopt;
  return where->git_dir;
}

std::optional<fs::path> FindWorkTree(const fs::path& dir) {
  auto where = Locate(dir);
  if (!where) return std::nullopt;
  return where->top;
}

std::optional<std::vector<std::string>> TrackedPaths(const fs::path& dir) {
  auto where = Locate(dir);
  if (!where) return std::vector<std::string>{};
  if (!where->top) return std::nullopt;
  // The index lies in the worktree's own git folder, unlike the shared config, so CommonDir is not
  // used.
  const fs::path index = where->git_dir / "index";
  std::error_code ec;
  if (fs::symlink_status(index, ec).type() == fs::file_type::not_found) return std::vector<std::string>{};
  auto data = platform::ReadFile(index);
  if (!data) return std::nullopt;
  auto entries = ReadIndexEntries(*data);
  if (!entries) return std::nullopt;
  std::string below = where->from.lexically_relative(*where->top).generic_string();
  if (below == ".") below.clear();
  if (base::StartsWith(below, "..")) return std::nullopt;
  std::vector<std::string> out;
  // The closing slash keeps "app" from matching "apple/x" in RelativeToPrefix.
  const std::string prefix = below.empty() ? below : below + "/";
  for (auto& e : *entries) out.push_back(RelativeToPrefix(prefix, e.path));
  return out;
}

// Paths outside climb to the top and come down again, without looking for a shared part: with
// prefix "app/src/", "app/src/a.c" gives "a.c" and "app/lib/b.c" gives "../../app/lib/b.c". An
// empty prefix leaves the path as it is.
std::string RelativeToPrefix(std::string_view prefix, std::string_view path) {
  if (base::StartsWith(path, prefix)) return std::string(path.substr(prefix.size()));
  std::string up;
  for (char c : prefix) {
    if (c == '/') up += "../";
  }
  return up + std::string(path);
}

base::Result<std::vector<ConfigEntry>> ReadRepositoryConfig(const fs::path& git_dir) {
  std::vector<ConfigEntry> out;
  // The shared config comes first, then the worktree's own, as git lets the later value win. The
  // second is read without asking whether extensions.worktreeConfig turns it on.
  if (auto st = ReadFileInto(CommonDir(git_dir) / "config", 0, out); !st) return base::Fail(st.error());
  if (auto st = ReadFileInto(git_dir / "config.worktree", 0, out); !st) return base::Fail(st.error());
  return out;
}

// Goes by entry, not by the value that wins: a later entry does not take back an earlier one, and
// a key can be listed twice.
std::vector<std::string> ProgramKeys(const std::vector<ConfigEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (NamesProgram(e)) out.push_back(e.key);
  }
  return out;
}

base::Result<std::vector<std::string>> RepositoryPrograms(const fs::path& dir) {
  auto git_dir = FindGitDir(dir);
  if (!git_dir) return std::vector<std::string>{};
  auto entries = ReadRepositoryConfig(*git_dir);
  if (!entries) return base::Fail(entries.error());
  auto out = ProgramKeys(*entries);
  std::error_code ec;
  // git runs this hook when it writes the index, which even a status can do. Hooks lie in the
  // common folder, so linked worktrees share them. The execute bit is not looked at.
  if (fs::exists(CommonDir(*git_dir) / "hooks" / "post-index-change", ec)) out.emplace_back("hooks/post-index-change");
  return out;
}

}  // namespace quorvane::git
