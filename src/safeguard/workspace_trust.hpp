// Whether a workspace's own programs may run.
//
// Repository code (hook scripts, the quality-check script, build commands that run
// project build scripts) runs only in a workspace the user trusts. The record lives in
// the product folder, one JSON file per workspace hash, and holds the trust flag and
// the SHA-256 digest of every script the user approved, so a script that is new or
// changed since waits for a new approval. The record is read on every check, so an
// approval given by another process counts at once.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace quorvane::safeguard {

class WorkspaceTrust {
 public:
  // The record of `workspace` in `record_dir` ("<workspace hash>.json").
  WorkspaceTrust(std::filesystem::path workspace, std::filesystem::path record_dir);
  // The record in the product folder's "trust" folder.
  static WorkspaceTrust ForWorkspace(const std::filesystem::path& workspace);
  // The same record kept under another product folder (tests, a caller's own folder).
  static WorkspaceTrust ForWorkspace(const std::filesystem::path& workspace, const std::filesystem::path& product_dir);

  const std::filesystem::path& Workspace() const { return workspace_; }
  const std::filesystem::path& RecordPath() const { return record_; }

  bool IsTrusted() const;
  // Ok when the workspace is trusted and the script's content has the approved digest.
  // Otherwise says why: "workspace <dir> is not trusted", "script <path> has not been
  // approved", "script <path> changed since it was approved", or a read failure.
  [[nodiscard]] base::Status CheckScript(const std::filesystem::path& script) const;
  // The script's bytes as CheckScript reads them: one in the workspace beneath it, one
  // outside by its path; either opened without blocking, a regular file only.
  [[nodiscard]] base::Result<std::string> ReadScript(const std::filesystem::path& script) const;

  // Trusts the workspace and approves the scripts as they are now (paths relative to
  // the workspace or absolute). The record is written atomically, owner-only.
  [[nodiscard]] base::Status Trust(const std::vector<std::filesystem::path>& scripts = {});
  // Withdraws the trust and every approval.
  [[nodiscard]] base::Status Revoke();

 private:
  std::string Key(const std::filesystem::path& script) const;
  std::filesystem::path Resolve(const std::filesystem::path& script) const;

  std::filesystem::path workspace_;
  std::filesystem::path record_;
};

}  // namespace quorvane::safeguard
