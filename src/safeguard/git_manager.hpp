// The shadow repository: snapshots of a workspace in a git repository of the product's
// own, without touching the workspace's version control. The tools commit a snapshot
// before they change a file; a restore puts the whole workspace back to one.
//
// The git folder is <base>/shadow-<first 8 hex of SHA-256 of the workspace path as
// given>/.git. Restore first commits the present state, and stops before any change
// when the restore would delete or overwrite a file that no snapshot holds.
//
// The mutex orders one manager's operations; the repository's writers' lock (see
// git/snapshot_repo.hpp) orders them with those of other processes on the workspace.
#pragma once

#include <mutex>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "git/snapshot_repo.hpp"
#include "safeguard/manager.hpp"

namespace quorvane::safeguard {

class GitManager {
 public:
  // Touches no file.
  GitManager(std::string cwd, const std::string& base_dir);

  const std::string& Cwd() const { return cwd_; }
  // The folder holding the repository's `.git` folder.
  const std::string& ShadowPath() const { return shadow_path_; }

  // Creates the repository when missing; safe to call any number of times.
  [[nodiscard]] base::Status Init(const base::Context& ctx = base::Context::Background());
  // Records the whole work tree as a new commit (also when nothing changed) and
  // returns its hash.
  [[nodiscard]] base::Result<std::string> Commit(const std::string& message,
                                                 const base::Context& ctx = base::Context::Background());
  // Puts the work tree back to the commit `hash`.
  [[nodiscard]] base::Status Restore(const std::string& hash, const base::Context& ctx = base::Context::Background());

 private:
  base::Result<std::string> CommitLocked(const base::Context& ctx, const std::string& message);

  std::string cwd_;
  std::string shadow_path_;
  git::SnapshotRepo repo_;
  std::mutex mu_;
};

// The safeguard manager's shadow repositories, each a GitManager.
ShadowRepositoryFactory GitShadowRepositories();

}  // namespace quorvane::safeguard
