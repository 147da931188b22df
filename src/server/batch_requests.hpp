// The batch requests: runs of several model workers, each in a worktree of its own,
// whose results the user inspects, applies, retries or cleans up (batch_run_list,
// batch_run_create, batch_run_start, batch_run_abort, batch_run_cleanup,
// batch_worker_diff, batch_worker_apply, batch_worker_retry, batch_worker_artifacts).
//
// Runs and workers belong to the batch manager; the runner executes them through a
// BatchWorkerExecutor over the handler's agent. A checkpoint of the workspace
// (SafetyRequests) is saved before a run is created and before a worker's changes are
// applied.
#pragma once

#include <memory>
#include <mutex>

#include "server/handler.hpp"

namespace quorvane::server {

struct RequestBasis;
class RouteTable;
class SafetyRequests;
class BatchWorkerExecutor;

class BatchRequests {
 public:
  // Both must outlive the family.
  BatchRequests(const RequestBasis& basis, SafetyRequests& safety);
  // Stops the runner first.
  ~BatchRequests();
  void Register(RouteTable& routes);

  // Where the runner's events go; may be set or replaced at any time.
  void SetOnBatchEvent(BatchEventSink sink);
  // Cancels the runner's workers and waits for them; called before the agent goes.
  void StopRunner();

 private:
  void HandleRunList(const RPCMessage& msg, ResponseWriter& w);
  void HandleRunCreate(const RPCMessage& msg, ResponseWriter& w);
  void HandleRunStart(const RPCMessage& msg, ResponseWriter& w);
  void HandleRunAbort(const RPCMessage& msg, ResponseWriter& w);
  void HandleRunCleanup(const RPCMessage& msg, ResponseWriter& w);
  void HandleWorkerDiff(const RPCMessage& msg, ResponseWriter& w);
  void HandleWorkerApply(const RPCMessage& msg, ResponseWriter& w);
  void HandleWorkerRetry(const RPCMessage& msg, ResponseWriter& w);
  void HandleWorkerArtifacts(const RPCMessage& msg, ResponseWriter& w);
  // The batch manager, made on first use; a failed creation stores nothing.
  [[nodiscard]] base::Result<batch::Manager*> EnsureManager();
  // The manager, the agent (made when missing), then the runner over both.
  [[nodiscard]] base::Result<batch::Runner*> EnsureRunner();

  const RequestBasis& basis_;
  SafetyRequests& safety_;
  // Guards the creation of the batch manager and the runner; never held while the
  // agent is made or while they work.
  std::mutex mu_;
  std::unique_ptr<batch::Manager> manager_;
  std::unique_ptr<BatchWorkerExecutor> executor_;
  std::unique_ptr<batch::Runner> runner_;
  std::mutex event_mu_;
  BatchEventSink on_event_;
};

}  // namespace quorvane::server
