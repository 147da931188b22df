// The batch runner's worker executor in the daemon: each worker attempt runs as a
// sub-agent of the handler's agent in the worker's worktree, confined to it by the
// batch-worker sandbox (its writes and commands that the sandbox passes run unasked),
// and the sub-agent's final text becomes the worker's result.
//
//   Handler handler(...);
//   BatchWorkerExecutor exec(&handler);           // the batch requests make one for their runner
//   auto out = exec.ExecuteBatchWorker(ctx, req); // "agent controller is not initialized"
//                                                 // until the handler has made its agent
#pragma once

#include <string>
#include <string_view>

#include "batch/runner.hpp"
#include "server/handler.hpp"

namespace quorvane::server {

// A worker's sub-agent runs at most this many chat calls.
inline constexpr int64_t kBatchWorkerMaxTurns = 8;
inline constexpr std::string_view kBatchWorkerRole = "batch-worker";

class BatchWorkerExecutor : public batch::WorkerExecutor {
 public:
  // `agents` (the handler) must outlive the executor.
  explicit BatchWorkerExecutor(AgentAccess* agents) : agents_(agents) {}

  batch::WorkerExecutionOutcome ExecuteBatchWorker(const base::Context& ctx,
                                                   const batch::WorkerExecutionRequest& req) override;

 private:
  AgentAccess* agents_;
};

namespace detail {

// The options every worker's sub-agent runs with.
SubtaskRunOptions WorkerRunOptions(const batch::WorkerExecutionRequest& req);

// The worker's result from the sub-agent's final text: status "completed" with the
// trimmed text as summary, unless the text is a JSON object whose status, summary or
// error is set; then its status as written ("success" in any case becomes
// "completed") and its summary, else its error, followed by a blank line and the
// recovery hint when there is one. The preview is the summary cut to 1000 bytes (at a
// character boundary) plus "...".
batch::WorkerExecutionResult WorkerResultFromReport(std::string_view text);

}  // namespace detail

}  // namespace quorvane::server
