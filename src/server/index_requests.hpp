// The code index requests: reindex_project (the rebuild runs in the background and
// the answer comes at once) and get_index_status, through the agent's index port, with
// the switches of the agent configuration.
#pragma once

#include <memory>

#include "base/task_group.hpp"
#include "server/handler.hpp"

namespace quorvane::server {

struct RequestBasis;
class RouteTable;
class SettingsRequests;

class IndexRequests {
 public:
  // Both must outlive the family.
  IndexRequests(const RequestBasis& basis, const SettingsRequests& settings);
  ~IndexRequests();
  void Register(RouteTable& routes);
  // Ends the rebuilds still running.
  void StopBackground();

 private:
  void HandleReindex(const RPCMessage& msg, ResponseWriter& w);
  void HandleIndexStatus(const RPCMessage& msg, ResponseWriter& w);

  const RequestBasis& basis_;
  const SettingsRequests& settings_;
  // The rebuilds after their request returned; last, so they end before anything they
  // use goes.
  std::unique_ptr<base::TaskGroup> background_;
};

}  // namespace quorvane::server
