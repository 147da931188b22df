/*
 * Prepares a workspace's checkpoint repository, at once or in a background task, and then forwards
 * saving, listing, restoring and status to the checkpoint service. Save, List and Resolve first
 * wait for the set-up and then return its stored error, if any. Preview and both restores go
 * through Resolve and so inherit that order. The set-up writes init_err_ without a lock, so it may
 * be read only once the set-up has finished.
 */
#include "agent/checkpoint_facade.hpp"

#include <filesystem>
#include <system_error>

#include "base/text.hpp"
#include "paths/paths.hpp"

namespace quorvane::agent {

std::string CheckpointShortName(const std::string& hash) {
  // A hash "0123456789ab" gives "checkpoint 01234567". Resolve accepts this form too, so changing
  // it changes which references work.
  return "checkpoint " + hash.substr(0, std::min<size_t>(8, hash.size()));
}

CheckpointManager::CheckpointManager(std::string project_root, std::string base_dir, SetUp set_up)
    : project_root_(std::move(project_root)) {
  if (base_dir.empty()) base_dir = paths::GetCheckpointsDir().string();
  service_ = std::make_unique<checkpoints::CheckpointService>(paths::GetWorkspaceHash(project_root_), project_root_,
                                                              base_dir);
  // It captures this, so the manager must stay at its address until the set-up ends, and service_
  // must exist before it runs.
  auto init = [this] {
    // Not the task's context: cancelling the group must not stop git half-way.
    if (auto st = service_->Init(); !st) init_err_ = st.error();
  };
  // A repository that exists already needs no git process: its set-up is a few reads.
  std::error_code ec;
  // The error-code overload does not throw. A failed look-up other than "not found" counts as
  // existing, so Init runs right here and meets the problem itself.
  const bool made = std::filesystem::symlink_status(service_->DotGitDir(), ec).type() !=
                    std::filesystem::file_type::not_found;
  if (set_up == SetUp::kNow || made) {
    init();
    return;
  }
  // The task gets its own copy of init, because the local one is gone when the constructor
  // returns.
  set_up_task_ = set_up_.Spawn("set-up", [init](const base::Context&) { init(); });
}

void CheckpointManager::AwaitSetUp() const {
  if (set_up_task_) set_up_task_.Wait();
}

base::Result<std::string> CheckpointManager::Save(const std::string& name, const std::vector<std::string>&) {
  AwaitSetUp();
  if (init_err_) return base::Fail(*init_err_);
  return service_->Save(name);
}

base::Result<std::vector<Checkpoint>> CheckpointManager::List() {
  AwaitSetUp();
  if (init_err_) return base::Fail(*init_err_);
  std::vector<Checkpoint> out;
  for (auto& s : service_->Snapshots()) {
    out.push_back({.ID = s.hash,
                   .Name = CheckpointShortName(s.hash),
                   .Message = std::move(s.message),
                   .Timestamp = base::FromUnixMilli(s.saved_at_ms)});
  }
  return out;
}

base::Result<std::string> CheckpointManager::Resolve(const std::string& ref) {
  AwaitSetUp();
  if (init_err_) return base::Fail(*init_err_);
  // A blank reference would be a prefix of every hash and restore the oldest snapshot.
  if (!base::TrimSpace(ref).empty()) {
    for (const auto& h : service_->List()) {
      // The first hit in the service's order wins, so a prefix shared by two hashes picks the
      // earlier one and is not reported as ambiguous.
      if (h == ref || h.starts_with(ref) || CheckpointShortName(h) == ref) return h;
    }
  }
  return base::Fail(base::Errorf("checkpoint not found: {}", ref));
}

// Takes the same path as RestoreUndoable, safety checkpoint included, and drops only the details
// of the result.
base::Status CheckpointManager::Restore(const std::string& ref) {
  auto r = RestoreUndoable(ref);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<protocol::CheckpointRestorePreview> CheckpointManager::Preview(const std::string& ref) {
  auto h = Resolve(ref);
  if (!h) return base::Fail(h.error());
  return service_->PreviewRestore(*h);
}

base::Result<protocol::CheckpointRestoreResult> CheckpointManager::RestoreUndoable(const std::string& ref) {
  auto h = Resolve(ref);
  if (!h) return base::Fail(h.error());
  // The service gets the full hash, since ref may be a prefix or a short name.
  return service_->RestoreWithOptions({.CheckpointHash = *h, .Mode = "full", .CreateSafetyCheckpoint = true});
}

protocol::CheckpointStatus CheckpointManager::Status(bool enabled, bool checkpoint_on_writes) {
  // The set-up holds the service's lock: asking now would wait for it.
  if (set_up_task_ && !set_up_task_.Done()) {
    // Only the two flags passed in are filled, so a status request stays quick while git is still
    // working.
    return protocol::CheckpointStatus{.Enabled = enabled, .CheckpointOnWrites = checkpoint_on_writes};
  }
  auto st = service_->Status(enabled, checkpoint_on_writes);
  // A failed set-up overrides what the service reports, so the status agrees with the error that
  // Save and List return.
  if (init_err_) {
    st.Initialized = false;
    st.Error = init_err_->message();
  }
  return st;
}

}  // namespace quorvane::agent
