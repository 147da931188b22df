/*
 * Runs background workers for a parent session, each as its own task with a cancellable context
 * and a record in `subtasks_`. Spawning stores the record, reports it and starts the task; the
 * task then waits, takes a slot, gets a folder, runs the sub-agent, gives the folder back, and
 * settles the record, the plan task and the final report in that order. `mu_` guards the records
 * and `slot_mu_` the slot count, and runner calls are made without `mu_` except while aborting.
 * The helpers at the top build reports and add notes to results, and the snapshot functions copy a
 * workspace into an empty folder.
 */
#include "agent/swarm.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <array>
#include <cctype>
#include <filesystem>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "host/host.hpp"
#include "protocol/context_values.hpp"

namespace quorvane::agent {
namespace {

constexpr std::string_view kWorkerColor = "#00FF99";
// Also used for the warning that a worker runs in the shared workspace.
constexpr std::string_view kTimeoutColor = "#EAB308";
constexpr std::string_view kFailedColor = "#FF0000";
constexpr std::string_view kAbortedColor = "#FF5555";

// Eight characters of a UUID can repeat, so the spawning code draws again until the id is not in
// `subtasks_`.
std::string NewWorkerID() { return "agent-" + base::NewUUID().substr(0, 8); }

// The identity fields shared by most reports; callers add event, status and colour. RunID is not
// filled in here, which is why AbortAll sets it itself.
protocol::TaskProgress WorkerRecord(const SubtaskInfo& w) {
  protocol::TaskProgress p;
  p.SessionID = w.ParentID;
  p.TaskName = w.Description;
  p.AgentIdentifier = w.ID;
  p.ParentTaskID = w.TaskID;
  return p;
}

// One text serves twice at the end of a worker: as the Summary of its last report and as the entry
// given to RecordOutcome.
std::string TaskNotification(const SubtaskInfo& w, std::string_view status, std::string_view result) {
  return fmt::format(
      "<task-notification>\n<task-id>{}</task-id>\n<plan-task-id>{}</plan-task-id>\n<status>{}</status>\n"
      "<summary>{}</summary>\n<result>{}</result>\n</task-notification>",
      w.ID, w.TaskID, status, w.Description, result);
}

// The sub-agent's result with the questions the worker could not ask: the session that
// handed it the work learns which failed and why (in the result's JSON when it has one).
std::string WithUnasked(const std::string& result, const std::vector<std::string>& notes) {
  // With nothing to add the result goes back byte for byte, without being parsed and written
  // again.
  if (notes.empty()) return result;
  auto parsed = base::json::Parse(result);
  // Plain text, such as the "Error: ..." of a failed run, cannot take a JSON member, so the notes
  // follow it as a list, one "- " line each.
  if (!parsed || !parsed->is_object()) {
    std::string out = result + "\nQuestions it could not ask:";
    for (const auto& n : notes) out += "\n- " + n;
    return out;
  }
  (*parsed)["unasked_questions"] = notes;
  return base::json::DumpHTMLSafe(*parsed);
}

// The sub-agent's result with what became of the worker's changes among its artifacts.
std::string WithChanges(const std::string& result, const std::string& changes) {
  if (changes.empty()) return result;
  auto parsed = base::json::Parse(result);
  if (!parsed || !parsed->is_object()) return result + "\n" + changes;
  // A missing member, or one that is not an array, becomes an empty array first, because push_back
  // needs an array to append to.
  base::Json& artifacts = (*parsed)["artifacts"];
  if (!artifacts.is_array()) artifacts = base::Json::array();
  artifacts.push_back(changes);
  return base::json::DumpHTMLSafe(*parsed);
}

namespace fs = std::filesystem;

// The array size is written out: adding a name means raising the 10 as well, or the initialiser no
// longer fits.
constexpr std::array<std::string_view, 10> kSnapshotSkippedFolders = {
    ".git", ".quorvane", "node_modules", "target", "dist", "build", ".next", ".turbo", ".venv", "__pycache__"};

base::Status CopySnapshotFile(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (ec) return base::Fail(fmt::format("create {}: {}", to.parent_path().string(), ec.message()));
  // Both the return value and `ec` are checked, so a copy that did not happen counts as a failure
  // even when no error code was set.
  if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec) || ec) {
    return base::Fail(fmt::format("copy {}: {}", from.string(), ec.message()));
  }
  fs::permissions(to, fs::status(from).permissions(), fs::perm_options::replace, ec);
  if (ec) return base::Fail(fmt::format("chmod {}: {}", to.string(), ec.message()));
  return base::Ok();
}

}  // namespace

// The match is exact and case-sensitive: "build" is left out, "Build" and "build2" are copied.
bool SnapshotLeavesOut(std::string_view folder_name) {
  return std::ranges::find(kSnapshotSkippedFolders, folder_name) != kSnapshotSkippedFolders.end();
}

// Stops at the first error and returns it; whatever was copied by then stays in `dest`, so after a
// failure the caller must not take the folder for a full snapshot.
base::Status CopyWorkspaceSnapshot(std::string_view root_text, const std::string& dest) {
  if (base::TrimSpace(root_text).empty()) return base::Fail("empty workspace root");
  const fs::path root(root_text);
  std::error_code ec;
  // symlink_status looks at the link itself, so a root that is a link to a folder is refused, not
  // followed.
  const auto st = fs::symlink_status(root, ec);
  if (ec) return base::Fail(fmt::format("stat {}: {}", root.string(), ec.message()));
  if (!fs::is_directory(st)) return base::Fail(fmt::format("workspace root is not a directory: {}", root.string()));
  // The destination was made for this copy; anything else there is not ours to replace.
  const auto dest_status = fs::symlink_status(dest, ec);
  // The tests run in this order so that is_empty is asked only about a real folder; the last `ec`
  // catches a failure of is_empty itself.
  if (ec || !fs::is_directory(dest_status) || !fs::is_empty(dest, ec) || ec) {
    return base::Fail(fmt::format("snapshot destination is not an empty directory: {}", dest));
  }

  // Lexical order, folders first entered as they come; links are never followed.
  std::vector<fs::path> stack{fs::path{}};
  // Depth first with an explicit stack of paths relative to the root. The empty path stands for
  // the root, so the root's own name is never held against the skipped names.
  while (!stack.empty()) {
    const fs::path rel = stack.back();
    stack.pop_back();
    std::vector<fs::directory_entry> entries;
    // A failed open or increment ends the loop through `ec`, and the check after it keeps a
    // half-read folder from passing as complete.
    for (fs::directory_iterator it(root / rel, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    if (ec) return base::Fail(fmt::format("read {}: {}", (root / rel).string(), ec.message()));
    std::ranges::sort(entries, {}, [](const fs::directory_entry& e) { return e.path().filename().string(); });
    // Walked backwards because the stack hands back the last push first: for subfolders a and b, b
    // is pushed, then a, so a and all below it are copied before b.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      const std::string name = it->path().filename().string();
      const fs::path child = rel / name;
      // The entry's own type, not its target's: a link is neither folder nor regular file here and
      // falls through both branches.
      const auto status = it->symlink_status(ec);
      if (ec) return base::Fail(fmt::format("stat {}: {}", it->path().string(), ec.message()));
      if (fs::is_directory(status)) {
        // Only folders are tested by name; a regular file called "build" or "target" is still
        // copied.
        if (SnapshotLeavesOut(name)) continue;
        // Created here and not left to CopySnapshotFile, so that folders without files also exist
        // in the snapshot.
        fs::create_directories(fs::path(dest) / child, ec);
        if (ec) return base::Fail(fmt::format("create {}: {}", (fs::path(dest) / child).string(), ec.message()));
        stack.push_back(child);
      } else if (fs::is_regular_file(status)) {
        if (auto copied = CopySnapshotFile(it->path(), fs::path(dest) / child); !copied) return copied;
      }
    }
  }
  return base::Ok();
}

// The names are matched as substrings of the joined, lowered text. With 0 requested, "zhipu" and
// "GLM-4" give "zhipu glm-4" and a limit of 1, while "openai" and "gpt-4o" give 2; a request of 3
// stays 3 for any model.
int64_t ChooseWorkerLimit(int64_t requested, std::string_view provider_id, std::string_view model_id) {
  if (requested >= 1) return requested;
  std::string joined = fmt::format("{} {}", provider_id, model_id);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::ranges::transform(joined, joined.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (joined.find("zhipu") != std::string::npos || joined.find("glm") != std::string::npos) return 1;
  return 2;
}

SwarmOrchestrator::SwarmOrchestrator(SwarmRunner& runner, SwarmPlan* plan, int64_t max_workers, SwarmOptions options)
    : runner_(runner), plan_(plan), max_workers_(std::max<int64_t>(1, max_workers)), options_(std::move(options)) {}

// Cancel comes first so that Join does not wait out start delays, slot waits and whole runs.
// Workers use `this`, so none may outlive the destructor.
SwarmOrchestrator::~SwarmOrchestrator() {
  tasks_.Cancel();
  tasks_.Join();
}

// An injected delay replaces the default entirely. By default, position 3 with a clock count whose
// remainder is 1234 waits 3 s + 1.234 s = 4.234 s.
base::Clock::duration SwarmOrchestrator::StartDelay(int64_t position) const {
  if (options_.StartDelay) return options_.StartDelay(position);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(base::SystemClock::now().time_since_epoch());
  return std::chrono::seconds(position) + std::chrono::milliseconds(nanos.count() % 5000);
}

std::string SwarmOrchestrator::SpawnWorker(const base::Context& ctx, const std::string& parent_session_id,
                                           const std::string& task_id, const std::string& description,
                                           const std::string& prompt) {
  return SpawnWorkerWithOptions(ctx, parent_session_id, task_id, description, prompt, {});
}

std::string SwarmOrchestrator::SpawnWorkerWithOptions(const base::Context& ctx, const std::string& parent_session_id,
                                                      const std::string& task_id, const std::string& description,
                                                      const std::string& prompt, WorkerOptions options) {
  auto [worker_ctx, cancel] = base::WithCancel(ctx);
  SubtaskInfo info;
  int64_t queued = 0;
  {
    // Held from the choice of the id until the record is stored, so two spawns at once cannot
    // settle on the same id.
    std::unique_lock lock(mu_);
    do {
      info.ID = NewWorkerID();
    } while (subtasks_.contains(info.ID));
    info.TaskID = task_id;
    info.ParentID = parent_session_id;
    info.RunID = protocol::RunIDFrom(ctx);
    info.Description = description;
    info.Status = kWorkerQueued;
    info.StartTime = base::SystemClock::now();
    info.Options = std::move(options);
    // The record gets a copy of `info`; the local one is then read without the lock. `cancel` is
    // kept so that AbortAll can end this worker alone.
    subtasks_.emplace(info.ID, Record{info, cancel});
    // The new record is already in the map and counts too: with two workers queued and one running
    // before, this gives 3.
    for (const auto& [_, r] : subtasks_) queued += r.info.Status == kWorkerQueued ? 1 : 0;
  }
  protocol::TaskProgress p = WorkerRecord(info);
  p.Event = "worker_spawned";
  p.Status = kWorkerQueued;
  p.Summary = fmt::format("Worker queued. Concurrency limit: {} at a time.", max_workers_);
  p.Mode = "execution";
  p.IsActive = true;
  p.AgentColor = kWorkerColor;
  p.WorkerQueued = queued;
  p.WorkerRunning = max_workers_;
  // Reported, and the plan task moved, before the task is spawned: otherwise a quick worker could
  // report running first, or have its finished task moved back to "in_progress".
  runner_.ReportTaskProgress(ctx, p);
  if (!task_id.empty() && plan_ != nullptr) plan_->SetColumn(parent_session_id, task_id, "in_progress");

  // The worker's messages go to the run that started it while that run lasts, and to
  // the parent session's clients after it: the run may end long before its workers.
  auto parent_sink = ChatSinkOf(ctx);
  // When the parent's sink is missing or refuses the value, only a ChatUpdate carrying a Message
  // goes on to the runner; other values are dropped.
  auto worker_sink = std::make_shared<ChatSink>([this, parent_sink](const ChatValue& v) {
    if (parent_sink && parent_sink->Send(v)) return;
    if (const auto* u = std::get_if<ChatUpdate>(&v); u && u->Message) runner_.ReportChatUpdate(*u);
  });
  // A question the worker cannot put to anyone (its front end gone) is kept for its
  // outcome, which tells the session which question failed and why.
  auto unasked = std::make_shared<Unasked>();
  // `unasked` is shared by this callback and RunWorker, so it lives as long as either needs it;
  // its mutex covers a question noted while the other reads.
  base::Context run_ctx = host::WithUnaskedQuestions(
      WithChatSink(worker_ctx, std::move(worker_sink)), [unasked](const std::string& question, const base::Error& why) {
        // One line: every run of white space a blank.
        std::string shown = base::Join(base::Fields(question), " ");
        if (shown.size() > 300) shown = std::string(base::TruncateUTF8(shown, 300)) + "…";
        std::lock_guard lock(unasked->mu);
        unasked->notes.push_back(fmt::format("“{}”: {}", shown, why.message()));
      });
  // Id and prompt are captured by value: the spawning call returns before the worker is done, and
  // references to its arguments would dangle.
  tasks_.Spawn("worker " + info.ID, run_ctx, [this, id = info.ID, prompt, queued, unasked](const base::Context& c) {
    RunWorker(c, id, prompt, queued, unasked);
  });
  return info.ID;
}

bool SwarmOrchestrator::AcquireSlot(const base::Context& ctx) {
  // Registered before the lock is taken: a context already ended runs it at once.
  const uint64_t hook = ctx.OnDone([this] {
    // Taking the lock before notifying closes a gap: without it the context could end between a
    // waiter's test and its sleep, and the wake-up would be lost.
    std::lock_guard l(slot_mu_);
    slot_cv_.notify_all();
  });
  bool got = false;
  {
    std::unique_lock lock(slot_mu_);
    slot_cv_.wait(lock, [&] { return ctx.Done() || slots_taken_ < max_workers_; });
    // An ended context wins over a free slot, so a cancelled worker takes none and has none to
    // give back.
    got = !ctx.Done();
    if (got) ++slots_taken_;
  }
  // Done after the lock is released, since the hook itself takes `slot_mu_`.
  ctx.RemoveOnDone(hook);
  return got;
}

void SwarmOrchestrator::ReleaseSlot() {
  std::lock_guard lock(slot_mu_);
  --slots_taken_;
  // Wakes all waiters: a single wake-up could land on a worker whose context has ended, which
  // leaves without the slot while the others sleep on.
  slot_cv_.notify_all();
}

void SwarmOrchestrator::RunWorker(const base::Context& ctx, const std::string& id, const std::string& prompt,
                                  int64_t queued_at_spawn, const std::shared_ptr<Unasked>& unasked) {
  int64_t position = 0;
  SubtaskInfo info;
  {
    std::shared_lock lock(mu_);
    // Counted when the task starts, not at spawn, so workers spawned in a burst may see the same
    // position; the clock jitter helps to spread them.
    for (const auto& [_, r] : subtasks_) {
      position += (r.info.Status == kWorkerQueued || r.info.Status == kWorkerRunning) ? 1 : 0;
    }
    // A snapshot: its Status and Result are not refreshed, so the code below takes from it only
    // what was fixed at spawn and goes back to the record for the rest.
    info = subtasks_.at(id).info;
  }
  if (ctx.WaitFor(StartDelay(position))) return;
  if (!AcquireSlot(ctx)) return;
  // Frees the slot on every way out from here, the early return below included. Being declared
  // before the folder guard, it is destroyed after it, so the folder is given back while the slot
  // is still held.
  struct SlotGuard {
    SwarmOrchestrator* s;
    ~SlotGuard() { s->ReleaseSlot(); }
  } slot{this};

  {
    std::unique_lock lock(mu_);
    auto& rec = subtasks_.at(id);
    if (rec.info.Status != kWorkerQueued) return;  // aborted between the wait and now
    // Test and change share one exclusive lock, so AbortAll finds the worker either still queued,
    // and it never starts, or running, and its context is cancelled.
    rec.info.Status = kWorkerRunning;
  }
  protocol::TaskProgress running = WorkerRecord(info);
  running.Event = "worker_running";
  running.Status = kWorkerRunning;
  running.Summary = "Worker is running.";
  running.Mode = "execution";
  running.IsActive = true;
  running.AgentColor = kWorkerColor;
  running.WorkerQueued = queued_at_spawn;
  running.WorkerRunning = max_workers_;
  runner_.ReportTaskProgress(ctx, running);

  WorkerFolder folder = runner_.PrepareWorkspace(ctx, id);
  // Gives the folder back once: normally through the explicit Release call, whose text goes into
  // the result, otherwise in the destructor when an exception leaves early.
  struct FolderGuard {
    SwarmRunner& r;
    const std::string& id;
    const WorkerFolder& f;
    bool released = false;
    std::string Release() {
      // Set before the call, so that the destructor does not try again if ReleaseWorkspace throws.
      released = true;
      return f.isolated ? r.ReleaseWorkspace(id, f) : std::string();
    }
    ~FolderGuard() {
      if (!released) Release();
    }
  } folder_guard{runner_, id, folder};
  if (!folder.isolated && !folder.shared_reason.empty()) {
    // The worker's file changes reach the workspace itself: the user is told.
    protocol::TaskProgress shared = WorkerRecord(info);
    shared.Status = kWorkerRunning;
    shared.Summary = "⚠️ Worker runs in the shared workspace: " + folder.shared_reason;
    shared.Mode = "execution";
    shared.IsActive = true;
    shared.AgentColor = kTimeoutColor;
    runner_.ReportTaskProgress(ctx, shared);
  }

  SubtaskSpec spec{.parent_session_id = info.ParentID,
                   .goal = info.Description,
                   .context_text = prompt,
                   .role = "worker"};
  if (!info.TaskID.empty() && plan_ != nullptr) {
    // A task that is not found leaves the terms empty, and the worker runs on its goal and prompt
    // alone.
    if (auto terms = plan_->FindTask(info.ParentID, info.TaskID)) {
      spec.preconditions = std::move(terms->preconditions);
      spec.expected_outcome = std::move(terms->expected_outcome);
    }
  }
  protocol::TaskProgress prepared;
  prepared.TaskName = info.Description;
  prepared.AgentIdentifier = id;
  prepared.Status = "In Progress";
  prepared.Mode = "execution";
  prepared.IsActive = true;
  prepared.AgentColor = kWorkerColor;
  runner_.ReportTaskProgress(ctx, prepared);

  base::Context run_ctx = ctx;
  base::CancelFunc end_timeout;
  // The time limit starts here, so start delay and slot wait do not use it up. It is a child of
  // `ctx`, so an abort still ends the run, while later reports use `ctx` and are untouched by an
  // expired limit.
  if (info.Options.Timeout > base::Clock::duration::zero()) {
    std::tie(run_ctx, end_timeout) = base::WithTimeout(ctx, info.Options.Timeout);
  }
  SubtaskRunOptions run_options{.MaxTurns = info.Options.MaxTurns,
                                .ReadOnly = info.Options.ReadOnly,
                                .SuppressParentChatUpdates = info.Options.SuppressParentChatUpdates};
  auto outcome = runner_.RunSubtaskInDir(run_ctx, spec, folder.path, std::move(run_options));
  end_timeout();
  // The worker's changes are kept before anyone hears it ended, and its result says where.
  const std::string changes = folder_guard.Release();

  std::string status;
  std::string result;
  if (!outcome) {
    status = kWorkerFailed;
    result = "Error: " + outcome.error().message();
    if (!changes.empty()) result += "\n" + changes;
  } else {
    // A timeout is a successful outcome whose text says so. The search wants exactly this
    // spelling, with no blank after the colon, so it relies on the runner's compact JSON.
    status = outcome->find("\"status\":\"timeout\"") != std::string::npos ? kWorkerTimeout : kWorkerCompleted;
    result = WithChanges(*outcome, changes);
  }
  {
    std::lock_guard lock(unasked->mu);
    result = WithUnasked(result, unasked->notes);
  }
  {
    std::unique_lock lock(mu_);
    auto& rec = subtasks_.at(id);
    // AbortAll has already stored "failed" and "Aborted by user". A run that ended in an error
    // replaces that text with its own error; one that still answered is turned back into the
    // stored failure.
    if (rec.aborted && status != kWorkerFailed) {
      // The user stopped it: the partial answer of the cancelled run is no outcome.
      status = kWorkerFailed;
      result = rec.info.Result;
    }
    rec.info.Status = status;
    rec.info.Result = result;
  }
  if (!info.TaskID.empty() && plan_ != nullptr) {
    // The plan gets only the status of a failed worker. A timed-out one counts as completed there,
    // with its partial result as the output.
    if (status == kWorkerFailed) {
      plan_->UpdateTaskStatus(info.ParentID, info.TaskID, std::string(kWorkerFailed));
    } else {
      plan_->CompleteTask(info.ParentID, info.TaskID, result);
    }
  }

  // For a worker aborted while running this is a second closing report: "worker_aborted" came from
  // AbortAll, and "worker_failed" follows once the run has returned.
  protocol::TaskProgress done = WorkerRecord(info);
  done.Status = status;
  done.Summary = TaskNotification(info, status, result);
  done.Result = result;
  if (status == kWorkerCompleted) {
    done.Event = "worker_completed";
    done.AgentColor = kWorkerColor;
  } else if (status == kWorkerTimeout) {
    done.Event = "mission_timed_out";
    done.AgentColor = kTimeoutColor;
  } else {
    done.Event = "worker_failed";
    done.AgentColor = kFailedColor;
  }
  runner_.ReportTaskProgress(ctx, done);
  runner_.RecordOutcome(info.ParentID, done.Summary);
  base::log::Printf("[Swarm] Worker {} finished context: {}", id, status);
}

std::optional<SubtaskInfo> SwarmOrchestrator::GetSubtask(const std::string& worker_id) const {
  std::shared_lock lock(mu_);
  auto it = subtasks_.find(worker_id);
  if (it == subtasks_.end()) return std::nullopt;
  // A copy, so the caller can keep it without the lock; it does not follow later changes.
  return it->second.info;
}

std::optional<std::string> SwarmOrchestrator::GetSubtaskStatus(const std::string& worker_id) {
  std::shared_lock lock(mu_);
  auto it = subtasks_.find(worker_id);
  if (it == subtasks_.end()) return std::nullopt;
  const SubtaskInfo& w = it->second.info;
  return fmt::format("Worker: {}\nStatus: {}\nGoal: {}\nStarted: {}\nResult: {}", w.ID, w.Status, w.Description,
                     base::FormatRFC3339(w.StartTime), w.Result);
}

std::vector<SubtaskInfo> SwarmOrchestrator::ListSubtasks() const {
  std::shared_lock lock(mu_);
  std::vector<SubtaskInfo> out;
  out.reserve(subtasks_.size());
  // The map is ordered by id and ids are random, so the list does not show the order of spawning.
  for (const auto& [_, r] : subtasks_) out.push_back(r.info);
  return out;
}

// Workers already finished are passed over, so a second call does nothing to those ended by the
// first. The lock is held throughout, which keeps a stopping worker from settling its record
// before its abort has been written.
void SwarmOrchestrator::AbortAll() {
  int64_t count = 0;
  std::unique_lock lock(mu_);
  for (auto& [id, r] : subtasks_) {
    if (r.info.Status != kWorkerQueued && r.info.Status != kWorkerRunning) continue;
    // Cancelling may run AcquireSlot's hook, which takes `slot_mu_` while `mu_` is held here. Code
    // that holds `slot_mu_` must therefore not take `mu_`, or the two could deadlock.
    r.cancel();
    r.aborted = true;
    ++count;
    // This status also stops a worker still waiting to start: RunWorker finds it no longer queued
    // and returns before preparing a folder.
    r.info.Status = kWorkerFailed;
    r.info.Result = "Aborted by user";
    protocol::TaskProgress p = WorkerRecord(r.info);
    p.RunID = r.info.RunID;
    p.Event = "worker_aborted";
    p.Status = "aborted";
    p.Summary = "Worker aborted by user.";
    p.Mode = "execution";
    p.AgentColor = kAbortedColor;
    // The worker's own context has just been cancelled, so the report goes out on a fresh one that
    // carries only the run id, when there is one.
    base::Context bg = base::Context::Background();
    if (!r.info.RunID.empty()) bg = protocol::WithRunID(bg, r.info.RunID);
    runner_.ReportTaskProgress(bg, p);
  }
  if (count > 0) base::log::Printf("[Swarm] Aborted {} active subtasks.", count);
}

}  // namespace quorvane::agent
