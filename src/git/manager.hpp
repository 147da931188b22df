// Git commands against the user's own repository in the workspace folder: whether it is
// a repository, status and differences, staging and committing, and the extra worktrees
// in which workers run apart, with the workspace's uncommitted changes copied into them.
//
// Every command runs git with the workspace as working folder and this process's
// environment. A failure reads "git <sub-command> failed: <cause>\nOutput: <output>".
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace quorvane::git {

class Manager {
 public:
  explicit Manager(std::string cwd) : cwd_(std::move(cwd)) {}

  const std::string& Cwd() const { return cwd_; }

  bool IsRepo(const base::Context& ctx = base::Context::Background()) const;
  bool HasValidHead(const base::Context& ctx = base::Context::Background()) const;
  // The workspace's folder inside the repository ("rev-parse --show-prefix", e.g.
  // "app/"); empty at the top level.
  [[nodiscard]] base::Result<std::string> Prefix(const base::Context& ctx = base::Context::Background()) const;
  // "status --short", trimmed. Paths in `without` (relative to the repository's top
  // folder, as ChangedPaths gives them) are left out.
  [[nodiscard]] base::Result<std::string> Status(const base::Context& ctx = base::Context::Background(),
                                                 const std::vector<std::string>& without = {}) const;
  // Staged then unstaged changes: "=== Staged ===\n…\n\n=== Unstaged ===\n…", or empty
  // text when there are none; paths in `without` are left out, as for Status.
  [[nodiscard]] base::Result<std::string> Diff(const base::Context& ctx = base::Context::Background(),
                                               const std::vector<std::string>& without = {}) const;
  // The repository's top folder, absolute ("rev-parse --show-toplevel").
  [[nodiscard]] base::Result<std::string> TopLevel(const base::Context& ctx = base::Context::Background()) const;
  // Every path the status names (changed, staged, untracked; an untracked folder as
  // the folder), relative to the top folder, renames as their two paths.
  [[nodiscard]] base::Result<std::vector<std::string>> ChangedPaths(
      const base::Context& ctx = base::Context::Background()) const;
  [[nodiscard]] base::Status StageAll(const base::Context& ctx = base::Context::Background()) const;
  [[nodiscard]] base::Status Commit(const std::string& message,
                                    const base::Context& ctx = base::Context::Background()) const;
  // Stages every change of the work tree ("add -A") but those under the top-level
  // folders `without`, and commits it with `message`, without hooks or signing, as the
  // program itself when git has no identity for the user. The paths committed, relative
  // to the top folder; none (and no commit) when nothing changed.
  [[nodiscard]] base::Result<std::vector<std::string>> CommitEverything(
      const std::string& message, const std::vector<std::string>& without = {},
      const base::Context& ctx = base::Context::Background()) const;
  // "worktree add <extra...> <path> HEAD". A path starting with "-" is refused.
  [[nodiscard]] base::Status CreateWorktree(const std::string& path, const std::vector<std::string>& extra_args,
                                            const base::Context& ctx = base::Context::Background()) const;
  [[nodiscard]] base::Status RemoveWorktree(const std::string& path,
                                            const base::Context& ctx = base::Context::Background()) const;
  // Copies the state of every changed path of the workspace into the worktree folder:
  // changed and untracked files and folders are copied (links as links, `.git` folders
  // left out), deleted ones and the old names of renames are removed there.
  [[nodiscard]] base::Status SyncDirtyFilesToWorktree(const std::string& worktree,
                                                      const base::Context& ctx = base::Context::Background()) const;

 private:
  base::Result<std::string> Execute(const base::Context& ctx, std::vector<std::string> args, bool raw) const;

  std::string cwd_;
};

namespace detail {
// True when git could find no work tree holding `dir`: no ".git" entry in its real path
// or any folder above, no folder on the way that looks like a git folder, and no
// GIT_DIR, GIT_WORK_TREE or GIT_COMMON_DIR in the environment. False whenever in doubt.
bool NoRepositoryCanHold(const std::string& dir);
}  // namespace detail

// Copies a file, link or folder from `src` to `dst` the way SyncDirtyFilesToWorktree
// does: parents created with mode 0755, files with their permission bits, links copied
// as links (never followed), folders walked in name order without their `.git` folders.
[[nodiscard]] base::Status CopyTree(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace quorvane::git
