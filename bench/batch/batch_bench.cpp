// Batch runs, each operation beside the plain work it stands on (the anchor):
//   Start     a run of five workers on a committed workspace of 20,000 files (worktrees,
//             branches, contracts and the state file)
//             vs  five `git worktree add -b` from one shell                 goal: <= 1.3x
//   Complete  storing one worker's completion with 1,000 runs in the store
//             vs  write + fsync + rename of the same state file bytes        goal: <= 3x
//
//   build/perf/bench/batch_bench
//
// The workspace is built once under the temporary folder and removed at exit; HOME
// points at a fresh folder with a git identity and automatic garbage collection off.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "base/context.hpp"
#include "base/digest.hpp"
#include "batch/manager.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvane;

// 1,000 folders of 20 files give the 20,000 files that each new worktree has to check out.
constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 20;
constexpr int kStoredRuns = 1000;

void WriteFile(const fs::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << data;
}

// Waits for the line to end and aborts the program when it cannot start or exits non-zero, so no
// figure is reported on top of a failed git step. In BM_Start_Git the call is timed, shell start
// included.
void Sh(const fs::path& dir, const std::string& line) {
  platform::ProcessOptions o;
  o.args = platform::ShellArgs(line);
  o.dir = dir.string();
  auto r = platform::RunProcess(base::Context::Background(), std::move(o));
  if (!r || !r->Success()) std::abort();
}

class Fixture {
 public:
  Fixture() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / fmt::format("qv-bench-batch-{:08x}", rd());
    fs::create_directories(dir_ / "home");
    WriteFile(dir_ / "home" / ".gitconfig", "[user]\n\tname = Bench\n\temail = bench@example.invalid\n[gc]\n\tauto = 0\n");
    // Must come before the first git command: child processes inherit HOME and find .gitconfig
    // through it, and a commit without an identity would fail and abort in Sh.
    home_.Set("HOME", (dir_ / "home").string());
    // The fixed seed gives the same file contents on every run of the program, while the number in
    // each line makes the files differ, so git stores a blob for each.
    std::mt19937 gen(42);
    for (int d = 0; d < kFolders; ++d) {
      // Folder 537 becomes pkg05/mod0537: ten packages of 100 modules each.
      fs::path dir = work() / fmt::format("pkg{:02}", d / 100) / fmt::format("mod{:04}", d);
      fs::create_directories(dir);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        std::string s;
        for (int i = 0; i < 30; ++i) s += fmt::format("line {} of file {}: {:08x}\n", i, f, gen());
        WriteFile(dir / fmt::format("file{:02}.txt", f), s);
      }
    }
    // The branch has to be called main, since ResetWorktrees spares only that name, and the commit
    // gives the worktrees a HEAD to start from.
    Sh(work(), "git init -q -b main && git add -A && git commit -q -m initial");
    // Flushes the new files to disk now, so that their write-back does not fall into the timed
    // parts.
    Sh(dir_, "sync");
  }
  ~Fixture() {
    // With an error code remove_all reports failure instead of throwing, which in a destructor
    // would end the program.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir() const { return dir_; }
  fs::path work() const { return dir_ / "work"; }

 private:
  fs::path dir_;
  platform::env::ScopedEnv home_;  // HOME points into dir_ until the end
};

// Built at the first call and destroyed at exit. Each benchmark calls it before its loop, which
// keeps the building of the workspace out of the timing.
Fixture& F() {
  static Fixture f;
  return f;
}

// Removes every extra worktree and branch of the workspace (not timed).
void ResetWorktrees(const fs::path& store) {
  std::error_code ec;
  // The order matters: prune drops only worktrees whose folders are gone, and git refuses to
  // delete a branch that a worktree still has checked out. With main alone left, grep prints
  // nothing and xargs -r runs nothing, so the line still succeeds.
  fs::remove_all(store, ec);
  Sh(F().work(), "git worktree prune && git for-each-ref --format='%(refname:short)' refs/heads/ | "
                 "grep -v '^main$' | xargs -r git branch -q -D");
}

// Each iteration gets an emptied store, a new manager and a new run with timing paused; the timed
// part begins at StartRun and lasts to the end of the loop body.
void BM_Start_Batch(benchmark::State& state) {
  const fs::path store = F().dir() / "store";
  for (auto _ : state) {
    state.PauseTiming();
    ResetWorktrees(store);
    auto m = batch::NewManager(F().work().string(), store.string());
    if (!m) std::abort();
    batch::CreateRunRequest req;
    req.Goal = "bench";
    req.MaxWorkers = 5;
    req.Workers = {"one", "two", "three", "four", "five"};
    req.VerificationCommands = {"make test"};
    auto run = (*m)->CreateRun(req);
    if (!run) std::abort();
    state.ResumeTiming();
    auto started = (*m)->StartRun(run->ID);
    if (!started) state.SkipWithError(started.error().message().c_str());
    for (const auto& w : started->Workers) {
      // One worker that is not queued turns the result into an error, as a run with fewer
      // worktrees would not compare with the anchor's five.
      if (w.Status != "queued") state.SkipWithError(w.Error.c_str());
    }
  }
  // BM_Start_Git clears only its own folder, so worktrees left here would keep their branches
  // checked out, and its branch deletion would fail and abort.
  ResetWorktrees(store);
}
BENCHMARK(BM_Start_Batch)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Start_Git(benchmark::State& state) {
  const fs::path store = F().dir() / "anchor";
  for (auto _ : state) {
    state.PauseTiming();
    ResetWorktrees(store);
    fs::create_directories(store);
    state.ResumeTiming();
    // The quotes protect the store path and end before $i, which the shell expands: for i = 3 the
    // folder is w3 and the branch anchor/w3.
    Sh(F().work(), fmt::format("for i in 1 2 3 4 5; do git worktree add -q -b anchor/w$i '{}/w'$i HEAD; done",
                               store.string()));
  }
  ResetWorktrees(store);
}
BENCHMARK(BM_Start_Git)->Unit(benchmark::kMillisecond)->Iterations(5);

// A store of 1,000 runs of three finished workers each, as a day of use leaves them.
std::map<std::string, batch::BatchRun, std::less<>> StoredRuns(const std::string& storage) {
  std::map<std::string, batch::BatchRun, std::less<>> runs;
  for (int i = 0; i < kStoredRuns; ++i) {
    batch::BatchRun run;
    // The number is in hexadecimal, so run 500 is batch-000001f4.
    run.ID = fmt::format("batch-{:08x}", i);
    run.SessionID = "session-" + std::to_string(i);
    run.Goal = "Refactor the module and keep its tests green, run " + std::to_string(i);
    run.Status = "completed";
    run.MaxWorkers = 3;
    run.BaseBranch = "main";
    run.BaseCommit = base::Sha1Hex(run.ID);
    run.MergePlan.Status = "pending";
    run.MergePlan.Warnings = {std::string(batch::kMergeWarning)};
    run.CreatedAt = 1700000000000 + i;
    run.UpdatedAt = run.CreatedAt + 60000;
    for (int k = 1; k <= 3; ++k) {
      batch::BatchWorker w;
      w.ID = fmt::format("{}-w{}", run.ID, k);
      w.RunID = run.ID;
      w.Title = "Worker title number " + std::to_string(k);
      w.Status = "completed";
      w.WorktreeID = "wt_" + w.ID;
      w.Branch = fmt::format("quorvane/{}/worker-title-number-{}", run.ID, k);
      w.Path = fmt::format("{}/worktrees/{}/{}", storage, run.ID, w.ID);
      w.AgentSessionID = "bw_" + w.ID + "_a1";
      w.ScopePaths = {"src", "docs"};
      w.Attempt = 1;
      w.Summary = "Changed the parser to accept the new syntax and added tests for it.";
      w.ArtifactDir = fmt::format("{}/artifacts/{}/{}", storage, run.ID, w.ID);
      w.VerificationCommands = {"make test"};
      w.VerificationStatus = "passed";
      w.Permissions = {"read", "search", "path_scoped_edit", "test"};
      w.DiffStat = " src/parser.cc | 12 +++++++++---\n 1 file changed, 9 insertions(+), 3 deletions(-)";
      w.Tests = {{"make test", "passed", "", 0}};
      for (const char* f : {"summary.md", "diff.patch", "diff.stat", "test.log", "worker_result.json"}) {
        w.Artifacts.push_back({"file", w.ArtifactDir + "/" + f, 512});
      }
      w.StartedAt = run.CreatedAt + 1000;
      w.CompletedAt = run.CreatedAt + 50000;
      run.Workers.push_back(std::move(w));
    }
    // The key is still intact here: std::move only casts, and the run is moved from by the
    // assignment, after the lookup by ID.
    runs[run.ID] = std::move(run);
  }
  return runs;
}

void BM_Complete_Batch(benchmark::State& state) {
  const fs::path store = F().dir() / "complete";
  fs::create_directories(store);
  auto runs = StoredRuns(store.string());
  // The file has to be in place before NewManager, as the loop completes a worker of one of these
  // stored runs.
  if (!platform::WriteFileAtomic(store / "batch_runs.json", batch::detail::EncodeState(runs))) std::abort();
  auto m = batch::NewManager(F().work().string(), store.string());
  if (!m) std::abort();
  // The second worker of run 500 (0x1f4), in the middle of the store.
  const std::string worker = "batch-000001f4-w2";
  int n = 0;
  for (auto _ : state) {
    // The counter changes the summary each time, so every completion alters the record, while the
    // file keeps nearly the same size. The values are given by position and follow the field order
    // of WorkerCompletion.
    batch::WorkerCompletion c{"completed", "summary " + std::to_string(++n), "", "", "passed", {}};
    if (!(*m)->CompleteWorker(worker, c)) state.SkipWithError("complete failed");
  }
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(store / "batch_runs.json"));
}
BENCHMARK(BM_Complete_Batch)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_Complete_WriteFsyncRename(benchmark::State& state) {
  // The records below are built with the other benchmark's folder, not this one: "anchor-complete"
  // is 7 characters longer than "complete", and with 7 paths in each of 3,000 workers that would
  // add 147,000 characters.
  const fs::path store = F().dir() / "anchor-complete";
  fs::create_directories(store);
  // The same records as the store's, so the same bytes.
  const std::string bytes = batch::detail::EncodeState(StoredRuns((F().dir() / "complete").string()));
  for (auto _ : state) {
    if (!platform::WriteFileAtomic(store / "batch_runs.json", bytes)) state.SkipWithError("write failed");
  }
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_Complete_WriteFsyncRename)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
