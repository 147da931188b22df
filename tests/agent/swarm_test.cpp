#include "agent/swarm.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "protocol/context_values.hpp"
#include "support/fixtures.hpp"

namespace quorvane::agent {
namespace {

using namespace std::chrono_literals;

// A sub-agent run answers by its goal: "error:<text>" fails, "hold" blocks until released
// (or its context ends), anything else answers the goal's entry of `answers`.
class FakeRunner : public SwarmRunner {
 public:
  std::map<std::string, std::string> answers;
  bool isolate = true;

  base::Result<std::string> RunSubtaskInDir(const base::Context& ctx, const SubtaskSpec& spec, const std::string& dir,
                                            SubtaskRunOptions options) override {
    std::unique_lock lock(mu_);
    specs.push_back(spec);
    dirs.push_back(dir);
    run_options.push_back(options);
    ++running_;
    max_running = std::max(max_running, running_);
    cv_.notify_all();
    if (spec.goal.starts_with("hold")) {
      const uint64_t hook = ctx.OnDone([this] {
        std::lock_guard l(mu_);
        cv_.notify_all();
      });
      cv_.wait(lock, [&] { return ctx.Done() || released_.contains(spec.goal); });
      lock.unlock();
      ctx.RemoveOnDone(hook);
      lock.lock();
    }
    --running_;
    cv_.notify_all();
    if (ctx.Done()) return base::Fail("context canceled");
    if (spec.goal.starts_with("error:")) return base::Fail(spec.goal.substr(6));
    return answers[spec.goal];
  }
  void ReportTaskProgress(const base::Context& ctx, const protocol::TaskProgress& p) override {
    std::lock_guard lock(mu_);
    records.push_back(p);
    record_runs.push_back(protocol::RunIDFrom(ctx));
    cv_.notify_all();
  }
  WorkerFolder PrepareWorkspace(const base::Context&, const std::string& id) override {
    return {.path = isolate ? "/tmp/copy-" + id : "/work/main", .isolated = isolate};
  }
  void ReleaseWorkspace(const std::string& id, const WorkerFolder& folder) override {
    std::lock_guard lock(mu_);
    released_folders.push_back(id + " " + folder.path);
  }

  void Release(const std::string& goal) {
    std::lock_guard lock(mu_);
    released_.insert(goal);
    cv_.notify_all();
  }
  // Waits (up to a generous guard) until `pred` holds under the fake's lock.
  template <typename Pred>
  bool WaitUntil(Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return pred(); });
  }
  int Count(std::string_view event, std::string_view worker = {}) {
    int n = 0;
    for (const auto& r : records) n += (r.Event == event && (worker.empty() || r.AgentIdentifier == worker)) ? 1 : 0;
    return n;
  }
  std::vector<std::string> Goals() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& s : specs) out.push_back(s.goal);
    return out;
  }
  std::vector<protocol::TaskProgress> Of(const std::string& worker) {
    std::lock_guard lock(mu_);
    std::vector<protocol::TaskProgress> out;
    for (const auto& r : records) {
      if (r.AgentIdentifier == worker) out.push_back(r);
    }
    return out;
  }

  std::vector<SubtaskSpec> specs;
  std::vector<std::string> dirs;
  std::vector<SubtaskRunOptions> run_options;
  std::vector<protocol::TaskProgress> records;
  std::vector<std::string> record_runs;
  std::vector<std::string> released_folders;
  int running_ = 0;
  int max_running = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> released_;
};

class FakePlan : public SwarmPlan {
 public:
  void SetColumn(const std::string& session, const std::string& id, const std::string& column) override {
    Add(session + " column " + id + " " + column);
  }
  std::optional<TaskTerms> FindTask(const std::string& session, const std::string& id) override {
    if (session != "s1" || id != "t1") return std::nullopt;
    return TaskTerms{{"test -f go.mod"}, "tests pass"};
  }
  void UpdateTaskStatus(const std::string& session, const std::string& id, const std::string& status) override {
    Add(session + " status " + id + " " + status);
  }
  void CompleteTask(const std::string& session, const std::string& id, const std::string& output) override {
    Add(session + " complete " + id + " " + output);
  }
  std::vector<RunnableTask> GetRunnableTasks(const std::string&) override { return {}; }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

SwarmOptions NoDelay() {
  return {.StartDelay = [](int64_t) { return base::Clock::duration::zero(); }};
}

TEST(SwarmLimit, ChoosesRequestedOrDefaultByModel) {
  struct Case {
    int64_t requested;
    std::string provider, model;
    int64_t want;
  } cases[] = {
      {0, "zhipu", "x-1", 1},     {0, "openai", "GLM-4.5", 1}, {-3, "Zhipu", "", 1},
      {0, "openai", "gpt-4o", 2}, {7, "zhipu", "glm-4", 7},    {1, "openai", "gpt-4o", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseWorkerLimit(c.requested, c.provider, c.model), c.want) << c.provider << " " << c.model;
  }
}

TEST(SwarmWorker, OutcomeSetsStatusRecordsAndPlan) {
  struct Case {
    std::string goal;
    std::string answer;
    std::string status, event, color, result;
    std::string plan_call;
  } cases[] = {
      {"write a.txt", R"({"status":"success","summary":"done"})", "completed", "worker_completed", "#00FF99",
       R"({"status":"success","summary":"done"})", R"(s1 complete t1 {"status":"success","summary":"done"})"},
      {"slow job", R"({"status":"timeout","summary":"ran out"})", "timeout", "mission_timed_out", "#EAB308",
       R"({"status":"timeout","summary":"ran out"})", R"(s1 complete t1 {"status":"timeout","summary":"ran out"})"},
      // a failed sub-agent that still answered is a completed worker
      {"give up", R"({"status":"failed","summary":"no"})", "completed", "worker_completed", "#00FF99",
       R"({"status":"failed","summary":"no"})", R"(s1 complete t1 {"status":"failed","summary":"no"})"},
      {"error:model unreachable", "", "failed", "worker_failed", "#FF0000", "Error: model unreachable",
       "s1 status t1 failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.goal);
    FakeRunner runner;
    runner.answers[c.goal] = c.answer;
    FakePlan plan;
    std::string id;
    {
      SwarmOrchestrator swarm(runner, &plan, 3, NoDelay());
      auto ctx = protocol::WithRunID(base::Context::Background(), "run-7");
      id = swarm.SpawnWorkerWithOptions(ctx, "s1", "t1", c.goal, "the prompt",
                                        {.MaxTurns = 4, .ReadOnly = true, .SuppressParentChatUpdates = true});
      ASSERT_TRUE(runner.WaitUntil([&] { return runner.Count(c.event, id) == 1; }));
      auto info = swarm.GetSubtask(id);
      ASSERT_TRUE(info);
      EXPECT_EQ(info->Status, c.status);
      EXPECT_EQ(info->Result, c.result);
      EXPECT_EQ(info->RunID, "run-7");
    }
    EXPECT_TRUE(id.starts_with("agent-"));
    EXPECT_EQ(id.size(), 14u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 6), std::string::npos) << id;

    auto recs = runner.Of(id);
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0].Event, "worker_spawned");
    EXPECT_EQ(recs[0].Status, "queued");
    EXPECT_EQ(recs[0].Summary, "Worker queued. Concurrency limit: 3 at a time.");
    EXPECT_EQ(recs[0].WorkerQueued, 1);
    EXPECT_EQ(recs[0].WorkerRunning, 3);
    EXPECT_EQ(recs[0].SessionID, "s1");
    EXPECT_EQ(recs[0].ParentTaskID, "t1");
    EXPECT_TRUE(recs[0].IsActive);
    EXPECT_EQ(recs[1].Event, "worker_running");
    EXPECT_EQ(recs[1].Summary, "Worker is running.");
    EXPECT_EQ(recs[1].WorkerQueued, 1);
    EXPECT_EQ(recs[2].Event, "");
    EXPECT_EQ(recs[2].Status, "In Progress");
    EXPECT_EQ(recs[2].SessionID, "");
    EXPECT_EQ(recs[2].TaskName, c.goal);
    EXPECT_EQ(recs[3].Event, c.event);
    EXPECT_EQ(recs[3].Status, c.status);
    EXPECT_EQ(recs[3].AgentColor, c.color);
    EXPECT_EQ(recs[3].Result, c.result);
    EXPECT_FALSE(recs[3].IsActive);
    EXPECT_EQ(recs[3].Mode, "");
    EXPECT_EQ(recs[3].Summary, "<task-notification>\n<task-id>" + id + "</task-id>\n<plan-task-id>t1</plan-task-id>\n" +
                                   "<status>" + c.status + "</status>\n<summary>" + c.goal + "</summary>\n<result>" +
                                   c.result + "</result>\n</task-notification>");
    EXPECT_EQ(plan.Calls(), (std::vector<std::string>{"s1 column t1 in_progress", c.plan_call}));

    ASSERT_EQ(runner.specs.size(), 1u);
    EXPECT_EQ(runner.specs[0].role, "worker");
    EXPECT_EQ(runner.specs[0].parent_session_id, "s1");
    EXPECT_EQ(runner.specs[0].context_text, "the prompt");
    EXPECT_EQ(runner.specs[0].preconditions, std::vector<std::string>{"test -f go.mod"});
    EXPECT_EQ(runner.specs[0].expected_outcome, "tests pass");
    EXPECT_EQ(runner.run_options[0].MaxTurns, 4);
    EXPECT_TRUE(runner.run_options[0].ReadOnly);
    EXPECT_TRUE(runner.run_options[0].SuppressParentChatUpdates);
    EXPECT_EQ(runner.dirs[0], "/tmp/copy-" + id);
    EXPECT_EQ(runner.released_folders, std::vector<std::string>{id + " /tmp/copy-" + id});
  }
}

TEST(SwarmWorker, SharedFolderAndMissingPlanAreLeftAlone) {
  FakeRunner runner;
  runner.isolate = false;
  runner.answers["job"] = "{}";
  {
    SwarmOrchestrator swarm(runner, nullptr, 2, NoDelay());
    auto id = swarm.SpawnWorker(base::Context::Background(), "s1", "t9", "job", "p");
    ASSERT_TRUE(runner.WaitUntil([&] { return runner.Count("worker_completed") == 1; }));
  }
  EXPECT_EQ(runner.dirs, std::vector<std::string>{"/work/main"});
  EXPECT_TRUE(runner.released_folders.empty());
  EXPECT_TRUE(runner.specs[0].preconditions.empty());
}

TEST(SwarmWorker, ThreeWorkersUnderLimitTwoNeverRunThreeAtOnce) {
  FakeRunner runner;
  SwarmOrchestrator swarm(runner, nullptr, 2, NoDelay());
  auto ctx = base::Context::Background();
  std::vector<std::string> ids;
  for (std::string goal : {"hold-a", "hold-b", "hold-c"}) ids.push_back(swarm.SpawnWorker(ctx, "s1", "", goal, "p"));
  ASSERT_TRUE(runner.WaitUntil([&] { return runner.running_ == 2; }));
  int queued = 0;
  for (const auto& w : swarm.ListSubtasks()) queued += w.Status == "queued" ? 1 : 0;
  EXPECT_EQ(queued, 1);
  const auto started = runner.Goals();
  ASSERT_EQ(started.size(), 2u);
  runner.Release(started[0]);
  ASSERT_TRUE(runner.WaitUntil([&] { return runner.specs.size() == 3; }));
  for (std::string goal : {"hold-a", "hold-b", "hold-c"}) runner.Release(goal);
  ASSERT_TRUE(runner.WaitUntil([&] { return runner.Count("worker_completed") == 3; }));
  EXPECT_EQ(runner.max_running, 2);
  for (const auto& id : ids) EXPECT_EQ(swarm.GetSubtask(id)->Status, "completed");
}

TEST(SwarmAbort, EndsSleepingWaitingAndRunningWorkers) {
  FakeRunner runner;
  std::string sleeping, waiting, running;
  {
    // the third worker in line sleeps far longer than the test lives
    SwarmOrchestrator swarm(runner, nullptr, 1,
                            {.StartDelay = [](int64_t position) {
                              return position >= 3 ? base::Clock::duration(1h) : base::Clock::duration::zero();
                            }});
    auto ctx = protocol::WithRunID(base::Context::Background(), "run-1");
    running = swarm.SpawnWorker(ctx, "s1", "", "hold-run", "p");
    ASSERT_TRUE(runner.WaitUntil([&] { return runner.running_ == 1; }));
    waiting = swarm.SpawnWorker(ctx, "s1", "", "hold-wait", "p");
    sleeping = swarm.SpawnWorker(ctx, "s1", "", "hold-sleep", "p");

    swarm.AbortAll();
    for (const auto& id : {sleeping, waiting}) {
      auto w = swarm.GetSubtask(id);
      EXPECT_EQ(w->Status, "failed");
      EXPECT_EQ(w->Result, "Aborted by user");
    }
    // the running one ends with its run's outcome
    ASSERT_TRUE(runner.WaitUntil([&] { return runner.Count("worker_failed", running) == 1; }));
    EXPECT_EQ(swarm.GetSubtask(running)->Result, "Error: context canceled");

    // nothing left to abort: no record
    const size_t before = runner.Of(running).size() + runner.Of(waiting).size() + runner.Of(sleeping).size();
    swarm.AbortAll();
    EXPECT_EQ(runner.Of(running).size() + runner.Of(waiting).size() + runner.Of(sleeping).size(), before);
  }
  for (const auto& id : {sleeping, waiting, running}) {
    SCOPED_TRACE(id);
    auto recs = runner.Of(id);
    int aborted = 0;
    for (size_t i = 0; i < recs.size(); ++i) {
      if (recs[i].Event != "worker_aborted") continue;
      ++aborted;
      EXPECT_EQ(recs[i].Status, "aborted");
      EXPECT_EQ(recs[i].Summary, "Worker aborted by user.");
      EXPECT_EQ(recs[i].AgentColor, "#FF5555");
      EXPECT_EQ(recs[i].RunID, "run-1");
    }
    EXPECT_EQ(aborted, 1);
    if (id != running) {
      EXPECT_EQ(runner.Count("worker_running", id), 0);
    }
  }
  EXPECT_EQ(runner.specs.size(), 1u);
}

TEST(SwarmStatus, FiveLinesForAKnownWorkerNothingForAnUnknownOne) {
  FakeRunner runner;
  SwarmOrchestrator swarm(runner, nullptr, 1,
                          {.StartDelay = [](int64_t) { return base::Clock::duration(1h); }});
  EXPECT_FALSE(swarm.GetSubtaskStatus("agent-00000000"));
  auto id = swarm.SpawnWorker(base::Context::Background(), "s1", "", "Write the parser", "p");
  auto text = swarm.GetSubtaskStatus(id);
  ASSERT_TRUE(text);
  const std::string head = "Worker: " + id + "\nStatus: queued\nGoal: Write the parser\nStarted: ";
  ASSERT_TRUE(text->starts_with(head)) << *text;
  const auto rest = text->substr(head.size());
  const auto nl = rest.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_TRUE(base::ParseRFC3339(rest.substr(0, nl))) << rest;
  EXPECT_EQ(rest.substr(nl), "\nResult: ");
  swarm.AbortAll();
}

TEST(SwarmSnapshot, CopiesTheWorkspaceWithoutBuildFoldersOrLinks) {
  namespace fs = std::filesystem;
  test::TempDir tmp;
  const fs::path root = fs::path(tmp.path()) / "ws";
  auto write = [](const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  };
  write(root / "src/main.go", "package main");
  write(root / "build", "a file named build");
  write(root / "run.sh", "#!/bin/sh");
  fs::permissions(root / "run.sh", fs::perms(0755));
  write(root / ".git/HEAD", "ref");
  write(root / "node_modules/x/index.js", "x");
  write(root / "src/build/out.o", "obj");
  write(root / "src/__pycache__/m.pyc", "pyc");
  fs::create_symlink(root / "src/main.go", root / "link.go");
  fs::create_directories(root / "empty");
  const fs::path dest = fs::path(tmp.path()) / "snap";
  write(dest / "stale.txt", "left over");

  ASSERT_TRUE(CopyWorkspaceSnapshot(root.string(), dest.string()));
  std::set<std::string> got;
  for (const auto& e : fs::recursive_directory_iterator(dest)) got.insert(fs::relative(e.path(), dest).string());
  EXPECT_EQ(got, (std::set<std::string>{"build", "empty", "run.sh", "src", "src/main.go"}));
  EXPECT_EQ(fs::status(dest / "run.sh").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  struct Case {
    std::string root, error;
  } cases[] = {
      {"  ", "empty workspace root"},
      {(root / "build").string(), "workspace root is not a directory: " + (root / "build").string()},
  };
  for (const auto& c : cases) {
    auto st = CopyWorkspaceSnapshot(c.root, dest.string());
    ASSERT_FALSE(st) << c.root;
    EXPECT_EQ(st.error().message(), c.error);
  }
  EXPECT_FALSE(CopyWorkspaceSnapshot((root / "missing").string(), dest.string()));
}

}  // namespace
}  // namespace quorvane::agent
