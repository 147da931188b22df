// The configuration a repository carries with it, read as text without running git.
//
// A workspace's repository is outside input: its `.git/config` may name programs that
// git runs on its own while it shows status, differences or history (a file-system
// monitor, a pager, text conversions, filters, hooks). The product's own git calls
// switch those off (runner.hpp); the approval of the model's git commands asks the user
// when the repository names any (RepositoryPrograms).
//
// Reading follows git's file format: "[section]", "[section \"sub\"]" and the old
// "[section.sub]" headers, "name = value" and bare "name" (true) lines, quotes,
// backslash escapes and continuation lines, "#" and ";" comments. Section and key names
// are compared without case, subsections as written. Includes ("include.path" and every
// "includeIf.<condition>.path", whatever the condition, so that nothing a condition could
// switch on is missed) are followed up to kMaxIncludeDepth files deep; a relative include
// is taken from the including file's folder, "~/" from HOME. A line the reader cannot
// make sense of is skipped, as is the rest of a header it cannot close.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quorvane::git {

inline constexpr int kMaxIncludeDepth = 10;

struct ConfigEntry {
  std::string key;    // "section.name" or "section.subsection.name"; section and name lower case
  std::string value;  // as git reads it; a bare name reads "true"
  bool bare = false;  // written as a bare name (a boolean true)
  bool operator==(const ConfigEntry&) const = default;
};

// The entries of one file's text, in order; includes are not followed here.
std::vector<ConfigEntry> ParseConfig(std::string_view text);

// The git folder of the repository git would find from `dir`: a ".git" folder, or the
// folder a ".git" file names ("gitdir: <path>", relative to the file's folder), in `dir`
// or the nearest folder above it; or `dir` or a folder above when it is itself a git
// folder (a "HEAD" file beside an "objects" folder). nullopt when there is none.
std::optional<std::filesystem::path> FindGitDir(const std::filesystem::path& dir);

// The folder a linked worktree's git folder shares with the main one (refs, objects,
// configuration), as its "commondir" names it; the git folder itself otherwise.
std::filesystem::path CommonDir(const std::filesystem::path& git_dir);

// The folder holding the ".git" entry FindGitDir finds from `dir`: the work tree as a
// clone lays it out. nullopt outside a repository and inside a git folder.
std::optional<std::filesystem::path> FindWorkTree(const std::filesystem::path& dir);

// FindGitDir and FindWorkTree in one look, from a folder named as it really is (no link
// on its path: platform::ResolveLinks gives it so).
struct RepositoryPlace {
  std::filesystem::path git_dir;
  std::optional<std::filesystem::path> top;  // none inside a git folder
};
std::optional<RepositoryPlace> FindRepositoryFrom(const std::filesystem::path& real_dir);

// The entries of the repository's own configuration files: "config" of the git folder
// (for a linked worktree, that of the common folder its "commondir" names) then its
// "config.worktree", each with its includes where they stand. An absent file adds
// nothing; a file that exists but cannot be read fails ("failed to read git config
// <path>: <cause>"), and so do includes nested deeper than kMaxIncludeDepth.
[[nodiscard]] base::Result<std::vector<ConfigEntry>> ReadRepositoryConfig(const std::filesystem::path& git_dir);

// The entries that make git run a program of the repository's choosing while it shows
// status, differences or history: core.fsmonitor and pagers other than a boolean,
// core.sshCommand, core.gitProxy, core.askPass, core.hooksPath, diff.external,
// diff.<driver>.textconv and .command, every filter.<driver>.* key, gpg.program and
// gpg.<format>.program. Their keys, in order.
std::vector<std::string> ProgramKeys(const std::vector<ConfigEntry>& entries);

// The paths the index of the repository holding `dir` tracks, relative to `dir` (those
// above it, in a larger repository, as "../" paths: git shows them too): what git shows
// of the work tree when it shows differences, history or matches. Empty outside a
// repository or before anything was added; nullopt when that cannot be told (a bare
// repository, an index ReadIndexEntries refuses).
std::optional<std::vector<std::string>> TrackedPaths(const std::filesystem::path& dir);

// A path relative to the repository's top (`path`) as seen from the folder `prefix`
// below the top ("app/sub/", "" for the top itself): relative to that folder, "../"
// leading up to the top for a path outside it.
std::string RelativeToPrefix(std::string_view prefix, std::string_view path);

// Why git commands run in `dir` would start programs the repository names: the keys of
// ProgramKeys, and "hooks/post-index-change" when that hook (which a status refresh runs)
// stands in the hooks folder. Empty outside a repository. Fails when the configuration
// cannot be read (the caller then cannot tell).
[[nodiscard]] base::Result<std::vector<std::string>> RepositoryPrograms(const std::filesystem::path& dir);

}  // namespace quorvane::git
