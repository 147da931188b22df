// The git commands of batch runs: the workspace's repository checks, worktree diffs
// and applying a patch. Each runs the git program in an explicit folder with the
// variables that would redirect git to another repository or index left out.
// Failures read "git <args> failed: <cause>\n<git's output>".
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace quorvane::batch::gitops {

[[nodiscard]] base::Status Git(const std::string& dir, const std::vector<std::string>& args);
// Combined output, trimmed of white space at both ends.
[[nodiscard]] base::Result<std::string> GitOutput(const std::string& dir, const std::vector<std::string>& args);
// Combined output, byte for byte (patches).
[[nodiscard]] base::Result<std::string> GitOutputRaw(const std::string& dir, const std::vector<std::string>& args);
// "git apply" (with "--check" when `check`) in `dir`, the patch on standard input.
[[nodiscard]] base::Status GitApply(const std::string& dir, const std::string& patch, bool check);

// A work tree with a valid HEAD (a repository without a commit is not one).
bool IsGitRepo(const std::string& dir);

// Marks the untracked, not ignored files of the worktree intent-to-add, so that
// "git diff" shows them as new files. Deletions and edits stay unstaged.
[[nodiscard]] base::Status MarkUntrackedIntentToAdd(const std::string& dir);

struct WorktreeDiff {
  std::string stat;   // "git diff --stat", trimmed; empty when git failed
  std::string patch;  // "git diff --binary", untrimmed
};
// The worktree's changes against its index, untracked files included.
[[nodiscard]] base::Result<WorktreeDiff> ReadWorktreeDiff(const std::string& dir);

}  // namespace quorvane::batch::gitops
