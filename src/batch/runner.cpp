/*
 * Drives the workers of a batch run from queued to a stored final status, with the Manager as the
 * record of state and an executor doing the agent work. StartRun registers a cancellable context
 * for each queued worker, then spawns a scheduling task that spawns one task per worker; each goes
 * through RunWorker, and FinishRun closes the run once they have all ended. RetryWorker takes the
 * same path with a single task. Aborts and cleanups reach these tasks through `active_`, which
 * says what to cancel, and `tasks_by_run_`, which says what to wait for. Where both locks are
 * held, `start_mu_` is taken before `mu_`.
 */
#include "batch/runner.hpp"

#include <algorithm>
#include <condition_variable>

#include <fmt/core.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "batch/git_ops.hpp"
#include "platform/process.hpp"
#include "safeguard/command_safety.hpp"

namespace quorvane::batch {

namespace {
constexpr std::string_view kNoChangesError = "the worker reported completion but changed no file (its diff is empty)";
}  // namespace

using base::Json;

// --- pure parts -------------------------------------------------------------------

namespace detail {

std::string WorkerPrompt(const BatchRun& run, const BatchWorker& w, std::string_view failure) {
  std::string p;
  p += "You are a Quorvane batch model-worker running in an isolated durable git worktree.\n\n";
  p += fmt::format("Goal: {}\n", run.Goal);
  p += fmt::format("Worker: {}\n", w.Title);
  p += fmt::format("Allowed worktree root: {}\n", w.Path);
  p += fmt::format("Assigned scope: {}\n", base::Join(w.ScopePaths, ", "));
  p += fmt::format("Verification commands: {}\n\n", base::Join(w.VerificationCommands, " && "));
  // Empty means a first execution. The log of a failed verification is never empty, as it begins
  // with "$ " and a command, so a self-fix always gets this paragraph.
  if (!failure.empty()) {
    p += "Previous verification failed. Fix exactly this failure once, then stop:\n";
    p += failure;
    p += "\n\n";
  }
  p += "Required loop: inspect -> plan -> edit -> verify -> summarize.\n";
  p += "Never push, merge, rebase, apply to the main workspace, spawn nested subagents, use browser automation, "
       "or modify files outside the assigned worktree/scope.\n";
  p += "When finished output TASK_COMPLETE: followed by a concise summary. If blocked output TASK_FAILED: followed "
       "by the reason.\n";
  return p;
}

// `failed` outranks the word. An unknown or empty word counts as completed here, and RunWorker can
// still turn that into a failure when verification fails or the diff is empty.
std::string StatusFromExecution(std::string_view status, bool failed) {
  if (failed) return std::string(kStatusFailed);
  std::string word = base::ToLower(base::TrimSpace(status));
  if (word == "failed" || word == "failure") return std::string(kStatusFailed);
  if (word == "aborted") return std::string(kStatusAborted);
  if (word == "timeout") return std::string(kStatusTimeout);
  return std::string(kStatusCompleted);
}

bool DisallowedWorkerCommand(std::string_view command, std::string_view root) {
  if (safeguard::ContainsDangerousSubstitution(command)) return true;
  if (safeguard::CommandMentionsPathOutsideRoot(command, root)) return true;
  // Matched as substrings, so a refused command is also found inside a longer line: "make && GIT
  // PUSH" is refused once lowered. The last entry catches any absolute path after "rm -rf ", such
  // as "rm -rf /tmp/x", while "rm -rf build" does not match it.
  static constexpr std::string_view kRefused[] = {"git push", "git merge", "git rebase", "git reset --hard", "rm -rf /"};
  std::string lower = base::ToLower(base::TrimSpace(command));
  return std::any_of(std::begin(kRefused), std::end(kRefused),
                     [&](std::string_view part) { return base::Contains(lower, part); });
}

// Goes on after a failure, so that the log handed to a self-fix covers every command and not just
// the first that broke. One failure is enough to fail the whole: {"make", " ", "make test"} gives
// two test entries, and both must exit with 0 to pass.
Verification RunVerification(const base::Context& ctx, const std::string& dir,
                             const std::vector<std::string>& commands, std::chrono::milliseconds limit) {
  Verification v;
  bool ran = false;
  bool failed = false;
  for (const auto& raw : commands) {
    std::string command(base::TrimSpace(raw));
    // A blank entry does not count as run, so a list of nothing but blanks ends as skipped.
    if (command.empty()) continue;
    ran = true;
    v.log += "$ " + command + "\n";
    BatchTestResult t;
    t.Command = command;
    // A refused command is recorded as a failed test, not passed over. As the same commands are
    // run again after a self-fix, a worker that has one cannot end as completed.
    if (DisallowedWorkerCommand(command, dir)) {
      v.log += "blocked: command is not allowed for batch workers\n";
      t.Status = std::string(kVerificationFailed);
      t.ExitCode = -1;
      v.tests.push_back(std::move(t));
      failed = true;
      continue;
    }
    platform::ProcessOptions o;
    o.args = {"sh", "-lc", command};
    o.dir = dir;
    o.combine_output = true;
    o.timeout = limit;
    std::string output;
    auto r = platform::RunProcess(ctx, std::move(o));
    // Without a process result there is no exit code to report, so 1 stands in, and the log shows
    // "(no output)" for this command.
    if (!r) {
      t.ExitCode = 1;
    } else {
      output = std::move(r->stdout_text);
      // The test status below looks at ExitCode alone, so a result that fails Check() must not
      // keep a 0. Exit code 2 stays 2; a failed Check() with exit code 0 becomes -1.
      t.ExitCode = r->Check() ? 0 : (r->exit_code == 0 ? -1 : r->exit_code);
    }
    t.Status = std::string(t.ExitCode == 0 ? kVerificationPassed : kVerificationFailed);
    failed = failed || t.ExitCode != 0;
    v.log += output.empty() ? std::string("(no output)\n") : output;
    v.tests.push_back(std::move(t));
  }
  // Skipped is not a failure to RunWorker, which compares with kVerificationFailed; such a worker
  // is still held to having changed something.
  if (!ran) {
    v.tests.clear();
    v.log = "No verification commands specified.\n";
    v.status = std::string(kVerificationSkipped);
    return v;
  }
  v.status = std::string(failed ? kVerificationFailed : kVerificationPassed);
  return v;
}

std::string EventMessage(std::string_view message) {
  std::string_view m = base::TrimSpace(message);
  // The limit applies after trimming and leaves out the dots: 1200 ASCII bytes are sent as 1003.
  if (m.size() <= kEventMessageBytes) return std::string(m);
  return std::string(base::TruncateUTF8(m, kEventMessageBytes)) + "...";
}

}  // namespace detail

// --- the runner -------------------------------------------------------------------

// A counting limit on the workers of one start that execute at once.
struct Runner::Slots {
  explicit Slots(int64_t n) : free(n) {}

  // Takes a slot; false when the context ended first.
  bool Acquire(const base::Context& ctx) {
    // The condition variable knows nothing of the context, so its end has to wake the waiter.
    // Taking `mu` keeps the notice from falling between a waiter's check and its sleep, and
    // notify_all is needed because the waiters have different contexts and notify_one could wake
    // the wrong one.
    uint64_t id = ctx.OnDone([this] {
      std::lock_guard g(mu);
      cv.notify_all();
    });
    bool got = false;
    {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return ctx.Done() || free > 0; });
      // An ended context wins over a free slot. No slot is taken then, so the caller must not call
      // Release after a false.
      if (!ctx.Done()) {
        --free;
        got = true;
      }
    }
    // The callback points at this Slots, which lives on ScheduleRun's stack, so it must not stay
    // registered. It is removed with `mu` released, since the callback takes that lock.
    ctx.RemoveOnDone(id);
    return got;
  }
  void Release() {
    std::lock_guard g(mu);
    ++free;
    cv.notify_one();
  }

  std::mutex mu;
  std::condition_variable cv;
  int64_t free;
};

namespace {

// Zero or less selects the default; taken literally, it would leave each worker waiting for a slot
// until it was cancelled.
int64_t WorkerLimit(int64_t max_workers) {
  if (max_workers <= 0) return kDefaultMaxWorkers;
  return std::min(max_workers, kMaxWorkersLimit);
}

base::Error NoExecutor() { return base::Error("batch worker executor is not configured"); }

}  // namespace

Runner::Runner(Manager& manager, WorkerExecutor* executor) : manager_(manager), executor_(executor) {}

Runner::~Runner() { Shutdown(); }

void Runner::Shutdown() {
  // Cancelling comes first, as joining alone would wait for running executions to finish in their
  // own time.
  tasks_.Cancel();
  tasks_.Join();
}

void Runner::SetEventHandler(BatchEventHandler handler) {
  std::lock_guard g(handler_mu_);
  on_event_ = std::move(handler);
}

void Runner::Emit(std::string_view event, const std::string& run_id, const std::string& worker_id,
                  std::string_view status, const std::optional<BatchRun>& run,
                  const std::optional<BatchWorker>& worker, std::string_view message) {
  BatchEventHandler handler;
  {
    // The handler is copied so that it runs without the lock and may itself call SetEventHandler.
    // A handler that has just been replaced can therefore still receive an event already under
    // way.
    std::lock_guard g(handler_mu_);
    handler = on_event_;
  }
  if (!handler) return;
  BatchEvent e;
  e.Event = std::string(event);
  e.RunID = run_id;
  e.WorkerID = worker_id;
  e.Status = std::string(status);
  e.Run = run;
  e.Worker = worker;
  e.Message = detail::EventMessage(message);
  e.Timestamp = base::UnixMilli();
  handler(e);
}

// Needs `mu_` held. The registration that follows happens under a later hold of `mu_`, so callers
// also keep `start_mu_` from this check until then.
base::Status Runner::CheckIdleLocked(const std::vector<std::string>& worker_ids) const {
  for (const auto& id : worker_ids) {
    if (active_.contains(id)) return base::Fail(base::Errorf("worker is already running: {}", id));
  }
  return base::Ok();
}

// Each worker gets its own child of `ctx`, so one can be cancelled without touching the others. An
// existing entry would be overwritten, which is why the idle check must come first.
base::Context Runner::RegisterLocked(const base::Context& ctx, const std::string& run_id,
                                     const std::string& worker_id) {
  auto [wctx, cancel] = base::WithCancel(ctx);
  active_[worker_id] = Active{run_id, cancel};
  return wctx;
}

void Runner::Unregister(const std::string& worker_id) {
  std::lock_guard g(mu_);
  auto it = active_.find(worker_id);
  if (it == active_.end()) return;
  it->second.cancel();
  active_.erase(it);
}

// Also drops the finished handles of all runs, which keeps the map from growing over the life of
// the daemon; a finished task needs no waiting for.
void Runner::TrackLocked(const std::string& run_id, base::TaskHandle handle) {
  for (auto it = tasks_by_run_.begin(); it != tasks_by_run_.end();) {
    std::erase_if(it->second, [](const base::TaskHandle& h) { return h.Done(); });
    it = it->second.empty() ? tasks_by_run_.erase(it) : std::next(it);
  }
  tasks_by_run_[run_id].push_back(std::move(handle));
}

base::Result<BatchRun> Runner::StartRun(const base::Context& ctx, std::string_view run_id) {
  if (!executor_) return base::Fail(NoExecutor());
  std::lock_guard start(start_mu_);
  // This lookup serves only the idle check. An unknown run falls through, so that the caller gets
  // the store's own error from StartRun below.
  if (auto current = manager_.GetRun(run_id)) {
    std::vector<std::string> ids;
    for (const auto& w : current->Workers) ids.push_back(w.ID);
    std::lock_guard g(mu_);
    if (auto st = CheckIdleLocked(ids); !st) return base::Fail(st.error());
  }
  if (auto started = manager_.StartRun(run_id); !started) return base::Fail(started.error());
  auto running = manager_.MarkRunRunning(run_id);
  if (!running) return base::Fail(running.error());

  // An owned copy for the task to capture, since `run_id` is a view that may be gone by the time
  // the task runs.
  const std::string id = running->ID;
  std::vector<std::pair<std::string, base::Context>> workers;
  {
    std::lock_guard g(mu_);
    for (const auto& w : running->Workers) {
      // Workers in any other state are left as they are. Registration precedes the spawn, so an
      // abort arriving in between still finds them.
      if (w.Status == kStatusQueued) workers.emplace_back(w.ID, RegisterLocked(ctx, id, w.ID));
    }
  }
  // Sent before the spawn, so it precedes the workers' own events. `start_mu_` is held here: a
  // handler must not call StartRun, RetryWorker or CleanupRun from this event, or it would block
  // on itself.
  Emit(protocol::kBatchRunStarted, id, "", running->Status, *running, std::nullopt, "Batch model-workers started.");
  auto handle = tasks_.Spawn("batch run " + id, ctx, [this, id, workers = std::move(workers)](const base::Context& c) mutable {
    ScheduleRun(c, id, std::move(workers));
  });
  std::lock_guard g(mu_);
  TrackLocked(id, std::move(handle));
  return *running;
}

void Runner::ScheduleRun(const base::Context& /*ctx*/, const std::string& run_id,
                         std::vector<std::pair<std::string, base::Context>> workers) {
  auto run = manager_.GetRun(run_id);
  // The registrations were made by StartRun and must be dropped here too, or these workers would
  // count as running from then on.
  if (!run) {
    for (const auto& [worker_id, wctx] : workers) Unregister(worker_id);
    return;
  }
  Slots slots(WorkerLimit(run->MaxWorkers));
  std::vector<base::TaskHandle> handles;
  for (auto& [worker_id, wctx] : workers) {
    handles.push_back(tasks_.Spawn("batch worker " + worker_id, wctx,
                                   [this, &slots, worker_id = worker_id](const base::Context& c) {
                                     if (slots.Acquire(c)) {
                                       RunWorker(c, worker_id);
                                       slots.Release();
                                     }
                                     Unregister(worker_id);
                                   }));
  }
  // The tasks hold `slots` by reference, so this frame must outlast them. The wait also lets the
  // scheduling task's handle, the one kept in `tasks_by_run_`, stand for all its workers.
  for (const auto& h : handles) h.Wait();
  FinishRun(run_id);
}

// Reached at the end of a start and of each retry, so one run can report "run_finished" more than
// once.
void Runner::FinishRun(const std::string& run_id) {
  auto run = manager_.FinalizeRun(run_id);
  if (!run) return;
  Emit(protocol::kBatchRunFinished, run->ID, "", run->Status, *run, std::nullopt, "Batch run finished.");
}

// Expects the worker to be registered by the caller, who unregisters it afterwards. The final
// status is settled in layers: the executor's word, then cancellation, which overrides everything,
// then failed verification and an empty diff, which replace only "completed".
void Runner::RunWorker(const base::Context& ctx, const std::string& worker_id) {
  auto snap = manager_.GetWorker(worker_id);
  if (!snap) return;
  BatchRun run = std::move(snap->run);
  BatchWorker w = std::move(snap->worker);

  const int64_t attempt = std::max<int64_t>(w.Attempt, 1);
  // The self-fix reuses this id. Worker "r1-w2" on attempt 2 gives "bw_r1_w2_a2".
  const std::string session = fmt::format("bw_{}_a{}", base::ReplaceAll(w.ID, "-", "_"), attempt);
  auto marked = manager_.MarkWorkerRunning(w.ID, session);
  if (!marked) {
    // An abort that came first has already been reported.
    if (!ctx.Done()) {
      Emit(protocol::kBatchWorkerFailed, run.ID, w.ID, kStatusFailed, run, w, marked.error().message());
    }
    return;
  }
  run = std::move(marked->run);
  w = std::move(marked->worker);
  Emit(protocol::kBatchWorkerRunning, run.ID, w.ID, w.Status, run, w, "Worker is running.");

  auto request = [&](bool self_fix, const std::string& failure) {
    WorkerExecutionRequest req;
    req.RunID = run.ID;
    req.WorkerID = w.ID;
    req.AgentSessionID = session;
    req.ParentSessionID = run.SessionID;
    req.Goal = run.Goal;
    req.WorkerTitle = w.Title;
    req.Contract = detail::WorkerPrompt(run, w, failure);
    req.WorktreePath = w.Path;
    req.ScopePaths = w.ScopePaths;
    req.Attempt = attempt;
    req.SelfFix = self_fix;
    req.VerificationFailure = failure;
    req.VerificationCommands = w.VerificationCommands;
    return req;
  };

  std::string status;
  std::string summary;
  std::string error_text;
  std::string preview;
  detail::Verification ver;
  // A missing path skips execution, verification and the diff, but still runs through the steps
  // below, so the failure is stored and reported like any other.
  if (w.Path.empty()) {
    // Without its worktree a worker would run in the daemon's own folder.
    status = std::string(kStatusFailed);
    error_text = "batch worker has no worktree path";
    summary = error_text;
  } else {
    auto first = executor_->ExecuteBatchWorker(ctx, request(false, ""));
    status = detail::StatusFromExecution(first.Result.Status, first.Err.has_value());
    summary = std::string(base::TrimSpace(first.Result.Summary));
    if (first.Err) {
      error_text = first.Err->message();
      if (summary.empty()) summary = error_text;
    }
    preview = first.Result.OutputPreview;
    // Runs even after a failed execution, so that the tests and log are recorded; the self-fix
    // below is then withheld.
    ver = detail::RunVerification(ctx, w.Path, w.VerificationCommands, kVerificationTimeout);

    // The executor's word is not looked at: a worker that reported "failed" or "timeout" without
    // an Err also gets its self-fix, and the word of that second execution replaces the first.
    if (ver.status == kVerificationFailed && !ctx.Done() && !first.Err) {
      auto fix = executor_->ExecuteBatchWorker(ctx, request(true, ver.log));
      std::string_view fix_summary = base::TrimSpace(fix.Result.Summary);
      if (!fix_summary.empty()) {
        // Both summaries are kept. If the first was empty, the trim removes the leading blank
        // lines.
        summary = std::string(base::TrimSpace(summary + "\n\nSelf-fix attempt:\n" + std::string(fix_summary)));
      }
      if (fix.Err) {
        status = std::string(kStatusFailed);
        error_text = fix.Err->message();
      } else {
        status = detail::StatusFromExecution(fix.Result.Status, false);
        preview = fix.Result.OutputPreview;
        // Without this second pass `ver` would still hold the old failure and the fixed worker
        // would end as failed. When the fix execution itself fails, the first verification is
        // kept.
        ver = detail::RunVerification(ctx, w.Path, w.VerificationCommands, kVerificationTimeout);
      }
    }
  }
  // Cancellation stops the executor and the commands, which can look like an ordinary failure, so
  // it is checked before the verification result is judged.
  if (ctx.Done()) {
    status = std::string(kStatusAborted);
    error_text = ctx.Err() ? ctx.Err()->message() : std::string("context canceled");
  }
  if (ver.status == kVerificationFailed && status == kStatusCompleted) {
    status = std::string(kStatusFailed);
    error_text = "verification failed";
  }

  gitops::WorktreeDiff diff;
  // Tells an unreadable diff from an empty one: a worker is not failed because its diff could not
  // be read. The diff is read for failed and aborted workers too, so their partial work reaches
  // the artifacts.
  bool diff_read = false;
  if (!w.Path.empty()) {
    if (auto d = gitops::ReadWorktreeDiff(w.Path)) {
      diff = std::move(*d);
      diff_read = true;
    }
  }
  // A worker's work is its patch: one that reports completion with nothing changed (its
  // edits refused, or never made) did not do its task, whatever it says.
  if (status == kStatusCompleted && diff_read && diff.patch.empty()) {
    status = std::string(kStatusFailed);
    error_text = std::string(kNoChangesError);
    summary = summary.empty() ? error_text : summary + "\n\n" + error_text;
  }
  Json result = Json::object();
  result["attempt"] = attempt;
  result["run_id"] = run.ID;
  result["status"] = status;
  result["summary"] = summary;
  result["verification_status"] = ver.status;
  result["worker_id"] = w.ID;
  // Written before CompleteWorker, so the files have been dealt with by the time the final status
  // is stored. A failed write does not stop the completion.
  base::log::Dropped(manager_.WriteWorkerArtifacts(w.ID, WorkerArtifactFiles{summary, diff.patch, diff.stat, ver.log}, result),
                     "worker artifacts");

  WorkerCompletion done;
  done.status = status;
  done.summary = summary;
  done.output_preview = preview;
  done.error = error_text;
  done.verification_status = ver.status;
  done.tests = ver.tests;
  auto stored = manager_.CompleteWorker(w.ID, done);
  if (!stored) {
    // There is no stored record to send, so the event carries the copies from when the worker was
    // marked running, and says failed whatever `status` was.
    Emit(protocol::kBatchWorkerFailed, run.ID, w.ID, kStatusFailed, run, w, stored.error().message());
    return;
  }
  const std::string event =
      status == kStatusCompleted ? std::string(protocol::kBatchWorkerCompleted) : "worker_" + status;
  Emit(event, stored->run.ID, stored->worker.ID, stored->worker.Status, stored->run, stored->worker,
       stored->worker.Summary);
}

// Does not take `start_mu_`, so an abort is not held up by a start in progress or a cleanup that
// is waiting. It returns without waiting for the workers to end.
base::Result<BatchRun> Runner::AbortRun(std::string_view run_id) {
  if (!manager_.GetRun(run_id)) return manager_.AbortRun(run_id);
  auto aborted = manager_.AbortRun(run_id);
  if (aborted) {
    Emit(protocol::kBatchRunAborted, aborted->ID, "", aborted->Status, *aborted, std::nullopt, "Batch run aborted.");
  }
  // The store has them aborted first, so a worker about to start cannot undo it; then
  // the waiting and executing ones are stopped.
  std::lock_guard g(mu_);
  // Reached even if the store refused the abort of a known run; its workers are cancelled all the
  // same.
  for (auto& [worker_id, active] : active_) {
    if (active.run_id == run_id) active.cancel();
  }
  return aborted;
}

base::Result<BatchRun> Runner::RetryWorker(const base::Context& ctx, std::string_view worker_id) {
  if (!executor_) return base::Fail(NoExecutor());
  std::lock_guard start(start_mu_);
  {
    std::lock_guard g(mu_);
    if (auto st = CheckIdleLocked({std::string(worker_id)}); !st) return base::Fail(st.error());
  }
  // Comes after the idle check, so that a worker still executing is not put back in the queue.
  auto queued = manager_.QueueWorkerRetry(worker_id);
  if (!queued) return base::Fail(queued.error());

  const std::string run_id = queued->run.ID;
  const std::string id = queued->worker.ID;
  base::Context wctx;
  {
    std::lock_guard g(mu_);
    wctx = RegisterLocked(ctx, run_id, id);
  }
  // Sent with `mu_` released, because a handler may call AbortRun, which takes it. `start_mu_` is
  // still held, as for the started event.
  Emit(protocol::kBatchWorkerRetryQueued, run_id, id, queued->worker.Status, queued->run, queued->worker,
       "Worker retry queued.");
  auto handle = tasks_.Spawn("batch retry " + id, wctx, [this, run_id, id](const base::Context& c) {
    RunWorker(c, id);
    // Unregistering before FinishRun means the worker already counts as idle when "run_finished"
    // is reported.
    Unregister(id);
    FinishRun(run_id);
  });
  std::lock_guard g(mu_);
  TrackLocked(run_id, std::move(handle));
  return queued->run;
}

base::Result<BatchRun> Runner::CleanupRun(std::string_view run_id) {
  // Held to the end, so no start or retry can add a task while the waiting and the store's cleanup
  // go on.
  std::lock_guard start(start_mu_);
  std::vector<base::TaskHandle> handles;
  {
    std::lock_guard g(mu_);
    for (auto& [worker_id, active] : active_) {
      if (active.run_id == run_id) active.cancel();
    }
    if (auto it = tasks_by_run_.find(run_id); it != tasks_by_run_.end()) {
      handles = std::move(it->second);
      tasks_by_run_.erase(it);
    }
  }
  // Must happen with `mu_` released: the tasks take it in Unregister before they end, and waiting
  // under it would deadlock. For the same reason a task of this run, or a handler called from one,
  // must not call CleanupRun, as it would wait for itself.
  for (const auto& h : handles) h.Wait();
  return manager_.CleanupRun(run_id);
}

}  // namespace quorvane::batch
