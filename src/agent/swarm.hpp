// Swarm orchestrator: background worker agents for one controller. A worker is a
// sub-agent run with the role "worker", spawned on behalf of a parent session and
// optionally bound to a plan task. Spawning queues the worker and returns at once; the
// worker waits out a start delay, takes one of `max_workers` slots, runs in the folder its
// runner prepares for it, records its outcome and reports every step as task progress.
//
//   SwarmOrchestrator swarm(runner, &plan, ChooseWorkerLimit(0, "openai", "gpt-4o"));
//   auto id = swarm.SpawnWorker(ctx, "s1", "task-1", "Write the parser", "details...");
//   swarm.GetSubtaskStatus(id);  // "Worker: agent-1a2b3c4d\nStatus: queued\n..."
//   swarm.AbortAll();            // every queued or running worker ends
//
// What the orchestrator needs of its controller (sub-agent runs, progress, the worker's
// folder) and of the plan is behind SwarmRunner and SwarmPlan, so a test drives it with
// fakes. Progress is reported with the lock released, except by AbortAll: a runner's
// ReportTaskProgress must not call back into the orchestrator.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/run_services.hpp"
#include "agent/subagent.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/task_group.hpp"
#include "base/time.hpp"
#include "protocol/events.hpp"
#include "tools/services.hpp"

namespace quorvane::agent {

// Worker statuses.
inline constexpr std::string_view kWorkerQueued = "queued";
inline constexpr std::string_view kWorkerRunning = "running";
inline constexpr std::string_view kWorkerCompleted = "completed";
inline constexpr std::string_view kWorkerFailed = "failed";
inline constexpr std::string_view kWorkerTimeout = "timeout";

// The concurrency limit: a request of 1 or more as it stands; otherwise 2, or 1 when
// "<provider> <model>" (lowered) names a zhipu or glm model.
int64_t ChooseWorkerLimit(int64_t requested, std::string_view provider_id, std::string_view model_id);

// Copies the workspace at `root` into `dest`, an empty folder the caller made for it
// (a link, a file or a folder with anything in it is refused and left as it is):
// folders named ".git", ".quorvane", "node_modules", "target", "dist", "build", ".next",
// ".turbo", ".venv" or "__pycache__" are left out at any depth below the root, as are
// links, devices, pipes and sockets; regular files keep their permission bits.
[[nodiscard]] base::Status CopyWorkspaceSnapshot(std::string_view root, const std::string& dest);

// True for the folder names CopyWorkspaceSnapshot leaves out.
bool SnapshotLeavesOut(std::string_view folder_name);

// Per worker; zero members leave the sub-agent run its defaults.
struct WorkerOptions {
  std::string Depth;  // "fast" or "deep"; carried, not acted on
  int64_t MaxTurns = 0;
  base::Clock::duration Timeout{};  // 0 or less: none
  bool ReadOnly = false;
  bool SuppressParentChatUpdates = false;
};

// One worker, as readers see it.
struct SubtaskInfo {
  std::string ID;           // "agent-" + 8 hex digits
  std::string TaskID;       // plan task served; empty when none
  std::string ParentID;     // parent session
  std::string RunID;        // run id of the spawning context
  std::string Description;  // title and the sub-agent's goal
  std::string Status;
  base::SystemClock::time_point StartTime;
  std::string Result;
  WorkerOptions Options;
};

// The folder a worker runs in. `isolated` when it was made for the worker (and is given
// back to ReleaseWorkspace); otherwise it is the shared workspace, and `shared_reason`
// says why no copy could be made (reported to the user).
struct WorkerFolder {
  std::string path;
  bool isolated = false;
  bool worktree = false;  // a git worktree rather than a plain copy
  std::string shared_reason;
  // A plain copy's files as they were made (relative path -> content digest), to tell
  // the worker's changes from the workspace's own when they are brought back.
  std::map<std::string, std::string> baseline;
};

// What the orchestrator needs of its controller.
class SwarmRunner {
 public:
  virtual ~SwarmRunner() = default;
  // One sub-agent run in `dir`; the SubtaskResult as JSON text.
  [[nodiscard]] virtual base::Result<std::string> RunSubtaskInDir(const base::Context& ctx, const SubtaskSpec& spec,
                                                                  const std::string& dir,
                                                                  SubtaskRunOptions options) = 0;
  virtual void ReportTaskProgress(const base::Context& ctx, const protocol::TaskProgress& progress) = 0;
  // A worker's chat message once the run that started it has ended: it goes to the
  // parent session's clients by the route of the progress reports.
  virtual void ReportChatUpdate(const ChatUpdate& update) = 0;
  // A worker's final word (its task notification) for the parent session's history, so
  // that the session keeps what became of the work whichever front end started it.
  virtual void RecordOutcome(const std::string& parent_session_id, const std::string& notification) = 0;
  // A copy of the workspace for the worker, or the shared workspace when none can be made.
  virtual WorkerFolder PrepareWorkspace(const base::Context& ctx, const std::string& worker_id) = 0;
  // Keeps the worker's changes of an isolated folder (committed on its branch, or copied
  // back into the workspace) and removes the folder unless it must stay to keep them.
  // Returns what became of the changes, for the worker's result; empty when none.
  virtual std::string ReleaseWorkspace(const std::string& worker_id, const WorkerFolder& folder) = 0;
};

// What the orchestrator (and the start_swarm tool) need of the plan. Workers report into
// the plan of their parent session, named in every call; a call on a task id that is not
// found does nothing.
class SwarmPlan {
 public:
  virtual ~SwarmPlan() = default;
  virtual void SetColumn(const std::string& session_id, const std::string& task_id, const std::string& column) = 0;
  // The task's preconditions and expected outcome, or nullopt when it is not found.
  struct TaskTerms {
    std::vector<std::string> preconditions;
    std::string expected_outcome;
  };
  virtual std::optional<TaskTerms> FindTask(const std::string& session_id, const std::string& task_id) = 0;
  virtual void UpdateTaskStatus(const std::string& session_id, const std::string& task_id,
                                const std::string& status) = 0;
  virtual void CompleteTask(const std::string& session_id, const std::string& task_id, const std::string& output) = 0;
  // The tasks of the session's plan that can start now, in plan order.
  struct RunnableTask {
    std::string id;
    std::string title;
    std::string prompt;  // the task's context, or its description when that is empty
  };
  virtual std::vector<RunnableTask> GetRunnableTasks(const std::string& session_id) = 0;
};

struct SwarmOptions {
  // How long a worker waits before it asks for a slot, given its queue position (queued
  // and running workers, itself included). Empty: position seconds plus up to 4.999 s
  // of jitter from the clock.
  std::function<base::Clock::duration(int64_t position)> StartDelay;
};

class SwarmOrchestrator final : public tools::SwarmProvider, public RunWorkers {
 public:
  // `plan` may be null. `max_workers` below 1 is taken as 1 (choose it with ChooseWorkerLimit).
  SwarmOrchestrator(SwarmRunner& runner, SwarmPlan* plan, int64_t max_workers, SwarmOptions options = {});
  // Cancels and joins every worker.
  ~SwarmOrchestrator() override;
  SwarmOrchestrator(const SwarmOrchestrator&) = delete;
  SwarmOrchestrator& operator=(const SwarmOrchestrator&) = delete;

  int64_t MaxWorkers() const { return max_workers_; }
  SwarmPlan* Plan() const { return plan_; }

  // Queues a worker and returns its id at once; the worker's context is a child of `ctx`.
  std::string SpawnWorker(const base::Context& ctx, const std::string& parent_session_id, const std::string& task_id,
                          const std::string& description, const std::string& prompt) override;
  std::string SpawnWorkerWithOptions(const base::Context& ctx, const std::string& parent_session_id,
                                     const std::string& task_id, const std::string& description,
                                     const std::string& prompt, WorkerOptions options);

  std::optional<SubtaskInfo> GetSubtask(const std::string& worker_id) const;
  // "Worker: %s\nStatus: %s\nGoal: %s\nStarted: %s\nResult: %s", or nullopt when unknown.
  std::optional<std::string> GetSubtaskStatus(const std::string& worker_id) override;
  std::vector<SubtaskInfo> ListSubtasks() const;

  // Ends every queued or running worker: status "failed", result "Aborted by user",
  // a "worker_aborted" record each. A running worker then reports its run's error; a run
  // that still answered (a partial summary) leaves it failed and aborted, its plan task
  // failed rather than completed.
  void AbortAll();

 private:
  struct Record {
    SubtaskInfo info;
    base::CancelFunc cancel;
    bool aborted = false;  // by AbortAll: whatever its run answers, the worker failed
  };
  // The questions a worker could not put to anyone, each with why, for its outcome.
  struct Unasked {
    std::mutex mu;
    std::vector<std::string> notes;
  };
  void RunWorker(const base::Context& ctx, const std::string& id, const std::string& prompt, int64_t queued_at_spawn,
                 const std::shared_ptr<Unasked>& unasked);
  bool AcquireSlot(const base::Context& ctx);
  void ReleaseSlot();
  base::Clock::duration StartDelay(int64_t position) const;

  SwarmRunner& runner_;
  SwarmPlan* plan_;
  const int64_t max_workers_;
  SwarmOptions options_;

  mutable std::shared_mutex mu_;
  std::map<std::string, Record> subtasks_;

  std::mutex slot_mu_;
  std::condition_variable slot_cv_;
  int64_t slots_taken_ = 0;

  base::TaskGroup tasks_{"swarm"};  // last: joined before the rest goes
};

}  // namespace quorvane::agent
