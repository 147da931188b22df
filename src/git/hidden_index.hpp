// Indexes for a view of the workspace that hides some files: in a copy of a repository's
// index, each tracked file the view hides is marked as not checked out (git's
// skip-worktree bit, as a sparse checkout marks it). Shown in place of the repository's
// own index, it makes git in that view treat those files as left out of the work tree,
// which it says ("You are in a sparse checkout with 90% of tracked files present" while
// core.sparseCheckout is on), instead of calling them deleted or changed; and git diff,
// git grep and git status read nothing of them from the work tree. Where the view shows
// something at such a path (an empty stand-in), git must also be told to expect it
// (sparse.expectFilesOutsideOfPatterns), or it clears the mark of a file it finds.
//
// The copies are made through git (update-index, with the repository's programs off)
// in a folder of the caller's, named by what they hold, so an unchanged index and hidden
// set give the same copy and a changed one a new name.
//
//   for (auto& s : git::IndexesForHidden(hidden, product / "sandbox-index"))
//     confinement.replaced.push_back({s.copy.string(), s.index.string()});
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/confinement.hpp"

namespace quorvane::git {

struct IndexStandIn {
  std::filesystem::path copy;   // the copy with the hidden files marked, in `store`
  std::filesystem::path index;  // the repository's own index it stands in for
};

// For every repository holding one of the `hidden` paths (absolute; a folder stands for
// everything below it) whose index tracks such a path, the copy to show in place of its
// index. A repository whose index cannot be read or copied (a sparse or split index, a
// failing git) gets none. `store` is created when needed (mode 0700); older copies there
// beyond the last few dozen are removed.
//
// `picture`, when not 0, names the state of the file system the hidden paths were found
// in (no folder holding one of them, nor any repository around them, changed while it
// stays the same): the repositories found for the same list in the same picture are
// used again, and only the indexes are looked at.
std::vector<IndexStandIn> IndexesForHidden(const std::vector<platform::HiddenPath>& hidden,
                                           const std::filesystem::path& store, uint64_t picture = 0);

}  // namespace quorvane::git
