// Sub-agents of a real controller against the loopback model service, with real files,
// bash and a host that records the questions: the folder a sub-agent works in, what its
// gate refuses, its preconditions, an abort of the parent, and what it leaves of the
// parent's plan and files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/controller.hpp"
#include "base/task_group.hpp"
#include "base/text.hpp"
#include "host/native_host.hpp"
#include "paths/paths.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/audit_replies.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/workspace_tree.hpp"

namespace quorvane::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A native host whose user answers every question with `answer` (the first choice for a
// multiple-choice one, unless the answer is "no": then the last) and is recorded.
class AskingHost : public host::NativeHost {
 public:
  AskingHost(std::string cwd, std::string answer) : host::NativeHost(std::move(cwd)), answer_(std::move(answer)) {}
  base::Result<std::string> AskUser(const base::Context&, const std::string&, const std::string& q) override {
    Record(q);
    return answer_;
  }
  base::Result<int> AskUserChoice(const base::Context&, const std::string&, const std::string& q,
                                  const std::vector<std::string>& choices) override {
    Record(q);
    return answer_ == "no" ? static_cast<int>(choices.size()) - 1 : 0;
  }
  std::vector<std::string> Questions() const {
    std::lock_guard lock(mu_);
    return questions_;
  }

 private:
  void Record(const std::string& q) {
    std::lock_guard lock(mu_);
    questions_.push_back(q);
  }
  std::string answer_;
  mutable std::mutex mu_;
  std::vector<std::string> questions_;
};

test::HttpResponse ToolTurn(const std::string& tool, const json& args) {
  json call = {{"index", 0}, {"id", "call_" + tool}, {"type", "function"},
               {"function", {{"name", tool}, {"arguments", args.dump()}}}};
  json delta = {{"id", "r"}, {"choices", {{{"index", 0}, {"delta", {{"role", "assistant"}, {"tool_calls", {call}}}}}}}};
  return test::HttpResponse::Sse({test::SseEvent(delta.dump()),
                                  test::SseEvent(R"({"id":"r","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"),
                                  test::SseEvent("[DONE]")});
}

test::HttpResponse TextTurn(const std::string& text) {
  json delta = {{"id", "t"}, {"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}};
  return test::HttpResponse::Sse({test::SseEvent(delta.dump()),
                                  test::SseEvent(R"({"id":"t","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"),
                                  test::SseEvent("[DONE]")});
}

// The content of the last tool message of a model request.
std::string LastToolResult(const test::HttpRequest& r) {
  std::string out;
  const json body = json::parse(r.body);
  for (const auto& m : body["messages"]) {
    if (m["role"] == "tool" && m["content"].is_string()) out = m["content"];
  }
  return out;
}

struct Fixture {
  test::TempHome home;
  test::TempDir ws{"qv-sub-ws"};
  test::TempDir other{"qv-sub-other"};
  test::HttpServer model;
  std::shared_ptr<AskingHost> host;
  std::shared_ptr<Config> cfg = std::make_shared<Config>();
  std::unique_ptr<Controller> ctl;

  explicit Fixture(std::string answer = "yes") {
    test::AnswerAudits(model);
    host = std::make_shared<AskingHost>(ws.path().string(), std::move(answer));
    cfg->Provider = {.Provider = "openai", .APIKey = "sk-test", .Model = "gpt-test", .BaseURL = model.url() + "/v1"};
    cfg->Tools.disable_llm_correction = true;
    auto built = NewController(cfg, ControllerDeps{.Host = host, .GlobalDir = home.ProductDir().string()});
    EXPECT_TRUE(built) << built.error().message();
    if (built) ctl = std::move(*built);
  }

  void Script(std::vector<test::HttpResponse> turns) {
    for (auto& t : turns) model.Enqueue("/v1/chat/completions", std::move(t));
  }
  session::SessionPtr ChildOf(const std::string& parent) {
    for (const auto& s : ctl->GetSessions().ListSessions()) {
      if (s->ID() != parent) return s;
    }
    return nullptr;
  }
};

TEST(SubagentController, TheFolderDecidesWhereTheWriteLandsAndTheQuestionsReachTheParentsHost) {
  struct Case {
    const char* name;
    bool other;             // in the other folder, else in the workspace
    std::string suffix;     // appended to the folder's text
    bool empty_dir;         // no folder given
  };
  const Case cases[] = {
      {"no folder", false, "", true},
      {"the controller's own folder", false, "", false},
      {"the own folder written with a trailing separator", false, "/", false},
      {"another folder", true, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Script({ToolTurn("write_file", {{"path", "out.txt"}, {"content", "from the sub-agent\n"}}),
              TextTurn("TASK_COMPLETE: wrote out.txt")});
    const fs::path folder = c.other ? f.other.path() : f.ws.path();
    const std::string dir = c.empty_dir ? "" : folder.string() + c.suffix;
    auto parent = f.ctl->GetSessions().CreateSession();
    auto r = f.ctl->RunSubtaskInDir(base::Context::Background(), parent->ID(), "write the file", "", "general", dir, {},
                                    "");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, R"({"status":"success","summary":"wrote out.txt"})");
    EXPECT_EQ(*platform::ReadFile(folder / "out.txt"), "from the sub-agent\n");
    EXPECT_FALSE(fs::exists((c.other ? f.ws.path() : f.other.path()) / "out.txt"));
    // The write was asked about, of the user behind the parent's host.
    EXPECT_FALSE(f.host->Questions().empty());
    // The child session is in the parent's store and on disk.
    auto child = f.ChildOf(parent->ID());
    ASSERT_TRUE(child);
    EXPECT_TRUE(fs::exists(f.home.ProductDir() / "sessions" / (child->ID() + ".json")));
  }
}

// A sub-agent in another folder decides by its parent's approval settings as they are
// now, not as the configuration had them when the parent was made.
TEST(SubagentController, ASubAgentElsewhereDecidesByTheParentsSettingsOfTheMoment) {
  Fixture f;
  f.ctl->Services().approval->Settings().Update([](config::AutoApprovalSettings& a) {
    a.enabled = true;
    a.edit_files = true;
  });
  f.Script({ToolTurn("write_file", {{"path", "out.txt"}, {"content", "unasked\n"}}),
            TextTurn("TASK_COMPLETE: wrote out.txt")});
  auto r = f.ctl->RunSubtaskInDir(base::Context::Background(), "", "write the file", "", "general",
                                  f.other.path().string(), {}, "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*platform::ReadFile(f.other.path() / "out.txt"), "unasked\n");
  EXPECT_TRUE(f.host->Questions().empty());
}

TEST(SubagentController, TheGateRefusesNestedAgentsAndABatchWorkersWayOut) {
  struct Case {
    const char* name;
    std::string tool;
    json args;
    std::string worker;  // a batch worker's id, or none
    std::string want;    // the refusal the model reads
  };
  const Case cases[] = {
      {"start_subtask", "start_subtask", {{"goal", "more"}}, "",
       "⚠️ Action denied: Tool 'start_subtask' is not available to sub-agents."},
      {"subagent", "subagent", {{"prompt", "more"}}, "", "⚠️ Action denied: Tool 'subagent' is not available to sub-agents."},
      {"start_swarm", "start_swarm", {{"goal", "more"}}, "",
       "⚠️ Action denied: Tool 'start_swarm' is not available to sub-agents."},
      {"a batch worker's nested agent", "start_subtask", {{"goal", "more"}}, "w1",
       "⚠️ Action denied: batch worker 'w1' cannot use nested agents or browser automation."},
      {"a batch worker writing outside its worktree", "write_file", {{"path", "../escape.txt"}, {"content", "x"}}, "w1",
       "⚠️ Action denied: batch worker 'w1' cannot access path outside assigned worktree/scope: ../escape.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Script({ToolTurn(c.tool, c.args), TextTurn("TASK_FAILED: refused")});
    SubtaskRunOptions o{.MaxTurns = 8, .Sandbox = {.BatchWorkerID = c.worker}};
    auto r = f.ctl->RunSubtaskInDirWithOptions(base::Context::Background(), "", "go", "", c.worker.empty() ? "general" : "batch-worker",
                                               c.worker.empty() ? "" : f.other.path().string(), {}, "", o);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(json::parse(*r)["status"], "failed");
    auto reqs = f.model.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(LastToolResult(reqs[1]), c.want);
    EXPECT_FALSE(fs::exists(f.other.path().parent_path() / "escape.txt"));
    // A batch worker in another folder has that folder as its allowed root.
    if (!c.worker.empty()) {
      auto child = f.ChildOf("");
      ASSERT_TRUE(child);
      EXPECT_EQ(child->Fields().Sandbox.AllowedRoot, f.other.path().string());
    }
  }
}

TEST(SubagentController, PreconditionsRunInTheWorkspaceAndAnUnsafeOneNeedsTheUsersYes) {
  struct Case {
    const char* name;
    std::vector<std::string> preconditions;
    std::string answer;
    std::string want_error;  // empty: the run goes on
    bool want_made;
  };
  const Case cases[] = {
      {"true", {"true"}, "yes", "", false},
      {"a failing command", {"true", "false"}, "yes", "precondition failed: 'false' error: exit status 1", false},
      {"an unsafe one answered No", {"touch made"}, "no", "precondition failed: 'touch made' error: not approved: action was rejected by user", false},
      {"an unsafe one answered Yes", {"touch made"}, "yes", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.answer);
    f.Script({TextTurn("TASK_COMPLETE: ready")});
    auto r = f.ctl->RunSubtask(base::Context::Background(), "", "g", "", "", c.preconditions, "");
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(f.model.RequestCount(), 1u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want_error);
      EXPECT_EQ(f.model.RequestCount(), 0u);
    }
    EXPECT_EQ(fs::exists(f.ws.path() / "made"), c.want_made);
    bool asked = false;
    for (const auto& q : f.host->Questions()) asked = asked || q.find("touch made") != std::string::npos;
    EXPECT_EQ(asked, c.preconditions.back() == "touch made");
  }
}

// A sub-agent in a folder of its own sets its checkpoint repository up beside its first
// request; the first commit still holds the folder as it was before the sub-agent's
// first change, whether a tool or a precondition command makes it.
TEST(SubagentController, TheFirstCheckpointOfANewFolderComesBeforeTheSubAgentsFirstChange) {
  // git on the path stages the sub-agent's checkpoint repository only once the marker
  // exists and a moment has passed, so that its set-up is still under way when the
  // sub-agent would change the folder.
  auto real_git = platform::LookPath("git");
  ASSERT_TRUE(real_git) << real_git.error().message();
  test::TempDir bin("qv-slow-git");
  const fs::path marker = bin.path() / "go";
  test::WriteBytes(bin.path() / "git",
                   "#!/bin/sh\ncase \"$*\" in *checkpoints*--work-tree=*qv-sub-other*\" add \"*)\n"
                   "  i=0; while [ ! -e '" + marker.string() + "' ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done\n"
                   "  sleep 0.5 ;;\nesac\nexec '" + *real_git + "' \"$@\"\n",
                   0755);
  test::ScopedEnv path("PATH", bin.path().string() + ":" + platform::env::Get("PATH"));
  // The tool comes right after the first answer, which sets the marker; a precondition
  // comes before any request, so the marker is there from the start.
  test::HttpResponse write = ToolTurn("write_file", {{"path", "made.txt"}, {"content", "made\n"}});
  write.pieces.front().gate = [&] { test::WriteBytes(marker, ""); };
  struct Case {
    const char* name;
    std::vector<std::string> preconditions;
    std::vector<test::HttpResponse> turns;
  };
  const Case cases[] = {
      {"a tool", {}, {write, TextTurn("TASK_COMPLETE: wrote")}},
      {"a precondition", {"echo made > made.txt"}, {TextTurn("TASK_COMPLETE: ready")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(marker, ec);
    Fixture f;
    if (!c.preconditions.empty()) test::WriteBytes(marker, "");
    ASSERT_TRUE(platform::WriteFileAtomic(f.other.path() / "seed.txt", "before\n"));
    f.Script(c.turns);
    auto r = f.ctl->RunSubtaskInDir(base::Context::Background(), "", "make a file", "", "general",
                                    f.other.path().string(), c.preconditions, "");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*platform::ReadFile(f.other.path() / "made.txt"), "made\n");
    const std::string git_dir = "--git-dir=" + (f.home.ProductDir() / "checkpoints" / "tasks" /
                                                paths::GetWorkspaceHash(f.other.path()) / "checkpoints" / ".git")
                                                   .string();
    const std::string first(
        base::TrimSpace(test::Git(f.other.path(), {git_dir, "rev-list", "--max-parents=0", "HEAD"})));
    EXPECT_EQ(test::Git(f.other.path(), {git_dir, "ls-tree", "--name-only", first}), "seed.txt\n");
  }
}

TEST(SubagentController, AbortingTheParentEndsTheSubAgentsStreamOrCommand) {
  for (bool command : {false, true}) {
    SCOPED_TRACE(command ? "command" : "stream");
    Fixture f;
    if (command) {
      f.Script({ToolTurn("execute_command", {{"command", "touch started && sleep 60"}})});
    } else {
      // A reply that would take a minute to stream.
      std::vector<std::string> pieces;
      for (int i = 0; i < 600; ++i) {
        pieces.push_back(test::SseEvent(R"({"id":"s","choices":[{"index":0,"delta":{"content":"word "}}]})"));
      }
      f.model.Enqueue("/v1/chat/completions", test::HttpResponse::Sse(pieces, 100ms));
    }
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The parent hears what the sub-agent streams.
    std::mutex mu;
    std::condition_variable heard;
    bool streamed = false;
    auto parent = std::make_shared<ChatSink>([&](const ChatValue& v) {
      const auto* u = std::get_if<ChatUpdate>(&v);
      if (!u || !u->Message || u->Message->Content.find("word") == std::string::npos) return;
      std::lock_guard lock(mu);
      streamed = true;
      heard.notify_all();
    });
    std::optional<base::Result<std::string>> result;
    base::TaskGroup tasks("subagent-abort");
    tasks.Spawn("run", [&, run_ctx = WithChatSink(ctx, parent)](const base::Context&) {
      result = f.ctl->RunSubtask(run_ctx, "", "g", "", "", {}, "");
    });
    if (command) {
      for (int i = 0; i < 3000 && !fs::exists(f.ws.path() / "started"); ++i) std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(fs::exists(f.ws.path() / "started"));
    } else {
      std::unique_lock lock(mu);
      ASSERT_TRUE(heard.wait_for(lock, 30s, [&] { return streamed; }));
    }
    cancel();
    tasks.Join();
    ASSERT_TRUE(result);
    if (command) {
      // No reply came before the command: the call's error comes back.
      ASSERT_FALSE(*result) << **result;
      EXPECT_TRUE(result->error().message().starts_with("subtask error on turn 1: ")) << result->error().message();
    } else {
      // What streamed before the cancellation is the best partial summary: the words,
      // without an error text.
      ASSERT_TRUE(*result) << result->error().message();
      json r = json::parse(**result);
      EXPECT_EQ(r["status"], "timeout");
      EXPECT_TRUE(r["summary"].get<std::string>().starts_with("word")) << r.dump();
      EXPECT_EQ(r["summary"].get<std::string>().find("error"), std::string::npos) << r.dump();
      EXPECT_EQ(r["recovery_hint"],
                "Worker reached its bounded runtime and returned the best partial summary available.");
    }
  }
}

TEST(SubagentController, TheParentsPlanMainSessionAndFilesStayAsTheyWere) {
  Fixture f;
  f.ws.Write("notes.md", "the notes\n");
  f.other.Write("outline.md", "the outline\n");
  auto parent = f.ctl->GetSessions().CreateSession();
  f.ctl->GetPlanning().SetMainSessionID(parent->ID());
  auto plan = f.ctl->GetPlanning().Plans().ForSession(parent->ID());
  ASSERT_TRUE(plan);
  ASSERT_TRUE((*plan)->CreateTask({.Title = "Parent task"}));
  f.ctl->GetFileTracker(parent->ID())->Files().AddFile("parent.cpp");
  const auto tasks_before = (*plan)->GetTasks();

  f.Script({ToolTurn("read_file", {{"path", "notes.md"}}), TextTurn("TASK_COMPLETE: read"),
            ToolTurn("read_file", {{"path", "outline.md"}}), TextTurn("TASK_COMPLETE: read too")});
  ASSERT_TRUE(f.ctl->RunSubtask(base::Context::Background(), parent->ID(), "read", "", "researcher", {}, ""));
  ASSERT_TRUE(f.ctl->RunSubtaskInDir(base::Context::Background(), parent->ID(), "read", "", "researcher",
                                     f.other.path().string(), {}, ""));
  EXPECT_EQ(f.ctl->GetPlanning().Plans().MainSessionID(), parent->ID());
  EXPECT_EQ((*plan)->GetTasks(), tasks_before);
  EXPECT_EQ(f.ctl->GetFileTracker(parent->ID())->Files().GetFiles(), std::vector<std::string>{"parent.cpp"});
  EXPECT_TRUE(parent->StateHandler().GetMessages().empty());
  // Both sub-agents started with the parent's file and kept their own reads.
  size_t children = 0;
  for (const auto& s : f.ctl->GetSessions().ListSessions()) {
    if (s->ID() == parent->ID()) continue;
    ++children;
    auto files = SessionFilesOf(s)->Files().GetFiles();
    EXPECT_NE(std::find(files.begin(), files.end(), "parent.cpp"), files.end());
    EXPECT_EQ(files.size(), 2u);
  }
  EXPECT_EQ(children, 2u);
}

// ------------------------------------------------------------------ swarm workers

// The goal of a worker's conversation (its first message is "STARTING SUBTASK: <goal>\n"),
// or "" for the parent's.
std::string WorkerGoal(const json& body) {
  for (const auto& m : body["messages"]) {
    if (m["role"] != "user" || !m["content"].is_string()) continue;
    const std::string c = m["content"];
    if (c.starts_with("STARTING SUBTASK: ")) return c.substr(18, c.find('\n') - 18);
  }
  return "";
}

int ToolResults(const json& body) {
  int n = 0;
  for (const auto& m : body["messages"]) n += m["role"] == "tool" ? 1 : 0;
  return n;
}

// The model of a swarm run: a worker whose goal is "write <name>" writes <name>.txt in its
// folder, leaves the note <name> and completes; the parent's requests answer `parent` in turn.
test::HttpServer::Handler SwarmModel(std::vector<test::HttpResponse> parent) {
  auto script = std::make_shared<std::vector<test::HttpResponse>>(std::move(parent));
  return [script](const test::HttpRequest& r) {
    const json body = json::parse(r.body);
    const std::string goal = WorkerGoal(body);
    const int step = ToolResults(body);
    if (goal.empty()) return step < static_cast<int>(script->size()) ? (*script)[step] : TextTurn("done");
    const std::string name = goal.substr(goal.find(' ') + 1);
    if (step == 0) return ToolTurn("write_file", {{"path", name + ".txt"}, {"content", "by " + name + "\n"}});
    if (step == 1) return ToolTurn("write_scratchpad", {{"name", name}, {"content", "note of " + name}});
    return TextTurn("TASK_COMPLETE: wrote " + name);
  };
}

TEST(SwarmController, TheSwarmToolsAreOfferedJustBeforeTheTaskTools) {
  Fixture f;
  std::vector<std::string> names;
  for (const auto& d : f.ctl->ToolExecutor().GetDefinitions()) names.push_back(d.Name);
  const std::vector<std::string> want = {"start_swarm", "update_plan", "create_task", "next_task",  "complete_task",
                                         "list_tasks",  "add_subtask", "delete_task", "update_task"};
  auto at = std::ranges::find(names, "start_swarm");
  ASSERT_NE(at, names.end());
  ASSERT_GE(names.end() - at, static_cast<std::ptrdiff_t>(want.size()));
  EXPECT_EQ(std::vector<std::string>(at, at + static_cast<std::ptrdiff_t>(want.size())), want);
}

TEST(SwarmController, TheSubagentToolRunsAWorkerInAWorktreeWhoseNoteReachesTheWorkspace) {
  Fixture f;
  test::Git(f.ws.path(), {"init", "-q"});
  f.ws.Write("README.md", "committed\n");
  test::Git(f.ws.path(), {"add", "."});
  test::Git(f.ws.path(), {"commit", "-q", "-m", "base"});
  f.model.SetHandler(SwarmModel({ToolTurn("subagent", {{"prompt", "details"}, {"description", "write alpha"}, {"task_id", "t7"}}),
                                 ToolTurn("subagent", {{"prompt", 5}}), TextTurn("A worker is on it.")}));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<protocol::TaskProgress> records;
  f.ctl->SetOnTaskProgress([&](const protocol::TaskProgress& p) {
    std::lock_guard lock(mu);
    records.push_back(p);
    cv.notify_all();
  });

  auto parent = f.ctl->GetSessions().CreateSession();
  ASSERT_TRUE(f.ctl->Chat(base::Context::Background(), {.SessionID = parent->ID(), .Content = "delegate it"}));
  // The parent's run is over; its worker goes on.
  std::vector<test::HttpRequest> parent_requests;
  for (const auto& r : f.model.Requests()) {
    if (WorkerGoal(json::parse(r.body)).empty()) parent_requests.push_back(r);
  }
  ASSERT_GE(parent_requests.size(), 3u);
  const std::string spawned = LastToolResult(parent_requests[1]);
  ASSERT_TRUE(spawned.starts_with("🚀 Worker agent-")) << spawned;
  const std::string id = spawned.substr(std::string_view("🚀 Worker ").size(), 14);
  EXPECT_EQ(spawned, "🚀 Worker " + id +
                         " spawned (Task: t7). It will operate in the background and report back when "
                         "finished.");
  // Arguments that do not decode fail the call; the run goes on.
  EXPECT_NE(LastToolResult(parent_requests[2]).find("failed to decode subagent arguments: "), std::string::npos)
      << LastToolResult(parent_requests[2]);

  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] {
      return std::ranges::any_of(records, [](const auto& p) { return p.Event == "worker_completed"; });
    }));
  }
  // The result names the branch that keeps the worker's file.
  const std::string result = R"({"status":"success","summary":"wrote alpha","artifacts":["Changes committed on branch worker-)" +
                             id + R"(: alpha.txt"]})";
  {
    std::lock_guard lock(mu);
    const auto& done = records.back();
    EXPECT_EQ(done.AgentIdentifier, id);
    EXPECT_EQ(done.SessionID, parent->ID());
    EXPECT_EQ(done.Result, result);
    EXPECT_NE(done.Summary.find("<status>completed</status>"), std::string::npos) << done.Summary;
    // No fallback to the workspace was reported.
    for (const auto& p : records) EXPECT_EQ(p.Summary.find("shared workspace"), std::string::npos) << p.Summary;
  }
  auto status = f.ctl->ToolExecutor().Execute(base::Context::Background(), "command_status",
                                              base::RawJson{R"({"id":")" + id + R"("})"});
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(status->starts_with("Worker: " + id + "\nStatus: completed\nGoal: write alpha\nStarted: ")) << *status;
  EXPECT_TRUE(status->ends_with("\nResult: " + result)) << *status;

  // The worker wrote in its own tree, which is gone; its note is the workspace's.
  EXPECT_FALSE(fs::exists(f.ws.path() / "alpha.txt"));
  auto note = platform::ReadFile(f.ws.path() / ".quorvane/scratchpad/alpha.md");
  ASSERT_TRUE(note);
  EXPECT_NE(note->find("note of alpha"), std::string::npos);
  // The folder goes right after the final record.
  size_t trees = 0;
  for (int i = 0; i < 500; ++i) {
    trees = base::Split(base::TrimSpace(test::Git(f.ws.path(), {"worktree", "list"})), "\n").size();
    if (trees == 1) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(trees, 1u);
  EXPECT_EQ(base::TrimSpace(test::Git(f.ws.path(), {"branch", "--list", "worker-" + id})), "worker-" + id);
  for (const auto& e : fs::directory_iterator(platform::TempDir())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("quorvane-worktree-" + id)) << e.path();
  }
}

TEST(SwarmController, EveryAbortEndsTheWorkersEvenAfterTheirParentsRun) {
  Fixture f;
  // The workers' own model call never ends by itself.
  f.model.SetHandler([](const test::HttpRequest& r) {
    const json body = json::parse(r.body);
    if (WorkerGoal(body).empty()) {
      return ToolResults(body) < 2 ? ToolTurn("subagent", {{"prompt", "p"}, {"description", "wait"}})
                                   : TextTurn("started");
    }
    return test::HttpResponse::Chunked({{.data = "", .delay = 120s}});
  });
  auto parent = f.ctl->GetSessions().CreateSession();
  ASSERT_TRUE(f.ctl->Chat(base::Context::Background(), {.SessionID = parent->ID(), .Content = "two workers"}));
  ASSERT_EQ(f.ctl->Swarm().ListSubtasks().size(), 2u);
  // One worker is at its model call, or both are; then the user stops the session.
  for (int i = 0; i < 1200 && f.ctl->Swarm().ListSubtasks()[0].Status == "queued" &&
                  f.ctl->Swarm().ListSubtasks()[1].Status == "queued";
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(f.ctl->GetAborts().AbortSession(parent->ID()));  // no run of it is left
  for (int i = 0; i < 3000; ++i) {
    auto all = f.ctl->Swarm().ListSubtasks();
    if (std::ranges::none_of(all, [](const auto& w) { return w.Status == "queued" || w.Status == "running"; })) break;
    std::this_thread::sleep_for(10ms);
  }
  for (const auto& w : f.ctl->Swarm().ListSubtasks()) {
    EXPECT_EQ(w.Status, "failed") << w.ID;
    EXPECT_TRUE(w.Result == "Aborted by user" || w.Result.starts_with("Error: ")) << w.Result;
  }
}

TEST(SwarmController, AControllerThatGoesEndsItsRunningWorkersFirst) {
  Fixture f;
  f.model.SetHandler([](const test::HttpRequest& r) {
    const json body = json::parse(r.body);
    if (WorkerGoal(body).empty()) {
      return ToolResults(body) < 1 ? ToolTurn("subagent", {{"prompt", "p"}, {"description", "wait"}})
                                   : TextTurn("started");
    }
    return test::HttpResponse::Chunked({{.data = "", .delay = 120s}});
  });
  std::atomic<int> finals{0};
  f.ctl->SetOnTaskProgress([&](const protocol::TaskProgress& p) {
    if (p.Event == "worker_failed" || p.Event == "worker_completed" || p.Event == "mission_timed_out") ++finals;
  });
  auto parent = f.ctl->GetSessions().CreateSession();
  ASSERT_TRUE(f.ctl->Chat(base::Context::Background(), {.SessionID = parent->ID(), .Content = "one worker"}));
  for (int i = 0; i < 1200 && f.model.RequestCount() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(f.model.RequestCount(), 3u);  // the parent's two, the worker's one
  // The worker is inside its model call, in a child controller of its own: both go with
  // the controller, whose parts it uses until it has ended.
  const std::string id = f.ctl->Swarm().ListSubtasks().at(0).ID;
  f.ctl.reset();
  EXPECT_EQ(finals.load(), 1);
  for (const auto& e : fs::directory_iterator(platform::TempDir())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("quorvane-snapshot-" + id)) << e.path();
  }
}

}  // namespace
}  // namespace quorvane::agent
