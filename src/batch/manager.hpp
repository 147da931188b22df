// The durable store of a workspace's batch runs and the state machine of runs and
// workers, with the file side of each worker: its git worktree and branch, the
// contract written at its start, the artifacts written at the end of each attempt, its
// diff, applying that diff to the workspace, and cleaning a run up.
//
// A batch run lets up to five model workers attack one goal side by side, each in a
// worktree of its own under the storage folder, so that nothing a worker does reaches
// the workspace until the user applies its diff. The runner (batch/runner.hpp) drives
// the workers; the daemon's request handler lists, creates, starts, aborts, applies and
// cleans runs up.
//
// Storage folder layout:
//   batch_runs.json                       every run, rewritten whole (atomically) on
//                                         every change
//   worktrees/<run id>/<worker id>        the worker's git worktree
//   artifacts/<run id>/<worker id>        worker_contract.md and worker_result.json from
//                                         its start; summary.md, diff.patch, diff.stat,
//                                         test.log and worker_result.json from the end
//                                         of each attempt
//
// Runs are never deleted: cleaned and aborted runs stay in the store. After a restart,
// work that was running is reported "interrupted"; nothing resumes it on its own.
//
// Every operation is safe from several threads: one read/write lock guards the table
// and the file, held for the whole of a change (its git commands and file writes
// included), except that WorkerDiff and ApplyWorker run git with no lock held. Callers
// get copies. A change whose save fails stays in memory and the save's error is
// returned; the next successful save writes it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "protocol/checkpoint_records.hpp"

namespace quorvane::batch {

using protocol::BatchArtifact;
using protocol::BatchRun;
using protocol::BatchTestResult;
using protocol::BatchWorker;

// Status words of runs and workers. A run is "draft", "queued", "running",
// "completed", "failed", "aborted", "interrupted" or "cleaned"; a worker "queued",
// "running", "completed", "failed", "timeout", "aborted", "interrupted", "applied" or
// "cleaned".
inline constexpr std::string_view kStatusDraft = "draft";
inline constexpr std::string_view kStatusQueued = "queued";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusTimeout = "timeout";
inline constexpr std::string_view kStatusAborted = "aborted";
inline constexpr std::string_view kStatusInterrupted = "interrupted";
inline constexpr std::string_view kStatusApplied = "applied";
inline constexpr std::string_view kStatusCleaned = "cleaned";

// Verification outcomes of a worker.
inline constexpr std::string_view kVerificationSkipped = "skipped";
inline constexpr std::string_view kVerificationPassed = "passed";
inline constexpr std::string_view kVerificationFailed = "failed";

inline constexpr std::string_view kStateFileName = "batch_runs.json";
inline constexpr int64_t kDefaultMaxWorkers = 3;
inline constexpr int64_t kMaxWorkersLimit = 5;
inline constexpr std::string_view kDefaultWorkerTitle = "Review, implement, verify, and summarize the assigned change";
inline constexpr std::string_view kMergeWarning =
    "Workers produce reviewable artifacts only; apply requires an explicit user action.";
inline constexpr std::string_view kInterruptedError = "Worker was running when Quorvane stopped.";

// The payload of a create request.
struct CreateRunRequest {
  std::string SessionID;                          // "session_id", omitted when empty
  std::string Goal;                               // "goal"
  int64_t MaxWorkers = 0;                         // "max_workers", omitted when zero
  std::vector<std::string> Workers;               // "workers": "title" or "title|path,path"
  std::vector<std::string> VerificationCommands;  // "verification_commands"
  std::string BaseCheckpointHash;                 // "base_checkpoint_hash", omitted when empty
  bool operator==(const CreateRunRequest&) const = default;
};

// A worker's changes: diff statistics and the full patch, binary hunks included.
struct WorkerDiff {
  std::string WorkerID;  // "worker_id"
  std::string DiffStat;  // "diff_stat", omitted when empty
  std::string Patch;     // "patch", omitted when empty
  bool operator==(const WorkerDiff&) const = default;
};

base::Json ToJson(const CreateRunRequest& v);
base::Json ToJson(const WorkerDiff& v);
void Read(base::json::Reader& r, const base::Json& j, CreateRunRequest& v);
void Read(base::json::Reader& r, const base::Json& j, WorkerDiff& v);

// A run and one of its workers, as copies.
struct RunAndWorker {
  BatchRun run;
  BatchWorker worker;
};

// The end of one worker attempt, as CompleteWorker stores it.
struct WorkerCompletion {
  std::string status;  // "completed", "failed", "timeout" or "aborted"
  std::string summary;
  std::string output_preview;
  std::string error;
  std::string verification_status;
  std::vector<BatchTestResult> tests;
};

// The texts WriteWorkerArtifacts writes at the end of an attempt, beside the result
// object.
struct WorkerArtifactFiles {
  std::string summary;
  std::string patch;
  std::string diff_stat;
  std::string test_log;
};

class Manager {
 public:
  // Touches nothing; NewManager makes the folder and loads the file.
  Manager(std::string cwd, std::string storage_dir);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const std::string& Cwd() const { return cwd_; }
  const std::string& StorageDir() const { return storage_dir_; }
  const std::string& StatePath() const { return state_path_; }

  // Reads the state file. A read failure is returned unchanged (a missing file has the
  // not-found kind). A file that does not decode is moved aside as
  // "batch_runs.json.corrupt.<unix ms>" and the store starts empty (and is saved);
  // "null" is an empty store. Running work is then reconciled as interrupted.
  [[nodiscard]] base::Status Load();

  // Every run, in no defined order.
  std::vector<BatchRun> ListRuns() const;
  std::optional<BatchRun> GetRun(std::string_view run_id) const;
  std::optional<RunAndWorker> GetWorker(std::string_view worker_id) const;

  // A new "draft" run: the goal trimmed (blank fails "batch goal is required"), the
  // worker limit clamped to 1..5 (3 when not given), one queued worker for each worker spec up to
  // the limit (a default worker when none is given), the workspace's branch and HEAD.
  [[nodiscard]] base::Result<BatchRun> CreateRun(const CreateRunRequest& req);
  // Prepares a run for the runner: it becomes "queued", and each worker not
  // "completed", "applied" or "cleaned" gets its worktree (when it has none) and
  // contract and becomes "queued", or "failed" when either cannot be made. Needs a git
  // work tree with a valid HEAD; an "aborted" or "completed" run is refused.
  [[nodiscard]] base::Result<BatchRun> StartRun(std::string_view run_id);
  // The run and its queued and running workers become "aborted"; any run may be.
  [[nodiscard]] base::Result<BatchRun> AbortRun(std::string_view run_id);
  [[nodiscard]] base::Result<BatchRun> MarkRunRunning(std::string_view run_id);
  // Starts an attempt: the worker becomes "running" under the agent session id, and so
  // does its run. An "aborted" worker is refused, so that an abort cannot be undone by
  // a worker that was about to start.
  [[nodiscard]] base::Result<RunAndWorker> MarkWorkerRunning(std::string_view worker_id,
                                                            std::string_view agent_session_id);
  // Stores the end of an attempt; the run's status is left alone.
  [[nodiscard]] base::Result<RunAndWorker> CompleteWorker(std::string_view worker_id, const WorkerCompletion& c);
  // Derives the run's status from its workers in order: any queued or running worker
  // keeps it "running"; else the last failed-type ("failed", "timeout",
  // "interrupted") or "aborted" worker decides; else "completed".
  [[nodiscard]] base::Result<BatchRun> FinalizeRun(std::string_view run_id);
  // Queues another attempt of a worker that is not running: its attempt goes up, it and
  // its run become "queued". A worker whose worktree is missing gets one (and its
  // contract) first; when that fails the retry is refused and nothing changes.
  [[nodiscard]] base::Result<RunAndWorker> QueueWorkerRetry(std::string_view worker_id);

  // Writes the five end-of-attempt artifacts, the result object (a JSON object) with
  // sorted keys, and records them (replacing earlier ones) with the summary and diff
  // statistics.
  [[nodiscard]] base::Result<std::vector<BatchArtifact>> WriteWorkerArtifacts(std::string_view worker_id,
                                                                           const WorkerArtifactFiles& files,
                                                                           const base::Json& result);
  // The artifacts of the worker's last finished attempt (none before the first).
  [[nodiscard]] base::Result<std::vector<BatchArtifact>> WorkerArtifacts(std::string_view worker_id) const;
  // The stored diff of the last attempt, or, before the first ends, the live diff of the
  // worktree (new files included).
  [[nodiscard]] base::Result<batch::WorkerDiff> WorkerDiff(std::string_view worker_id) const;
  // Applies the worker's patch to the workspace after git has checked that it applies
  // whole; a patch that does not apply changes nothing. The worker becomes "applied"
  // and is recorded in the run's merge plan.
  [[nodiscard]] base::Result<BatchWorker> ApplyWorker(std::string_view worker_id);
  // Removes the run's worktrees (never following a link out of the storage folder)
  // and marks the run and every worker "cleaned". Branches and artifacts stay.
  [[nodiscard]] base::Result<BatchRun> CleanupRun(std::string_view run_id);

 private:
  BatchRun* FindRunLocked(std::string_view run_id);
  const BatchRun* FindRunLocked(std::string_view run_id) const;
  // The first worker with that id, with its run; {nullptr, nullptr} when none.
  std::pair<BatchRun*, BatchWorker*> FindWorkerLocked(std::string_view worker_id);
  std::pair<const BatchRun*, const BatchWorker*> FindWorkerLocked(std::string_view worker_id) const;
  std::string NewRunIDLocked() const;
  void ReconcileInterruptedLocked();
  // Writes the whole table. Only the entry of `changed_run` is encoded again; the others
  // come from the texts kept since the last save (every entry after SaveAllLocked).
  [[nodiscard]] base::Status SaveLocked(std::string_view changed_run);
  [[nodiscard]] base::Status SaveAllLocked();
  [[nodiscard]] base::Status WriteStateLocked() const;
  bool IsGitRepo() const;
  std::string ArtifactDirFor(const BatchRun& run, const BatchWorker& w) const;
  std::string WorktreeDirFor(const BatchRun& run, const BatchWorker& w) const;
  // Makes the worker's worktree when its folder is missing; sets its worktree id,
  // branch and path.
  [[nodiscard]] base::Status PrepareWorkerWorktreeLocked(const BatchRun& run, BatchWorker& w);
  [[nodiscard]] base::Status WriteWorkerContract(const BatchRun& run, const BatchWorker& w) const;
  void RemoveWorktree(const std::string& path) const;

  std::string cwd_;
  std::string storage_dir_;
  std::string state_path_;
  mutable std::shared_mutex mu_;
  std::map<std::string, BatchRun, std::less<>> runs_;
  // The state file's text of each run, as last saved; not valid until a save of all.
  std::map<std::string, std::string, std::less<>> entries_;
  bool entries_valid_ = false;
};

// A manager over `storage_dir` (created with its parents, mode 0755) for the workspace
// `cwd`, with the state file loaded; a missing file is an empty store. Fails with
// "batch cwd is required", "batch storage dir is required", or the folder's or the
// file's error.
[[nodiscard]] base::Result<std::unique_ptr<Manager>> NewManager(const std::string& cwd, const std::string& storage_dir);

// The storage folder of a workspace: <product folder>/batch/<workspace hash>.
std::string StorageDirFor(const std::string& workspace);

namespace detail {

struct WorkerSpec {
  std::string title;
  std::vector<std::string> scope;
  bool operator==(const WorkerSpec&) const = default;
};
// "title" or "title|path,path,...": blank entries skipped, a blank title "Batch
// worker", scope paths cleaned and without repeats, "." when none.
std::vector<WorkerSpec> ParseWorkerSpecs(const std::vector<std::string>& workers);
// Trimmed, blank ones and repeats dropped, first occurrences in order.
std::vector<std::string> NormalizeList(const std::vector<std::string>& items);
// Lower-case ASCII letters and digits of the title, other runs of characters as one
// "-", no "-" at either end; 8 random hex digits when nothing is left.
std::string Slug(std::string_view title);
// "quorvane/<run id>/<slug>", cut to 80 characters. With a position, the slug is cut so
// that "-w<position>" still fits: the branch of a worker whose plain name another
// worker of the run holds.
std::string BranchName(std::string_view run_id, std::string_view slug, int position = 0);
// The run's status derived from its workers' statuses, in order.
std::string FinalRunStatus(const std::vector<BatchWorker>& workers);
// The bytes of worker_contract.md and of the initial worker_result.json.
std::string WorkerContractFile(const BatchRun& run, const BatchWorker& w);
std::string InitialResultFile(const BatchRun& run, const BatchWorker& w);
// The bytes of the state file for a table of runs: sorted ids, two-space indent, no
// final line break; "{}" when empty.
std::string EncodeState(const std::map<std::string, BatchRun, std::less<>>& runs);
// One member of that object as it stands in the file: `  "<id>": {...}`.
std::string EncodeStateEntry(std::string_view id, const BatchRun& run);
// The object of such members, in the order given.
std::string JoinStateEntries(const std::vector<const std::string*>& entries);

}  // namespace detail

}  // namespace quorvane::batch
