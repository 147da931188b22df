// The folders swarm workers run in. Each worker gets a copy of the workspace of its own,
// so that workers running side by side never change the workspace under each other: a
// git worktree on the branch "worker-<id>" (with the workspace's uncommitted changes
// copied in and committed as the branch's first commit) when the workspace is the top
// folder of a git repository with a commit, else a plain snapshot copy of the workspace
// folder; only when neither can be made does the worker run in the workspace itself,
// and the folder says why.
//
//   WorkerWorkspaces folders(git_manager, "/home/me/project");
//   WorkerFolder f = folders.Prepare(ctx, "agent-1a2b3c4d");
//   ... the worker runs in f.path ...
//   std::string note = folders.Release("agent-1a2b3c4d", f);
//   // "Changes committed on branch worker-agent-1a2b3c4d: src/a.cpp"
//
// A worker's changes are never lost. Release commits a worktree's changes on its branch,
// which stays. It copies a snapshot's new, changed and removed files back into the
// workspace, except where the workspace's own file changed since the copy was made (or
// something other than a file stands there): those stay in the snapshot, which is then
// kept and named. The note says which.
//
// Copies live in folders made for them alone (mkdtemp, mode 0700) under the temporary
// folder, named "quorvane-worktree-<id>-" or "quorvane-snapshot-<id>-" plus a random
// suffix, so a path another process made first is never reused or followed. Release
// removes them unless they hold changes that could be kept nowhere else; a worktree
// through `git worktree remove --force`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "agent/swarm.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "git/manager.hpp"

namespace quorvane::agent {

class WorkerWorkspaces {
 public:
  // `git` runs in `workspace`; `temp_dir` empty: the system temporary folder.
  WorkerWorkspaces(const git::Manager& git, std::string workspace, std::filesystem::path temp_dir = {});

  // A worktree, else a snapshot, else the workspace itself with `shared_reason` set.
  WorkerFolder Prepare(const base::Context& ctx, const std::string& worker_id) const;
  // Keeps the worker's changes and removes the copy (see above); what became of the
  // changes, empty when there were none. Failures are logged and named in the note.
  std::string Release(const std::string& worker_id, const WorkerFolder& folder) const;

 private:
  struct Kept {
    std::string note;
    bool keep_folder = false;
  };
  Kept CommitWorktree(const std::string& worker_id, const WorkerFolder& folder) const;
  Kept CopyBack(const WorkerFolder& folder) const;
  void RemoveCopy(const std::string& worker_id, const WorkerFolder& folder) const;
  std::optional<WorkerFolder> Worktree(const base::Context& ctx, const std::string& worker_id) const;
  base::Result<std::string> Snapshot(const std::string& worker_id) const;

  const git::Manager& git_;
  std::string workspace_;
  std::filesystem::path temp_dir_;
};

}  // namespace quorvane::agent
