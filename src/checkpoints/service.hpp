// Checkpoints of a workspace: snapshots in a git repository of the service's own, whose
// git folder lives outside the workspace (<base>/tasks/<task id>/checkpoints/.git) and
// whose work tree is the workspace. The service lists and compares its snapshots,
// previews and performs restores (the whole workspace, chosen files, a patch for review
// or a tar archive), and reports a status and an event for every operation.
//
// Every operation that writes the repository (all but the diff) holds the repository's
// writers' lock (git/snapshot_repo.hpp), so services of several processes over one
// repository take their turns instead of failing on git's own locks.
//
// Restores never lose work: a restore stops before any change when it would delete an
// untracked file that staging could not take, or overwrite an ignored file the snapshot
// tracks, and names them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "git/snapshot_repo.hpp"
#include "protocol/checkpoint_records.hpp"

namespace quorvane::checkpoints {

using EventHandler = std::function<void(const protocol::CheckpointEvent&)>;

// The patterns every checkpoint repository excludes, before the workspace's own
// top-level .gitignore lines.
const std::vector<std::string>& DefaultExcludes();

inline constexpr int64_t kLargeFileBytes = 1048576;
inline constexpr size_t kPreviewBytes = 800;
inline constexpr size_t kSniffBytes = 8192;
inline constexpr size_t kBroadRestoreFiles = 26;
inline constexpr int64_t kSlowOperationMs = 5000;

// One snapshot as its commit records it: the message it was saved with (a label, or
// "Auto: After write_file") and when, in Unix milliseconds.
struct Snapshot {
  std::string hash;
  std::string message;
  int64_t saved_at_ms = 0;
  bool operator==(const Snapshot&) const = default;
};

class CheckpointService {
 public:
  // Touches no file.
  CheckpointService(std::string task_id, std::string workspace_dir, const std::string& base_dir);

  const std::string& TaskID() const { return task_id_; }
  const std::string& WorkspaceDir() const { return workspace_dir_; }
  const std::string& CheckpointDir() const { return checkpoint_dir_; }
  const std::string& DotGitDir() const { return dot_git_dir_; }

  // Creates or opens the repository; does nothing once initialised.
  [[nodiscard]] base::Status Init(const base::Context& ctx = base::Context::Background());
  // A snapshot of the work tree; empty hash when git found nothing to commit.
  [[nodiscard]] base::Result<std::string> Save(const std::string& message,
                                               const base::Context& ctx = base::Context::Background());
  // Hashes of the repository's snapshots, oldest first, whoever took them (the agent,
  // the daemon, another process), without the first commit, which holds the workspace
  // as it was found. Before Init, or when git cannot list them, those this object took.
  std::vector<std::string> List();
  // The same snapshots with their messages and times.
  std::vector<Snapshot> Snapshots();
  std::string BaseHash() const;
  bool IsInitialized() const;
  // Git's change statistics between two snapshots, or between `from` and the work tree
  // when `to` is empty.
  [[nodiscard]] base::Result<std::string> GetDiff(const std::string& from, const std::string& to,
                                                  const base::Context& ctx = base::Context::Background());
  protocol::CheckpointStatus Status(bool enabled, bool checkpoint_on_writes);
  // Called synchronously under the service's lock; it must not call back into the service.
  void SetEventHandler(EventHandler handler);
  // The first nested `.git` folder found by Init, or empty.
  std::string NestedGitPath();

  [[nodiscard]] base::Result<protocol::CheckpointRestorePreview> PreviewRestore(
      const std::string& hash, const base::Context& ctx = base::Context::Background());
  // On failure, `partial` (when given) receives what was done until then.
  [[nodiscard]] base::Result<protocol::CheckpointRestoreResult> RestoreWithOptions(
      const protocol::CheckpointRestoreRequest& request, const base::Context& ctx = base::Context::Background(),
      protocol::CheckpointRestoreResult* partial = nullptr);
  // A full restore with a safety snapshot.
  [[nodiscard]] base::Status Restore(const std::string& hash, const base::Context& ctx = base::Context::Background());
  // Writes the change from the snapshot to the work tree as a patch file; returns its path.
  [[nodiscard]] base::Result<std::string> CreatePatch(const std::string& hash,
                                                      const base::Context& ctx = base::Context::Background());

 private:
  using Clock = std::chrono::steady_clock;

  void Record(std::string_view event, std::string hash, std::string message, const base::Error* err,
              Clock::time_point start);
  base::Result<std::string> SaveLocked(const base::Context& ctx, const std::string& message, Clock::time_point start,
                                       bool stage = true);
  base::Result<protocol::CheckpointRestorePreview> PreviewLocked(const base::Context& ctx, const std::string& hash,
                                                                 std::string* resolved);
  // A requested path of a selected restore, cleaned; `skip` when it is blank or leaves
  // the workspace.
  struct RequestedPath {
    std::string rel;
    bool skip = false;
  };
  std::vector<RequestedPath> ResolveRequested(const std::vector<std::string>& requested,
                                              const std::vector<protocol::CheckpointFileChange>& files) const;
  base::Status RestoreSelected(const base::Context& ctx, const std::string& target,
                               const std::vector<RequestedPath>& requested,
                               const std::vector<protocol::CheckpointFileChange>& files,
                               protocol::CheckpointRestoreResult& result);
  base::Result<std::string> WritePatch(const base::Context& ctx, const std::string& hash);
  base::Result<std::string> WriteArchive(const base::Context& ctx, const std::string& hash);
  // "%v: %s": git's cause, then its combined output.
  base::Result<std::string> RunText(const base::Context& ctx, std::vector<std::string> args);
  // Standard output; on a non-zero end "%v: %s" with the cause and standard error.
  base::Result<std::string> RunOutput(const base::Context& ctx, std::vector<std::string> args);
  base::Status WriteExclude();
  // The hash HEAD names: from the repository's files, else from git.
  base::Result<std::string> HeadHash(const base::Context& ctx);

  const std::string task_id_;
  const std::string workspace_dir_;
  const std::string checkpoint_dir_;
  const std::string dot_git_dir_;
  git::SnapshotRepo repo_;

  mutable std::mutex mu_;
  bool initialized_ = false;
  std::string base_hash_;
  std::vector<Snapshot> checkpoints_;  // those this object took
  std::string nested_git_path_;
  EventHandler on_event_;
  protocol::CheckpointEvent last_event_;
  bool has_last_event_ = false;
  // Guards the two fields read without the operation lock.
  mutable std::mutex fields_mu_;
};

// The first 8 characters of a hash, or the whole hash when shorter.
std::string ShortHash(std::string_view hash);

// The nested repository walk: the first folder named ".git" below `root` in name order,
// not counting root's own `.git` and not entering node_modules, .venv, vendor or the
// folders in `skip` (the product's own repositories); links are never followed. Empty
// when there is none.
[[nodiscard]] base::Result<std::string> FindNestedGit(const std::string& root,
                                                      const std::vector<std::string>& skip = {});

}  // namespace quorvane::checkpoints
