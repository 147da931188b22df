// Permission rules and their audit (get_permissions, add_permission_rule,
// remove_permission_rule, clear_permission_audit) through the agent's safety port, and
// the handler's own checkpoints of the workspace (checkpoint_list, checkpoint_restore,
// checkpoint_preview_restore, checkpoint_create_patch), which batch runs save too.
#pragma once

#include <memory>
#include <mutex>

#include "server/handler.hpp"

namespace quorvane::server {

struct RequestBasis;
class RouteTable;

class SafetyRequests {
 public:
  // `basis` must outlive the family.
  explicit SafetyRequests(const RequestBasis& basis) : basis_(basis) {}
  ~SafetyRequests();
  void Register(RouteTable& routes);

  // The handler's own checkpoint service of the workspace, made and initialised on
  // first use (again when it reports itself not initialised).
  [[nodiscard]] base::Result<std::shared_ptr<checkpoints::CheckpointService>> Checkpoints();

 private:
  void HandleGetPermissions(const RPCMessage& msg, ResponseWriter& w);
  void HandleAddPermission(const RPCMessage& msg, ResponseWriter& w);
  void HandleRemovePermission(const RPCMessage& msg, ResponseWriter& w);
  void HandleClearAudit(const RPCMessage& msg, ResponseWriter& w);
  void HandleCheckpointList(const RPCMessage& msg, ResponseWriter& w);
  void HandleCheckpointRestore(const RPCMessage& msg, ResponseWriter& w);
  void HandleCheckpointPreview(const RPCMessage& msg, ResponseWriter& w);
  void HandleCheckpointPatch(const RPCMessage& msg, ResponseWriter& w);
  // The checkpoint service; null after answering the failure to make it.
  std::shared_ptr<checkpoints::CheckpointService> CheckpointsOrAnswer(const RPCMessage& msg, ResponseWriter& w);

  const RequestBasis& basis_;
  // Guards the creation of the checkpoint service (its first snapshot may take a while).
  std::mutex checkpoint_mu_;
  std::shared_ptr<checkpoints::CheckpointService> checkpoint_;
};

}  // namespace quorvane::server
