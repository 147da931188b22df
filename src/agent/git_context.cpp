#include "agent/git_context.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "git/runner.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/tree_watch.hpp"

namespace quorvane::agent {

namespace fs = std::filesystem;

namespace {

// Paths given to one diff at most: enough to fill the preview many times over, and a
// command line of modest length.
constexpr size_t kDiffBatch = 200;
// Paths that may have changed since the last block, past which a change is gathered
// as a new one (status first, then the diffs of what it names).
constexpr size_t kMaxTouched = 200;

// One line of `git status --porcelain -z`: two status letters, the path from the top,
// and for a rename or copy the path it came from.
struct Entry {
  char x = ' ';
  char y = ' ';
  std::string path;
  std::string orig;
};

bool RenameLetter(char c) { return c == 'R' || c == 'C'; }

std::vector<Entry> ParseStatus(std::string_view z) {
  std::vector<Entry> out;
  size_t at = 0;
  auto field = [&]() -> std::string_view {
    size_t end = z.find('\0', at);
    if (end == std::string_view::npos) end = z.size();
    std::string_view f = z.substr(at, end - at);
    at = end + 1;
    return f;
  };
  while (at < z.size()) {
    std::string_view f = field();
    if (f.size() < 4) continue;
    Entry e{f[0], f[1], std::string(f.substr(3)), {}};
    if (RenameLetter(e.x) || RenameLetter(e.y)) e.orig = std::string(field());
    out.push_back(std::move(e));
  }
  return out;
}

bool Staged(const Entry& e) { return e.x != ' ' && e.x != '?' && e.x != '!'; }
bool Unstaged(const Entry& e) { return e.y != ' ' && e.y != '?' && e.y != '!'; }
bool Untracked(const Entry& e) { return e.x == '?'; }

// What git reads besides the work tree, and how the block names paths.
struct Facts {
  std::string prefix;  // the workspace below the top, "app/" (empty at the top)
  fs::path top, git_dir, common_dir;
  std::string head_ref;  // "refs/heads/main"; empty when HEAD names no branch
  bool quote_all = true;
  bool config_known = false;  // the configuration files git reads were listed
  std::vector<fs::path> includes;  // files the configuration names (included, ignore, attributes)
};

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  for (auto& l : base::Split(text, "\n")) out.push_back(std::move(l));
  return out;
}

bool ConfigTrue(std::string_view v) {
  std::string s = base::ToLower(base::TrimSpace(v));
  return s.empty() || s == "true" || s == "yes" || s == "on" || s == "1";
}

fs::path HomePath(std::string_view value, const fs::path& relative_to) {
  std::string v(base::TrimSpace(value));
  if (v.starts_with("~/")) {
    if (auto home = platform::HomeDir()) return *home / v.substr(2);
  }
  fs::path p(v);
  return p.is_absolute() ? p : relative_to / p;
}

// The listing of `git config --list --show-origin --null`: the files it came from, the
// files it names, and core.quotePath.
void ReadConfig(std::string_view z, const fs::path& cwd, Facts& f) {
  std::vector<std::string_view> parts;
  for (size_t at = 0; at < z.size();) {
    size_t end = z.find('\0', at);
    if (end == std::string_view::npos) end = z.size();
    parts.push_back(z.substr(at, end - at));
    at = end + 1;
  }
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    std::string_view origin = parts[i], kv = parts[i + 1];
    fs::path file;
    if (origin.starts_with("file:")) {
      file = fs::path(std::string(origin.substr(5)));
      if (file.is_relative()) file = cwd / file;
      f.includes.push_back(file);
    }
    const size_t nl = kv.find('\n');
    const std::string key = base::ToLower(kv.substr(0, nl));
    const std::string_view value = nl == std::string_view::npos ? std::string_view() : kv.substr(nl + 1);
    const fs::path here = file.empty() ? cwd : file.parent_path();
    if (key == "core.quotepath") f.quote_all = ConfigTrue(value);
    if (key == "core.excludesfile" || key == "core.attributesfile" || key == "include.path" ||
        (key.starts_with("includeif.") && key.ends_with(".path"))) {
      f.includes.push_back(HomePath(value, here));
    }
  }
  f.config_known = true;
}

// Every file whose change can change what status or diff report, besides the work tree.
std::vector<fs::path> GitFiles(const Facts& f, const fs::path& workspace) {
  std::vector<fs::path> out = {f.git_dir / "HEAD",          f.git_dir / "index",
                               f.git_dir / "config.worktree", f.git_dir / "info" / "sparse-checkout",
                               f.common_dir / "config",       f.common_dir / "packed-refs",
                               f.common_dir / "info" / "exclude", f.common_dir / "info" / "attributes",
                               f.common_dir / "info" / "sparse-checkout", f.top / ".gitmodules",
                               "/etc/gitconfig", "/etc/gitattributes"};
  if (!f.head_ref.empty()) out.push_back(f.common_dir / f.head_ref);
  fs::path xdg = platform::env::Get("XDG_CONFIG_HOME");
  if (auto home = platform::HomeDir()) {
    out.push_back(*home / ".gitconfig");
    if (xdg.empty()) xdg = *home / ".config";
  }
  if (!xdg.empty()) {
    for (const char* name : {"config", "ignore", "attributes"}) out.push_back(xdg / "git" / name);
  }
  out.insert(out.end(), f.includes.begin(), f.includes.end());
  // The ignore and attribute files of the folders above the workspace, up to the top;
  // those inside it are watched with the rest of the workspace.
  if (workspace != f.top) {
    out.push_back(f.top / ".git");
    for (fs::path dir = workspace.parent_path();; dir = dir.parent_path()) {
      out.push_back(dir / ".gitignore");
      out.push_back(dir / ".gitattributes");
      if (dir == f.top || dir == dir.parent_path()) break;
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

using Stamps = std::vector<std::optional<platform::FileStamp>>;

Stamps StampsOf(const std::vector<fs::path>& files) {
  Stamps out;
  out.reserve(files.size());
  for (const auto& p : files) {
    auto s = platform::StampOf(p);
    out.push_back(s ? std::optional<platform::FileStamp>(*s) : std::nullopt);
  }
  return out;
}

// Git pointed at another repository, index or configuration by the environment: what
// it reads is then not what the watch looks at.
bool EnvironmentRedirectsGit() {
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY",
                           "GIT_CONFIG", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_CONFIG_COUNT"}) {
    if (!platform::env::Get(name).empty()) return true;
  }
  return false;
}

git::GitCommand Command(const std::string& dir, std::vector<std::string> args) {
  return git::GitCommand{.args = std::move(args), .dir = dir, .output = git::GitOutputMode::kSeparate};
}

bool Ran(const base::Result<git::GitOutcome>& r) { return r && r->exit; }

bool Below(const fs::path& path, const fs::path& dir) {
  const std::string p = path.string(), d = dir.string();
  return p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/';
}

}  // namespace

namespace detail {

std::string QuotedPath(std::string_view path, bool quote_all) {
  auto must = [&](unsigned char c) { return c < 0x20 || c == 0x7f || c == '"' || c == '\\' || (quote_all && c >= 0x80); };
  // A space does not need an escape, but the short status quotes a path that holds one.
  if (std::none_of(path.begin(), path.end(), [&](char c) { return c == ' ' || must(static_cast<unsigned char>(c)); })) {
    return std::string(path);
  }
  std::string out = "\"";
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (must(c)) {
          out += fmt::format("\\{:03o}", c);
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

}  // namespace detail

struct GitContextGatherer::State {
  const git::Manager* git = nullptr;
  GitPathHidden hidden;
  bool watching = true;  // kept between requests (else gathered once)
  std::mutex mu;
  uint64_t gathered = 0;

  // What the last block was gathered from.
  std::optional<Facts> facts;
  bool sound = false;  // the watch sees every change (see the header)
  std::unique_ptr<platform::TreeWatch> watch;
  std::vector<fs::path> files;
  Stamps stamps;
  bool kept = false;  // a block is kept
  bool recheck = false;  // what the block depends on was listed afresh: gather once more
  std::string rules;
  std::string text;
  std::string staged;                   // the staged diff shown (its first part, when long)
  std::set<std::string> unstaged;       // paths whose unstaged changes were diffed
  std::set<std::string> untracked;      // untracked files named one by one

  // The workspace by its real path, as git names the top and the watch names changes.
  fs::path Workspace() const {
    std::error_code ec;
    fs::path real = fs::weakly_canonical(fs::absolute(fs::path(git->Cwd()), ec), ec);
    return ec ? fs::path(git->Cwd()) : real;
  }

  // Each path judged once a gather.
  mutable std::map<std::string, bool> judged;

  bool Visible(const std::string& rel) const {
    std::string p = rel;
    if (!p.empty() && p.back() == '/') p.pop_back();
    if (!facts->prefix.empty() && !(p + "/").starts_with(facts->prefix)) return false;
    if (!hidden) return true;
    auto [it, fresh] = judged.try_emplace(p, false);
    if (fresh) it->second = !hidden(facts->top / p);
    return it->second;
  }

  // A path relative to the top as the workspace's short status names it.
  std::string Shown(const std::string& rel) const {
    return detail::QuotedPath(std::string_view(rel).substr(facts->prefix.size()), facts->quote_all);
  }

  base::Result<Facts> ReadFacts(std::vector<base::Result<git::GitOutcome>>& runs) {
    if (!Ran(runs[0])) return base::Fail("not in a work tree");
    auto lines = Lines(runs[0]->output);
    if (lines.size() < 5 || lines[0] != "true") return base::Fail("not in a work tree");
    Facts f;
    f.prefix = lines[1];
    f.top = lines[2];
    f.git_dir = lines[3];
    f.common_dir = lines[4];
    if (Ran(runs[1])) f.head_ref = std::string(base::TrimSpace(runs[1]->output));
    if (Ran(runs[2])) ReadConfig(runs[2]->output, Workspace(), f);
    return f;
  }

  static std::vector<git::GitCommand> FactCommands(const std::string& dir) {
    return {Command(dir, {"rev-parse", "--is-inside-work-tree", "--show-prefix", "--show-toplevel",
                          "--absolute-git-dir", "--path-format=absolute", "--git-common-dir"}),
            Command(dir, {"symbolic-ref", "-q", "HEAD"}),
            Command(dir, {"config", "--list", "--show-origin", "--null"})};
  }

  static git::GitCommand StatusCommand(const std::string& dir) {
    return Command(dir, {"--no-optional-locks", "status", "--porcelain=v1", "-z"});
  }

  static git::GitCommand DiffCommand(const std::string& dir, bool cached, const std::vector<std::string>& paths,
                                     size_t from) {
    std::vector<std::string> args = {"--no-optional-locks", "diff"};
    if (cached) args.emplace_back("--cached");
    args.emplace_back("--");
    for (size_t i = from; i < paths.size() && i < from + kDiffBatch; ++i) args.push_back(":(top,literal)" + paths[i]);
    return Command(dir, std::move(args));
  }

  // The diffs of the paths, staged and unstaged, at the same time; a side is read in
  // batches until it fills the preview. Nullopt when git fails.
  std::optional<std::pair<std::string, std::string>> Diffs(const base::Context& ctx,
                                                           const std::vector<std::string>* staged_paths,
                                                           const std::vector<std::string>* unstaged_paths) {
    const std::string dir = git->Cwd();
    std::string out[2];
    const std::vector<std::string>* lists[2] = {staged_paths, unstaged_paths};
    size_t next[2] = {0, 0};
    for (;;) {
      std::vector<git::GitCommand> cmds;
      std::vector<int> sides;
      for (int s = 0; s < 2; ++s) {
        if (!lists[s] || next[s] >= lists[s]->size() || out[s].size() >= kGitContextDiffBytes) continue;
        cmds.push_back(DiffCommand(dir, s == 0, *lists[s], next[s]));
        sides.push_back(s);
        next[s] += kDiffBatch;
      }
      if (cmds.empty()) break;
      auto runs = git::RunGitAll(ctx, cmds);
      for (size_t i = 0; i < runs.size(); ++i) {
        if (!Ran(runs[i])) return std::nullopt;
        out[sides[i]] += runs[i]->output;
      }
    }
    return std::make_pair(std::string(base::TrimSpace(out[0])), std::string(base::TrimSpace(out[1])));
  }

  std::string Render(const std::vector<Entry>& entries, std::string_view staged, std::string_view unstaged) const {
    std::vector<std::string> lines;
    for (const auto& e : entries) {
      const bool path_seen = Visible(e.path);
      const bool renamed = !e.orig.empty();
      const bool orig_seen = renamed && Visible(e.orig);
      if (renamed) {
        // A side left out reads as git reads it with that side excluded: the new path
        // alone was added, the old one alone was deleted (by a rename) or kept (a copy).
        auto alone = [](char c) { return RenameLetter(c) ? 'A' : c; };
        if (path_seen && orig_seen) {
          lines.push_back(fmt::format("{}{} {} -> {}", e.x, e.y, Shown(e.orig), Shown(e.path)));
        } else if (path_seen) {
          lines.push_back(fmt::format("{}{} {}", alone(e.x), alone(e.y), Shown(e.path)));
        } else if (orig_seen && (e.x == 'R' || e.y == 'R')) {
          lines.push_back(fmt::format("{}{} {}", e.x == 'R' ? 'D' : ' ', e.y == 'R' ? 'D' : ' ', Shown(e.orig)));
        }
        continue;
      }
      if (path_seen) lines.push_back(fmt::format("{}{} {}", e.x, e.y, Shown(e.path)));
    }
    std::string out =
        "\n\n### 📜 GIT CONTEXT (Current Workspace State)\nThis is a snapshot of your current working directory in "
        "Git.\n";
    if (lines.empty()) return out + "- Status: Working tree is clean.\n";
    out += "- Status (Short):\n";
    if (lines.size() <= kGitContextStatusLines) {
      out += base::Join(lines, "\n") + "\n";
    } else {
      lines.resize(kGitContextStatusLines);
      out += base::Join(lines, "\n") + "\n... (more changes hidden)\n";
    }
    if (staged.empty() && unstaged.empty()) return out;
    const std::string diff = fmt::format("=== Staged ===\n{}\n\n=== Unstaged ===\n{}", staged, unstaged);
    out += "- Changes Preview (Truncated):\n";
    if (diff.size() <= kGitContextDiffBytes) {
      out += diff + "\n";
    } else {
      out += std::string(base::TruncateUTF8(diff, kGitContextDiffBytes)) + "\n... (diff truncated for brevity)\n";
    }
    return out;
  }

  // What the block keeps of a gather for the next: the paths whose diffs were taken,
  // the untracked files, the text.
  void Keep(const std::vector<Entry>& entries, std::string staged_text, std::string rendered, std::string_view key) {
    unstaged.clear();
    untracked.clear();
    for (const auto& e : entries) {
      if (Unstaged(e) && Visible(e.path)) unstaged.insert(e.path);
      if (Untracked(e) && !e.path.ends_with("/")) untracked.insert(e.path);
    }
    staged = std::move(staged_text);
    text = std::move(rendered);
    rules = std::string(key);
    kept = true;
  }

  void Forget() {
    kept = false;
    facts.reset();
    watch.reset();
    sound = false;
    files.clear();
    stamps.clear();
  }

  // Sets up what is watched for the facts: the files git reads and the workspace's
  // folders. Done before the status runs, so that whatever changes after is seen.
  void Watch(const Facts& f) {
    const fs::path ws = Workspace();
    std::vector<fs::path> next = GitFiles(f, ws);
    if (next != files) {
      files = std::move(next);
      stamps = StampsOf(files);
    }
    if (!watch && watching) {
      auto w = platform::WatchTree(ws);
      if (w) watch = std::move(*w);
    }
    sound = watch && watch->Whole() && f.config_known && !EnvironmentRedirectsGit() &&
            !platform::StampOf(f.top / ".gitmodules");
  }

  struct Look {
    bool changed = true;       // something the block shows may have changed
    bool work_tree_only = false;  // only files of the work tree, listed in `touched`
    std::set<std::string> touched;  // relative to the top
  };

  // What changed since the last look; the stamps become those of now.
  Look LookAgain() {
    Look out;
    if (!sound || !watch || !facts) return out;
    auto changes = watch->Wait(std::chrono::milliseconds(0));
    Stamps now = StampsOf(files);
    const bool files_changed = now != stamps;
    stamps = std::move(now);
    if (!changes || changes->overflow || files_changed || recheck) return out;
    const std::set<fs::path> made(changes->made.begin(), changes->made.end());
    for (const auto& p : changes->paths) {
      if (Below(p, facts->git_dir) || p == facts->git_dir || Below(p, facts->common_dir) || p == facts->common_dir) {
        continue;  // git's own folder: the files it reads are stamped above
      }
      if (!Below(p, facts->top)) continue;
      std::string rel = p.lexically_relative(facts->top).generic_string();
      // An untracked file named on its own, written again but still a file: the status
      // names it as before, and no diff shows it.
      if (untracked.contains(rel) && !made.contains(p)) {
        if (auto st = platform::StatFile(p); st && st->is_regular) continue;
      }
      out.touched.insert(std::move(rel));
    }
    out.work_tree_only = true;
    out.changed = !out.touched.empty();
    return out;
  }

  std::string Gather(const base::Context& ctx, std::string_view key) {
    const std::string dir = git->Cwd();
    const bool first = !facts;
    auto look = first ? Look{} : LookAgain();
    recheck = false;
    judged.clear();
    if (kept && !look.changed && rules == key) return text;
    ++gathered;

    // After a change of work-tree files alone, under the same rules: the status and the
    // unstaged diff of every path that can have changed, at the same time; the staged
    // part as it was.
    if (kept && look.work_tree_only && rules == key) {
      std::set<std::string> maybe = unstaged;
      for (const auto& t : look.touched) {
        if (Visible(t)) maybe.insert(t);
      }
      if (maybe.size() <= kMaxTouched) {
        std::vector<std::string> paths(maybe.begin(), maybe.end());
        std::vector<git::GitCommand> cmds = {StatusCommand(dir)};
        const bool diff_needed = !paths.empty() && staged.size() < kGitContextDiffBytes;
        if (diff_needed) cmds.push_back(DiffCommand(dir, false, paths, 0));
        auto runs = git::RunGitAll(ctx, cmds);
        if (Ran(runs[0]) && (!diff_needed || Ran(runs[1]))) {
          auto entries = ParseStatus(runs[0]->output);
          std::string unstaged_text = diff_needed ? std::string(base::TrimSpace(runs[1]->output)) : std::string();
          // Every path with unstaged changes now must have been among those diffed.
          std::vector<std::string> now;
          for (const auto& e : entries) {
            if (Unstaged(e) && Visible(e.path)) now.push_back(e.path);
          }
          const bool covered = std::all_of(now.begin(), now.end(), [&](const std::string& p) { return maybe.contains(p); });
          if (!covered) {
            std::sort(now.begin(), now.end());
            auto diffs = staged.size() < kGitContextDiffBytes ? Diffs(ctx, nullptr, &now)
                                                              : std::make_optional(std::make_pair(std::string(), std::string()));
            if (!diffs) return Fail();
            unstaged_text = std::move(diffs->second);
          }
          std::string rendered = Render(entries, staged, unstaged_text);
          Keep(entries, staged, rendered, key);
          return rendered;
        }
        // A failed run: gathered anew below.
      }
    }

    // Gathered anew: the facts (git's folders, HEAD's branch, the configuration) and
    // the status at the same time; then the diffs of the paths the status names.
    std::vector<base::Result<git::GitOutcome>> runs;
    if (first) {
      runs = git::RunGitAll(ctx, FactCommands(dir));
      auto f = ReadFacts(runs);
      if (!f) return Fail();
      Watch(*f);
      facts = std::move(*f);
      runs.push_back(git::RunGit(ctx, StatusCommand(dir)));
    } else {
      auto cmds = FactCommands(dir);
      cmds.push_back(StatusCommand(dir));
      runs = git::RunGitAll(ctx, cmds);
      auto f = ReadFacts(runs);
      if (!f) return Fail();
      const std::vector<fs::path> before = files;
      Watch(*f);
      facts = std::move(*f);
      // Files listed anew were stamped after the status ran: look once more next time.
      if (files != before) recheck = true;
    }
    if (!Ran(runs[3])) return Fail();
    auto entries = ParseStatus(runs[3]->output);
    std::vector<std::string> staged_paths, unstaged_paths;
    for (const auto& e : entries) {
      if (Staged(e)) {
        if (Visible(e.path)) staged_paths.push_back(e.path);
        if (!e.orig.empty() && Visible(e.orig)) staged_paths.push_back(e.orig);
      }
      if (Unstaged(e) && Visible(e.path)) unstaged_paths.push_back(e.path);
    }
    std::sort(staged_paths.begin(), staged_paths.end());
    std::sort(unstaged_paths.begin(), unstaged_paths.end());
    auto diffs = Diffs(ctx, &staged_paths, &unstaged_paths);
    if (!diffs) return Fail();
    std::string rendered = Render(entries, diffs->first, diffs->second);
    Keep(entries, diffs->first, rendered, key);
    return rendered;
  }

  std::string Fail() {
    Forget();
    return {};
  }
};

GitContextGatherer::GitContextGatherer(const git::Manager* git, GitPathHidden hidden)
    : s_(std::make_unique<State>()) {
  s_->git = git;
  s_->hidden = std::move(hidden);
}

GitContextGatherer::~GitContextGatherer() = default;

std::string GitContextGatherer::Block(const base::Context& ctx, std::string_view rules) {
  std::lock_guard lock(s_->mu);
  if (!s_->git) return {};
  // No fork when no repository can hold the folder.
  if (git::detail::NoRepositoryCanHold(s_->git->Cwd())) {
    s_->Forget();
    return {};
  }
  return s_->Gather(ctx, rules);
}

uint64_t GitContextGatherer::Gathered() const {
  std::lock_guard lock(s_->mu);
  return s_->gathered;
}

std::string BuildGitContext(const git::Manager* git, const base::Context& ctx, const GitPathHidden& hidden) {
  GitContextGatherer once(git, hidden);
  once.s_->watching = false;
  return once.Block(ctx);
}

}  // namespace quorvane::agent
