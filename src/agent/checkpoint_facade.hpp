// The agent's view of a workspace's checkpoints: save, list with short names, restore
// by hash, hash prefix or short name, and the status the context report shows. The git
// work belongs to checkpoints::CheckpointService.
//
// The repository's set-up (for a new workspace: `git init` and the first commit, which
// records the workspace as it was) runs in the constructor, or, with
// SetUp::kInBackground and no repository yet, on a thread of its own, so that a
// sub-agent's first model request does not wait for it. Then AwaitSetUp must come
// before anything that may change the workspace (a tool, a command, a hook's script):
// the first commit has to see the workspace before the run touched it. Save, List and
// Restore wait for it themselves; Status does not, and reports the repository as not
// set up yet while it is under way.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/task_group.hpp"
#include "base/time.hpp"
#include "checkpoints/service.hpp"
#include "protocol/checkpoint_records.hpp"

namespace quorvane::agent {

struct Checkpoint {
  std::string ID;       // the snapshot hash
  std::string Name;     // "checkpoint " + first 8 characters of the hash
  std::string Message;  // what it was saved as: the user's label, "Auto: After write_file", ...
  base::SystemClock::time_point Timestamp{};  // when it was saved
};

class CheckpointManager {
 public:
  enum class SetUp { kNow, kInBackground };

  // Always builds; a failed repository set-up is kept and answered by every operation.
  // `base_dir` empty: the product folder's "checkpoints". The destructor waits for a
  // set-up still under way (it is never cut short: a repository left without its first
  // commit would fail every later start).
  explicit CheckpointManager(std::string project_root, std::string base_dir = {}, SetUp set_up = SetUp::kNow);

  // Returns once the repository's set-up has ended, at once when it has.
  void AwaitSetUp() const;

  // The list of files is not used: a checkpoint covers the whole workspace.
  [[nodiscard]] base::Result<std::string> Save(const std::string& name, const std::vector<std::string>& files = {});
  [[nodiscard]] base::Result<std::vector<Checkpoint>> List();
  // `ref`: a whole hash, its beginning, or the short name. Blank refs match nothing.
  [[nodiscard]] base::Status Restore(const std::string& ref);
  // What restoring `ref` would change in the workspace; its CheckpointHash is the whole
  // hash `ref` names.
  [[nodiscard]] base::Result<protocol::CheckpointRestorePreview> Preview(const std::string& ref);
  // Restore, with what was done: the files and the safety snapshot that holds the
  // workspace as it was before (restoring it undoes this one).
  [[nodiscard]] base::Result<protocol::CheckpointRestoreResult> RestoreUndoable(const std::string& ref);
  protocol::CheckpointStatus Status(bool enabled, bool checkpoint_on_writes);

  const std::string& ProjectRoot() const { return project_root_; }

 private:
  // The whole hash of the snapshot `ref` names.
  base::Result<std::string> Resolve(const std::string& ref);

  std::string project_root_;
  std::unique_ptr<checkpoints::CheckpointService> service_;
  std::optional<base::Error> init_err_;  // written by the set-up, read after AwaitSetUp
  // Last, so that it is joined before the service goes.
  base::TaskGroup set_up_{"checkpoints"};
  base::TaskHandle set_up_task_;
};

// "checkpoint " followed by the first 8 characters of the hash.
std::string CheckpointShortName(const std::string& hash);

}  // namespace quorvane::agent
