#include "git/history.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/context.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "git/repo_config.hpp"
#include "git/runner.hpp"
#include "platform/fs.hpp"

namespace quorvane::git {
namespace {

namespace fs = std::filesystem;

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An object id as git prints it: 40 or 64 hexadecimal digits.
bool IsObjectId(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  for (char c : s) {
    if (!IsHexDigit(c)) return false;
  }
  return true;
}

// What a history read from a repository depends on: every ref and reflog (loose files,
// packed-refs), HEAD and the index of each worktree, and the folders of the object store
// (a loose object added changes its folder). Each entry is a path with its version.
struct StateEntry {
  std::string path;
  platform::FileVersion version;
  bool dir = false;
  bool operator==(const StateEntry&) const = default;
};
using State = std::vector<StateEntry>;

// Beyond this many entries (refs and reflogs) the state is not worth taking.
constexpr size_t kMaxStateEntries = 20000;

// Adds `path` (missing: nothing) and, for a folder, everything below it when `deep`.
bool AddToState(const fs::path& path, bool deep, State& state) {
  auto v = platform::VersionOf(path);
  if (!v) return v.error().IsNotFound();
  std::error_code ec;
  const bool dir = fs::is_directory(path, ec);
  state.push_back({path.string(), *v, dir});
  if (!dir || !deep) return true;
  for (fs::recursive_directory_iterator it(path, ec), end; it != end; it.increment(ec)) {
    if (ec || state.size() > kMaxStateEntries) return false;
    auto entry = platform::VersionOf(it->path());
    if (!entry) return false;
    state.push_back({it->path().string(), *entry, it->is_directory(ec)});
  }
  return !ec;
}

std::optional<State> StateOf(const fs::path& git_dir) {
  const fs::path common = CommonDir(git_dir);
  State state;
  for (const fs::path& file : {git_dir / "HEAD", git_dir / "index", common / "HEAD", common / "index",
                               common / "packed-refs", common / "shallow",
                               common / "objects" / "info" / "alternates"}) {
    if (!AddToState(file, false, state)) return std::nullopt;
  }
  for (const fs::path& folder : {common / "refs", common / "logs", common / "worktrees", git_dir / "logs"}) {
    if (!AddToState(folder, true, state)) return std::nullopt;
  }
  // The store's own folders: one look each, not their objects.
  const fs::path objects = common / "objects";
  std::error_code ec;
  for (fs::directory_iterator it(objects, ec), end; it != end; it.increment(ec)) {
    if (ec || !AddToState(it->path(), false, state)) return std::nullopt;
  }
  if (ec || !AddToState(objects, false, state)) return std::nullopt;
  return state;
}

struct Kept {
  State state;
  std::optional<History> history;
};

std::mutex g_kept_mu;
// The last history read of each folder asked about, with the repository's state then.
std::map<std::pair<std::string, size_t>, std::shared_ptr<const Kept>> g_kept;
constexpr size_t kKeptRepositories = 16;

std::optional<History> Read(const fs::path& dir, size_t max_objects);

}  // namespace

std::optional<History> ReadHistory(const fs::path& dir, size_t max_objects) {
  const auto git_dir = FindGitDir(dir);
  if (!git_dir) return History{};
  const std::pair<std::string, size_t> key{dir.string(), max_objects};
  // A folder changed within the file system's clock step of its recorded time could keep
  // that time through a later change; a state holding one this recent is not kept.
  constexpr int64_t kSettledNs = 2'000'000'000;
  const int64_t began = base::UnixNano();
  auto state = StateOf(*git_dir);
  if (state) {
    std::lock_guard lock(g_kept_mu);
    if (auto it = g_kept.find(key); it != g_kept.end() && it->second->state == *state) return it->second->history;
  }
  auto history = Read(dir, max_objects);
  const bool settled = state && std::all_of(state->begin(), state->end(), [&](const StateEntry& e) {
                         return !e.dir || e.version.modified_ns < began - kSettledNs;
                       });
  std::lock_guard lock(g_kept_mu);
  if (!settled) {
    g_kept.erase(key);
  } else {
    if (g_kept.size() >= kKeptRepositories && !g_kept.contains(key)) g_kept.erase(g_kept.begin());
    g_kept[key] = std::make_shared<const Kept>(Kept{std::move(*state), history});
  }
  return history;
}

bool MayNameObjectId(std::string_view word) {
  size_t run = 0;
  for (char c : word) {
    run = IsHexDigit(c) ? run + 1 : 0;
    if (run >= 4) return true;
  }
  return false;
}

namespace {

std::optional<History> Read(const fs::path& dir, size_t max_objects) {
  const std::string at = dir.string();
  // Where the folder lies in the work tree; git finding no repository here shows nothing.
  auto where = RunGit(base::Context::Background(),
                      {.args = {"rev-parse", "--show-prefix"}, .dir = at, .output = GitOutputMode::kSeparate});
  if (!where) return std::nullopt;
  if (!where->exit) return History{};
  // How large the store is, from the counts in its pack indexes: cheap whatever the size.
  // Objects shared from another store (an "alternate") are not counted there.
  auto count = RunGit(base::Context::Background(),
                      {.args = {"count-objects", "-v"}, .dir = at, .output = GitOutputMode::kSeparate});
  if (!count || !count->exit) return std::nullopt;
  size_t counted = 0;
  for (std::string_view line : base::SplitLines(count->output)) {
    if (base::StartsWith(line, "alternate:")) return std::nullopt;
    for (std::string_view key : {"count: ", "in-pack: "}) {
      if (base::StartsWith(line, key)) counted += std::strtoull(std::string(line.substr(key.size())).c_str(), nullptr, 10);
    }
  }
  if (counted > max_objects) return std::nullopt;

  auto run = RunGitAll(base::Context::Background(),
                       {
                           {.args = {"cat-file", "--batch-all-objects", "--batch-check=%(objectname)", "--unordered"},
                            .dir = at,
                            .output = GitOutputMode::kSeparate},
                           {.args = {"rev-list", "--objects", "--all", "--reflog", "--indexed-objects"},
                            .dir = at,
                            .output = GitOutputMode::kSeparate},
                       });
  for (const auto& r : run) {
    if (!r || !r->exit) return std::nullopt;
  }
  const std::string& all = run[0]->output;
  size_t stored = 0;
  for (char c : all) stored += c == '\n';
  if (stored > max_objects) return std::nullopt;

  const std::string prefix(base::TrimSpace(where->output));  // "sub/dir/" or ""
  History h;
  std::set<std::string_view> reached, named;
  for (std::string_view line : base::SplitLines(run[1]->output)) {
    const size_t space = line.find(' ');
    const std::string_view id = line.substr(0, space);
    // A line that is no listing of an object (a name holding a line break) is one
    // whose path cannot be told.
    if (!IsObjectId(id)) return std::nullopt;
    reached.insert(id);
    if (space == std::string_view::npos) continue;  // a commit
    std::string_view path = line.substr(space + 1);
    if (path.empty()) continue;  // a commit's root folder
    // A path above the folder (a workspace inside a larger repository) is named from
    // the folder with "../": git shows it too, and it is outside.
    if (base::StartsWith(prefix, std::string(path) + "/")) continue;  // a folder holding it
    if (named.insert(path).second) h.paths.push_back(RelativeToPrefix(prefix, path));
  }
  h.unreachable = stored > reached.size();
  return h;
}

}  // namespace

}  // namespace quorvane::git
