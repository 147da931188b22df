// The store and the state machine of batch runs; the worktree and artifact side of the
// same Manager is in worktrees.cpp.
#include "batch/manager.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include <fmt/core.h>

#include "base/digest.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "batch/git_ops.hpp"
#include "paths/paths.hpp"
#include "platform/fs.hpp"

namespace quorvane::batch {

namespace json = base::json;
using base::Json;
namespace stdfs = std::filesystem;

// --- records ----------------------------------------------------------------------

QV_JSON_RECORD(CreateRunRequest, [](auto& f, auto& v) {
  f.IfSet("session_id", v.SessionID);
  f.Always("goal", v.Goal);
  f.IfSet("max_workers", v.MaxWorkers);
  f.IfSet("workers", v.Workers);
  f.IfSet("verification_commands", v.VerificationCommands);
  f.IfSet("base_checkpoint_hash", v.BaseCheckpointHash);
})

QV_JSON_RECORD(WorkerDiff, [](auto& f, auto& v) {
  f.Always("worker_id", v.WorkerID);
  f.IfSet("diff_stat", v.DiffStat);
  f.IfSet("patch", v.Patch);
})

// --- pure helpers -----------------------------------------------------------------

namespace detail {

// Compares each trimmed item with those already kept, so " go test" and "go test" count as one
// while "Go test" stays apart. CreateRun uses it for verification commands, SplitCSVPaths for
// cleaned scope paths.
std::vector<std::string> NormalizeList(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    std::string t(base::TrimSpace(item));
    if (t.empty()) continue;
    bool seen = false;
    for (const auto& o : out) seen = seen || o == t;
    if (!seen) out.push_back(std::move(t));
  }
  return out;
}

namespace {

// A blank piece becomes "." rather than being dropped: "a,,b" gives "a", "." and "b". Repeats are
// removed after cleaning, so two spellings that clean to the same path leave one entry. The result
// is never empty.
std::vector<std::string> SplitCSVPaths(std::string_view list) {
  std::vector<std::string> out;
  for (const auto& piece : base::Split(list, ",")) {
    std::string_view t = base::TrimSpace(piece);
    std::string cleaned = t.empty() ? std::string(".") : paths::Clean(t);
    out.push_back(cleaned.empty() ? std::string(".") : cleaned);
  }
  out = NormalizeList(out);
  if (out.empty()) out.emplace_back(".");
  return out;
}

}  // namespace

// Splits each entry at its first "|"; later bars stay in the path list. "Docs|docs,README.md"
// gives the title "Docs" with two scope paths, "Docs" alone gets ".", and "|src" gets the default
// title. Blank entries vanish, so the result can be empty, and CreateRun then adds a worker of its
// own.
std::vector<WorkerSpec> ParseWorkerSpecs(const std::vector<std::string>& workers) {
  std::vector<WorkerSpec> specs;
  for (const auto& raw : workers) {
    std::string_view item = base::TrimSpace(raw);
    if (item.empty()) continue;
    WorkerSpec spec;
    if (auto bar = item.find('|'); bar != std::string_view::npos) {
      spec.title = std::string(base::TrimSpace(item.substr(0, bar)));
      spec.scope = SplitCSVPaths(item.substr(bar + 1));
    } else {
      spec.title = std::string(item);
      spec.scope = {"."};
    }
    if (spec.title.empty()) spec.title = "Batch worker";
    specs.push_back(std::move(spec));
  }
  return specs;
}

// "Fix: Café menu" becomes "fix-caf-menu": the colon and the blank after it give one dash, and so
// do the two bytes of "é" with the blank that follows. A dash is added only after a letter or
// digit, so none can lead, and the loop at the end drops a trailing one.
std::string Slug(std::string_view title) {
  std::string lower = base::LowerUTF8(base::TrimSpace(title));
  std::string out;
  // Every byte of a multi-byte character is no letter or digit; the dashes they would
  // add collapse into one, so a character counts once.
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  // A title without ASCII letters or digits leaves nothing, and a branch name built from an empty
  // slug would end in "/", which git refuses.
  if (out.empty()) out = base::NewUUID().substr(0, 8);
  return out;
}

// For the run id "batch-1a2b3c4d" the prefix takes 24 bytes. Without a position 56 are left for
// the slug; with position 2 the suffix "-w2" takes 3 more and leaves 53. There the slug is
// shortened before the suffix is added, since the suffix is what tells two workers with equal
// slugs apart.
std::string BranchName(std::string_view run_id, std::string_view slug, int position) {
  constexpr size_t kMax = 80;
  std::string prefix = fmt::format("quorvane/{}/", run_id);
  if (position <= 0) {
    std::string name = prefix + std::string(slug);
    if (name.size() > kMax) name.resize(kMax);
    return name;
  }
  std::string suffix = fmt::format("-w{}", position);
  std::string_view s = slug;
  // The sizes are unsigned: without this test a long run id would make the subtraction wrap to a
  // huge length, and the slug would not be cut at all.
  if (prefix.size() + suffix.size() < kMax) {
    s = s.substr(0, kMax - prefix.size() - suffix.size());
  } else {
    s = {};
  }
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  std::string name = prefix + std::string(s) + suffix;
  if (name.size() > kMax) name.resize(kMax);
  return name;
}

// "running" sticks once it is set, while "failed" and "aborted" overwrite each other: completed,
// failed, aborted gives "aborted", and aborted, timeout gives "failed". A queued worker anywhere
// in the list gives "running". Completed, applied and cleaned workers leave the result as it is,
// so an empty list gives "completed".
std::string FinalRunStatus(const std::vector<BatchWorker>& workers) {
  std::string_view result = kStatusCompleted;
  for (const auto& w : workers) {
    if (w.Status == kStatusQueued || w.Status == kStatusRunning) {
      result = kStatusRunning;
    } else if (result == kStatusRunning) {
      continue;
    } else if (w.Status == kStatusFailed || w.Status == kStatusTimeout || w.Status == kStatusInterrupted) {
      result = kStatusFailed;
    } else if (w.Status == kStatusAborted) {
      result = kStatusAborted;
    }
  }
  return std::string(result);
}

std::string EncodeStateEntry(std::string_view id, const BatchRun& run) {
  // A member of the top object is the record's own text moved in one level; texts hold
  // no raw line breaks, so every line break starts a line of the record.
  std::string record = json::Dump(protocol::ToJson(run), 2);
  std::string out = "  " + json::Dump(Json(std::string(id))) + ": ";
  // Each line break adds two blanks, so a sixteenth of the text is enough when lines average 32
  // bytes or more; shorter lines cost another allocation, nothing else.
  out.reserve(out.size() + record.size() + record.size() / 16);
  for (char c : record) {
    out.push_back(c);
    if (c == '\n') out += "  ";
  }
  return out;
}

std::string JoinStateEntries(const std::vector<const std::string*>& entries) {
  if (entries.empty()) return "{}";
  // Four bytes for the opening and closing lines and two for each separator. Two entries of 10
  // bytes reserve 28 and use 26, as the last entry has no separator.
  size_t size = 4;
  for (const auto* e : entries) size += e->size() + 2;
  std::string out;
  out.reserve(size);
  out += "{\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ",\n";
    out += *entries[i];
  }
  out += "\n}";
  return out;
}

std::string EncodeState(const std::map<std::string, BatchRun, std::less<>>& runs) {
  std::vector<std::string> entries;
  entries.reserve(runs.size());
  for (const auto& [id, run] : runs) entries.push_back(EncodeStateEntry(id, run));
  // The pointers are taken in a second pass, when `entries` no longer grows, because a
  // reallocation would leave them dangling.
  std::vector<const std::string*> refs;
  for (const auto& e : entries) refs.push_back(&e);
  return JoinStateEntries(refs);
}

}  // namespace detail

// --- the manager ------------------------------------------------------------------

namespace {

const std::vector<std::string>& WorkerPermissions() {
  static const std::vector<std::string> perms = {"read", "search", "path_scoped_edit", "test"};
  return perms;
}

base::Error RunNotFound(std::string_view id) { return base::Errorf("batch run not found: {}", id); }
base::Error WorkerNotFound(std::string_view id) { return base::Errorf("batch worker not found: {}", id); }

// 0 and -2 give 3, 4 stays 4, and 9 gives 5. A request that leaves the field out arrives as 0 and
// so gets the default.
int64_t ClampMaxWorkers(int64_t requested) {
  if (requested <= 0) return kDefaultMaxWorkers;
  return std::min(requested, kMaxWorkersLimit);
}

}  // namespace

// The state path is built from the member, as the parameter has been moved from by then. This
// relies on storage_dir_ being declared before state_path_, because members are initialized in
// declaration order.
Manager::Manager(std::string cwd, std::string storage_dir)
    : cwd_(std::move(cwd)),
      storage_dir_(std::move(storage_dir)),
      state_path_((stdfs::path(storage_dir_) / kStateFileName).string()) {}

base::Result<std::unique_ptr<Manager>> NewManager(const std::string& cwd, const std::string& storage_dir) {
  if (base::TrimSpace(cwd).empty()) return base::Fail("batch cwd is required");
  if (base::TrimSpace(storage_dir).empty()) return base::Fail("batch storage dir is required");
  if (auto st = platform::MakeDirs(storage_dir, 0755); !st) return base::Fail(st.error());
  auto m = std::make_unique<Manager>(cwd, storage_dir);
  // Not-found is the ordinary first start: the table stays empty and the file appears with the
  // first save. Other read errors stop here, since a manager with an empty table would replace the
  // unread file at its next save.
  if (auto st = m->Load(); !st && !st.error().IsNotFound()) return base::Fail(st.error());
  return m;
}

std::string StorageDirFor(const std::string& workspace) {
  return (paths::GetGlobalDir() / "batch" / paths::GetWorkspaceHash(workspace)).string();
}

// Decodes into a local table and hands it to runs_ only when the whole file has been read, so one
// bad record rejects the file instead of leaving half the runs in memory. The exclusive lock is
// held throughout, as ReconcileInterruptedLocked and SaveAllLocked need it.
base::Status Manager::Load() {
  std::unique_lock lock(mu_);
  auto text = platform::ReadFile(state_path_);
  if (!text) return base::Fail(text.error());

  std::map<std::string, BatchRun, std::less<>> table;
  bool decoded = false;
  if (auto parsed = json::Parse(*text)) {
    if (parsed->is_null()) {
      decoded = true;
    } else if (parsed->is_object()) {
      json::Reader r;
      for (const auto& [id, value] : parsed->items()) {
        // A null record is skipped without failing the file; it is gone from the file after the
        // next save.
        if (value.is_null()) continue;
        auto scope = r.Enter(id);
        BatchRun run;
        if (r.ExpectObject(value)) protocol::Read(r, value, run);
        if (!r.ok()) break;
        table[id] = std::move(run);
      }
      decoded = r.ok();
    }
  }
  if (!decoded) {
    std::string aside = fmt::format("{}.corrupt.{}", state_path_, base::UnixMilli());
    std::error_code ec;
    stdfs::rename(state_path_, aside, ec);
    base::log::Warnf("[Batch] {} does not decode; moved aside to {}", state_path_, aside);
    runs_.clear();
    // With runs_ empty this writes "{}", so the next start finds an ordinary empty store.
    return SaveAllLocked();
  }
  runs_ = std::move(table);
  // The kept texts belong to the table just replaced. Dropping them makes the next save encode
  // every run, unless the reconciling below has already done so.
  entries_.clear();
  entries_valid_ = false;
  ReconcileInterruptedLocked();
  return base::Ok();
}

// Only "running" is turned into "interrupted"; queued workers keep their status, so an interrupted
// run can still hold queued ones. All records changed in one pass share the same time.
void Manager::ReconcileInterruptedLocked() {
  const int64_t now = base::UnixMilli();
  bool changed = false;
  for (auto& [id, run] : runs_) {
    for (auto& w : run.Workers) {
      if (w.Status != kStatusRunning) continue;
      w.Status = kStatusInterrupted;
      w.CompletedAt = now;
      w.Error = kInterruptedError;
      changed = true;
    }
    // Tested apart from the workers, because a run can be "running" while none of its workers is,
    // for example between MarkRunRunning and the first MarkWorkerRunning.
    if (run.Status == kStatusRunning) {
      run.Status = kStatusInterrupted;
      run.UpdatedAt = now;
      changed = true;
    }
  }
  if (changed) {
    // A failed save is only logged: memory is already right, and loading the old file again would
    // reach the same statuses.
    if (auto st = SaveAllLocked(); !st) base::log::Warnf("[Batch] saving reconciled runs: {}", st.error());
  }
}

base::Status Manager::SaveAllLocked() {
  entries_.clear();
  for (const auto& [id, run] : runs_) entries_[id] = detail::EncodeStateEntry(id, run);
  // Set before the write and whatever its outcome, because the flag says that the texts match
  // runs_, not that the file does.
  entries_valid_ = true;
  return WriteStateLocked();
}

// Call it after changing the run and under the same exclusive lock. Only the named run is encoded
// again, so if two runs were changed and one was named, the file would keep the old text of the
// other; such a change needs SaveAllLocked. The new text stays in entries_ when the write fails,
// which is how a later save catches up.
base::Status Manager::SaveLocked(std::string_view changed_run) {
  if (!entries_valid_) return SaveAllLocked();
  if (const BatchRun* run = FindRunLocked(changed_run)) {
    entries_[std::string(changed_run)] = detail::EncodeStateEntry(changed_run, *run);
  }
  return WriteStateLocked();
}

base::Status Manager::WriteStateLocked() const {
  std::vector<const std::string*> entries;
  entries.reserve(entries_.size());
  for (const auto& [id, text] : entries_) entries.push_back(&text);
  stdfs::path path(state_path_);
  // Repeated at each save, so a storage folder removed in the meantime is made again.
  if (auto st = platform::MakeDirs(path.parent_path(), 0755); !st) return st;
  return platform::WriteFileAtomic(path, detail::JoinStateEntries(entries), 0644);
}

// The pointer leads into runs_ and may be used only while mu_ is held; public methods copy the run
// before they return.
BatchRun* Manager::FindRunLocked(std::string_view run_id) {
  auto it = runs_.find(run_id);
  return it == runs_.end() ? nullptr : &it->second;
}

const BatchRun* Manager::FindRunLocked(std::string_view run_id) const {
  auto it = runs_.find(run_id);
  return it == runs_.end() ? nullptr : &it->second;
}

// Scans the runs in id order, as worker ids have no index. Both pointers are set or both are null,
// so callers test the worker alone.
std::pair<BatchRun*, BatchWorker*> Manager::FindWorkerLocked(std::string_view worker_id) {
  for (auto& [id, run] : runs_) {
    for (auto& w : run.Workers) {
      if (w.ID == worker_id) return {&run, &w};
    }
  }
  return {nullptr, nullptr};
}

std::pair<const BatchRun*, const BatchWorker*> Manager::FindWorkerLocked(std::string_view worker_id) const {
  for (const auto& [id, run] : runs_) {
    for (const auto& w : run.Workers) {
      if (w.ID == worker_id) return {&run, &w};
    }
  }
  return {nullptr, nullptr};
}

// Eight digits can repeat, hence the check against the table. The id is free only as long as the
// caller keeps the lock until the run is inserted.
std::string Manager::NewRunIDLocked() const {
  for (;;) {
    std::string id = "batch-" + base::NewUUID().substr(0, 8);
    if (!runs_.contains(id)) return id;
  }
}

bool Manager::IsGitRepo() const { return gitops::IsGitRepo(cwd_); }

std::vector<BatchRun> Manager::ListRuns() const {
  std::shared_lock lock(mu_);
  std::vector<BatchRun> out;
  out.reserve(runs_.size());
  for (const auto& [id, run] : runs_) out.push_back(run);
  return out;
}

// The copy is made while the shared lock is still held, so a writer cannot change the run halfway
// through it.
std::optional<BatchRun> Manager::GetRun(std::string_view run_id) const {
  std::shared_lock lock(mu_);
  const BatchRun* run = FindRunLocked(run_id);
  if (!run) return std::nullopt;
  return *run;
}

std::optional<RunAndWorker> Manager::GetWorker(std::string_view worker_id) const {
  std::shared_lock lock(mu_);
  auto [run, w] = FindWorkerLocked(worker_id);
  if (!w) return std::nullopt;
  return RunAndWorker{*run, *w};
}

// Checks the goal before anything else, so a refused request leaves no trace. The lock covers the
// choice of the id, the git queries and the insertion.
base::Result<BatchRun> Manager::CreateRun(const CreateRunRequest& req) {
  std::unique_lock lock(mu_);
  std::string goal(base::TrimSpace(req.Goal));
  if (goal.empty()) return base::Fail("batch goal is required");
  const int64_t max_workers = ClampMaxWorkers(req.MaxWorkers);

  auto specs = detail::ParseWorkerSpecs(req.Workers);
  if (specs.empty()) specs.push_back({std::string(kDefaultWorkerTitle), {"."}});
  // Surplus workers are dropped from the end: seven specs with a limit of 3 keep the first three.
  if (specs.size() > static_cast<size_t>(max_workers)) specs.resize(static_cast<size_t>(max_workers));

  const int64_t now = base::UnixMilli();
  BatchRun run;
  run.ID = NewRunIDLocked();
  run.SessionID = req.SessionID;
  run.Goal = std::move(goal);
  run.Status = kStatusDraft;
  run.MaxWorkers = max_workers;
  // Failures of these two queries are tolerated and leave the fields empty, so a draft can be
  // created outside a repository; StartRun is where one is required. The branch is also empty on a
  // detached HEAD.
  if (auto b = gitops::GitOutput(cwd_, {"branch", "--show-current"})) run.BaseBranch = std::move(*b);
  if (auto c = gitops::GitOutput(cwd_, {"rev-parse", "--verify", "HEAD"})) run.BaseCommit = std::move(*c);
  run.BaseCheckpointHash = std::string(base::TrimSpace(req.BaseCheckpointHash));
  run.MergePlan.Status = "pending";
  run.MergePlan.Warnings = {std::string(kMergeWarning)};
  run.CreatedAt = now;
  run.UpdatedAt = now;

  const auto commands = detail::NormalizeList(req.VerificationCommands);
  for (size_t i = 0; i < specs.size(); ++i) {
    BatchWorker w;
    // Numbered from 1, so the second worker of "batch-1a2b3c4d" is "batch-1a2b3c4d-w2". The run id
    // inside it keeps worker ids distinct across runs, which FindWorkerLocked needs.
    w.ID = fmt::format("{}-w{}", run.ID, i + 1);
    w.RunID = run.ID;
    w.Title = specs[i].title;
    w.Status = kStatusQueued;
    w.ScopePaths = specs[i].scope;
    w.VerificationCommands = commands;
    w.Permissions = WorkerPermissions();
    run.Workers.push_back(std::move(w));
  }
  runs_[run.ID] = run;
  if (auto st = SaveLocked(run.ID); !st) return base::Fail(st.error());
  return run;
}

// All refusals come before the first change, so a refused start leaves the run as it was. Failed
// and interrupted runs may be started again. One worker's failure is recorded on that worker and
// the loop goes on, so the call can succeed with some workers "failed".
base::Result<BatchRun> Manager::StartRun(std::string_view run_id) {
  std::unique_lock lock(mu_);
  BatchRun* run = FindRunLocked(run_id);
  if (!run) return base::Fail(RunNotFound(run_id));
  if (!IsGitRepo()) return base::Fail("batch worktree agents require a git repository with a valid HEAD");
  if (run->Status == kStatusAborted || run->Status == kStatusCompleted) {
    return base::Fail(base::Errorf("batch run is terminal: {}", run->Status));
  }
  run->Status = kStatusQueued;
  run->UpdatedAt = base::UnixMilli();
  for (auto& w : run->Workers) {
    // Finished work keeps its result when a run is started again; the remaining workers are
    // prepared afresh.
    if (w.Status == kStatusCompleted || w.Status == kStatusApplied || w.Status == kStatusCleaned) continue;
    // The worktree comes before the contract, and a worker without one skips the rest, so it is
    // never queued without a folder to work in.
    if (auto st = PrepareWorkerWorktreeLocked(*run, w); !st) {
      w.Status = kStatusFailed;
      w.Error = st.error().message();
      w.CompletedAt = base::UnixMilli();
      continue;
    }
    w.Status = kStatusQueued;
    w.CompletedAt = 0;
    w.Error.clear();
    w.OutputPreview.clear();
    if (w.ArtifactDir.empty()) w.ArtifactDir = ArtifactDirFor(*run, w);
    if (auto st = WriteWorkerContract(*run, w); !st) {
      w.Status = kStatusFailed;
      w.Error = st.error().message();
      w.CompletedAt = base::UnixMilli();
    }
  }
  BatchRun out = *run;
  if (auto st = SaveLocked(run->ID); !st) return base::Fail(st.error());
  return out;
}

// Workers that have already ended keep their status and completion time. Those marked here are
// then refused by MarkWorkerRunning.
base::Result<BatchRun> Manager::AbortRun(std::string_view run_id) {
  std::unique_lock lock(mu_);
  BatchRun* run = FindRunLocked(run_id);
  if (!run) return base::Fail(RunNotFound(run_id));
  const int64_t now = base::UnixMilli();
  run->Status = kStatusAborted;
  run->UpdatedAt = now;
  for (auto& w : run->Workers) {
    if (w.Status == kStatusQueued || w.Status == kStatusRunning) {
      w.Status = kStatusAborted;
      w.CompletedAt = now;
    }
  }
  BatchRun out = *run;
  if (auto st = SaveLocked(run->ID); !st) return base::Fail(st.error());
  return out;
}

// Changes the run alone; its workers move one by one through MarkWorkerRunning.
base::Result<BatchRun> Manager::MarkRunRunning(std::string_view run_id) {
  std::unique_lock lock(mu_);
  BatchRun* run = FindRunLocked(run_id);
  if (!run) return base::Fail(RunNotFound(run_id));
  run->Status = kStatusRunning;
  run->UpdatedAt = base::UnixMilli();
  BatchRun out = *run;
  if (auto st = SaveLocked(run->ID); !st) return base::Fail(st.error());
  return out;
}

base::Result<RunAndWorker> Manager::MarkWorkerRunning(std::string_view worker_id, std::string_view agent_session_id) {
  std::unique_lock lock(mu_);
  auto [run, w] = FindWorkerLocked(worker_id);
  if (!w) return base::Fail(WorkerNotFound(worker_id));
  if (w->Status == kStatusAborted) return base::Fail(base::Errorf("batch worker is aborted: {}", worker_id));
  const int64_t now = base::UnixMilli();
  // The first attempt counts as 1. After QueueWorkerRetry the number is already at least 1 and is
  // kept, so a retry is not counted twice.
  if (w->Attempt < 1) w->Attempt = 1;
  w->AgentSessionID = std::string(agent_session_id);
  w->Status = kStatusRunning;
  w->StartedAt = now;
  w->CompletedAt = 0;
  w->Error.clear();
  w->OutputPreview.clear();
  run->Status = kStatusRunning;
  run->UpdatedAt = now;
  RunAndWorker out{*run, *w};
  if (auto st = SaveLocked(run->ID); !st) return base::Fail(st.error());
  return out;
}

// Overwrites every result field, empty ones included, so nothing of an earlier attempt's summary,
// error or tests remains. The run's status waits for FinalizeRun.
base::Result<RunAndWorker> Manager::CompleteWorker(std::string_view worker_id, const WorkerCompletion& c) {
  std::unique_lock lock(mu_);
  auto [run, w] = FindWorkerLocked(worker_id);
  if (!w) return base::Fail(WorkerNotFound(worker_id));
  const int64_t now = base::UnixMilli();
  w->Status = c.status;
  w->Summary = c.summary;
  w->OutputPreview = c.output_preview;
  w->Error = c.error;
  w->VerificationStatus = c.verification_status;
  w->Tests = c.tests;
  w->CompletedAt = now;
  run->UpdatedAt = now;
  RunAndWorker out{*run, *w};
  if (auto st = SaveLocked(run->ID); !st) return base::Fail(st.error());
  return out;
}

// Belongs after the last CompleteWorker: while a worker is still queued or running, the derived
// status is "running" again.
base::Result<BatchRun> Manager::FinalizeRun(std::string_view run_id) {
  std::unique_lock lock(mu_);
  BatchRun* run = FindRunLocked(run_id);
  if (!run) return base::Fail(RunNotFound(run_id));
  run->Status = detail::FinalRunStatus(run->Workers);
  run->UpdatedAt = base::UnixMilli();
  BatchRun out = *run;
  if (auto st = SaveLocked(run->ID); !st) return base::Fail(st.error());
  return out;
}

// Moves worker and run back to "queued" together. Clearing the error, preview and completion time
// keeps the last attempt's outcome from showing on the new one.
base::Result<RunAndWorker> Manager::QueueWorkerRetry(std::string_view worker_id) {
  std::unique_lock lock(mu_);
  auto [run, w] = FindWorkerLocked(worker_id);
  if (!w) return base::Fail(WorkerNotFound(worker_id));
  if (w->Status == kStatusRunning) return base::Fail(base::Errorf("worker is already running: {}", worker_id));
  // A worker whose worktree was never made (or is gone) gets one now, so that its
  // attempt never runs anywhere else.
  std::error_code ec;
  if (w->Path.empty() || !stdfs::is_directory(w->Path, ec)) {
    // Preparation works on a copy that replaces the worker only when both the worktree and the
    // contract are made, so a failure leaves the stored record untouched.
    BatchWorker prepared = *w;
    if (auto st = PrepareWorkerWorktreeLocked(*run, prepared); !st) return base::Fail(st.error());
    if (prepared.ArtifactDir.empty()) prepared.ArtifactDir = ArtifactDirFor(*run, prepared);
    if (auto st = WriteWorkerContract(*run, prepared); !st) return base::Fail(st.error());
    *w = std::move(prepared);
  }
  const int64_t now = base::UnixMilli();
  w->Status = kStatusQueued;
  // A worker that has never run goes from 0 to 1, one that has run once from 1 to 2; the lower
  // bound lifts a negative stored value to 1.
  w->Attempt = std::max<int64_t>(w->Attempt + 1, 1);
  w->Error.clear();
  w->OutputPreview.clear();
  w->CompletedAt = 0;
  run->Status = kStatusQueued;
  run->UpdatedAt = now;
  RunAndWorker out{*run, *w};
  if (auto st = SaveLocked(run->ID); !st) return base::Fail(st.error());
  return out;
}

}  // namespace quorvane::batch
