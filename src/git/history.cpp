#include "git/history.hpp"

#include <cstdlib>
#include <set>
#include <string_view>

#include "base/context.hpp"
#include "base/text.hpp"
#include "git/repo_config.hpp"
#include "git/runner.hpp"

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

}  // namespace

bool MayNameObjectId(std::string_view word) {
  size_t run = 0;
  for (char c : word) {
    run = IsHexDigit(c) ? run + 1 : 0;
    if (run >= 4) return true;
  }
  return false;
}

std::optional<History> ReadHistory(const fs::path& dir, size_t max_objects) {
  if (!FindGitDir(dir)) return History{};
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

}  // namespace quorvane::git
