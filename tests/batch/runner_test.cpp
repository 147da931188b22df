// The batch runner over a scripted executor and real git: events for every way a worker
// ends, verification and its log, the one self-fix, aborts, retries, refusals of a second
// task for a worker, and cleanup while workers execute.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "batch/runner.hpp"
#include "fixture.hpp"

namespace quorvane::batch::testing {
namespace {

using namespace std::chrono_literals;

// Collects the events a runner sends.
class Events {
 public:
  // The handler keeps a pointer to this object, so the object must outlive the runner that calls
  // it. The lock lets events arrive from other threads while a test reads them.
  BatchEventHandler Handler() {
    return [this](const BatchEvent& e) {
      std::lock_guard g(mu_);
      events_.push_back(e);
      cv_.notify_all();
    };
  }
  // Waits (up to a minute) until `count` events of the kind have come.
  bool WaitFor(std::string_view event, size_t count = 1) {
    // The count covers everything received so far, so an event that came before the call satisfies
    // it at once. A test that expects a second run_finished therefore has to ask for a count of 2.
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 60s, [&] { return CountLocked(event) >= count; });
  }
  std::vector<BatchEvent> All() const {
    std::lock_guard g(mu_);
    return events_;
  }
  // The event words in order, of the run or of one worker.
  std::vector<std::string> Words(std::string_view worker_id = {}) const {
    // An event without a worker ID belongs to the run and is listed for every worker, so a single
    // worker's list still shows run_started and run_finished around its own events.
    std::lock_guard g(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (worker_id.empty() || e.WorkerID == worker_id || e.WorkerID.empty()) out.push_back(e.Event);
    }
    return out;
  }
  // Searches from the newest event back. Unlike in Words, a worker filter here leaves out the
  // events of the run itself.
  std::optional<BatchEvent> Last(std::string_view event, std::string_view worker_id = {}) const {
    std::lock_guard g(mu_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (it->Event == event && (worker_id.empty() || it->WorkerID == worker_id)) return *it;
    }
    return std::nullopt;
  }

 private:
  // The caller must already hold mu_. The mutex is not recursive, so this function cannot lock it
  // again.
  size_t CountLocked(std::string_view event) const {
    return static_cast<size_t>(
        std::count_if(events_.begin(), events_.end(), [&](const BatchEvent& e) { return e.Event == event; }));
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<BatchEvent> events_;
};

// An executor whose behaviour is chosen per worker title; it records every request.
class ScriptedExecutor : public WorkerExecutor {
 public:
  using Script = std::function<WorkerExecutionOutcome(const base::Context&, const WorkerExecutionRequest&)>;

  // The script map is read without the lock during execution, so scripts have to be set before the
  // run starts.
  void On(const std::string& title, Script s) { scripts_[title] = std::move(s); }

  // Records the request, then runs the script for the worker's title, or the default behaviour if
  // there is none. The request is counted and waiters are woken first, so a test can wait for a
  // worker that is still blocked in its script.
  WorkerExecutionOutcome ExecuteBatchWorker(const base::Context& ctx, const WorkerExecutionRequest& req) override {
    {
      // The lock covers the bookkeeping alone and is released before the script runs. Held any
      // longer, it would let one worker in at a time, and a script that calls AwaitInFlight would
      // lock the same mutex twice.
      std::lock_guard g(mu_);
      requests_.push_back(req);
      ++in_flight_;
      max_in_flight_ = std::max(max_in_flight_, in_flight_);
      cv_.notify_all();
    }
    // The outcome holds the status word, the summary and the output preview, followed by an
    // optional error.
    WorkerExecutionOutcome out{{"completed", "done: " + req.WorkerTitle, "preview"}, std::nullopt};
    auto it = scripts_.find(req.WorkerTitle);
    if (it != scripts_.end()) {
      out = it->second(ctx, req);
    } else if (!req.WorktreePath.empty()) {
      // Unscripted, a worker does its task: it changes a file.
      test::WriteBytes(fs::path(req.WorktreePath) / "done.txt", "done: " + req.WorkerTitle + "\n");
    }
    std::lock_guard g(mu_);
    --in_flight_;
    return out;
  }

  // Waits until `n` executions have been in flight at once (or a minute passed).
  bool AwaitInFlight(int n) {
    // This compares with the highest number seen, not the current one, so it stays true after the
    // executions have ended. A worker that finishes quickly cannot make a waiter miss the moment.
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 60s, [&] { return max_in_flight_ >= n; });
  }
  std::vector<WorkerExecutionRequest> Requests(const std::string& worker_id = {}) const {
    std::lock_guard g(mu_);
    std::vector<WorkerExecutionRequest> out;
    for (const auto& r : requests_) {
      if (worker_id.empty() || r.WorkerID == worker_id) out.push_back(r);
    }
    return out;
  }
  int MaxInFlight() const {
    std::lock_guard g(mu_);
    return max_in_flight_;
  }

 private:
  std::map<std::string, Script> scripts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WorkerExecutionRequest> requests_;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
};

// Blocks until the context ends.
WorkerExecutionOutcome UntilCancelled(const base::Context& ctx, const WorkerExecutionRequest&) {
  // The wait is bounded so that a missed cancellation fails the test instead of hanging it. The
  // outcome says completed on purpose: where a test then finds aborted, that word came from the
  // cancellation and not from the executor.
  ctx.WaitFor(120s);
  return {{"completed", "stopped", ""}, std::nullopt};
}

// A runner over the fixture's repository and manager, with the scripted executor doing the work
// and Events listening. Tests set their scripts, start a run, wait for events, and then read the
// stored state back through the manager.
class Runs : public BatchFixture {
 protected:
  // The order matters: the manager is opened on a repository that already has a commit, and the
  // runner takes the manager. The handler is set before any run can start, so no event is missed.
  void SetUp() override {
    InitRepo();
    OpenManager();
    runner_ = std::make_unique<Runner>(*m_, &exec_);
    runner_->SetEventHandler(events_.Handler());
  }
  // The runner goes first, while the manager, the executor and the events it works with are all
  // still there.
  void TearDown() override { runner_.reset(); }

  // Creates a run with room for five workers at once and starts it. The returned run is a snapshot
  // from the start: its IDs and paths stay useful, but later states have to be read from the
  // manager or the events.
  BatchRun Start(std::vector<std::string> workers, std::vector<std::string> commands = {}) {
    BatchRun run = Create(std::move(workers), 5, std::move(commands));
    auto started = runner_->StartRun(base::Context::Background(), run.ID);
    EXPECT_TRUE(started) << started.error().message();
    return started ? *started : run;
  }

  // Members are destroyed in reverse order, so the executor and the events are declared before the
  // runner that points to them.
  ScriptedExecutor exec_;
  Events events_;
  std::unique_ptr<Runner> runner_;
};

// --- pure parts -------------------------------------------------------------------------

TEST(BatchRunnerParts, StatusWords) {
  // The flag says that the execution returned an error, and it outweighs the word: completed with
  // an error is failed. Case and surrounding blanks are ignored, and a word that is not known
  // counts as completed.
  struct Case {
    std::string word;
    bool failed;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"success", false, "completed"},
                                         {"completed", false, "completed"},
                                         {"", false, "completed"},
                                         {"anything", false, "completed"},
                                         {"FAILURE", false, "failed"},
                                         {"failed", false, "failed"},
                                         {" Timeout ", false, "timeout"},
                                         {"Aborted", false, "aborted"},
                                         {"completed", true, "failed"}}) {
    EXPECT_EQ(detail::StatusFromExecution(c.word, c.failed), c.want) << "'" << c.word << "'";
  }
}

TEST(BatchRunnerParts, RefusedVerificationCommands) {
  struct Case {
    std::string command;
    bool refused;
  };
  // The second argument to the check is the worktree root: an absolute path below it is allowed,
  // while /etc/passwd is not. Case does not matter, and a refused command is also found behind
  // another one, as in the make line.
  for (const auto& c : std::vector<Case>{{"git push origin main", true},
                                         {"GIT RESET --HARD", true},
                                         {"  make && git merge topic", true},
                                         {"git rebase -i HEAD~2", true},
                                         {"rm -rf /tmp/build", true},
                                         {"cat ../secret", true},
                                         {"cat /etc/passwd", true},
                                         {"echo ${x@P}", true},
                                         {"git  push", false},
                                         {"go test ./...", false},
                                         {"cat /wt/root/file", false}}) {
    EXPECT_EQ(detail::DisallowedWorkerCommand(c.command, "/wt/root"), c.refused) << c.command;
  }
}

TEST(BatchRunnerParts, EventMessagesAreCutAtACharacter) {
  EXPECT_EQ(detail::EventMessage("  short \n"), "short");
  // The limit is 1000 bytes of text and the dots come on top, so a cut message can be 1003 bytes
  // long.
  std::string ascii(1500, 'a');
  EXPECT_EQ(detail::EventMessage(ascii), std::string(1000, 'a') + "...");
  // "é" takes bytes 999 and 1000: the cut backs off before it.
  std::string accented = std::string(999, 'b') + "é" + std::string(500, 'c');
  EXPECT_EQ(detail::EventMessage(accented), std::string(999, 'b') + "...");
  // Exactly 1000 bytes still fit, so no dots are added.
  EXPECT_EQ(detail::EventMessage(std::string(1000, 'd')), std::string(1000, 'd'));
}

// The prompt is compared as a whole, since it is the text a worker gets as its contract. Scope
// paths are joined with commas and commands with &&. A failure goes between the two fixed parts,
// and its own final newline is kept, which explains the three newlines before the tail.
TEST(BatchRunnerParts, PromptWithAndWithoutFailure) {
  BatchRun run;
  run.Goal = "Ship it";
  BatchWorker w;
  w.Title = "Parser";
  w.Path = "/wt/p";
  w.ScopePaths = {"src", "docs"};
  w.VerificationCommands = {"make", "make test"};
  const std::string head =
      "You are a Quorvane batch model-worker running in an isolated durable git worktree.\n"
      "\n"
      "Goal: Ship it\n"
      "Worker: Parser\n"
      "Allowed worktree root: /wt/p\n"
      "Assigned scope: src, docs\n"
      "Verification commands: make && make test\n"
      "\n";
  const std::string tail =
      "Required loop: inspect -> plan -> edit -> verify -> summarize.\n"
      "Never push, merge, rebase, apply to the main workspace, spawn nested subagents, use browser automation, or "
      "modify files outside the assigned worktree/scope.\n"
      "When finished output TASK_COMPLETE: followed by a concise summary. If blocked output TASK_FAILED: followed by "
      "the reason.\n";
  EXPECT_EQ(detail::WorkerPrompt(run, w, ""), head + tail);
  EXPECT_EQ(detail::WorkerPrompt(run, w, "$ make\nboom\n"),
            head + "Previous verification failed. Fix exactly this failure once, then stop:\n$ make\nboom\n\n\n" + tail);
  w.VerificationCommands.clear();
  // Without commands the line stays in the prompt with nothing after its colon.
  EXPECT_NE(detail::WorkerPrompt(run, w, "").find("\nVerification commands: \n\n"), std::string::npos);
}

TEST(BatchRunnerParts, VerificationLogAndResults) {
  // One list covers the ways a command can end. A failure does not stop the ones after it, and the
  // blank entry leaves no trace in the log or the results. The time limit applies to each command
  // on its own: pwd still passes after the sleep has used up its five seconds.
  test::TempDir dir("qv-batch-verify");
  auto v = detail::RunVerification(base::Context::Background(), dir.path().string(),
                                   {"git push origin main", "  ", "printf 'out\\n'; printf 'err\\n' >&2", "true",
                                    "exit 3", "sleep 30", "pwd"},
                                   // Long enough for a shell to start on a loaded machine,
                                   // far short of the sleep.
                                   5s);
  EXPECT_EQ(v.status, "failed");
  // Each command that is not blank is echoed behind a dollar sign, followed by its output, with
  // standard error included, or by a note that there was none. The last line shows that commands
  // run in the given folder.
  EXPECT_EQ(v.log,
            "$ git push origin main\n"
            "blocked: command is not allowed for batch workers\n"
            "$ printf 'out\\n'; printf 'err\\n' >&2\n"
            "out\nerr\n"
            "$ true\n"
            "(no output)\n"
            "$ exit 3\n"
            "(no output)\n"
            "$ sleep 30\n"
            "(no output)\n"
            "$ pwd\n" +
                dir.path().string() + "\n");
  // The last field is the exit code. It is -1 where the command gave none, because it was refused
  // or stopped, and 3 is passed on from the shell. One failed entry makes the whole status failed.
  const std::vector<BatchTestResult> want = {
      {"git push origin main", "failed", "", -1},
      {"printf 'out\\n'; printf 'err\\n' >&2", "passed", "", 0},
      {"true", "passed", "", 0},
      {"exit 3", "failed", "", 3},
      {"sleep 30", "failed", "", -1},  // stopped at its time limit
      {"pwd", "passed", "", 0},
  };
  EXPECT_EQ(v.tests, want);

  // No commands and only blank ones both count as skipped, which is a status of its own and not a
  // pass.
  auto none = detail::RunVerification(base::Context::Background(), dir.path().string(), {}, 1s);
  auto blank = detail::RunVerification(base::Context::Background(), dir.path().string(), {" ", ""}, 1s);
  for (const auto& s : {none, blank}) {
    EXPECT_EQ(s.status, "skipped");
    EXPECT_EQ(s.log, "No verification commands specified.\n");
    EXPECT_TRUE(s.tests.empty());
  }
  auto passing = detail::RunVerification(base::Context::Background(), dir.path().string(), {"true"}, 1s);
  EXPECT_EQ(passing.status, "passed");

  // A folder that cannot be entered: the command never starts.
  auto missing = detail::RunVerification(base::Context::Background(), (dir / "gone").string(), {"true"}, 1s);
  EXPECT_EQ(missing.log, "$ true\n(no output)\n");
  // The code is 1 here, unlike the -1 of a refused or stopped command.
  EXPECT_EQ(missing.tests, (std::vector<BatchTestResult>{{"true", "failed", "", 1}}));
}

// --- runs ---------------------------------------------------------------------------

TEST_F(Runs, EachWayAWorkerEndsHasItsEvent) {
  // Each answers only once all five execute at once.
  auto together = [this](WorkerExecutionOutcome out) {
    // The outcome is captured by value because the script runs after the surrounding call has
    // returned. With fewer than five workers at once, the wait would run out after a minute and
    // the expectation would fail.
    return [this, out](const base::Context&, const WorkerExecutionRequest&) {
      EXPECT_TRUE(exec_.AwaitInFlight(5));
      return out;
    };
  };
  exec_.On("Fails", together({{"FAILURE", "could not", "p"}, std::nullopt}));
  exec_.On("Times out", together({{"timeout", "", ""}, std::nullopt}));
  // The status word says completed, but the error decides. As the summary is empty, the error text
  // is used for it as well.
  exec_.On("Errors", together({{"completed", "", "half"}, base::Error("failed to create child controller: x")}));
  // An empty word counts as completed, but this script writes no file, and that turns the result
  // into a failure.
  exec_.On("Completes", together({{"", "fine", "p"}, std::nullopt}));
  exec_.On("Writes", [this](const base::Context&, const WorkerExecutionRequest& req) {
    EXPECT_TRUE(exec_.AwaitInFlight(5));
    test::WriteBytes(fs::path(req.WorktreePath) / "written.txt", "by the worker\n");
    return WorkerExecutionOutcome{{"success", "  wrote a file  ", "wrote"}, std::nullopt};
  });
  // The order of the titles is the order of run.Workers, and the table of expected results below
  // follows it by index.
  BatchRun run = Start({"Writes", "Fails", "Times out", "Errors", "Completes"});
  EXPECT_EQ(run.Status, "running");
  ASSERT_TRUE(events_.WaitFor("run_finished"));
  EXPECT_EQ(exec_.MaxInFlight(), 5);

  const auto& w = run.Workers;
  struct Want {
    std::string event;
    std::string status;
    std::string summary;
    std::string error;
  };
  const std::vector<Want> wants = {
      {"worker_completed", "completed", "wrote a file", ""},
      {"worker_failed", "failed", "could not", ""},
      {"worker_timeout", "timeout", "", ""},
      {"worker_failed", "failed", "failed to create child controller: x", "failed to create child controller: x"},
      // Completion without a change to show for it is no completion.
      {"worker_failed", "failed", "fine\n\nthe worker reported completion but changed no file (its diff is empty)",
       "the worker reported completion but changed no file (its diff is empty)"},
  };
  for (size_t i = 0; i < wants.size(); ++i) {
    SCOPED_TRACE(w[i].Title);
    // The run's own events frame the worker's two. Events of different workers can mix in any
    // order, so the sequence is checked for each worker and not for the whole run.
    EXPECT_EQ(events_.Words(w[i].ID),
              (std::vector<std::string>{"run_started", "worker_running", wants[i].event, "run_finished"}))
        << base::Join(events_.Words(), ",");
    auto end = events_.Last(wants[i].event, w[i].ID);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->Status, wants[i].status);
    EXPECT_EQ(end->Message, wants[i].summary);
    ASSERT_TRUE(end->Worker);
    EXPECT_EQ(end->Worker->Status, wants[i].status);
    EXPECT_EQ(end->Worker->Error, wants[i].error);
    EXPECT_EQ(end->Worker->Attempt, 1);
    // The session name is built from the worker ID, with hyphens turned into underscores, and the
    // attempt number. A later attempt therefore gets a session of its own.
    EXPECT_EQ(end->Worker->AgentSessionID, "bw_" + base::ReplaceAll(w[i].ID, "-", "_") + "_a1");
    EXPECT_EQ(end->Worker->VerificationStatus, "skipped");
    EXPECT_EQ(end->Worker->Artifacts.size(), 5u);
    ASSERT_TRUE(end->Run);
  }
  auto running = events_.Last("worker_running", w[0].ID);
  EXPECT_EQ(running->Message, "Worker is running.");
  EXPECT_EQ(running->Status, "running");
  EXPECT_EQ(events_.All().front().Message, "Batch model-workers started.");
  auto finished = events_.Last("run_finished");
  // One completed worker does not save the run: the other four did not complete, so the run is
  // failed.
  EXPECT_EQ(finished->Status, "failed");
  EXPECT_EQ(finished->Message, "Batch run finished.");
  EXPECT_EQ(m_->GetRun(run.ID)->Status, "failed");

  // The request as the executor saw it.
  auto req = exec_.Requests(w[0].ID);
  // There is a single request because no verification commands were given, so nothing could call
  // for a self-fix.
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].RunID, run.ID);
  EXPECT_EQ(req[0].ParentSessionID, "sess-1");
  EXPECT_EQ(req[0].Goal, "Make it better");
  EXPECT_EQ(req[0].WorktreePath, w[0].Path);
  EXPECT_EQ(req[0].Attempt, 1);
  EXPECT_FALSE(req[0].SelfFix);
  // The prompt is rebuilt from the started run, whose workers already have their worktree paths.
  EXPECT_EQ(req[0].Contract, detail::WorkerPrompt(run, run.Workers[0], ""));

  // The written file is in the worker's diff and artifacts, and not in the workspace.
  auto stored = m_->GetWorker(w[0].ID)->worker;
  EXPECT_NE(test::ReadAll(fs::path(stored.ArtifactDir) / "diff.patch").find("+by the worker"), std::string::npos);
  EXPECT_NE(stored.DiffStat.find("written.txt"), std::string::npos);
  EXPECT_FALSE(fs::exists(ws_ / "written.txt"));
  // The file is compared exactly: keys in alphabetical order, two spaces of indent and no newline
  // at the end. The summary has lost the blanks the script put around it.
  EXPECT_EQ(test::ReadAll(fs::path(stored.ArtifactDir) / "worker_result.json"),
            "{\n  \"attempt\": 1,\n  \"run_id\": \"" + run.ID +
                "\",\n  \"status\": \"completed\",\n  \"summary\": \"wrote a file\",\n"
                "  \"verification_status\": \"skipped\",\n  \"worker_id\": \"" + w[0].ID + "\"\n}");
  EXPECT_EQ(test::ReadAll(fs::path(stored.ArtifactDir) / "test.log"), "No verification commands specified.\n");
}

TEST_F(Runs, AFailedVerificationGetsOneSelfFix) {
  // The first execution leaves the check failing; the self-fix makes it pass.
  exec_.On("Fixes", [](const base::Context&, const WorkerExecutionRequest& req) {
    // The check looks for a file named fixed in the worktree, and only the second execution
    // creates it. The first verification therefore fails and the second passes.
    if (req.SelfFix) test::WriteBytes(fs::path(req.WorktreePath) / "fixed", "");
    return WorkerExecutionOutcome{{"completed", req.SelfFix ? "fixed it" : "first try", ""}, std::nullopt};
  });
  // This worker leaves the check failing both times, which shows that the runner gives up after
  // one self-fix.
  exec_.On("Never", [](const base::Context&, const WorkerExecutionRequest& req) {
    return WorkerExecutionOutcome{{"completed", req.SelfFix ? "tried again" : "tried", ""}, std::nullopt};
  });
  BatchRun run = Start({"Fixes", "Never"}, {"test -f fixed && echo present"});
  ASSERT_TRUE(events_.WaitFor("run_finished"));

  const std::string failed_log = "$ test -f fixed && echo present\n(no output)\n";
  for (const auto& w : run.Workers) {
    auto reqs = exec_.Requests(w.ID);
    ASSERT_EQ(reqs.size(), 2u) << w.Title;  // never a second self-fix
    EXPECT_FALSE(reqs[0].SelfFix);
    EXPECT_TRUE(reqs[1].SelfFix);
    // The second request carries the log of the failed checks, both as a field and inside the
    // contract.
    EXPECT_EQ(reqs[1].VerificationFailure, failed_log);
    // A self-fix continues the same attempt in the same session; a retry is what raises the number
    // and changes the session.
    EXPECT_EQ(reqs[1].AgentSessionID, reqs[0].AgentSessionID);
    EXPECT_EQ(reqs[1].Attempt, 1);
    EXPECT_NE(reqs[1].Contract.find("Previous verification failed. Fix exactly this failure once, then stop:\n" +
                                    failed_log),
              std::string::npos);
  }
  auto fixed = m_->GetWorker(run.Workers[0].ID)->worker;
  EXPECT_EQ(fixed.Status, "completed");
  // Both summaries are kept, joined under a heading, while the test results and test.log below
  // hold the second verification only.
  EXPECT_EQ(fixed.Summary, "first try\n\nSelf-fix attempt:\nfixed it");
  EXPECT_EQ(fixed.VerificationStatus, "passed");
  EXPECT_EQ(fixed.Tests, (std::vector<BatchTestResult>{{"test -f fixed && echo present", "passed", "", 0}}));
  EXPECT_EQ(test::ReadAll(fs::path(fixed.ArtifactDir) / "test.log"), "$ test -f fixed && echo present\npresent\n");

  auto never = m_->GetWorker(run.Workers[1].ID)->worker;
  EXPECT_EQ(never.Status, "failed");
  // The worker also changed no file, but the failed verification is what the error reports.
  EXPECT_EQ(never.Error, "verification failed");
  EXPECT_EQ(never.VerificationStatus, "failed");
  EXPECT_EQ(events_.Last("worker_failed", never.ID)->Message, "tried\n\nSelf-fix attempt:\ntried again");
  EXPECT_EQ(events_.Last("run_finished")->Status, "failed");
}

TEST_F(Runs, AnExecutionErrorGetsNoSelfFixAndAFailedFixKeepsTheFirstChecks) {
  // The summary is not empty here, so the error text does not replace it; the two are stored
  // separately.
  exec_.On("Error", [](const base::Context&, const WorkerExecutionRequest&) {
    return WorkerExecutionOutcome{{"completed", "partial", ""}, base::Error("model unavailable")};
  });
  exec_.On("Fix errors", [](const base::Context&, const WorkerExecutionRequest& req) {
    // The first execution succeeds, the command false fails, and then the self-fix itself ends
    // with an error.
    if (req.SelfFix) return WorkerExecutionOutcome{{"", "", ""}, base::Error("fix crashed")};
    return WorkerExecutionOutcome{{"completed", "first", "p1"}, std::nullopt};
  });
  BatchRun run = Start({"Error", "Fix errors"}, {"false"});
  ASSERT_TRUE(events_.WaitFor("run_finished"));

  // A failed execution is final for the attempt, even though the run has verification commands.
  EXPECT_EQ(exec_.Requests(run.Workers[0].ID).size(), 1u);
  auto errored = m_->GetWorker(run.Workers[0].ID)->worker;
  EXPECT_EQ(errored.Status, "failed");
  EXPECT_EQ(errored.Error, "model unavailable");
  EXPECT_EQ(errored.Summary, "partial");

  auto fix = m_->GetWorker(run.Workers[1].ID)->worker;
  EXPECT_EQ(exec_.Requests(fix.ID).size(), 2u);
  EXPECT_EQ(fix.Status, "failed");
  // The status and error come from the fix. The summary, the preview and the test results stay
  // those of the first execution, as the fix delivered nothing to put in their place.
  EXPECT_EQ(fix.Error, "fix crashed");
  EXPECT_EQ(fix.Summary, "first");
  EXPECT_EQ(fix.OutputPreview, "p1");
  EXPECT_EQ(fix.Tests, (std::vector<BatchTestResult>{{"false", "failed", "", 1}}));
}

TEST_F(Runs, AbortStopsAnExecutingWorker) {
  exec_.On("Slow", UntilCancelled);
  BatchRun run = Start({"Slow"}, {"true"});
  // Both waits are needed: one shows that the script is blocking, the other that worker_running
  // has been recorded. Only then is the order of the events after the abort certain.
  ASSERT_TRUE(exec_.AwaitInFlight(1));
  ASSERT_TRUE(events_.WaitFor("worker_running"));

  auto aborted = runner_->AbortRun(run.ID);
  ASSERT_TRUE(aborted) << aborted.error().message();
  // The returned run already says aborted, although the worker may still be on its way out. Its
  // end is seen through run_finished.
  EXPECT_EQ(aborted->Status, "aborted");
  ASSERT_TRUE(events_.WaitFor("run_finished"));
  // run_aborted comes before the worker's own end, and run_finished follows even on an abort, so a
  // listener can rely on it as the last event.
  EXPECT_EQ(events_.Words(), (std::vector<std::string>{"run_started", "worker_running", "run_aborted",
                                                       "worker_aborted", "run_finished"}));
  EXPECT_EQ(events_.Last("run_aborted")->Message, "Batch run aborted.");
  EXPECT_EQ(events_.Last("run_finished")->Status, "aborted");
  auto w = m_->GetWorker(run.Workers[0].ID)->worker;
  EXPECT_EQ(w.Status, "aborted");
  // The script returned completed without an error, so this text comes from the cancelled context.
  EXPECT_EQ(w.Error, "context canceled");
  EXPECT_EQ(exec_.Requests().size(), 1u);  // no self-fix after an abort

  EXPECT_EQ(runner_->AbortRun("batch-00000000").error().message(), "batch run not found: batch-00000000");
}

TEST_F(Runs, RetryRunsAWorkerAgainUnderANewSession) {
  BatchRun run = Start({"Again"});
  // The worker must have ended before the retry, as a worker that is still running is refused one.
  ASSERT_TRUE(events_.WaitFor("run_finished"));
  const std::string id = run.Workers[0].ID;

  auto retried = runner_->RetryWorker(base::Context::Background(), id);
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_EQ(retried->Status, "queued");
  // The first run_finished is still in the list, so the second has to be waited for by count.
  ASSERT_TRUE(events_.WaitFor("run_finished", 2));
  // A retry does not send run_started again; worker_retry_queued takes its place in front of the
  // second round.
  EXPECT_EQ(events_.Words(), (std::vector<std::string>{"run_started", "worker_running", "worker_completed",
                                                       "run_finished", "worker_retry_queued", "worker_running",
                                                       "worker_completed", "run_finished"}));
  auto queued = events_.Last("worker_retry_queued");
  EXPECT_EQ(queued->Status, "queued");
  EXPECT_EQ(queued->Message, "Worker retry queued.");
  auto reqs = exec_.Requests(id);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].AgentSessionID, "bw_" + base::ReplaceAll(id, "-", "_") + "_a1");
  EXPECT_EQ(reqs[1].AgentSessionID, "bw_" + base::ReplaceAll(id, "-", "_") + "_a2");
  EXPECT_EQ(reqs[1].Attempt, 2);
  // The state of the run is worked out again after the retry and ends as completed.
  EXPECT_EQ(m_->GetRun(run.ID)->Status, "completed");
}

TEST_F(Runs, ARetryWithoutWorktreeGetsOne) {
  // The run is created but not started, so its worker has no worktree yet and the retry has to
  // make one.
  BatchRun draft = Create({"Never started"});
  auto retried = runner_->RetryWorker(base::Context::Background(), draft.Workers[0].ID);
  ASSERT_TRUE(retried) << retried.error().message();
  ASSERT_TRUE(events_.WaitFor("run_finished"));
  auto reqs = exec_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].WorktreePath, (store_ / "worktrees" / draft.ID / draft.Workers[0].ID).string());
  // The committed file shows that the folder is a real checkout and not just an empty directory.
  EXPECT_TRUE(fs::exists(fs::path(reqs[0].WorktreePath) / "a.txt"));
}

TEST_F(Runs, ASecondTaskForAWorkerIsRefused) {
  exec_.On("Slow", UntilCancelled);
  exec_.On("Slow too", UntilCancelled);
  BatchRun run = Start({"Slow", "Slow too"});
  ASSERT_TRUE(exec_.AwaitInFlight(2));
  const std::string slow = run.Workers[0].ID;

  // Both workers are busy, and the refusal names the first of them.
  auto second = runner_->StartRun(base::Context::Background(), run.ID);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "worker is already running: " + slow);
  auto retry = runner_->RetryWorker(base::Context::Background(), slow);
  ASSERT_FALSE(retry);
  EXPECT_EQ(retry.error().message(), "worker is already running: " + slow);
  // Neither refusal reached the executor: the worker still has just the request from the start.
  EXPECT_EQ(exec_.Requests(slow).size(), 1u);

  // The scripts block until they are cancelled, so the run is aborted to let them end before the
  // next part.
  ASSERT_TRUE(runner_->AbortRun(run.ID));
  ASSERT_TRUE(events_.WaitFor("run_finished"));

  // A second runner over the same manager, without an executor, can be built but refuses to start
  // or retry anything.
  Runner idle(*m_, nullptr);
  EXPECT_EQ(idle.StartRun(base::Context::Background(), run.ID).error().message(),
            "batch worker executor is not configured");
  EXPECT_EQ(idle.RetryWorker(base::Context::Background(), slow).error().message(),
            "batch worker executor is not configured");
}

TEST_F(Runs, CleanupStopsWorkersBeforeRemovingTheirWorktrees) {
  exec_.On("Slow", [](const base::Context& ctx, const WorkerExecutionRequest& req) {
    ctx.WaitFor(120s);
    // Still inside its worktree when stopped.
    EXPECT_TRUE(fs::is_directory(req.WorktreePath));
    // Writing after the cancellation proves two things: the worktree is still there at that point,
    // and the diff is taken after the script has returned.
    test::WriteBytes(fs::path(req.WorktreePath) / "late.txt", "late\n");
    return WorkerExecutionOutcome{{"completed", "stopped", ""}, std::nullopt};
  });
  BatchRun run = Start({"Slow"});
  ASSERT_TRUE(exec_.AwaitInFlight(1));

  // The call blocks until the worker has ended, so the checks below need no wait for events.
  // Removing the folder any earlier would pull it away from under the running script.
  auto cleaned = runner_->CleanupRun(run.ID);
  ASSERT_TRUE(cleaned) << cleaned.error().message();
  EXPECT_EQ(cleaned->Status, "cleaned");
  EXPECT_EQ(cleaned->Workers[0].Status, "cleaned");
  EXPECT_FALSE(fs::exists(run.Workers[0].Path));
  // The stopped worker ended and was finalised before the cleanup.
  EXPECT_EQ(events_.Words(), (std::vector<std::string>{"run_started", "worker_running", "worker_aborted",
                                                       "run_finished"}));
  // The artifacts lie outside the worktree and survive its removal, with the late change in the
  // diff.
  EXPECT_NE(test::ReadAll(fs::path(m_->GetWorker(run.Workers[0].ID)->worker.ArtifactDir) / "diff.patch")
                .find("+late"),
            std::string::npos);
  EXPECT_EQ(m_->GetRun(run.ID)->Status, "cleaned");
}

TEST_F(Runs, LongSummariesAreCutInEvents) {
  exec_.On("Verbose", [](const base::Context&, const WorkerExecutionRequest& req) {
    // A worker that completes has changed something (an empty diff is a failure).
    test::WriteBytes(fs::path(req.WorktreePath) / "verbose.txt", "changed\n");
    // At 1500 bytes the summary is over the limit of 1000 for event messages.
    return WorkerExecutionOutcome{{"completed", std::string(1500, 's'), ""}, std::nullopt};
  });
  BatchRun run = Start({"Verbose"});
  ASSERT_TRUE(events_.WaitFor("run_finished"));
  EXPECT_EQ(events_.Last("worker_completed")->Message, std::string(1000, 's') + "...");
  // The cut applies to the event alone; the stored summary keeps its full length.
  EXPECT_EQ(m_->GetWorker(run.Workers[0].ID)->worker.Summary, std::string(1500, 's'));
}

TEST_F(Runs, ShutdownAbortsExecutingWorkers) {
  exec_.On("Slow", UntilCancelled);
  BatchRun run = Start({"Slow"});
  ASSERT_TRUE(exec_.AwaitInFlight(1));
  // Shutdown returns once the worker has been stopped and its end recorded, so the state and the
  // last event can be read at once without waiting.
  runner_->Shutdown();
  auto w = m_->GetWorker(run.Workers[0].ID)->worker;
  EXPECT_EQ(w.Status, "aborted");
  EXPECT_EQ(events_.Last("run_finished")->Status, "aborted");
}

}  // namespace
}  // namespace quorvane::batch::testing
