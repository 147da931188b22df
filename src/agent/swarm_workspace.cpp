#include "agent/swarm_workspace.hpp"

#include <fmt/format.h>

#include <system_error>

#include "base/digest.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/beneath.hpp"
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

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The regular files of a worker's copy (relative path -> content digest), without the
// folders a snapshot leaves out and without links.
base::Result<std::map<std::string, std::string>> CopyDigests(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(status)) {
      if (SnapshotLeavesOut(it->path().filename().string())) it.disable_recursion_pending();
      continue;
    }
    if (!fs::is_regular_file(status)) continue;
    auto data = platform::ReadFileBeneath(root, it->path());
    if (!data) return base::Fail(data.error());
    out[fs::relative(it->path(), root).generic_string()] = base::Sha256Hex(*data);
  }
  if (ec) return base::Fail(fmt::format("read {}: {}", root.string(), ec.message()));
  return out;
}

// The digest of the workspace's file at `rel`: "" when there is none, nullopt when
// something else stands there or on the way to it (a folder, a link, a device), which
// a worker's file never replaces.
std::optional<std::string> WorkspaceDigest(const fs::path& workspace, const std::string& rel) {
  std::error_code ec;
  fs::path at = workspace;
  const fs::path relative(rel);
  for (auto part = relative.begin(); part != relative.end(); ++part) {
    at /= *part;
    const auto status = fs::symlink_status(at, ec);
    if (status.type() == fs::file_type::not_found) return std::string();
    if (ec) return std::nullopt;
    const bool last = std::next(part) == relative.end();
    if (last ? !fs::is_regular_file(status) : !fs::is_directory(status)) return std::nullopt;
  }
  auto data = platform::ReadFileBeneath(workspace, relative);
  if (!data) return std::nullopt;
  return base::Sha256Hex(*data);
}

// The workspace's `rel` in its folder held open beneath the workspace, when it is there
// itself: neither its folder nor the file reached through a link.
base::Result<platform::WriteTarget> HeldInPlace(const platform::Beneath& ws, const std::string& rel,
                                                bool make_folders) {
  auto target = ws.OpenForWrite(rel, make_folders);
  if (!target) return target;
  if (target->folder() != (ws.root() / rel).parent_path() || target->name() != fs::path(rel).filename().string()) {
    return base::Fail("it is reached through a link");
  }
  return target;
}

}  // namespace

WorkerWorkspaces::WorkerWorkspaces(const git::Manager& git, std::string workspace, fs::path temp_dir)
    : git_(git), workspace_(std::move(workspace)), temp_dir_(temp_dir.empty() ? platform::TempDir() : temp_dir) {}

WorkerFolder WorkerWorkspaces::Prepare(const base::Context& ctx, const std::string& worker_id) const {
  if (auto tree = Worktree(ctx, worker_id)) return *tree;
  auto snapshot = Snapshot(worker_id);
  std::string reason = snapshot ? std::string() : snapshot.error().message();
  if (snapshot) {
    auto digests = CopyDigests(*snapshot);
    if (digests) return {.path = *snapshot, .isolated = true, .baseline = std::move(*digests)};
    RemoveFolder(*snapshot);
    reason = digests.error().message();
  }
  base::log::Printf("[Swarm] Failed to create workspace snapshot for {}: {}", worker_id, reason);
  return {.path = workspace_, .shared_reason = reason};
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
    RemoveCopy(worker_id, {.path = path, .isolated = true, .worktree = true});
    return std::nullopt;
  }
  // The workspace's uncommitted state is the branch's first commit, so that the
  // worker's own changes are the next one.
  if (auto st = git::Manager(path).CommitEverything(
          fmt::format("Uncommitted workspace changes when worker {} started", worker_id), {".quorvane"}, ctx);
      !st) {
    base::log::Printf("[Swarm] Failed to commit the workspace's changes in {}: {}", path, st.error().message());
    RemoveCopy(worker_id, {.path = path, .isolated = true, .worktree = true});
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

std::string WorkerWorkspaces::Release(const std::string& worker_id, const WorkerFolder& folder) const {
  if (!folder.isolated || folder.path.empty()) return {};
  auto kept = folder.worktree ? CommitWorktree(worker_id, folder) : CopyBack(folder);
  if (!kept.keep_folder) RemoveCopy(worker_id, folder);
  return kept.note;
}

WorkerWorkspaces::Kept WorkerWorkspaces::CommitWorktree(const std::string& worker_id,
                                                         const WorkerFolder& folder) const {
  // The worker's context may have ended; its changes are committed anyway.
  const std::string branch = "worker-" + worker_id;
  auto committed = git::Manager(folder.path)
                       .CommitEverything(fmt::format("Changes of worker {}", worker_id), {".quorvane"},
                                         base::Context::Background());
  if (!committed) {
    base::log::Warnf("[Swarm] Failed to commit the changes of {}: {}", worker_id, committed.error().message());
    return {fmt::format("The worker's changes could not be committed on branch {} ({}); they stay in {}", branch,
                        FirstLine(committed.error().message()), folder.path),
            true};
  }
  if (committed->empty()) return {};
  return {fmt::format("Changes committed on branch {}: {}", branch, base::Join(*committed, ", ")), false};
}

WorkerWorkspaces::Kept WorkerWorkspaces::CopyBack(const WorkerFolder& folder) const {
  auto now = CopyDigests(folder.path);
  if (!now) {
    return {fmt::format("The worker's changes could not be read ({}); they stay in {}", now.error().message(),
                        folder.path),
            true};
  }
  const fs::path workspace(workspace_);
  // The worker's files are read, and the workspace's written, through folders held open
  // beneath each: a link put in a file's or a folder's place meanwhile is not followed.
  auto ws = platform::Beneath::Open(workspace);
  if (!ws) {
    return {fmt::format("The worker's changes could not be copied back ({}); they stay in {}", ws.error().message(),
                        folder.path),
            true};
  }
  std::vector<std::string> copied, removed, conflicts;
  for (const auto& [rel, digest] : *now) {
    auto base_it = folder.baseline.find(rel);
    const std::string before = base_it == folder.baseline.end() ? std::string() : base_it->second;
    if (digest == before) continue;
    // Only a file the workspace still has as the worker found it (or still lacks) takes
    // the worker's version; the user's own change meanwhile is never overwritten.
    if (WorkspaceDigest(workspace, rel) != before) {
      conflicts.push_back(rel);
      continue;
    }
    const fs::path from = fs::path(folder.path) / rel;
    auto data = platform::ReadFileBeneath(folder.path, rel);
    auto mode = platform::FileMode(from);
    base::Status st = data ? base::Ok() : base::Fail(data.error());
    base::Result<platform::WriteTarget> target = base::Fail("not opened");
    if (st) target = HeldInPlace(*ws, rel, true);
    if (st && !target) st = base::Fail(target.error());
    if (st) st = target->Write(*data, mode ? (*mode & 07777) : 0644);
    if (!st) {
      base::log::Warnf("[Swarm] Failed to copy {} back into the workspace: {}", rel, st.error().message());
      conflicts.push_back(rel);
      continue;
    }
    copied.push_back(rel);
  }
  for (const auto& [rel, before] : folder.baseline) {
    if (now->contains(rel)) continue;
    auto current = WorkspaceDigest(workspace, rel);
    if (current && current->empty()) continue;  // gone from both
    // Removed by its name inside the folder held open for it, the file itself and no link.
    auto target = current == before ? HeldInPlace(*ws, rel, false) : base::Fail("changed");
    if (!target || !target->Remove()) {
      conflicts.push_back(rel);
      continue;
    }
    removed.push_back(rel);
  }
  std::vector<std::string> parts;
  if (!copied.empty()) parts.push_back("Changes copied into the workspace: " + base::Join(copied, ", "));
  if (!removed.empty()) parts.push_back("Removed from the workspace: " + base::Join(removed, ", "));
  if (!conflicts.empty()) {
    parts.push_back(fmt::format("Not copied, the workspace's own file changed meanwhile: {} (the worker's versions "
                                "stay in {})",
                                base::Join(conflicts, ", "), folder.path));
  }
  return {base::Join(parts, "\n"), !conflicts.empty()};
}

void WorkerWorkspaces::RemoveCopy(const std::string& worker_id, const WorkerFolder& folder) const {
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
