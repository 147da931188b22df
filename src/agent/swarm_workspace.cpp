#include "agent/swarm_workspace.hpp"

#include <fmt/format.h>

#include <system_error>

#include "base/log.hpp"
#include "platform/fs.hpp"

namespace quorvane::agent {
namespace fs = std::filesystem;

namespace {

// Removes a folder made for a worker; a failure is logged.
void RemoveFolder(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) base::log::Warnf("[Swarm] Failed to remove worker folder {}: {}", path.string(), ec.message());
}

}  // namespace

WorkerWorkspaces::WorkerWorkspaces(const git::Manager& git, std::string workspace, fs::path temp_dir)
    : git_(git), workspace_(std::move(workspace)), temp_dir_(temp_dir.empty() ? platform::TempDir() : temp_dir) {}

WorkerFolder WorkerWorkspaces::Prepare(const base::Context& ctx, const std::string& worker_id) const {
  if (auto tree = Worktree(ctx, worker_id)) return *tree;
  auto snapshot = Snapshot(worker_id);
  if (snapshot) return {.path = *snapshot, .isolated = true};
  base::log::Printf("[Swarm] Failed to create workspace snapshot for {}: {}", worker_id, snapshot.error().message());
  return {.path = workspace_, .shared_reason = snapshot.error().message()};
}

std::optional<WorkerFolder> WorkerWorkspaces::Worktree(const base::Context& ctx, const std::string& worker_id) const {
  if (!git_.IsRepo(ctx) || !git_.HasValidHead(ctx)) {
    base::log::Printf(
        "[Swarm] Git worktree isolation unavailable for {}; repository has no valid HEAD or is not a repo", worker_id);
    return std::nullopt;
  }
  // A worktree holds the whole repository and the uncommitted state is named from its
  // top: a workspace below the top gets a copy of its own folder instead.
  if (auto prefix = git_.Prefix(ctx); !prefix || !prefix->empty()) {
    base::log::Printf(
        "[Swarm] Git worktree isolation unavailable for {}; the workspace is not the repository's top folder",
        worker_id);
    return std::nullopt;
  }
  auto dir = platform::MakeTempDir(temp_dir_, "quorvane-worktree-" + worker_id + "-");
  if (!dir) {
    base::log::Printf("[Swarm] Failed to create isolation worktree for {}: {}", worker_id, dir.error().message());
    return std::nullopt;
  }
  const std::string path = dir->string();
  base::log::Printf("[Swarm] Creating isolation worktree for {} at {}", worker_id, path);
  // git fills the empty folder it is given; it never follows or reuses another path.
  if (auto st = git_.CreateWorktree(path, {"-b", "worker-" + worker_id}, ctx); !st) {
    base::log::Printf("[Swarm] Failed to create isolation worktree for {}: {}", worker_id, st.error().message());
    RemoveFolder(*dir);
    return std::nullopt;
  }
  if (auto st = git_.SyncDirtyFilesToWorktree(path, ctx); !st) {
    base::log::Printf("[Swarm] Failed to sync dirty workspace into {}: {}", path, st.error().message());
    Release(worker_id, {.path = path, .isolated = true, .worktree = true});
    return std::nullopt;
  }
  return WorkerFolder{.path = path, .isolated = true, .worktree = true};
}

base::Result<std::string> WorkerWorkspaces::Snapshot(const std::string& worker_id) const {
  auto dir = platform::MakeTempDir(temp_dir_, "quorvane-snapshot-" + worker_id + "-");
  if (!dir) return base::Fail(dir.error());
  base::log::Printf("[Swarm] Creating workspace snapshot for {} at {}", worker_id, dir->string());
  if (auto st = CopyWorkspaceSnapshot(workspace_, dir->string()); !st) {
    RemoveFolder(*dir);
    return base::Fail(st.error());
  }
  return dir->string();
}

void WorkerWorkspaces::Release(const std::string& worker_id, const WorkerFolder& folder) const {
  if (!folder.isolated || folder.path.empty()) return;
  if (folder.worktree) {
    // The worker's branch stays; the worker's context may have ended, the removal runs anyway.
    if (auto st = git_.RemoveWorktree(folder.path, base::Context::Background()); !st) {
      base::log::Warnf("[Swarm] Failed to remove worktree of {}: {}", worker_id, st.error().message());
    }
  }
  std::error_code ec;
  if (fs::exists(fs::symlink_status(folder.path, ec))) RemoveFolder(folder.path);
}

}  // namespace quorvane::agent
