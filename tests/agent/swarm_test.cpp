#include "agent/swarm.hpp"
#include "agent/swarm_tools.hpp"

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

#include "base/text.hpp"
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
  std::string shared_reason;  // why a folder that is not isolated is the workspace itself
  std::string changes_note;   // what ReleaseWorkspace says became of the changes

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
    // a cancelled run may still answer with what it had
    if (ctx.Done() && spec.goal.starts_with("hold-partial")) return std::string(R"({"status":"timeout","summary":"half"})");
    if (ctx.Done()) return base::Fail("context canceled");
    if (spec.goal.starts_with("error:")) return base::Fail(spec.goal.substr(6));
    if (spec.goal.starts_with("say:")) {
      // The sub-agent's last message, through the sink on its context.
      lock.unlock();
      if (auto sink = ChatSinkOf(ctx)) {
        sink->Send(ChatUpdate{.SessionID = spec.parent_session_id,
                              .Message = session::ChatMessage{.Role = "assistant", .Content = spec.goal.substr(4)}});
      }
      lock.lock();
    }
    return answers[spec.goal];
  }
  void ReportTaskProgress(const base::Context& ctx, const protocol::TaskProgress& p) override {
    std::lock_guard lock(mu_);
    records.push_back(p);
    record_runs.push_back(protocol::RunIDFrom(ctx));
    cv_.notify_all();
  }
  void RecordOutcome(const std::string& session, const std::string& notification) override {
    std::lock_guard lock(mu_);
    outcomes.push_back(session + " " + notification);
  }
  void ReportChatUpdate(const ChatUpdate& u) override {
    std::lock_guard lock(mu_);
    late_messages.push_back(u);
  }
  WorkerFolder PrepareWorkspace(const base::Context&, const std::string& id) override {
    if (!isolate) return {.path = "/work/main", .shared_reason = shared_reason};
    return {.path = "/tmp/copy-" + id, .isolated = true};
  }
  std::string ReleaseWorkspace(const std::string& id, const WorkerFolder& folder) override {
    std::lock_guard lock(mu_);
    released_folders.push_back(id + " " + folder.path);
    return changes_note;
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
  std::vector<ChatUpdate> late_messages;  // messages that outlived their run
  std::vector<std::string> record_runs;
  std::vector<std::string> released_folders;
  std::vector<std::string> outcomes;  // "<parent session> <notification>"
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

// A worker's messages go to the run that started it while that run lasts, and by the
// runner's route to the parent session once the run has ended.
TEST(SwarmWorker, MessagesOutliveTheParentsRun) {
  FakeRunner runner;
  std::mutex mu;
  std::vector<std::string> in_run;
  auto sink = std::make_shared<ChatSink>([&](const ChatValue& v) {
    std::lock_guard lock(mu);
    if (const auto* u = std::get_if<ChatUpdate>(&v); u && u->Message) in_run.push_back(u->Message->Content);
  });
  {
    SwarmOrchestrator swarm(runner, nullptr, 2, NoDelay());
    const auto ctx = WithChatSink(base::Context::Background(), sink);
    const auto first = swarm.SpawnWorker(ctx, "s1", "", "say:during the run", "p");
    ASSERT_TRUE(runner.WaitUntil([&] { return runner.Count("worker_completed", first) == 1; }));
    sink->Close();  // the run ends
    const auto second = swarm.SpawnWorker(ctx, "s1", "", "say:after the run", "p");
    ASSERT_TRUE(runner.WaitUntil([&] { return runner.Count("worker_completed", second) == 1; }));
  }
  EXPECT_EQ(in_run, std::vector<std::string>{"during the run"});
  ASSERT_EQ(runner.late_messages.size(), 1u);
  EXPECT_EQ(runner.late_messages[0].SessionID, "s1");
  EXPECT_EQ(runner.late_messages[0].Message->Content, "after the run");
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
    std::string changes = "";  // what the folder's release says became of the changes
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
      // The worker's changes are kept before its end is told, and its result says where.
      {"write b.txt", R"({"status":"success","summary":"wrote <b>"})", "completed", "worker_completed", "#00FF99",
       R"({"status":"success","summary":"wrote \u003cb\u003e","artifacts":["Changes committed on branch x: b.txt"]})",
       R"(s1 complete t1 {"status":"success","summary":"wrote \u003cb\u003e","artifacts":["Changes committed on branch x: b.txt"]})",
       "Changes committed on branch x: b.txt"},
      {"error:model unreachable", "", "failed", "worker_failed", "#FF0000",
       "Error: model unreachable\nChanges committed on branch x: c.txt", "s1 status t1 failed",
       "Changes committed on branch x: c.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.goal);
    FakeRunner runner;
    runner.answers[c.goal] = c.answer;
    runner.changes_note = c.changes;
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
    // The parent session keeps the notification.
    EXPECT_EQ(runner.outcomes, std::vector<std::string>{"s1 " + recs[3].Summary});
  }
}

TEST(SwarmWorker, SharedFolderAndMissingPlanAreLeftAlone) {
  FakeRunner runner;
  runner.isolate = false;
  runner.shared_reason = "mkdtemp /tmp/x: No space left on device";
  runner.answers["job"] = "{}";
  std::string id;
  {
    SwarmOrchestrator swarm(runner, nullptr, 2, NoDelay());
    id = swarm.SpawnWorker(base::Context::Background(), "s1", "t9", "job", "p");
    ASSERT_TRUE(runner.WaitUntil([&] { return runner.Count("worker_completed") == 1; }));
  }
  EXPECT_EQ(runner.dirs, std::vector<std::string>{"/work/main"});
  EXPECT_TRUE(runner.released_folders.empty());
  EXPECT_TRUE(runner.specs[0].preconditions.empty());
  // the fallback is reported between the slot and the run, with the worker's names
  auto recs = runner.Of(id);
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(recs[2].Summary, "⚠️ Worker runs in the shared workspace: mkdtemp /tmp/x: No space left on device");
  EXPECT_EQ(recs[2].SessionID, "s1");
  EXPECT_EQ(recs[2].TaskName, "job");
  EXPECT_EQ(recs[2].ParentTaskID, "t9");
  EXPECT_EQ(recs[2].Status, "running");
  EXPECT_TRUE(recs[2].IsActive);
  EXPECT_EQ(recs[3].Status, "In Progress");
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

TEST(SwarmAbort, ARunThatStillAnswersLeavesTheWorkerAndItsTaskFailed) {
  FakeRunner runner;
  FakePlan plan;
  SwarmOrchestrator swarm(runner, &plan, 1, NoDelay());
  auto id = swarm.SpawnWorker(base::Context::Background(), "s1", "t1", "hold-partial", "p");
  ASSERT_TRUE(runner.WaitUntil([&] { return runner.running_ == 1; }));
  swarm.AbortAll();
  ASSERT_TRUE(runner.WaitUntil([&] { return runner.Count("worker_failed", id) == 1; }));
  EXPECT_EQ(runner.Count("mission_timed_out", id), 0);
  auto w = swarm.GetSubtask(id);
  EXPECT_EQ(w->Status, "failed");
  EXPECT_EQ(w->Result, "Aborted by user");
  EXPECT_EQ(plan.Calls(), (std::vector<std::string>{"s1 column t1 in_progress", "s1 status t1 failed"}));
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
  fs::create_directories(dest);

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

  // The destination must be the empty folder made for the copy: a folder with
  // something in it, a link to a folder, a file or nothing at all is refused untouched.
  write(fs::path(tmp.path()) / "used/keep.txt", "mine");
  fs::create_directories(fs::path(tmp.path()) / "target");
  fs::create_directory_symlink(fs::path(tmp.path()) / "target", fs::path(tmp.path()) / "link");
  for (const std::string name : {"snap", "used", "link", "used/keep.txt", "absent"}) {
    const fs::path d = fs::path(tmp.path()) / name;
    auto st = CopyWorkspaceSnapshot(root.string(), d.string());
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().message(), "snapshot destination is not an empty directory: " + d.string());
  }
  EXPECT_EQ(tmp.Read("used/keep.txt"), "mine");
  EXPECT_TRUE(fs::is_empty(fs::path(tmp.path()) / "target"));
}


// ------------------------------------------------------------------ the swarm tools

// The "<id> -> <title>" lines after an answer's first line.
std::vector<std::pair<std::string, std::string>> WorkerLines(const std::string& answer) {
  std::vector<std::pair<std::string, std::string>> out;
  auto lines = base::Split(answer, "\n");
  for (size_t i = 1; i < lines.size(); ++i) {
    auto arrow = lines[i].find(" -> ");
    if (arrow == std::string::npos) return {};
    out.emplace_back(lines[i].substr(0, arrow), lines[i].substr(arrow + 4));
  }
  return out;
}

base::Context SessionCtx(const std::string& session) {
  return protocol::WithSessionID(base::Context::Background(), session);
}

const std::vector<std::string> kRoleTitles = {
    "Architecture Analysis", "Reliability and Runtime Analysis", "Security and Permission Analysis",
    "Testing and Developer Experience Analysis", "Frontend and Extension UX Analysis"};

TEST(StartSwarm, DefaultSwarmByDepth) {
  struct Case {
    std::string args;
    int64_t limit;
    size_t workers;
    std::string head;  // the answer's first line
    bool fast;
  } cases[] = {
      {R"({"confirm":true,"depth":"deep","min_workers":1})", 5, 4,
       "Deep swarm started with 4 specialized worker(s):", false},
      {R"({"confirm":true,"depth":"deep","min_workers":3})", 5, 3,
       "Deep swarm started with 3 specialized worker(s):", false},
      {R"({"confirm":true,"depth":"deep","min_workers":9})", 5, 5,
       "Deep swarm started with 5 specialized worker(s):", false},
      {R"({"confirm":true,"depth":" DEEP "})", 2, 4,
       "Deep swarm queued 4 specialized worker(s), running up to 2 at a time:", false},
      {R"({"confirm":true})", 3, 1,
       "Fast bounded swarm started with 1 compact worker(s), running up to 3 at a time:", true},
      {R"({"confirm":true,"depth":"thorough","min_workers":5})", 2, 1,
       "Fast bounded swarm started with 1 compact worker(s), running up to 2 at a time:", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    FakeRunner runner;
    FakePlan plan;  // no runnable tasks
    SwarmOrchestrator swarm(runner, &plan, c.limit, {.StartDelay = [](int64_t) { return base::Clock::duration(1h); }});
    StartSwarmToolImpl tool(&swarm);
    auto answer = tool.Execute(SessionCtx("s1"), {c.args});
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->substr(0, answer->find('\n')), c.head);
    auto lines = WorkerLines(*answer);
    ASSERT_EQ(lines.size(), c.workers) << *answer;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].second, kRoleTitles[i]);
      auto w = swarm.GetSubtask(lines[i].first);
      ASSERT_TRUE(w) << lines[i].first;
      EXPECT_EQ(w->Description, kRoleTitles[i]);
      EXPECT_EQ(w->ParentID, "s1");
      EXPECT_EQ(w->TaskID, "");
      EXPECT_EQ(w->Options.Depth, c.fast ? "fast" : "deep");
      EXPECT_EQ(w->Options.MaxTurns, c.fast ? 8 : 0);
      EXPECT_EQ(w->Options.Timeout, c.fast ? base::Clock::duration(120s) : base::Clock::duration::zero());
      EXPECT_EQ(w->Options.ReadOnly, c.fast);
      EXPECT_EQ(w->Options.SuppressParentChatUpdates, c.fast);
    }
    EXPECT_EQ(swarm.ListSubtasks().size(), c.workers);
    EXPECT_TRUE(plan.Calls().empty());
    swarm.AbortAll();
  }
}

TEST(StartSwarm, WorkersRunWithTheRolePromptAndTheirDepthsLimits) {
  FakeRunner runner;
  SwarmOrchestrator swarm(runner, nullptr, 3, NoDelay());
  StartSwarmToolImpl tool(&swarm);
  // No session on the context: the workers belong to "default".
  auto fast = tool.Execute(base::Context::Background(), {R"({"confirm":true,"goal":"  Find the leak \n"})"});
  ASSERT_TRUE(fast) << fast.error().message();
  ASSERT_TRUE(runner.WaitUntil([&] { return runner.Count("worker_completed") == 1; }));
  ASSERT_EQ(runner.specs.size(), 1u);
  EXPECT_EQ(runner.specs[0].goal, "Architecture Analysis");
  EXPECT_EQ(runner.specs[0].parent_session_id, "default");
  EXPECT_EQ(
      runner.specs[0].context_text,
      "Overall user goal: Find the leak\n\nYou are a senior software architect. Analyze module boundaries, control "
      "flow, state management, provider/tool abstractions, and subagent orchestration. Report concrete risks and "
      "targeted improvements with file references.\n\nWork independently. Do not edit files unless explicitly "
      "necessary; focus on a concise, evidence-backed report.\n\nFAST BOUNDED MODE: inspect only the "
      "highest-signal files, prefer grouped reads/searches, use the scratchpad only for concise notes, and finish "
      "with TASK_COMPLETE within 8 turns or a best-effort summary.");
  EXPECT_EQ(runner.run_options[0].MaxTurns, 8);
  EXPECT_TRUE(runner.run_options[0].ReadOnly);
  EXPECT_TRUE(runner.run_options[0].SuppressParentChatUpdates);
  EXPECT_EQ(swarm.ListSubtasks()[0].ParentID, "default");

  // Deep workers get the default goal, no bounded-mode text and the sub-agent's defaults.
  auto deep = tool.Execute(SessionCtx("s1"), {R"({"confirm":true,"depth":"deep","min_workers":3})"});
  ASSERT_TRUE(deep) << deep.error().message();
  ASSERT_TRUE(runner.WaitUntil([&] { return runner.Count("worker_completed") == 4; }));
  std::set<std::string> goals;
  for (size_t i = 1; i < runner.specs.size(); ++i) {
    const auto& spec = runner.specs[i];
    goals.insert(spec.goal);
    EXPECT_TRUE(spec.context_text.starts_with(
        "Overall user goal: Analyze the current project comprehensively and identify architecture, reliability, "
        "security, testing, and developer-experience improvements.\n\n"))
        << spec.context_text;
    EXPECT_TRUE(spec.context_text.ends_with("focus on a concise, evidence-backed report.")) << spec.context_text;
    EXPECT_EQ(runner.run_options[i].MaxTurns, 0);
    EXPECT_FALSE(runner.run_options[i].ReadOnly);
    EXPECT_FALSE(runner.run_options[i].SuppressParentChatUpdates);
  }
  EXPECT_EQ(goals, (std::set<std::string>{kRoleTitles[0], kRoleTitles[1], kRoleTitles[2]}));
}

TEST(StartSwarm, RefusesWithoutOrchestratorConfirmOrValidArguments) {
  struct Case {
    bool orchestrator;
    std::string args;
    std::string error;  // a prefix of the error text
  } cases[] = {
      {false, R"({"confirm":true})", "swarm orchestrator not initialized"},
      {true, R"({"confirm":false,"depth":"deep"})", "confirm must be true to start swarm"},
      {true, R"({"goal":"x"})", "confirm must be true to start swarm"},
      {true, "", "confirm must be true to start swarm"},
      {true, R"({"confirm":tru)", "invalid arguments: "},
      {true, R"({"confirm":"yes"})", "invalid arguments: "},
      {true, R"({"confirm":true,"min_workers":"3"})", "invalid arguments: "},
      {true, R"(["confirm"])", "invalid arguments: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    FakeRunner runner;
    SwarmOrchestrator swarm(runner, nullptr, 2, NoDelay());
    StartSwarmToolImpl tool(c.orchestrator ? &swarm : nullptr);
    auto r = tool.Execute(SessionCtx("s1"), {c.args});
    ASSERT_FALSE(r) << *r;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    if (c.error.ends_with(": ")) {
      EXPECT_GT(r.error().message().size(), c.error.size());
    }
    EXPECT_TRUE(swarm.ListSubtasks().empty());
  }
}

// A parent session's plan with three runnable tasks, beside another session's plan
// holding the same ids; that other plan is the main one.
class SwarmPlanFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s1 = plans_.ForSession("s1");
    ASSERT_TRUE(s1);
    mine_ = *s1;
    ASSERT_TRUE(mine_->AddTask("setup", "done already"));
    ASSERT_TRUE(mine_->UpdateTaskStatus("1", "done"));
    ASSERT_TRUE(mine_->AddTask("hold-parser", "write the parser"));
    ASSERT_TRUE(mine_->CreateTask({.Title = "hold-lexer",
                                   .Description = "write the lexer",
                                   .Dependencies = {"1"},
                                   .Preconditions = {"test -f go.mod"},
                                   .ExpectedOutcome = "lexer tests pass"}));
    ASSERT_TRUE(mine_->AddTask("docs", "write the docs"));
    auto s2 = plans_.ForSession("s2");
    ASSERT_TRUE(s2);
    other_ = *s2;
    for (const char* title : {"a", "b", "c"}) ASSERT_TRUE(other_->AddTask(title, "other"));
    ASSERT_TRUE(plans_.SetMainSessionID("s2"));
    other_before_ = other_->GetTasks();
  }

  plan::PlanManager plans_{{}};
  SessionPlans adapter_{plans_};
  std::shared_ptr<plan::TaskPlan> mine_, other_;
  std::vector<plan::TaskItem> other_before_;
};

TEST_F(SwarmPlanFixture, RunnableTasksGetWorkersUpToTheLimitAndReportIntoTheParentsPlan) {
  FakeRunner runner;
  runner.answers["hold-parser"] = R"({"status":"success","summary":"parser done"})";
  SwarmOrchestrator swarm(runner, &adapter_, 2, NoDelay());
  StartSwarmToolImpl tool(&swarm);
  // depth, goal and min_workers play no part when the plan has runnable tasks
  auto answer = tool.Execute(SessionCtx("s1"), {R"({"confirm":true,"depth":"deep","min_workers":5})"});
  ASSERT_TRUE(answer) << answer.error().message();
  auto lines = WorkerLines(*answer);
  ASSERT_EQ(lines.size(), 2u) << *answer;
  EXPECT_EQ(*answer, "Swarm started with 2 worker(s) from the runnable plan:\n" + lines[0].first + " -> hold-parser\n" +
                         lines[1].first + " -> hold-lexer");
  EXPECT_EQ(swarm.GetSubtask(lines[0].first)->TaskID, "2");
  EXPECT_EQ(swarm.GetSubtask(lines[1].first)->TaskID, "3");
  EXPECT_EQ(swarm.GetSubtask(lines[1].first)->Options.Depth, "");

  // Both tasks moved to the board's in_progress column in the parent's plan at once.
  for (const char* id : {"2", "3"}) {
    auto t = mine_->GetTask(id);
    EXPECT_EQ(t->Column, "in_progress") << id;
    EXPECT_EQ(t->Status, "active") << id;
  }
  EXPECT_EQ(mine_->GetTask("4")->Status, "pending");
  EXPECT_EQ(swarm.ListSubtasks().size(), 2u);

  // The workers got the task's context, or its description, and its terms.
  ASSERT_TRUE(runner.WaitUntil([&] { return runner.running_ == 2; }));
  std::map<std::string, SubtaskSpec> by_goal;
  for (const auto& s : runner.specs) by_goal[s.goal] = s;
  EXPECT_EQ(by_goal["hold-parser"].context_text, "write the parser");
  EXPECT_TRUE(by_goal["hold-parser"].preconditions.empty());
  EXPECT_EQ(by_goal["hold-lexer"].context_text, "write the lexer");
  EXPECT_EQ(by_goal["hold-lexer"].preconditions, std::vector<std::string>{"test -f go.mod"});
  EXPECT_EQ(by_goal["hold-lexer"].expected_outcome, "lexer tests pass");

  // One completes, one fails: each outcome lands in the parent's plan only.
  runner.Release("hold-parser");
  ASSERT_TRUE(runner.WaitUntil([&] { return runner.Count("worker_completed") == 1; }));
  swarm.AbortAll();
  ASSERT_TRUE(runner.WaitUntil([&] { return runner.Count("worker_failed") == 1; }));
  auto done = mine_->GetTask("2");
  EXPECT_EQ(done->Status, "done");
  EXPECT_EQ(done->Output, R"({"status":"success","summary":"parser done"})");
  EXPECT_EQ(mine_->GetTask("3")->Status, "failed");
  EXPECT_EQ(mine_->GetTask("4")->Status, "pending");
  EXPECT_EQ(other_->GetTasks(), other_before_);
}

TEST_F(SwarmPlanFixture, AdapterFindsTermsAndLeavesUnknownSessionsAndTasksAlone) {
  auto terms = adapter_.FindTask("s1", "3");
  ASSERT_TRUE(terms);
  EXPECT_EQ(terms->preconditions, std::vector<std::string>{"test -f go.mod"});
  EXPECT_EQ(terms->expected_outcome, "lexer tests pass");
  EXPECT_FALSE(adapter_.FindTask("s1", "9"));
  EXPECT_FALSE(adapter_.FindTask("../s1", "3"));
  EXPECT_TRUE(adapter_.GetRunnableTasks("a/b").empty());

  auto runnable = adapter_.GetRunnableTasks("s1");
  ASSERT_EQ(runnable.size(), 3u);
  EXPECT_EQ(runnable[0].prompt, "write the parser");
  EXPECT_EQ(runnable[1].id, "3");
  EXPECT_EQ(runnable[1].title, "hold-lexer");
  EXPECT_EQ(runnable[1].prompt, "write the lexer");

  const auto mine_before = mine_->GetTasks();
  adapter_.SetColumn("s1", "9", "in_progress");
  adapter_.UpdateTaskStatus("s1", "9", "failed");
  adapter_.CompleteTask("s1", "9", "out");
  adapter_.CompleteTask("", "1", "out");
  adapter_.SetColumn("..", "1", "in_progress");
  EXPECT_EQ(mine_->GetTasks(), mine_before);
  EXPECT_EQ(plans_.Main()->GetTasks(), other_before_);
}

TEST_F(SwarmPlanFixture, UpdatePlanToolAnswersLikeTheLoop) {
  auto tools = NewSwarmTools(nullptr, &plans_);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]->Definition().Name, "start_swarm");
  EXPECT_EQ(tools[1]->Definition().Name, "update_plan");
  auto& update = *tools[1];

  struct Case {
    std::string session;
    std::string args;
    std::string answer;
  } cases[] = {
      {"s1", R"({"task_id":"4","status":"active","dependencies":["2","3"]})",
       "Updated task 4 -> active. Set dependencies: [2 3]."},
      {"s1", R"({"task_id":"9","status":"done","dependencies":["1"]})",
       "Failed to update plan status: task ID '9' not found (Failed to set deps: task ID '9' not found)"},
      // no session: the main plan
      {"", R"({"task_id":"2","status":"done"})", "Updated task 2 -> done."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = update.Execute(SessionCtx(c.session), {c.args});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.answer);
  }
  EXPECT_EQ(mine_->GetTask("4")->Status, "active");
  EXPECT_EQ(mine_->GetTask("4")->Dependencies, (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(mine_->GetTask("2")->Status, "pending");
  EXPECT_EQ(other_->GetTask("2")->Status, "done");

  auto bad = update.Execute(SessionCtx("s1"), {R"({"task_id":1})"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("failed to decode update_plan arguments: ")) << bad.error().message();

  auto start = tools[0]->Execute(SessionCtx("s1"), {R"({"confirm":true})"});
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message(), "swarm orchestrator not initialized");
}

}  // namespace
}  // namespace quorvane::agent
