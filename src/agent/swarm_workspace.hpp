// The folders swarm workers run in. Each worker gets a copy of the workspace of its own,
// so that its file changes never reach the workspace: a git worktree on the branch
// "worker-<id>" (with the workspace's uncommitted changes copied in) when the workspace
// is the top folder of a git repository with a commit, else a plain snapshot copy of the
// workspace folder; only when neither can
// be made does the worker run in the workspace itself, and the folder says why.
//
//   WorkerWorkspaces folders(git_manager, "/home/me/project");
//   WorkerFolder f = folders.Prepare(ctx, "agent-1a2b3c4d");
//   ... the worker runs in f.path ...
//   folders.Release("agent-1a2b3c4d", f);   // the copy is gone; the branch stays
//
// Copies live in folders made for them alone (mkdtemp, mode 0700) under the temporary
// folder, named "quorvane-worktree-<id>-" or "quorvane-snapshot-<id>-" plus a random
// suffix, so a path another process made first is never reused or followed. Release
// removes them whatever the outcome; a worktree through `git worktree remove --force`.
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
  // Removes an isolated folder; failures are logged.
  void Release(const std::string& worker_id, const WorkerFolder& folder) const;

 private:
  std::optional<WorkerFolder> Worktree(const base::Context& ctx, const std::string& worker_id) const;
  base::Result<std::string> Snapshot(const std::string& worker_id) const;

  const git::Manager& git_;
  std::string workspace_;
  std::filesystem::path temp_dir_;
};

}  // namespace quorvane::agent
