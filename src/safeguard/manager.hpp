// The per-workspace safeguard manager: may a tool run, may a path be used, may a
// command run; and shadow snapshots before edits.
//
// It joins the project's permissions file, the user's permission store, the shadow
// repository, the tools' trust zones and the caller's auto-approval settings.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/auto_approval.hpp"
#include "config/settings.hpp"
#include "safeguard/approval.hpp"
#include "safeguard/path_glob.hpp"
#include "safeguard/permission_store.hpp"
#include "safeguard/project_permissions.hpp"

namespace quorvane::safeguard {

// The shadow repository the manager snapshots the workspace into. The workspace's git
// machinery provides the implementation; the manager only needs these three calls.
class ShadowRepository {
 public:
  virtual ~ShadowRepository() = default;
  [[nodiscard]] virtual base::Status Init() = 0;
  // The new snapshot's hash.
  [[nodiscard]] virtual base::Result<std::string> Commit(std::string_view message) = 0;
  [[nodiscard]] virtual base::Status Restore(std::string_view hash) = 0;
};

// Makes the shadow repository of `workspace` with its git folder under `base_dir`.
using ShadowRepositoryFactory = std::function<base::Result<std::unique_ptr<ShadowRepository>>(
    const std::filesystem::path& workspace, const std::filesystem::path& base_dir)>;

// The code of CheckCommand's failure for a line the command rules neither approve nor
// deny ("command requires explicit permission: ..."): such a line is kept out of every
// automatic approval and may run once the user has approved it.
inline constexpr std::string_view kNeedsUserApproval = "command_needs_user_approval";

// How far a tool is trusted; a tool may run when its zone is at least the current one.
using TrustZone = int;
inline constexpr TrustZone kDefaultZone = 1;

// The zone of a tool: 2 for read_file, list_dir, codebase_search and browser_open,
// else 1.
TrustZone ToolZone(std::string_view tool);

// Ok when the tool's zone is at least `current`, else
// "tool '<tool>' requires trust zone <zone>, but current zone is <current>".
[[nodiscard]] base::Status CheckZonePermission(TrustZone current, std::string_view tool);

class Manager {
 public:
  Manager(std::filesystem::path workspace, std::unique_ptr<ShadowRepository> repo,
          std::unique_ptr<PermissionStore> store);

  // Project permissions: the loaded file, or absent when it could not be loaded.
  const std::optional<PermissionConfig>& Permissions() const { return permissions_; }
  // Why the project's permissions file could not be loaded; set only then.
  const std::optional<base::Error>& PermissionsError() const { return permissions_error_; }
  // Why the user's permission store (~/.quorvane/permissions.json) could not be opened;
  // set only then, and Store() is null. Its deny rules are unknown, so every path and
  // command is refused while it is set, as for the project's file.
  const std::optional<base::Error>& StoreError() const { return store_error_; }
  void SetStoreError(base::Error err) { store_error_ = std::move(err); }
  PermissionStore* Store() const { return store_.get(); }
  // Whether snapshots can be taken: false when the shadow repository could not be made,
  // in which case the checks still apply and changes fall back to file backups.
  bool HasRepository() const { return repo_ != nullptr; }
  // Whether an edit takes a snapshot before it changes a file: there is a repository
  // and checkpoints are on. Otherwise edits fall back to file backups, which need no git.
  bool SnapshotsEnabled() const {
    return repo_ != nullptr && (!context_settings_ || config::CheckpointsEnabled(*context_settings_));
  }
  TrustZone CurrentZone() const { return zone_; }
  // The zone is 1 when made; the agent core keeps it there.
  void SetCurrentZone(TrustZone zone) { zone_ = zone; }
  const std::filesystem::path& Workspace() const { return workspace_; }

  // The caller's own objects, not copies: later changes to them count. Both are set
  // while the agent is wired, before any tool call. SetAutoApproval is the policy over
  // that settings record (null: none).
  void SetApprovalPolicy(std::shared_ptr<ApprovalPolicy> p) { approval_ = std::move(p); }
  void SetAutoApproval(std::shared_ptr<config::AutoApprovalHolder> s) {
    approval_ = s ? std::make_shared<ApprovalPolicy>(std::move(s)) : nullptr;
  }
  void SetToolsSettings(std::shared_ptr<const config::ToolsSettings> s) { tools_settings_ = std::move(s); }
  // The context settings, whose checkpoint switch decides whether edits take snapshots;
  // the caller's own record, set like the tools settings. Absent: checkpoints are on.
  void SetContextSettings(std::shared_ptr<const config::ContextSettings> s) { context_settings_ = std::move(s); }
  // The approval policy, null when none was set.
  const ApprovalPolicy* Approval() const { return approval_.get(); }
  const std::shared_ptr<const config::ToolsSettings>& ToolsSettings() const { return tools_settings_; }

  [[nodiscard]] base::Result<std::string> CreateCheckpoint(std::string_view message);
  [[nodiscard]] base::Status RestoreCheckpoint(std::string_view hash);

  // May the tool run: an auto-approval flag that covers the tool admits it, else the
  // zone check decides.
  [[nodiscard]] base::Status CheckPermission(std::string_view tool) const;
  // May the path be read or written (both pass the same rules). When the permissions
  // file could not be loaded every path is refused, naming the file and the failure.
  [[nodiscard]] base::Status CheckFileAccess(std::string_view path, bool write) const;
  // May the command run, by the project's command rules. A line the rules deny fails
  // "command denied by permissions: ..."; a line they can neither approve nor deny (one
  // that substitutes commands, redirects into a file, or that the rules cannot read for
  // certain) fails "command requires explicit permission: ..." with the code
  // kNeedsUserApproval. When the permissions file could not be loaded every command is
  // refused.
  [[nodiscard]] base::Status CheckCommand(std::string_view command) const;

  // Loads the project permissions again (twice on failure, as when made).
  void ReloadPermissions();
  // Judges by the project permissions of another folder (a swarm worker's copy of the
  // workspace keeps the rules of the workspace it was made from), and loads them.
  void UsePermissionsOf(std::filesystem::path project);
  // The folder whose rules apply: its permissions file, and the project the stored rules
  // are kept under. The workspace unless UsePermissionsOf named another.
  const std::filesystem::path& PermissionsProject() const { return permissions_of_; }

 private:
  std::filesystem::path workspace_;
  std::filesystem::path permissions_of_;  // the folder whose permissions file applies
  std::unique_ptr<ShadowRepository> repo_;
  std::unique_ptr<PermissionStore> store_;
  std::optional<PermissionConfig> permissions_;
  std::optional<base::Error> permissions_error_;
  std::optional<base::Error> store_error_;
  std::vector<PathGlob> allow_globs_;  // the files section, compiled once per load
  std::vector<PathGlob> deny_globs_;
  TrustZone zone_ = kDefaultZone;
  std::shared_ptr<ApprovalPolicy> approval_;
  std::shared_ptr<const config::ToolsSettings> tools_settings_;
  std::shared_ptr<const config::ContextSettings> context_settings_;
};

// Builds the manager of `workspace`: creates the shadow folder (mode 0755), makes and
// initialises the shadow repository, opens the user's permission store and loads the
// project permissions. Failures: "failed to create shadow base dir: ...", "failed to
// create git manager: ...", "failed to init shadow repo: ...", "failed to create
// permission store: ...". A permissions file that cannot be loaded, the project's or
// the user's, is no failure here (see Manager::CheckFileAccess); it is logged as a
// warning.
[[nodiscard]] base::Result<std::unique_ptr<Manager>> NewManager(const std::filesystem::path& workspace,
                                                                const ShadowRepositoryFactory& make_repo);
// The manager of `workspace` over `repo` (null: none) with the user's permission store,
// or, when that cannot be opened, with none and the store's error set.
std::unique_ptr<Manager> NewManagerWithStore(const std::filesystem::path& workspace,
                                             std::unique_ptr<ShadowRepository> repo);
// Why the user's permission store cannot be opened ("<file> could not be loaded (fix or
// remove it): <cause>"), for a front end to say so as it starts; nullopt when it can.
std::optional<base::Error> UserPermissionsProblem();

}  // namespace quorvane::safeguard
