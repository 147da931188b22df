/*
 * Decides whether a tool may run and whether a path or command may be used, and passes checkpoints
 * on to the shadow repository. A Manager loads the project's permission rules when it is built.
 * File and command checks look first for a store error and then for a config error, and refuse
 * while either stands, before any rule is consulted. NewManager prepares the repository and hands
 * it to NewManagerWithStore, which records a failure to open the user's store in the manager
 * instead of returning it.
 */
#include "safeguard/manager.hpp"

#include <array>
#include <utility>

#include "base/log.hpp"
#include "paths/paths.hpp"
#include "platform/fs.hpp"
#include "safeguard/command_safety.hpp"
#include "safeguard/path_glob.hpp"
#include "base/text.hpp"

namespace quorvane::safeguard {

namespace {

base::Error Unloadable(const std::filesystem::path& workspace, const base::Error& cause, std::string_view what) {
  return base::Wrapf(cause, "{} denied: {} could not be loaded: {}", what, PermissionsConfigPath(workspace).string(),
                     cause.message());
}

}  // namespace

// A tool that is not listed falls to zone 1, so a new tool is held to the stricter side until it
// is added here.
TrustZone ToolZone(std::string_view tool) {
  static constexpr std::array<std::string_view, 4> kZone2 = {"read_file", "list_dir", "codebase_search",
                                                             "browser_open"};
  for (auto t : kZone2) {
    if (t == tool) return 2;
  }
  return 1;
}

// A tool passes when its zone is at least the current one: in zone 1 every tool passes, in zone 2
// only the listed four, and above that none.
base::Status CheckZonePermission(TrustZone current, std::string_view tool) {
  TrustZone z = ToolZone(tool);
  if (z >= current) return base::Ok();
  return base::Fail(base::Errorf("tool '{}' requires trust zone {}, but current zone is {}", tool, z, current));
}

// `permissions_of_` copies the member, since the parameter has been moved from, so `workspace_`
// must be declared before it. A config that fails to load does not stop construction; the error is
// kept and the checks report it.
Manager::Manager(std::filesystem::path workspace, std::unique_ptr<ShadowRepository> repo,
                 std::unique_ptr<PermissionStore> store)
    : workspace_(std::move(workspace)), permissions_of_(workspace_), repo_(std::move(repo)), store_(std::move(store)) {
  ReloadPermissions();
}

// Changes only where the rules are read from. CheckFileAccess still makes paths relative to
// `workspace_`.
void Manager::UsePermissionsOf(std::filesystem::path project) {
  permissions_of_ = std::move(project);
  ReloadPermissions();
}

void Manager::ReloadPermissions() {
  auto cfg = LoadConfig(permissions_of_);
  // A second try before the load counts as failed, so a fault that is gone a moment later does not
  // refuse everything.
  if (!cfg) cfg = LoadConfig(permissions_of_);
  // Cleared whichever way the load went, so globs from an earlier config never outlive it. They
  // are built here once and not at each check.
  allow_globs_.clear();
  deny_globs_.clear();
  if (cfg) {
    permissions_ = std::move(*cfg);
    permissions_error_.reset();
    for (const auto& p : permissions_->Files.Allow) allow_globs_.emplace_back(p);
    for (const auto& p : permissions_->Files.Deny) deny_globs_.emplace_back(p);
    return;
  }
  permissions_.reset();
  permissions_error_ = cfg.error();
  base::log::Warnf("{} could not be loaded; every path and command is refused until it is fixed: {}",
                   PermissionsConfigPath(permissions_of_).string(), cfg.error().message());
}

base::Result<std::string> Manager::CreateCheckpoint(std::string_view message) {
  // A manager can exist without a repository: checkpoints then fail, while the permission checks
  // work as usual.
  if (!repo_) return base::Fail("shadow repository is not available");
  return repo_->Commit(message);
}

base::Status Manager::RestoreCheckpoint(std::string_view hash) {
  if (!repo_) return base::Fail("shadow repository is not available");
  return repo_->Restore(hash);
}

base::Status Manager::CheckPermission(std::string_view tool) const {
  // An approval switch that covers the tool settles the matter before zones are compared.
  if (approval_ && approval_->SwitchCoversTool(tool)) return base::Ok();
  return CheckZonePermission(zone_, tool);
}

base::Status Manager::CheckFileAccess(std::string_view path, bool /*write*/) const {
  if (store_error_) return base::Fail(base::Wrapf(*store_error_, "access denied: {}", store_error_->message()));
  if (permissions_error_) return base::Fail(Unloadable(permissions_of_, *permissions_error_, "access"));
  if (!permissions_) return base::Ok();
  std::string rel = NormalizeRulePath(workspace_, path);
  // A path needs a match in the allow list and none in the deny list. An empty allow list
  // therefore admits nothing, and a path that matches both lists is refused.
  bool admitted = false;
  for (const auto& g : allow_globs_) {
    // The pattern "**" admits any path without running the matcher.
    if (g.pattern() == "**" || g.Matches(rel)) {
      admitted = true;
      break;
    }
  }
  if (!admitted) {
    return base::Fail(base::Errorf("access denied: path '{}' does not match any allow pattern", path));
  }
  for (const auto& g : deny_globs_) {
    if (g.Matches(rel)) {
      return base::Fail(base::Errorf("access denied: path '{}' matches deny pattern '{}'", path, g.pattern()));
    }
  }
  return base::Ok();
}

base::Status Manager::CheckCommand(std::string_view command) const {
  if (store_error_) return base::Fail(base::Wrapf(*store_error_, "command denied: {}", store_error_->message()));
  if (permissions_error_) return base::Fail(Unloadable(permissions_of_, *permissions_error_, "command"));
  if (!permissions_) return base::Ok();
  const auto& rules = permissions_->Commands;
  auto decision = GetCommandDecision(command, rules.Allow, rules.Deny);
  if (decision == protocol::kAutoDeny) {
    return base::Fail(base::Errorf("command denied by permissions: {}", base::Quote(command)));
  }
  // What remains after this line is neither denied nor approved outright. A match in the allow
  // list still lets such a command through.
  if (decision == protocol::kAutoApprove) return base::Ok();
  if (HasAllowedCommandMatch(command, rules.Allow)) return base::Ok();
  // The code sets this apart from a plain denial, so a caller can ask the user instead of giving
  // up.
  return base::Fail(base::Error::WithCode(std::string(kNeedsUserApproval),
                                          fmt::format("command requires explicit permission: {}", base::Quote(command))));
}

// Each step returns its own error and stops. Init runs before the repository is handed over, so a
// manager made here does not start with one that failed to initialise.
base::Result<std::unique_ptr<Manager>> NewManager(const std::filesystem::path& workspace,
                                                  const ShadowRepositoryFactory& make_repo) {
  auto base_dir = paths::GetShadowGitDir(workspace);
  if (auto st = platform::MakeDirs(base_dir, 0700); !st) {
    return base::Fail(base::Error::Wrap("failed to create shadow base dir", st.error()));
  }
  if (!make_repo) return base::Fail("failed to create git manager: no shadow repository available");
  auto repo = make_repo(workspace, base_dir);
  if (!repo) return base::Fail(base::Error::Wrap("failed to create git manager", repo.error()));
  if (auto st = (*repo)->Init(); !st) return base::Fail(base::Error::Wrap("failed to init shadow repo", st.error()));
  return NewManagerWithStore(workspace, std::move(*repo));
}

namespace {

// The user's store, or why it cannot be had, naming its file.
base::Result<std::unique_ptr<PermissionStore>> OpenUserStore() {
  auto store = NewPermissionStore();
  if (store) return store;
  const auto file = paths::GetGlobalDir() / std::string(kPermissionsFileName);
  return base::Fail(base::Wrapf(store.error(), "{} could not be loaded (fix or remove it): {}", file.string(),
                                store.error().message()));
}

}  // namespace

// Opens the store only to learn whether it loads, then discards it, so the problem can be reported
// without building a manager.
std::optional<base::Error> UserPermissionsProblem() {
  auto store = OpenUserStore();
  if (store) return std::nullopt;
  return store.error();
}

std::unique_ptr<Manager> NewManagerWithStore(const std::filesystem::path& workspace,
                                             std::unique_ptr<ShadowRepository> repo) {
  auto store = OpenUserStore();
  if (store) return std::make_unique<Manager>(workspace, std::move(repo), std::move(*store));
  // Its deny rules are unknown: the manager refuses every path and command until the
  // file is fixed, and nothing is written over it meanwhile.
  base::log::Warnf("{}; every path and command is refused until it is fixed", store.error().message());
  auto m = std::make_unique<Manager>(workspace, std::move(repo), nullptr);
  // This is what makes the refusal happen: the checks test the store error and not the null store,
  // so without this call they would go on to the project's rules.
  m->SetStoreError(store.error());
  return m;
}

}  // namespace quorvane::safeguard
