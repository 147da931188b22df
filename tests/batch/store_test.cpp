// The batch store: worker specs, limits and commands at creation, every transition of
// runs and workers, the final-status rule, and the state file (golden bytes, a corrupt
// or null file, reconciling after a restart, a saving process killed mid-write).
//
// After a deliberate change to the state file's form, rewrite the golden and review
// the diff:
//   (cd build/test && QV_UPDATE_GOLDEN=1 ctest -R batch_test)
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "batch/manager.hpp"
#include "fixture.hpp"
#include "platform/env.hpp"
#include "platform/executable.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/golden.hpp"

namespace quorvane::batch::testing {
namespace {

// Golden files are looked up under QV_SOURCE_DIR when it is set. Otherwise the path the compiler
// recorded for this source file is used, which may be relative and then depends on the working
// directory.
fs::path TestDir() {
  std::string root = platform::env::Get("QV_SOURCE_DIR");
  if (root.empty()) return fs::path(__FILE__).parent_path();
  return fs::path(root) / "tests" / "batch";
}

std::vector<std::string> Titles(const BatchRun& run) {
  std::vector<std::string> out;
  for (const auto& w : run.Workers) out.push_back(w.Title);
  return out;
}

using Store = BatchFixture;

// --- creation -----------------------------------------------------------------------

TEST_F(Store, WorkerSpecsBecomeTitlesAndCleanScopes) {
  struct Case {
    const char* name;
    std::vector<std::string> specs;
    std::vector<detail::WorkerSpec> want;
  };
  // Each row pairs raw specs with the parsed result. In "Src|src,,src" the pieces are "src", ""
  // and "src": the empty one becomes ".", the repeat is dropped, and the order of first appearance
  // stays, giving {"src", "."}. A bar with blanks around it still makes a worker with the default
  // title, while a spec that is wholly blank makes none.
  const std::vector<Case> cases = {
      {"bar only", {"  |  "}, {{"Batch worker", {"."}}}},
      {"no bar", {"  Fix the parser  "}, {{"Fix the parser", {"."}}}},
      {"one path three ways", {"Docs|docs, docs/ ,./docs"}, {{"Docs", {"docs"}}}},
      {"empty piece", {"Src|src,,src"}, {{"Src", {"src", "."}}}},
      {"dot pieces", {"T|a/../b, ./, a//c/"}, {{"T", {"b", ".", "a/c"}}}},
      {"blank specs skipped", {"", "   ", "A|x"}, {{"A", {"x"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::ParseWorkerSpecs(c.specs), c.want) << c.name;
}

TEST_F(Store, CreateClampsTheLimitAndKeepsTheFirstSpecs) {
  InitRepo();
  OpenManager();
  struct Case {
    int64_t requested;
    std::vector<std::string> specs;
    int64_t want_max;
    std::vector<std::string> want_titles;
  };
  // Zero and negative limits become 3, 9 is cut to 5, and 2 stays. The limit also cuts the spec
  // list from the end, so four specs with -2 keep a, b and c. An empty list still gives one worker
  // with the default title.
  const std::vector<Case> cases = {
      {0, {}, 3, {std::string(kDefaultWorkerTitle)}},
      {-2, {"a", "b", "c", "d"}, 3, {"a", "b", "c"}},
      {9, {"a", "b", "c", "d", "e", "f"}, 5, {"a", "b", "c", "d", "e"}},
      {2, {"a", "b", "c", "d"}, 2, {"a", "b"}},
  };
  for (const auto& c : cases) {
    BatchRun run = Create(c.specs, c.requested);
    EXPECT_EQ(run.MaxWorkers, c.want_max) << c.requested;
    EXPECT_EQ(Titles(run), c.want_titles) << c.requested;
  }
}

TEST_F(Store, CreateBuildsADraftRunWithQueuedWorkers) {
  InitRepo();
  OpenManager();
  const std::string head = test::Git(ws_.path(), {"rev-parse", "HEAD"});
  CreateRunRequest req;
  req.SessionID = "sess-9";
  req.Goal = "  Ship the feature \n";
  req.Workers = {"Parser|src", "Docs|docs"};
  // Commands are trimmed before blanks and duplicates are dropped, so these four entries become
  // two. The first and third match only once the spaces around the first are gone.
  req.VerificationCommands = {"  go test ./...  ", "", "go test ./...", "make lint"};
  req.BaseCheckpointHash = "  abc123  ";
  auto run = m_->CreateRun(req);
  ASSERT_TRUE(run) << run.error().message();

  EXPECT_TRUE(std::regex_match(run->ID, std::regex("batch-[0-9a-f]{8}"))) << run->ID;
  EXPECT_EQ(run->Goal, "Ship the feature");
  EXPECT_EQ(run->SessionID, "sess-9");
  EXPECT_EQ(run->Status, "draft");
  EXPECT_EQ(run->MaxWorkers, 3);
  EXPECT_EQ(run->BaseBranch, "main");
  EXPECT_EQ(run->BaseCommit, base::TrimSpace(head));
  EXPECT_EQ(run->BaseCheckpointHash, "abc123");
  EXPECT_EQ(run->MergePlan.Status, "pending");
  EXPECT_EQ(run->MergePlan.Warnings, std::vector<std::string>{std::string(kMergeWarning)});
  EXPECT_GT(run->CreatedAt, 0);
  // Both times have to come from the same clock reading; two separate readings could differ by a
  // tick.
  EXPECT_EQ(run->CreatedAt, run->UpdatedAt);
  ASSERT_EQ(run->Workers.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto& w = run->Workers[i];
    // Worker ids count from 1, not from the index: the worker at index 0 ends in "-w1".
    EXPECT_EQ(w.ID, run->ID + "-w" + std::to_string(i + 1));
    EXPECT_EQ(w.RunID, run->ID);
    EXPECT_EQ(w.Status, "queued");
    EXPECT_EQ(w.VerificationCommands, (std::vector<std::string>{"go test ./...", "make lint"}));
    EXPECT_EQ(w.Permissions, (std::vector<std::string>{"read", "search", "path_scoped_edit", "test"}));
    EXPECT_EQ(w.Attempt, 0);
    EXPECT_TRUE(w.Path.empty());
  }
  EXPECT_EQ(run->Workers[1].ScopePaths, std::vector<std::string>{"docs"});
  // Stored and saved.
  ASSERT_TRUE(m_->GetRun(run->ID));
  // The whole record is compared, so a field that is returned but not stored fails here.
  EXPECT_EQ(*m_->GetRun(run->ID), *run);
  EXPECT_NE(StateFile().find(run->ID), std::string::npos);
}

// Two limits of creation: a goal that is only whitespace is refused before the store changes, and
// a folder outside git is accepted with an empty base.
TEST_F(Store, CreateOutsideGitKeepsBaseEmptyAndABlankGoalStoresNothing) {
  OpenManager();
  CreateRunRequest blank;
  blank.Goal = " \t ";
  auto refused = m_->CreateRun(blank);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "batch goal is required");
  EXPECT_TRUE(m_->ListRuns().empty());
  // The file is still absent after both the opening and the refused call, so neither of them saves
  // an empty store.
  EXPECT_FALSE(fs::exists(store_ / "batch_runs.json"));

  // The lack of a repository is no error at this point; StartRun is the call that refuses it.
  BatchRun run = Create({});
  EXPECT_TRUE(run.BaseBranch.empty());
  EXPECT_TRUE(run.BaseCommit.empty());
}

// A folder given as whitespace counts as missing just as an empty one does, and each argument has
// its own message.
TEST_F(Store, NewManagerNeedsBothFolders) {
  auto no_cwd = NewManager("  ", store_.path().string());
  ASSERT_FALSE(no_cwd);
  EXPECT_EQ(no_cwd.error().message(), "batch cwd is required");
  auto no_store = NewManager(ws_.path().string(), "");
  ASSERT_FALSE(no_store);
  EXPECT_EQ(no_store.error().message(), "batch storage dir is required");
  // A missing storage folder is made, and no state file written.
  auto fresh = NewManager(ws_.path().string(), (store_ / "a/b").string());
  ASSERT_TRUE(fresh) << fresh.error().message();
  // Both levels are new, so the parents have to be created along with the last folder.
  EXPECT_TRUE(fs::is_directory(store_ / "a/b"));
  EXPECT_FALSE(fs::exists(store_ / "a/b/batch_runs.json"));
}

// --- transitions ----------------------------------------------------------------------

TEST_F(Store, FinalStatusFollowsTheWorkersInOrder) {
  struct Case {
    std::vector<std::string> workers;
    std::string want;
  };
  // A queued or running worker makes the result "running" wherever it stands in the list. With
  // none left, the last worker that did not succeed decides: {"completed", "failed", "aborted"}
  // ends aborted, while {"aborted", "failed"} ends failed. Timeout and interrupted count as
  // failed; applied and cleaned count as completed.
  const std::vector<Case> cases = {
      {{"completed", "failed", "aborted"}, "aborted"},
      {{"aborted", "failed"}, "failed"},
      {{"failed", "queued"}, "running"},
      {{"running", "failed"}, "running"},
      {{"timeout"}, "failed"},
      {{"interrupted", "completed"}, "failed"},
      {{"completed", "applied", "cleaned"}, "completed"},
      {{}, "completed"},
  };
  InitRepo();
  OpenManager();
  for (const auto& c : cases) {
    // The workers share one title, which is allowed because their ids tell them apart. The loop
    // below indexes run.Workers by the row's length, so a row must not be longer than the worker
    // limit in force.
    BatchRun run = Create(std::vector<std::string>(std::max<size_t>(c.workers.size(), 1), "w"));
    if (c.workers.empty()) {
      // A run without workers exists only in a file written elsewhere.
      std::vector<BatchWorker> none;
      EXPECT_EQ(detail::FinalRunStatus(none), c.want);
      continue;
    }
    for (size_t i = 0; i < c.workers.size(); ++i) {
      const std::string& id = run.Workers[i].ID;
      // New workers are already queued, so that status needs no call. CompleteWorker stores the
      // status it is given, which is how "applied" and "cleaned" are reached here without applying
      // or cleaning anything.
      if (c.workers[i] == "running") {
        ASSERT_TRUE(m_->MarkWorkerRunning(id, "s"));
      } else if (c.workers[i] != "queued") {
        ASSERT_TRUE(m_->CompleteWorker(id, WorkerCompletion{c.workers[i]}));
      }
    }
    auto final = m_->FinalizeRun(run.ID);
    ASSERT_TRUE(final) << final.error().message();
    EXPECT_EQ(final->Status, c.want) << base::Join(c.workers, ",");
  }
}

// No repository is set up, so StartRun has to look up the id before it checks git; the other order
// would give the message about a valid HEAD instead.
TEST_F(Store, UnknownIdsFailWithTheirNames) {
  OpenManager();
  const std::string run_missing = "batch run not found: batch-00000000";
  const std::string worker_missing = "batch worker not found: batch-00000000-w1";
  EXPECT_EQ(m_->StartRun("batch-00000000").error().message(), run_missing);
  EXPECT_EQ(m_->AbortRun("batch-00000000").error().message(), run_missing);
  EXPECT_EQ(m_->MarkRunRunning("batch-00000000").error().message(), run_missing);
  EXPECT_EQ(m_->FinalizeRun("batch-00000000").error().message(), run_missing);
  EXPECT_EQ(m_->CleanupRun("batch-00000000").error().message(), run_missing);
  EXPECT_EQ(m_->MarkWorkerRunning("batch-00000000-w1", "s").error().message(), worker_missing);
  EXPECT_EQ(m_->CompleteWorker("batch-00000000-w1", {}).error().message(), worker_missing);
  EXPECT_EQ(m_->QueueWorkerRetry("batch-00000000-w1").error().message(), worker_missing);
  EXPECT_EQ(m_->WorkerArtifacts("batch-00000000-w1").error().message(), worker_missing);
  EXPECT_EQ(m_->WorkerDiff("batch-00000000-w1").error().message(), worker_missing);
  EXPECT_EQ(m_->ApplyWorker("batch-00000000-w1").error().message(), worker_missing);
  // The two getters report an unknown id by an empty result, with no message.
  EXPECT_FALSE(m_->GetRun("batch-00000000"));
  EXPECT_FALSE(m_->GetWorker("batch-00000000-w1"));
}

TEST_F(Store, StartRefusesTerminalRunsAndFolderWithoutHead) {
  OpenManager();
  BatchRun outside = Create({"a"});
  EXPECT_EQ(m_->StartRun(outside.ID).error().message(),
            "batch worktree agents require a git repository with a valid HEAD");
  // An initialised repository without a commit has a HEAD that resolves to nothing, so the refusal
  // is the same as outside git. The manager was opened before the repository existed, which means
  // git has to be examined at each start and not remembered from opening.
  test::Git(ws_.path(), {"init", "-q"});
  EXPECT_EQ(m_->StartRun(outside.ID).error().message(),
            "batch worktree agents require a git repository with a valid HEAD");

  test::Git(ws_.path(), {"commit", "-q", "--allow-empty", "-m", "first"});
  struct Case {
    std::string status;
    bool accepted;
  };
  // Only completed and aborted runs of these five are closed to a start. Failed, cleaned and even
  // running ones are accepted and go back to "queued".
  for (const Case& c : std::vector<Case>{
           {"completed", false}, {"aborted", false}, {"cleaned", true}, {"failed", true}, {"running", true}}) {
    BatchRun run = Create({"a"});
    // The run takes the status through the operation that gives it.
    if (c.status == "aborted") {
      ASSERT_TRUE(m_->AbortRun(run.ID));
    } else if (c.status == "cleaned") {
      ASSERT_TRUE(m_->CleanupRun(run.ID));
    } else if (c.status == "running") {
      ASSERT_TRUE(m_->MarkRunRunning(run.ID));
    } else {
      // Finishing the worker does not change the run's status, so FinalizeRun must follow to
      // derive it from the single worker.
      ASSERT_TRUE(m_->CompleteWorker(run.Workers[0].ID, WorkerCompletion{c.status}));
      ASSERT_TRUE(m_->FinalizeRun(run.ID));
    }
    auto started = m_->StartRun(run.ID);
    if (c.accepted) {
      ASSERT_TRUE(started) << c.status << ": " << started.error().message();
      EXPECT_EQ(started->Status, "queued");
    } else {
      ASSERT_FALSE(started) << c.status;
      EXPECT_EQ(started.error().message(), "batch run is terminal: " + c.status);
    }
  }
}

TEST_F(Store, AbortMarkCompleteAndRetryTransitions) {
  InitRepo();
  OpenManager();
  BatchRun run = Create({"a", "b", "c"});
  // This refers to the copy returned at creation. Its ids stay valid throughout, but its statuses
  // and attempts are those of the start, so the checks below read the result of each call instead.
  const auto& w = run.Workers;

  // Marking starts an attempt, whatever the status; the run follows.
  auto marked = m_->MarkWorkerRunning(w[0].ID, "bw_x_a1");
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->worker.Status, "running");
  EXPECT_EQ(marked->worker.Attempt, 1);
  EXPECT_EQ(marked->worker.AgentSessionID, "bw_x_a1");
  EXPECT_GT(marked->worker.StartedAt, 0);
  EXPECT_EQ(marked->run.Status, "running");
  EXPECT_EQ(m_->QueueWorkerRetry(w[0].ID).error().message(), "worker is already running: " + w[0].ID);

  // Completion replaces the fields and leaves the run's status alone.
  WorkerCompletion done{"completed", "did it", "preview", "", "passed", {{"make", "passed", "", 0}}};
  auto completed = m_->CompleteWorker(w[1].ID, done);
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->worker.Status, "completed");
  EXPECT_EQ(completed->worker.Summary, "did it");
  EXPECT_EQ(completed->worker.Tests.size(), 1u);
  EXPECT_GT(completed->worker.CompletedAt, 0);
  // One finished worker does not finish the run; its status stays until FinalizeRun, an abort or a
  // retry sets it.
  EXPECT_EQ(completed->run.Status, "running");

  // An abort takes queued and running workers and leaves the completed one.
  auto aborted = m_->AbortRun(run.ID);
  ASSERT_TRUE(aborted);
  EXPECT_EQ(aborted->Status, "aborted");
  EXPECT_EQ(aborted->Workers[0].Status, "aborted");
  EXPECT_EQ(aborted->Workers[1].Status, "completed");
  EXPECT_EQ(aborted->Workers[2].Status, "aborted");
  // A worker that was about to start cannot undo the abort.
  EXPECT_EQ(m_->MarkWorkerRunning(w[2].ID, "s").error().message(), "batch worker is aborted: " + w[2].ID);

  // A retry raises the attempt and queues worker and run (a worktree is made first).
  ASSERT_TRUE(m_->CompleteWorker(w[0].ID, WorkerCompletion{"failed", "", "", "boom"}));
  auto retried = m_->QueueWorkerRetry(w[0].ID);
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_EQ(retried->worker.Attempt, 2);
  EXPECT_EQ(retried->worker.Status, "queued");
  EXPECT_TRUE(retried->worker.Error.empty());
  EXPECT_EQ(retried->worker.CompletedAt, 0);
  // The retry also reopens the run, which was aborted a moment ago.
  EXPECT_EQ(retried->run.Status, "queued");
  EXPECT_TRUE(fs::is_directory(retried->worker.Path));
  // A never-run worker's retry gives attempt 1.
  auto first = m_->QueueWorkerRetry(w[2].ID);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->worker.Attempt, 1);

  // An aborted completed run stays with its completed worker.
  BatchRun other = Create({"x"});
  ASSERT_TRUE(m_->CompleteWorker(other.Workers[0].ID, WorkerCompletion{"completed"}));
  ASSERT_TRUE(m_->FinalizeRun(other.ID));
  // AbortRun accepts a run that is already completed, although StartRun treats that status as
  // terminal.
  auto again = m_->AbortRun(other.ID);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Status, "aborted");
  EXPECT_EQ(again->Workers[0].Status, "completed");
}

TEST_F(Store, CopiesShareNothingWithTheStore) {
  InitRepo();
  OpenManager();
  BatchRun run = Create({"a"});
  auto copy = m_->GetRun(run.ID);
  ASSERT_TRUE(copy);
  // One change touches an existing worker and one the list's length, so shared elements and a
  // shared list would both show up in the fresh reads below.
  copy->Workers[0].Status = "changed";
  copy->Workers.push_back({});
  EXPECT_EQ(m_->GetRun(run.ID)->Workers.size(), 1u);
  EXPECT_EQ(m_->GetRun(run.ID)->Workers[0].Status, "queued");
}

// --- the state file -----------------------------------------------------------------

BatchRun GoldenRun(const std::string& id, int n) {
  BatchRun run;
  run.ID = id;
  run.SessionID = n == 1 ? "sess-1" : "";
  run.Goal = "Goal <" + std::to_string(n) + "> & \"quotes\" é";
  run.Status = n == 1 ? "completed" : "draft";
  run.MaxWorkers = 3;
  run.BaseBranch = n == 1 ? "main" : "";
  run.BaseCommit = n == 1 ? "0123456789abcdef0123456789abcdef01234567" : "";
  run.MergePlan.Status = "pending";
  run.MergePlan.Warnings = {std::string(kMergeWarning)};
  run.CreatedAt = 1700000000000 + n;
  run.UpdatedAt = 1700000005000 + n;
  if (n == 1) {
    BatchWorker w;
    w.ID = id + "-w1";
    w.RunID = id;
    w.Title = "Parser";
    w.Status = "completed";
    w.WorktreeID = "wt_" + w.ID;
    w.Branch = "quorvane/" + id + "/parser";
    w.Path = "/store/worktrees/" + id + "/" + w.ID;
    // For "batch-aaaaaaaa-w1" this gives "bw_batch_aaaaaaaa_w1_a1".
    w.AgentSessionID = "bw_" + base::ReplaceAll(w.ID, "-", "_") + "_a1";
    w.ScopePaths = {"src"};
    w.Attempt = 1;
    w.Summary = "Fixed\nthe parser";
    w.ArtifactDir = "/store/artifacts/" + id + "/" + w.ID;
    w.VerificationCommands = {"make test"};
    w.VerificationStatus = "passed";
    w.Permissions = {"read", "search", "path_scoped_edit", "test"};
    w.DiffStat = "1 file changed";
    // The second entry carries a negative number, so the sign has to survive the round trip.
    w.Tests = {{"make test", "passed", "", 0}, {"git push", "failed", "", -1}};
    w.Artifacts = {{"summary", w.ArtifactDir + "/summary.md", 17}, {"patch", w.ArtifactDir + "/diff.patch", 0}};
    w.StartedAt = 1700000001000;
    w.CompletedAt = 1700000004000;
    run.Workers.push_back(w);
    // Most fields of this second worker keep their defaults, so the golden also fixes how empty
    // values are written.
    BatchWorker q;
    q.ID = id + "-w2";
    q.RunID = id;
    q.Title = "Docs";
    q.Status = "queued";
    q.ScopePaths = {"."};
    run.Workers.push_back(q);
  }
  return run;
}

TEST_F(Store, StateFileMatchesGoldenAndReadsBackTheSame) {
  std::map<std::string, BatchRun, std::less<>> table;
  // Inserted out of order: the file lists ids sorted.
  table["batch-bbbbbbbb"] = GoldenRun("batch-bbbbbbbb", 2);
  table["batch-aaaaaaaa"] = GoldenRun("batch-aaaaaaaa", 1);
  // An empty merge plan is still written, as {}.
  table["batch-00000000"] = GoldenRun("batch-00000000", 3);
  table["batch-00000000"].MergePlan = {};
  const std::string text = detail::EncodeState(table);
  test::ExpectGolden(TestDir() / "golden/batch_runs.json", text);
  EXPECT_EQ(detail::EncodeState({}), "{}");

  // The file loads to the same records (no running work: nothing is rewritten), and
  // the next change writes the same form.
  ASSERT_TRUE(platform::WriteFileAtomic(store_ / "batch_runs.json", text));
  auto before = platform::VersionOf(store_ / "batch_runs.json");
  OpenManager();
  EXPECT_EQ(*platform::VersionOf(store_ / "batch_runs.json"), *before);
  EXPECT_EQ(*m_->GetRun("batch-aaaaaaaa"), table["batch-aaaaaaaa"]);
  EXPECT_EQ(*m_->GetRun("batch-bbbbbbbb"), table["batch-bbbbbbbb"]);
  // The first id comes round again at the end, so aborting a run that is already aborted is
  // covered as well.
  for (const std::string id : {"batch-bbbbbbbb", "batch-aaaaaaaa", "batch-bbbbbbbb"}) {
    ASSERT_TRUE(m_->AbortRun(id));
    // The abort changed the stored record, so the expected table takes the new copy. Comparing the
    // whole file then also proves that the other runs were kept as they were.
    table[id] = *m_->GetRun(id);
    EXPECT_EQ(StateFile(), detail::EncodeState(table));
  }
  // Checked after the manager's own saves, so it covers the mode that saving gives the file:
  // writable by the owner, readable by everyone.
  EXPECT_EQ(*platform::FileMode(store_ / "batch_runs.json"), 0644u);
}

TEST_F(Store, CorruptFileIsMovedAsideAndNullIsAnEmptyStore) {
  const fs::path state = store_ / "batch_runs.json";
  // Three ways to be unreadable: valid JSON with a field of the wrong type, broken syntax, and a
  // top level that is a list instead of an object.
  for (const std::string bad : {"{\"batch-1\": {\"id\": 5}}", "{not json", "[1,2]"}) {
    // The folder is emptied for each text, so the single file found aside must come from this
    // round.
    for (const auto& e : fs::directory_iterator(store_.path())) fs::remove_all(e.path());
    test::WriteBytes(state, bad);
    OpenManager();
    EXPECT_TRUE(m_->ListRuns().empty()) << bad;
    // A corrupt file is replaced by an empty store at once, unlike a missing one, for which
    // opening writes nothing.
    EXPECT_EQ(StateFile(), "{}") << bad;
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(store_.path())) {
      std::string name = e.path().filename().string();
      if (name != "batch_runs.json") aside.push_back(name);
    }
    ASSERT_EQ(aside.size(), 1u) << bad;
    EXPECT_TRUE(std::regex_match(aside[0], std::regex(R"(batch_runs\.json\.corrupt\.\d{13})"))) << aside[0];
    // The moved file keeps its exact bytes, so its content can still be recovered by hand.
    EXPECT_EQ(test::ReadAll(store_.path() / aside[0]), bad);
  }

  for (const auto& e : fs::directory_iterator(store_.path())) fs::remove_all(e.path());
  test::WriteBytes(state, "null");
  OpenManager();
  EXPECT_TRUE(m_->ListRuns().empty());
  // The text "null" is valid and means no runs, so it is neither moved aside nor rewritten.
  EXPECT_EQ(StateFile(), "null");
}

TEST_F(Store, RestartReconcilesRunningWorkOnceAndLeavesQueuedWork) {
  BatchRun run = GoldenRun("batch-cccccccc", 1);
  run.Status = "running";
  run.Workers[0].Status = "running";
  run.Workers[0].CompletedAt = 0;
  // Copied while CompletedAt is 0. The reconciling must not fill that in for a completed worker,
  // which the full comparison below checks.
  BatchWorker done = run.Workers[0];
  done.ID = run.ID + "-w3";
  done.Status = "completed";
  run.Workers.insert(run.Workers.begin() + 1, done);  // running, completed, queued
  BatchRun idle = GoldenRun("batch-dddddddd", 2);
  idle.Status = "queued";
  test::WriteBytes(store_ / "batch_runs.json", detail::EncodeState({{run.ID, run}, {idle.ID, idle}}));

  OpenManager();
  auto got = m_->GetRun(run.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Status, "interrupted");
  // The saved time is a fixed moment in the past, so any current clock reading is greater.
  EXPECT_GT(got->UpdatedAt, run.UpdatedAt);
  EXPECT_EQ(got->Workers[0].Status, "interrupted");
  EXPECT_EQ(got->Workers[0].Error, "Worker was running when Quorvane stopped.");
  // Worker and run get the same time stamp from the one reconciling pass.
  EXPECT_EQ(got->Workers[0].CompletedAt, got->UpdatedAt);
  EXPECT_EQ(got->Workers[1], done);
  EXPECT_EQ(got->Workers[2].Status, "queued");
  // The queued run must match in full, its update time included, so reconciling may not touch runs
  // that have no running work.
  EXPECT_EQ(*m_->GetRun(idle.ID), idle);
  EXPECT_EQ(StateFile(), detail::EncodeState({{run.ID, *got}, {idle.ID, idle}}));

  // Nothing is left to reconcile: the next start leaves the file as it is.
  auto version = platform::VersionOf(store_ / "batch_runs.json");
  // The old manager is destroyed before the new one opens, as it would be in a real restart.
  m_.reset();
  OpenManager();
  EXPECT_EQ(*platform::VersionOf(store_ / "batch_runs.json"), *version);
}

// --- a saving process killed at any moment ---------------------------------------------

constexpr const char* kSaverEnv = "QV_BATCH_SAVER_DIR";

// Not a test of its own: the body of the child process of the next test, which saves
// the store over and over until it is killed.
TEST(BatchSaverChild, SavesUntilKilled) {
  const std::string dir = platform::env::Get(kSaverEnv);
  // Without this skip an ordinary run of the test binary would enter the loop below and never end.
  if (dir.empty()) GTEST_SKIP() << "runs only as the child of KilledWhileSavingAlwaysLoads";
  auto m = NewManager(dir, dir);
  ASSERT_TRUE(m) << m.error().message();
  CreateRunRequest req;
  req.Goal = "crash";
  req.Workers = {"a", "b", "c"};
  auto run = (*m)->CreateRun(req);
  ASSERT_TRUE(run);
  std::mt19937 gen(std::random_device{}());
  for (;;) {
    // The summary is 0 to 19999 characters of x, y or z, so the file's length keeps changing. A
    // save that wrote over the old file in place would, when cut off, leave a short or mixed text
    // that fails to load.
    WorkerCompletion c{"completed", std::string(gen() % 20000, 'x' + static_cast<char>(gen() % 3))};
    (void)(*m)->CompleteWorker(run->Workers[gen() % 3].ID, c);
  }
}

TEST(BatchStoreCrash, KilledWhileSavingAlwaysLoads) {
  // One folder serves all rounds, so each child starts from the file its killed predecessor left,
  // and the runs add up: one after round 0, twenty after round 19.
  test::TempDir dir("qv-batch-crash");
  // The fixed seed repeats the same delays on each run, though the child seeds itself at random,
  // so the moment of the kill within a save still varies.
  std::mt19937 gen(7);
  for (int round = 0; round < 20; ++round) {
    platform::ProcessOptions o;
    // The child is this same test binary, filtered down to the one saving test.
    o.args = {platform::ExecutablePath(), "--gtest_filter=BatchSaverChild.SavesUntilKilled"};
    o.extra_env = {std::string(kSaverEnv) + "=" + dir.path().string()};
    auto child = platform::Process::Start(base::Context::Background(), o);
    ASSERT_TRUE(child) << child.error().message();
    // Until its run is in the file, then a little longer.
    auto runs_in_file = [&] {
      std::string text = test::ReadAll(dir / "batch_runs.json");
      size_t n = 0;
      for (size_t at = text.find("\"goal\": \"crash\""); at != std::string::npos;
           at = text.find("\"goal\": \"crash\"", at + 1)) {
        ++n;
      }
      return n;
    };
    // Waits at least 15 seconds in the worst case, 3000 steps of 5 ms. If the run never appears
    // the loop simply ends, and the count of runs below reports it.
    for (int i = 0; i < 3000 && runs_in_file() < static_cast<size_t>(round + 1); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Adds 20 to 169 ms, time for the child to get into its saving loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + gen() % 150));
    (*child)->Kill();
    const auto& exit = (*child)->Wait();
    // Signal 9 proves that the child was still running when it was killed; one that had failed an
    // assertion would have exited by itself, and its output is printed.
    ASSERT_EQ(exit.signal, 9) << "round " << round << ": " << exit.stdout_text;

    auto m = NewManager(dir.path().string(), dir.path().string());
    ASSERT_TRUE(m) << "round " << round << ": " << m.error().message();
    EXPECT_EQ((*m)->ListRuns().size(), static_cast<size_t>(round + 1)) << "round " << round;
    // A successful opening is not proof enough, because a corrupt file is moved aside and replaced
    // without an error. A leftover of that kind would show that this manager, or a child before
    // it, met a half-written file.
    for (const auto& e : fs::directory_iterator(dir.path())) {
      EXPECT_EQ(e.path().filename().string().find(".corrupt."), std::string::npos) << e.path();
    }
  }
}

}  // namespace
}  // namespace quorvane::batch::testing
