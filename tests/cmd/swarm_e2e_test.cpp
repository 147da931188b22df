// A swarm of workers as an editor meets it through the real sidecar (`quorvane --stdio`)
// on a git workspace, against the loopback model service answering each worker by its
// goal: workers run in worktrees of their own, report back with task notifications,
// leave their notes in the workspace's scratchpad and nothing else there (their files
// are committed on their branches, which their results name), and the editor's stop
// ends them all.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/task_group.hpp"
#include "base/text.hpp"
#include "platform/fs.hpp"
#include "sidecar_process.hpp"
#include "support/audit_replies.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/program.hpp"
#include "support/workspace_tree.hpp"

namespace quorvane::cmd {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

// The model's turns: tool calls, or a plain answer.
test::HttpResponse CallsTurn(const std::vector<std::pair<std::string, Json>>& calls) {
  return test::ToolCallsTurn("r", calls);
}
test::HttpResponse TextTurn(const std::string& text) { return test::AnswerTurn("t", text); }

// The goal of a worker's conversation (its first message is "STARTING SUBTASK: <goal>\n"),
// or "" for the parent's.
std::string WorkerGoal(const Json& body) {
  for (const auto& m : body["messages"]) {
    if (m["role"] != "user" || !m["content"].is_string()) continue;
    const std::string c = m["content"];
    if (c.starts_with("STARTING SUBTASK: ")) return c.substr(18, c.find('\n') - 18);
  }
  return "";
}

// The tool answers of a request, in order; with `prompt`, those after the last user
// message of that text.
std::vector<std::string> ToolResults(const Json& body, const std::string& prompt = {}) {
  std::vector<std::string> out;
  for (const auto& m : body["messages"]) {
    if (!prompt.empty() && m["role"] == "user" && m["content"].is_string() && m["content"] == prompt) out.clear();
    if (m["role"] == "tool") out.push_back(m["content"].is_string() ? m["content"].get<std::string>() : "");
  }
  return out;
}

// The model service: a worker whose goal is "write <name>" writes <name>.txt in its
// folder, leaves the note <name> and completes; one whose goal is "wait <name>" never
// gets an answer. Each chat message of the parent plays its own script, turn by turn
// (a turn after the script's end answers "done").
class SwarmModel {
 public:
  SwarmModel() {
    test::AnswerAudits(server_);
    server_.SetHandler([this](const test::HttpRequest& r) { return Answer(r); });
  }
  test::HttpServer& Server() { return server_; }
  // Workers get no answer until released (the parent's run ends first).
  void HoldWorkers() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void ReleaseWorkers() {
    std::lock_guard lock(mu_);
    held_ = false;
    released_.notify_all();
  }
  // The scripts of the parent's messages, by the text the user typed.
  void Script(const std::string& prompt, std::vector<test::HttpResponse> turns) {
    std::lock_guard lock(mu_);
    scripts_[prompt] = std::move(turns);
  }
  // The tool answers the parent's last request for `prompt` carried.
  std::vector<std::string> ParentToolResults(const std::string& prompt) {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) {
      Json body = *base::json::Parse(r.body);
      if (WorkerGoal(body).empty() && LastUserText(body) == prompt) out = ToolResults(body, prompt);
    }
    return out;
  }
  size_t WorkerRequests(const std::string& goal) {
    size_t n = 0;
    for (const auto& r : server_.Requests()) n += WorkerGoal(*base::json::Parse(r.body)) == goal ? 1 : 0;
    return n;
  }

 private:
  static std::string LastUserText(const Json& body) {
    std::string out;
    for (const auto& m : body["messages"]) {
      if (m["role"] == "user" && m["content"].is_string()) out = m["content"];
    }
    return out;
  }
  test::HttpResponse Answer(const test::HttpRequest& r) {
    const Json body = *base::json::Parse(r.body);
    const std::string goal = WorkerGoal(body);
    const size_t step = ToolResults(body).size();
    if (goal.starts_with("wait ")) return test::HttpResponse::Chunked({{.data = "", .delay = 120s}});
    if (goal.starts_with("write ")) {
      {
        std::unique_lock lock(mu_);
        released_.wait_for(lock, 120s, [&] { return !held_; });
      }
      const std::string name = goal.substr(6);
      if (step == 0) return CallsTurn({{"write_file", {{"path", name + ".txt"}, {"content", "by " + name + "\n"}}}});
      if (step == 1) return CallsTurn({{"write_scratchpad", {{"name", name}, {"content", "note of " + name}}}});
      return TextTurn("TASK_COMPLETE: wrote " + name);
    }
    // The parent: its turns count the tool answers since the user's message.
    std::lock_guard lock(mu_);
    const std::string prompt = LastUserText(body);
    size_t turn = 0;
    bool after_prompt = false;
    for (const auto& m : body["messages"]) {
      if (m["role"] == "user" && m["content"].is_string() && m["content"] == prompt) {
        after_prompt = true;
        turn = 0;
      } else if (after_prompt && m["role"] == "assistant") {
        ++turn;
      }
    }
    auto it = scripts_.find(prompt);
    if (it == scripts_.end() || turn >= it->second.size()) return TextTurn("done");
    return it->second[turn];
  }

  test::HttpServer server_;
  std::mutex mu_;
  std::condition_variable released_;
  bool held_ = false;
  std::map<std::string, std::vector<test::HttpResponse>> scripts_;
};

Json Chat(const std::string& id, const std::string& content) {
  return {
      {"id", id}, {"type", "chat_message"}, {"payload", {{"content", content}, {"session_id", "s1"}, {"via", "cli"}}}};
}

// The sidecar's worker records of one event, in order.
std::vector<Json> WorkerRecords(Sidecar& side, const std::string& event) {
  std::vector<Json> out;
  for (const auto& l : side.Lines()) {
    if (l["type"] == "task_progress" && l["payload"].value("event", "") == event) out.push_back(l["payload"]);
  }
  return out;
}

// Waits (up to two minutes) until the sidecar sent `n` records of the event.
bool WaitForRecords(Sidecar& side, const std::string& event, size_t n) {
  for (int i = 0; i < 1200; ++i) {
    if (WorkerRecords(side, event).size() >= n) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The workspace's git worktrees: the workspace alone once every worker's folder is gone,
// which happens right after its final record (waited for up to ten seconds).
size_t Worktrees(const fs::path& ws) {
  size_t n = 0;
  for (int i = 0; i < 500; ++i) {
    n = base::Split(base::TrimSpace(test::Git(ws, {"worktree", "list"})), "\n").size();
    if (n == 1) break;
    std::this_thread::sleep_for(20ms);
  }
  return n;
}

// Every file of the workspace but its .git and .quorvane folders, with its content.
std::map<std::string, std::string> Files(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name == ".git" || name == ".quorvane")) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[fs::relative(it->path(), root).string()] = test::ReadAll(it->path());
  }
  return out;
}

TEST(SwarmEndToEnd, WorkersRunInTheirOwnTreesReportBackAndStopWithTheEditor) {
  test::TempDir home("qv-swarm-e2e-home");
  test::TempDir ws("qv-swarm-e2e-ws");
  home.Write(".gitconfig",
             "[user]\n\tname = Tester\n\temail = tester@example.invalid\n[init]\n\tdefaultBranch = main\n");
  SwarmModel model;
  ws.Write("config/providers.yaml",
           "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n"
           "    base_url: " +
               model.Server().url() +
               "/v1\n"
               "    models:\n      - {id: mock-model, supports_tools: true}\n");
  home.Write(
      ".quorvane/settings.json",
      R"({"provider":{"provider":"openai","model":"mock-model"},"auto_approval":{"enabled":true,"read_files":true,"edit_files":true}})");
  ws.Write("README.md", "the project\n");
  ws.Write(".gitignore", ".quorvane/\n");
  test::Git(ws.path(), {"init", "-q"});
  test::Git(ws.path(), {"add", "."});
  test::Git(ws.path(), {"commit", "-q", "-m", "base"});
  ws.Write("README.md", "the project, edited\n");  // uncommitted: the workers see it, nobody changes it
  const auto files_before = Files(ws.path());

  auto task = [](const std::string& title) {
    return std::pair<std::string, Json>{"create_task", {{"title", title}, {"description", title + ", in detail"}}};
  };
  model.Script("plan and start", {CallsTurn({task("write alpha"), task("write beta"), task("write gamma")}),
                                  CallsTurn({{"start_swarm", {{"confirm", true}}}}), TextTurn("Two workers started.")});
  model.Script("start the rest", {CallsTurn({{"start_swarm", {{"confirm", true}}}}), TextTurn("One more started.")});

  Sidecar side(home.path(), ws.path(), {"OPENAI_API_KEY=sk-e2e", "QUORVANE_ENABLE_PROJECT_ENV_LOCAL=1"});
  side.Send({{"id", "c"}, {"type", "create_session"}, {"payload", {{"session_id", "s1"}}}});
  ASSERT_EQ(side.Answer("c")["type"], "session_created") << side.Err();

  // 1. Three tasks; a swarm takes the first two (two at a time), a second one the third.
  // The run that started the workers ends before they do.
  model.HoldWorkers();
  side.Send(Chat("m1", "plan and start"));
  ASSERT_EQ(side.Answer("m1")["payload"]["status"], "done") << side.Err();
  model.ReleaseWorkers();
  auto answers = model.ParentToolResults("plan and start");
  ASSERT_EQ(answers.size(), 4u);
  const auto first_swarm = base::Split(answers[3], "\n");
  ASSERT_EQ(first_swarm.size(), 3u) << answers[3];
  EXPECT_EQ(first_swarm[0], "Swarm started with 2 worker(s) from the runnable plan:");
  EXPECT_TRUE(first_swarm[1].starts_with("agent-") && first_swarm[1].ends_with(" -> write alpha")) << answers[3];
  EXPECT_TRUE(first_swarm[2].starts_with("agent-") && first_swarm[2].ends_with(" -> write beta")) << answers[3];
  ASSERT_TRUE(WaitForRecords(side, "worker_completed", 2)) << side.Err();
  side.Send(Chat("m2", "start the rest"));
  ASSERT_EQ(side.Answer("m2")["payload"]["status"], "done") << side.Err();
  answers = model.ParentToolResults("start the rest");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].starts_with("Swarm started with 1 worker(s) from the runnable plan:\nagent-")) << answers[0];
  EXPECT_TRUE(answers[0].ends_with(" -> write gamma")) << answers[0];
  ASSERT_TRUE(WaitForRecords(side, "worker_completed", 3)) << side.Err();

  // Each worker's last word reached the parent's session after its run had ended.
  for (const std::string name : {"alpha", "beta", "gamma"}) {
    EXPECT_TRUE(side.WaitFor([&](const Json& l) {
      return l["type"] == "chat_update" && l["payload"]["session_id"] == "s1" &&
             l["payload"]["message"].value("content", "") == "TASK_COMPLETE: wrote " + name &&
             !l["payload"]["message"].value("isStreaming", false);
    })) << name;
  }

  for (const auto& r : WorkerRecords(side, "worker_spawned")) {
    EXPECT_EQ(r["summary"], "Worker queued. Concurrency limit: 2 at a time.");
    EXPECT_EQ(r["session_id"], "s1");
  }
  // Each completion carries its task notification; the task holds the worker's result.
  side.Send({{"id", "g1"}, {"type", "get_tasks"}, {"payload", Json::object()}});
  const Json tasks = side.Answer("g1")["payload"]["tasks"];
  ASSERT_EQ(tasks.size(), 3u) << tasks.dump();
  std::map<std::string, std::string> task_of;  // worker -> plan task
  for (const auto& r : WorkerRecords(side, "worker_completed")) {
    const std::string id = r["agent_identifier"];
    const std::string title = r["task_name"];
    // The worker's file is committed on its branch, which its result names.
    const std::string result = R"({"status":"success","summary":"wrote )" + title.substr(6) +
                               R"(","artifacts":["Changes committed on branch worker-)" + id + ": " +
                               title.substr(6) + R"(.txt"]})";
    EXPECT_EQ(r["result"], result);
    EXPECT_EQ(test::Git(ws.path(), {"show", "worker-" + id + ":" + title.substr(6) + ".txt"}),
              "by " + title.substr(6) + "\n");
    const std::string plan_task = r.value("parent_task_id", "");
    task_of[id] = plan_task;
    EXPECT_EQ(r["summary"], "<task-notification>\n<task-id>" + id + "</task-id>\n<plan-task-id>" + plan_task +
                                "</plan-task-id>\n<status>completed</status>\n<summary>" + title +
                                "</summary>\n<result>" + result + "</result>\n</task-notification>");
    const auto t = std::ranges::find_if(tasks, [&](const Json& t) { return t["id"] == plan_task; });
    ASSERT_NE(t, tasks.end()) << plan_task;
    EXPECT_EQ((*t)["title"], title);
    EXPECT_EQ((*t)["status"], "done");
    EXPECT_EQ((*t)["output"], result);
  }
  EXPECT_EQ(task_of.size(), 3u);

  // 2. The model asks after a worker: its status text.
  const std::string first = task_of.begin()->first;
  model.Script("how is it going", {CallsTurn({{"command_status", {{"id", first}}}}), TextTurn("It is done.")});
  side.Send(Chat("m3", "how is it going"));
  ASSERT_EQ(side.Answer("m3")["payload"]["status"], "done") << side.Err();
  auto status = model.ParentToolResults("how is it going");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_TRUE(status[0].starts_with("Worker: " + first + "\nStatus: completed\nGoal: write ")) << status[0];
  EXPECT_NE(status[0].find("\nResult: {\"status\":\"success\""), std::string::npos) << status[0];
  EXPECT_NE(status[0].find("Do not call command_status for this worker again"), std::string::npos) << status[0];

  // 3. The workspace: its files as they were, the three notes in its scratchpad, one tree.
  EXPECT_EQ(Files(ws.path()), files_before);
  for (const std::string name : {"alpha", "beta", "gamma"}) {
    EXPECT_NE(test::ReadAll(ws.path() / ".quorvane/scratchpad" / (name + ".md")).find("note of " + name),
              std::string::npos)
        << name;
  }
  EXPECT_EQ(Worktrees(ws.path()), 1u);

  // 4. A second swarm whose workers are at their model calls: the editor's stop ends
  // them, and their tasks failed rather than done.
  model.Script("slow swarm", {CallsTurn({task("wait one"), task("wait two")}),
                              CallsTurn({{"start_swarm", {{"confirm", true}}}}), TextTurn("Started.")});
  side.Send(Chat("m4", "slow swarm"));
  ASSERT_EQ(side.Answer("m4")["payload"]["status"], "done") << side.Err();
  for (int i = 0; i < 1200 && (model.WorkerRequests("wait one") == 0 || model.WorkerRequests("wait two") == 0); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(model.WorkerRequests("wait one"), 1u);
  ASSERT_EQ(model.WorkerRequests("wait two"), 1u);
  side.Send({{"id", "a"}, {"type", "abort_chat"}, {"payload", {{"session_id", "s1"}}}});
  EXPECT_EQ(side.Answer("a")["type"], "aborted");
  ASSERT_TRUE(WaitForRecords(side, "worker_aborted", 2)) << side.Err();
  ASSERT_TRUE(WaitForRecords(side, "worker_failed", 2)) << side.Err();
  std::set<std::string> stopped;
  for (const auto& r : WorkerRecords(side, "worker_failed")) {
    stopped.insert(r["task_name"]);
    // the run's error, or the abort when the cancelled run still answered
    const std::string result = r["result"];
    EXPECT_TRUE(result.starts_with("Error: ") || result == "Aborted by user") << r.dump();
  }
  EXPECT_EQ(stopped, (std::set<std::string>{"wait one", "wait two"}));
  side.Send({{"id", "g2"}, {"type", "get_tasks"}, {"payload", Json::object()}});
  const Json after = side.Answer("g2")["payload"]["tasks"];
  ASSERT_EQ(after.size(), 5u) << after.dump();
  EXPECT_EQ(after[3]["status"], "failed");
  EXPECT_EQ(after[4]["status"], "failed");
  EXPECT_EQ(Worktrees(ws.path()), 1u);
  EXPECT_EQ(Files(ws.path()), files_before);
}

}  // namespace
}  // namespace quorvane::cmd
