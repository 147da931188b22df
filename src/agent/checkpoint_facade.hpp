// The agent's view of a workspace's checkpoints: save, list with short names, restore
// by hash, hash prefix or short name, and the status the context report shows. The git
// work belongs to checkpoints::CheckpointService.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "checkpoints/service.hpp"
#include "protocol/checkpoint_records.hpp"

namespace quorvane::agent {

struct Checkpoint {
  std::string ID;    // the snapshot hash
  std::string Name;  // "checkpoint " + first 8 characters of the hash
  base::SystemClock::time_point Timestamp{};  // when the list was taken
};

class CheckpointManager {
 public:
  // Always builds; a failed repository set-up is kept and answered by every operation.
  // `base_dir` empty: the product folder's "checkpoints".
  explicit CheckpointManager(std::string project_root, std::string base_dir = {});

  // The list of files is not used: a checkpoint covers the whole workspace.
  [[nodiscard]] base::Result<std::string> Save(const std::string& name, const std::vector<std::string>& files = {});
  [[nodiscard]] base::Result<std::vector<Checkpoint>> List();
  // `ref`: a whole hash, its beginning, or the short name. Blank refs match nothing.
  [[nodiscard]] base::Status Restore(const std::string& ref);
  protocol::CheckpointStatus Status(bool enabled, bool checkpoint_on_writes);

  const std::string& ProjectRoot() const { return project_root_; }

 private:
  std::string project_root_;
  std::unique_ptr<checkpoints::CheckpointService> service_;
  std::optional<base::Error> init_err_;
};

// "checkpoint " followed by the first 8 characters of the hash.
std::string CheckpointShortName(const std::string& hash);

}  // namespace quorvane::agent
