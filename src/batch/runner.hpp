// The batch runner: carries a batch run out over the store (batch/manager.hpp).
//
// A start prepares the run's worktrees and executes its queued workers side by side
// (at most the run's worker limit at once) through a WorkerExecutor, then verifies each
// worker's work with the run's verification commands (`sh -lc` in the worktree, 120
// seconds each), gives a worker whose verification failed exactly one self-fix
// execution with the failure's log, records its diff, artifacts and final status, and
// derives the run's final status. Every step is reported as a BatchEvent:
//   "run_started", "worker_running", "worker_completed" / "worker_failed" /
//   "worker_timeout" / "worker_aborted", "run_finished", "run_aborted",
//   "worker_retry_queued".
// Event messages are trimmed and cut to 1000 bytes (at a character boundary) plus
// "...". The handler is called from the runner's tasks, several at once.
//
// A worker has at most one task, waiting for its slot or executing: starting a run
// while one of its workers has a task, or retrying such a worker, fails with "worker is
// already running: <id>". An abort cancels the run's waiting and executing workers
// (they end "aborted"); a cleanup cancels them and waits for their tasks before the
// worktrees are removed. Nothing runs outside a worker's worktree.
//
// The context given to StartRun and RetryWorker must outlive the request: the daemon
// passes its root context. The runner's own tasks end when it is destroyed (or
// Shutdown is called); workers still waiting for a slot then stay "queued".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/task_group.hpp"
#include "batch/manager.hpp"
#include "protocol/checkpoint_records.hpp"

namespace quorvane::batch {

using protocol::BatchEvent;

// Event words of worker ends other than those of the protocol's list.
inline constexpr std::string_view kBatchWorkerAborted = "worker_aborted";
inline constexpr std::string_view kBatchWorkerTimeout = "worker_timeout";

inline constexpr size_t kEventMessageBytes = 1000;
inline constexpr std::chrono::seconds kVerificationTimeout{120};

// One execution of a worker, as the runner hands it to the executor.
struct WorkerExecutionRequest {
  std::string RunID;
  std::string WorkerID;
  std::string AgentSessionID;   // "bw_<worker id with _ for ->_a<attempt>"
  std::string ParentSessionID;  // the run's session
  std::string Goal;
  std::string WorkerTitle;
  std::string Contract;  // the worker's prompt
  std::string WorktreePath;
  std::vector<std::string> ScopePaths;
  int64_t Attempt = 1;
  bool SelfFix = false;
  std::string VerificationFailure;  // the failing verification log, for the self-fix
  std::vector<std::string> VerificationCommands;
};

struct WorkerExecutionResult {
  std::string Status;  // the executor's word: "completed", "failed", "timeout", "aborted", ...
  std::string Summary;
  std::string OutputPreview;
};

// What an execution gave: its result and, beside it, the execution's own failure (the
// result may carry a summary even then).
struct WorkerExecutionOutcome {
  WorkerExecutionResult Result;
  std::optional<base::Error> Err;
};

// Runs one worker's agent with the prompt in `Contract` inside `WorktreePath`, under
// `AgentSessionID`. Fails only when the execution itself failed; ends soon after the
// context ends. Called from several tasks at once.
class WorkerExecutor {
 public:
  virtual ~WorkerExecutor() = default;
  virtual WorkerExecutionOutcome ExecuteBatchWorker(const base::Context& ctx, const WorkerExecutionRequest& req) = 0;
};

using BatchEventHandler = std::function<void(const BatchEvent&)>;

class Runner {
 public:
  // `executor` may be null: every start and retry then fails with "batch worker executor
  // is not configured". Both must outlive the runner.
  Runner(Manager& manager, WorkerExecutor* executor);
  // Cancels every task of the runner and waits for them.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Replaces the event handler; an empty one drops events.
  void SetEventHandler(BatchEventHandler handler);

  // Starts the run and returns it as marked running; its workers execute on the
  // runner's tasks under `ctx`.
  [[nodiscard]] base::Result<BatchRun> StartRun(const base::Context& ctx, std::string_view run_id);
  // Aborts the run in the store, reports "run_aborted" and cancels its workers.
  [[nodiscard]] base::Result<BatchRun> AbortRun(std::string_view run_id);
  // Queues another attempt of the worker and executes it at once (beyond any limit);
  // returns its run as queued.
  [[nodiscard]] base::Result<BatchRun> RetryWorker(const base::Context& ctx, std::string_view worker_id);
  // Cancels the run's workers, waits for their tasks to end, then cleans the run up in
  // the store.
  [[nodiscard]] base::Result<BatchRun> CleanupRun(std::string_view run_id);

  // Cancels every task and waits for them (the destructor does the same).
  void Shutdown();

 private:
  struct Active {
    std::string run_id;
    base::CancelFunc cancel;
  };
  struct Slots;

  void Emit(std::string_view event, const std::string& run_id, const std::string& worker_id,
            std::string_view status, const std::optional<BatchRun>& run, const std::optional<BatchWorker>& worker,
            std::string_view message);
  // Registers a cancellable context for each worker; fails naming one that already
  // has a task.
  [[nodiscard]] base::Status CheckIdleLocked(const std::vector<std::string>& worker_ids) const;
  base::Context RegisterLocked(const base::Context& ctx, const std::string& run_id, const std::string& worker_id);
  void Unregister(const std::string& worker_id);
  void TrackLocked(const std::string& run_id, base::TaskHandle handle);
  void ScheduleRun(const base::Context& ctx, const std::string& run_id,
                   std::vector<std::pair<std::string, base::Context>> workers);
  void RunWorker(const base::Context& ctx, const std::string& worker_id);
  void FinishRun(const std::string& run_id);

  Manager& manager_;
  WorkerExecutor* executor_;

  std::mutex handler_mu_;
  BatchEventHandler on_event_;

  // Serialises starts, retries and cleanups, so that the check that a worker has no
  // task and its registration are one step.
  std::mutex start_mu_;
  mutable std::mutex mu_;  // guards active_ and tasks_by_run_
  std::map<std::string, Active, std::less<>> active_;                    // worker id -> its task
  std::map<std::string, std::vector<base::TaskHandle>, std::less<>> tasks_by_run_;

  // Last, so that it is destroyed (cancelled and joined) first.
  base::TaskGroup tasks_{"batch"};
};

namespace detail {

// The worker's prompt; `failure` is the failed verification log of a self-fix.
std::string WorkerPrompt(const BatchRun& run, const BatchWorker& w, std::string_view failure);
// The status a worker ends with by its executor's word: "failed", "aborted",
// "timeout" or "completed" (any other word); "failed" for an execution that failed.
std::string StatusFromExecution(std::string_view status, bool failed);
// True for a verification command that batch workers may not run: a dangerous
// substitution, a path outside `root`, or a push, merge, rebase, hard reset or "rm -rf /".
bool DisallowedWorkerCommand(std::string_view command, std::string_view root);

struct Verification {
  std::vector<BatchTestResult> tests;
  std::string log;
  std::string status;  // "skipped", "passed" or "failed"
};
// Runs the commands one after another in `dir` with `sh -lc`, each stopped after
// `limit` or when `ctx` ends.
Verification RunVerification(const base::Context& ctx, const std::string& dir,
                             const std::vector<std::string>& commands, std::chrono::milliseconds limit);

// The event message as sent: trimmed, cut to 1000 bytes plus "..." when longer.
std::string EventMessage(std::string_view message);

}  // namespace detail

}  // namespace quorvane::batch
