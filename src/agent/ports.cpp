/*
 * Gives callers one narrow view of the workspace's services: permissions, automatic approval and
 * the two indexes. The services it tests for may be absent, and each method then answers with a
 * null, empty or default value or does nothing, so callers need no checks of their own before
 * calling.
 */
#include "agent/ports.hpp"

#include <fmt/core.h>

#include "agent/services.hpp"
#include "base/log.hpp"
#include "index/workspace.hpp"
#include "safeguard/approval.hpp"
#include "safeguard/manager.hpp"

namespace quorvane::agent {

// The pointer belongs to the safeguard's side; callers borrow it and must handle null.
safeguard::PermissionStore* WorkspacePorts::Permissions() {
  return services_.safeguard ? services_.safeguard->Store() : nullptr;
}

std::vector<std::string> WorkspacePorts::Problems() {
  std::vector<std::string> out;
  if (!services_.safeguard) return out;
  if (const auto& err = services_.safeguard->StoreError()) out.push_back(err->message());
  // Independent of the store error above, so both problems can be listed, the store's first.
  if (const auto& err = services_.safeguard->PermissionsError()) {
    out.push_back(fmt::format("{} could not be loaded: {}",
                              safeguard::PermissionsConfigPath(services_.safeguard->Workspace()).string(),
                              err->message()));
  }
  return out;
}

// Without an approval service this reads as off.
bool WorkspacePorts::AutoApprovalEnabled() {
  return services_.approval && services_.approval->Settings().Get().enabled;
}

void WorkspacePorts::SetAutoApproval(const config::AutoApprovalSettings& settings) {
  if (services_.approval) services_.approval->Settings().Set(settings);
}

std::vector<std::string> WorkspacePorts::AllowedUntilExit() {
  return services_.approval ? services_.approval->AllowedUntilExit() : std::vector<std::string>{};
}

index::IndexStatus WorkspacePorts::SemanticStatus() {
  return services_.indexer ? services_.indexer->GetStatus() : index::IndexStatus{};
}

std::string WorkspacePorts::SemanticStorePath() { return services_.index_store_path.string(); }

// No value means there is no workspace index, whereas SemanticStatus returns a default status in
// the matching case.
std::optional<protocol::WorkspaceIndexStatus> WorkspacePorts::WorkspaceStatus() {
  if (!services_.workspace_index) return std::nullopt;
  return services_.workspace_index->Status();
}

// Runs the requested rebuilds one after the other, the workspace map first. A failed map rebuild
// is logged and does not keep the semantic index from being rebuilt.
void WorkspacePorts::Reindex(const base::Context& ctx, bool semantic, bool workspace) {
  if (workspace && services_.workspace_index) {
    if (auto st = services_.workspace_index->Rebuild(ctx); !st) {
      base::log::Printf("Workspace map rebuild failed: {}", st.error());
    }
  }
  if (semantic && services_.indexer) {
    if (auto st = services_.indexer->IndexAll(ctx); !st) base::log::Printf("Re-indexing failed: {}", st.error());
  }
}

}  // namespace quorvane::agent
