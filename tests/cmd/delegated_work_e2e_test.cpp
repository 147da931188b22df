// Delegated work through the real daemon and its clients, against a loopback model
// service that answers each worker by its goal: what a worker wrote reaches the
// workspace and its result reaches the session that started it; a swarm task whose
// precondition fails says why and leaves its plan task failed off the board's
// "in_progress"; the language-server tools answer at once that no editor is attached; a
// mode the model chose stays with its session; the board moves only the plan of the
// session it names; a batch worker that changed nothing has failed; and `config set`
// keeps only settings it knows.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "daemon_e2e.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/websocket.hpp"
#include "support/audit_replies.hpp"
#include "support/http_server.hpp"
#include "support/program.hpp"
#include "support/workspace_tree.hpp"

namespace quorvane::cmd {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

// The goal of a worker's conversation (its first user message is "STARTING SUBTASK:
// <goal>\n..."), or "" for a conversation of the user's.
std::string WorkerGoal(const Json& body) {
  for (const auto& m : body["messages"]) {
    if (m["role"] != "user" || !m["content"].is_string()) continue;
    const std::string c = m["content"];
    if (c.starts_with("STARTING SUBTASK: ")) return c.substr(18, c.find('\n') - 18);
  }
  return "";
}

std::string LastUserText(const Json& body) {
  std::string out;
  for (const auto& m : body["messages"]) {
    if (m["role"] == "user" && m["content"].is_string()) out = m["content"];
  }
  return out;
}

// The tool answers since the last user message of `prompt` (all of them when empty).
std::vector<std::string> ToolResults(const Json& body, const std::string& prompt = {}) {
  std::vector<std::string> out;
  for (const auto& m : body["messages"]) {
    if (!prompt.empty() && m["role"] == "user" && m["content"].is_string() && m["content"] == prompt) out.clear();
    if (m["role"] == "tool") out.push_back(m["content"].is_string() ? m["content"].get<std::string>() : "");
  }
  return out;
}

// The model: each prompt of the user plays its script, one turn per model request after
// it (then "done"); a worker plays the script of its goal, one turn per tool answer it
// has had (then completes, saying so).
class Model {
 public:
  Model() {
    test::AnswerAudits(server_);
    server_.SetHandler([this](const test::HttpRequest& r) { return Answer(r); });
  }
  std::string url() const { return server_.url(); }
  void Prompt(const std::string& text, std::vector<test::HttpResponse> turns) {
    std::lock_guard lock(mu_);
    prompts_[text] = std::move(turns);
  }
  void Worker(const std::string& goal, std::vector<test::HttpResponse> turns) {
    std::lock_guard lock(mu_);
    workers_[goal] = std::move(turns);
  }
  // The tool answers the user's conversation had after `prompt`, as of its last request.
  std::vector<std::string> AnswersTo(const std::string& prompt) const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) {
      const Json body = *base::json::Parse(r.body);
      if (WorkerGoal(body).empty() && LastUserText(body) == prompt) out = ToolResults(body, prompt);
    }
    return out;
  }
  // The worker of `goal` waits at its first request until ReleaseWorkers.
  void HoldWorker(const std::string& goal) {
    std::lock_guard lock(mu_);
    held_.insert(goal);
  }
  void ReleaseWorkers() {
    {
      std::lock_guard lock(mu_);
      held_.clear();
    }
    held_cv_.notify_all();
  }
  bool WorkerWaiting(const std::string& goal) {
    std::lock_guard lock(mu_);
    return waiting_.contains(goal);
  }
  size_t WorkerRequests(const std::string& goal) const {
    size_t n = 0;
    for (const auto& r : server_.Requests()) n += WorkerGoal(*base::json::Parse(r.body)) == goal ? 1 : 0;
    return n;
  }

 private:
  test::HttpResponse Answer(const test::HttpRequest& r) {
    const Json body = *base::json::Parse(r.body);
    std::unique_lock lock(mu_);
    if (const std::string goal = WorkerGoal(body); !goal.empty()) {
      if (held_.contains(goal)) {
        waiting_.insert(goal);
        held_cv_.wait_for(lock, 240s, [&] { return !held_.contains(goal); });
      }
      const size_t step = ToolResults(body).size();
      auto it = workers_.find(goal);
      if (it == workers_.end() || step >= it->second.size()) return test::AnswerTurn("w", "TASK_COMPLETE: done");
      return it->second[step];
    }
    const std::string prompt = LastUserText(body);
    size_t turn = 0;
    bool after = false;
    for (const auto& m : body["messages"]) {
      if (m["role"] == "user" && m["content"].is_string() && m["content"] == prompt) {
        after = true;
        turn = 0;
      } else if (after && m["role"] == "assistant") {
        ++turn;
      }
    }
    auto it = prompts_.find(prompt);
    if (it == prompts_.end() || turn >= it->second.size()) return test::AnswerTurn("t", "done");
    return it->second[turn];
  }

  test::HttpServer server_;
  std::mutex mu_;
  std::condition_variable held_cv_;
  std::set<std::string> held_, waiting_;
  std::map<std::string, std::vector<test::HttpResponse>> prompts_, workers_;
};

test::HttpResponse Calls(const std::vector<std::pair<std::string, Json>>& calls) {
  return test::ToolCallsTurn("c", calls);
}
test::HttpResponse Text(const std::string& text) { return test::AnswerTurn("t", text); }

// The daemon's place, its settings letting file edits through without a question.
struct EditingPlace : Place {
  explicit EditingPlace(const Model& model) : Place(model) {
    home.Write(".quorvane/settings.json",
               R"({"provider":{"provider":"openai","model":"mock-model"},)"
               R"("auto_approval":{"enabled":true,"read_files":true,"edit_files":true}})");
  }
};

// One WebSocket client of the daemon.
class Socket {
 public:
  explicit Socket(const Daemon& daemon) {
    const std::string addr = daemon.Addr();
    const auto port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    auto c = platform::ws::Client::Dial(base::Context::Background(), "127.0.0.1", port);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    if (c) conn_ = std::move(*c);
  }
  Json Call(const std::string& type, const Json& payload) {
    const std::string id = "q" + std::to_string(++ids_);
    EXPECT_TRUE(conn_->Send(base::json::Dump(Json{{"id", id}, {"type", type}, {"payload", payload}})));
    return Until([&](const Json& j) { return j.value("id", Json()) == Json(id); });
  }
  // The first message (read or still to come) that `want` accepts; null after 4 minutes.
  Json Until(const std::function<bool(const Json&)>& want) {
    for (const auto& j : seen_) {
      if (want(j)) return j;
    }
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 240s);
    for (;;) {
      auto text = conn_->Read(ctx);
      if (!text) return Json();
      auto j = base::json::Parse(*text);
      if (!j) continue;
      seen_.push_back(*j);
      if (want(*j)) return *j;
    }
  }

 private:
  std::unique_ptr<platform::ws::Client> conn_;
  std::vector<Json> seen_;
  int ids_ = 0;
};

std::string ReadText(const fs::path& p) {
  auto t = platform::ReadFile(p);
  return t ? *t : std::string();
}

// A worker handed work with `subagent` writes a file in a workspace that is no git
// repository: the file reaches the workspace, and the worker's result (with what became
// of its file) reaches the session, which `sessions resume` shows after the run.
TEST(DelegatedWork, ASubAgentsFileAndResultReachTheWorkspaceAndTheSession) {
  Model model;
  EditingPlace place(model);
  model.Prompt("hand it over", {Calls({{"subagent", {{"prompt", "write sub.txt"}, {"description", "write sub"}}}}),
                                Text("Sub-agent started.")});
  model.Worker("write sub", {Calls({{"write_file", {{"path", "sub.txt"}, {"content", "by the worker\n"}}}}),
                             Text("TASK_COMPLETE: wrote sub.txt")});
  Daemon daemon(place);
  const Outcome r = Client(place, {"run", "--server-addr", daemon.Addr(), "hand it over"});
  ASSERT_EQ(r.code, 0) << r.out << r.err << daemon.Log();
  // The client's row of the call names the work and the worker the tool started.
  EXPECT_NE(r.out.find("[subagent] write sub \u2022 agent-"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("). "), std::string::npos) << r.out;

  ASSERT_TRUE(Eventually([&] { return ReadText(place.ws.path() / "sub.txt") == "by the worker\n"; }, 120s))
      << daemon.Log();
  Outcome resumed;
  ASSERT_TRUE(Eventually(
      [&] {
        resumed = Client(place, {"sessions", "resume", "--server-addr", daemon.Addr()});
        return resumed.out.find("<status>completed</status>") != std::string::npos;
      },
      60s))
      << resumed.out << resumed.err;
  EXPECT_NE(resumed.out.find("wrote sub.txt"), std::string::npos) << resumed.out;
  EXPECT_NE(resumed.out.find("Changes copied into the workspace: sub.txt"), std::string::npos) << resumed.out;
  // Nothing else of the worker's folder came back.
  std::set<std::string> files;
  for (auto it = fs::recursive_directory_iterator(place.ws.path()); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".quorvane") {
      it.disable_recursion_pending();
    } else if (it->is_regular_file()) {
      files.insert(fs::relative(it->path(), place.ws.path()).string());
    }
  }
  EXPECT_EQ(files, (std::set<std::string>{"sub.txt"}));
}

// A background worker's edit, which the settings do not approve, is asked in the
// `quorvane chat` that started it, which stays open at its prompt: the answer there lets
// it through; the chat then takes its next prompt as before.
TEST(DelegatedWork, AWorkersQuestionReachesTheOpenChatThatStartedIt) {
  Model model;
  Place place(model);  // no edit is approved without a question
  model.Prompt("hand it over", {Calls({{"subagent", {{"prompt", "write sub.txt"}, {"description", "write sub"}}}}),
                                Text("Sub-agent started.")});
  model.Worker("write sub", {Calls({{"write_file", {{"path", "sub.txt"}, {"content", "by the worker\n"}}}}),
                             Text("TASK_COMPLETE: wrote sub.txt")});
  model.Prompt("and now", {Text("ANSWERED-NEXT")});
  model.HoldWorker("write sub");
  Daemon daemon(place);
  TmuxUI chat(place.home.path(), place.ws.path(), place.env, "qv-chat",
              TmuxUI::Command{.args = {"chat", "--server-addr", daemon.Addr()}, .ready = "You >"});
  chat.Send("hand it over");
  ASSERT_TRUE(chat.Shows("Sub-agent started.")) << chat.Screen();
  // The chat waits at its next prompt when the worker asks.
  ASSERT_TRUE(Eventually([&] { return base::Split(chat.Screen(), "You >").size() >= 3; })) << chat.Screen();
  model.ReleaseWorkers();
  ASSERT_TRUE(chat.Shows("Write to file `sub.txt`", 120s)) << chat.Screen() << daemon.Log();
  ASSERT_TRUE(chat.Shows("[approval] choice (1-3) >")) << chat.Screen();
  chat.Send("1");
  // Then the edit itself, as every client of the daemon reviews it.
  ASSERT_TRUE(chat.Shows("apply this edit? [y/N]", 120s)) << chat.Screen();
  chat.Send("y");
  ASSERT_TRUE(Eventually([&] { return ReadText(place.ws.path() / "sub.txt") == "by the worker\n"; }, 120s))
      << chat.Screen() << daemon.Log();
  chat.Send("and now");
  EXPECT_TRUE(chat.Shows("ANSWERED-NEXT")) << chat.Screen();
}

// With no front end open when the worker asks (`quorvane run` has ended), the question
// fails and the session that started the work is told which question and why.
TEST(DelegatedWork, WithNoFrontEndOpenTheSessionIsToldWhichQuestionFailedAndWhy) {
  Model model;
  Place place(model);
  model.Prompt("hand it over", {Calls({{"subagent", {{"prompt", "write sub.txt"}, {"description", "write sub"}}}}),
                                Text("Sub-agent started.")});
  model.Worker("write sub", {Calls({{"write_file", {{"path", "sub.txt"}, {"content", "by the worker\n"}}}}),
                             Text("TASK_COMPLETE: could not write")});
  model.HoldWorker("write sub");
  Daemon daemon(place);
  const Outcome r = Client(place, {"run", "--session", "left", "--server-addr", daemon.Addr(), "hand it over"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  model.ReleaseWorkers();
  Outcome resumed;
  ASSERT_TRUE(Eventually(
      [&] {
        resumed = Client(place, {"sessions", "resume", "left", "--server-addr", daemon.Addr()});
        return base::Contains(resumed.out, "<task-notification>");
      },
      120s))
      << resumed.out << resumed.err << daemon.Log();
  // The worker's end names the question it could not put to anyone, and why.
  EXPECT_TRUE(base::Contains(resumed.out, "Questions it could not ask:")) << resumed.out;
  EXPECT_TRUE(base::Contains(resumed.out, "Write to file `sub.txt`”: no client is connected to answer")) << resumed.out;
  EXPECT_FALSE(fs::exists(place.ws.path() / "sub.txt"));
}

// A task whose precondition fails: the worker fails naming the command and why (its
// exit status, or a question about it nobody was there to answer once the run's client
// had gone), the session keeps that reason, and the task is "failed" and no longer in
// the board's "in_progress" column; a task whose precondition holds is done.
TEST(DelegatedWork, ASwarmTaskWhosePreconditionFailsSaysWhyAndLeavesTheBoardInStep) {
  struct Case {
    std::string name, approvals, reason, readme_status;
    std::string unasked;  // what the worker's end says of the question it could not ask
  } cases[] = {
      {"safe commands run", R"("execute_safe_commands":true)", "precondition failed: 'ls marker.txt' error: exit status 2",
       "done", ""},
      {"nobody to approve", R"("read_files":true)",
       "precondition failed: 'ls marker.txt' error: not approved: ", "failed",
       "Questions it could not ask:\n- “Mode: 💻 Code Do you allow Quorvane to perform the following action? Execute "
       "command: ls marker.txt”: no client is connected to answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model model;
    EditingPlace place(model);
    place.home.Write(".quorvane/settings.json", R"({"provider":{"provider":"openai","model":"mock-model"},)"
                                                R"("auto_approval":{"enabled":true,)" + c.approvals + "}}");
    const std::string session = "swarm-pre";
    model.Prompt("plan it", {Calls({{"create_task",
                                     {{"title", "needs the marker"},
                                      {"description", "needs the marker"},
                                      {"preconditions", Json::array({"ls marker.txt"})}}},
                                    {"create_task",
                                     {{"title", "needs the readme"},
                                      {"description", "needs the readme"},
                                      {"preconditions", Json::array({"ls README.md"})}}}}),
                             Calls({{"start_swarm", {{"confirm", true}}}}), Text("Started.")});
    model.Worker("needs the readme", {Text("TASK_COMPLETE: the readme is there")});
    place.ws.Write("README.md", "readme\n");
    Daemon daemon(place);
    const Outcome r = Client(place, {"run", "--session", session, "--server-addr", daemon.Addr(), "plan it"});
    ASSERT_EQ(r.code, 0) << r.out << r.err << daemon.Log();

    // The plan file as it was last written: a failed task is off the board's
    // "in_progress" column, a done one in "done".
    const fs::path plan = place.Sessions() / session / "plan.json";
    Json tasks;
    ASSERT_TRUE(Eventually(
        [&] {
          auto parsed = base::json::Parse(ReadText(plan));
          if (!parsed || !parsed->is_array() || parsed->size() != 2) return false;
          tasks = *parsed;
          return tasks[0].value("status", "") == "failed" && tasks[1].value("status", "") == c.readme_status;
        },
        120s))
        << ReadText(plan) << daemon.Log();
    EXPECT_EQ(tasks[0].value("column", ""), "backlog") << tasks.dump();
    EXPECT_EQ(tasks[1].value("column", ""), c.readme_status == "done" ? "done" : "backlog") << tasks.dump();
    EXPECT_EQ(model.WorkerRequests("needs the marker"), 0u);

    // The session the swarm was started from keeps each worker's end, the reason included.
    Outcome resumed;
    ASSERT_TRUE(Eventually(
        [&] {
          resumed = Client(place, {"sessions", "resume", session, "--server-addr", daemon.Addr()});
          return base::Split(resumed.out, "<task-notification>").size() == 3;
        },
        60s))
        << resumed.out << resumed.err;
    EXPECT_NE(resumed.out.find(c.reason), std::string::npos) << resumed.out;
    // The question nobody was there to answer is named, and why.
    if (!c.unasked.empty()) {
      auto state = base::json::Parse(resumed.out);
      ASSERT_TRUE(state) << resumed.out;
      bool told = false;
      for (const auto& m : (*state)["payload"]["messages"]) {
        told = told || (m["content"].is_string() && base::Contains(m["content"].get<std::string>(), c.unasked));
      }
      EXPECT_TRUE(told) << resumed.out;
    }
  }
}

// Without an editor the language-server tools answer at once that none is attached, and
// get_symbols is read like get_definitions (no question, and not as an MCP tool).
TEST(DelegatedWork, LanguageServerToolsSayNoEditorIsAttached) {
  Model model;
  EditingPlace place(model);
  place.ws.Write("a.cpp", "int main() {}\n");
  model.Prompt("symbols please", {Calls({{"get_symbols", {{"path", "a.cpp"}}}}),
                                  Calls({{"get_definitions", {{"path", "a.cpp"}, {"line", 1}, {"character", 4}}}}),
                                  Text("none")});
  Daemon daemon(place);
  const auto started = std::chrono::steady_clock::now();
  const Outcome r = Client(place, {"run", "--server-addr", daemon.Addr(), "symbols please"});
  ASSERT_EQ(r.code, 0) << r.out << r.err << daemon.Log();
  // Far below the five minutes the daemon once waited for an answer no client gives.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 120s);
  const auto answers = model.AnswersTo("symbols please");
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& a : answers) EXPECT_NE(a.find("no editor is attached"), std::string::npos) << a;
  EXPECT_EQ((r.out + r.err).find("MCP"), std::string::npos) << r.out << r.err;
}

// A mode the model switched to in one session is that session's: another session starts
// in the first mode and may write, and the first session keeps its own mode.
TEST(DelegatedWork, AModeBelongsToTheSessionThatChoseIt) {
  Model model;
  EditingPlace place(model);
  model.Prompt("plan only", {Calls({{"switch_mode", {{"mode", "architect"}}}}), Text("Now planning.")});
  model.Prompt("write it", {Calls({{"write_file", {{"path", "b.txt"}, {"content", "b\n"}}}}), Text("Wrote it.")});
  model.Prompt("write more", {Calls({{"write_file", {{"path", "a.txt"}, {"content", "a\n"}}}}), Text("Tried.")});
  Daemon daemon(place);
  auto run = [&](const std::string& session, const std::string& prompt) {
    const Outcome r = Client(place, {"run", "--session", session, "--server-addr", daemon.Addr(), prompt});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    return r;
  };
  run("mode-a", "plan only");
  run("mode-b", "write it");
  EXPECT_EQ(ReadText(place.ws.path() / "b.txt"), "b\n");
  auto answers = model.AnswersTo("write it");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].find("denied"), std::string::npos) << answers[0];

  // The refused call is shown as refused, with the reason.
  const Outcome refused = run("mode-a", "write more");
  EXPECT_NE(refused.out.find("[error] ⚠️ Action denied: Tool 'write_file' is not allowed in architect mode."),
            std::string::npos)
      << refused.out;
  EXPECT_FALSE(fs::exists(place.ws.path() / "a.txt"));
  answers = model.AnswersTo("write more");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_NE(answers[0].find("write_file"), std::string::npos) << answers[0];
}

// In the full-screen UI: a call the session's mode refuses has its row, with the reason,
// and a new session starts in the first mode, where the same write goes through.
TEST(DelegatedWork, TheUIShowsARefusedCallAndANewSessionStartsInTheFirstMode) {
  Model model;
  EditingPlace place(model);
  model.Prompt("plan only", {Calls({{"switch_mode", {{"mode", "architect"}}}}), Text("Now planning.")});
  model.Prompt("write more", {Calls({{"write_file", {{"path", "a.txt"}, {"content", "a\n"}}}}), Text("Tried it.")});
  model.Prompt("write it", {Calls({{"write_file", {{"path", "b.txt"}, {"content", "b\n"}}}}), Text("Wrote it.")});
  Terminal ui(place, "qv-delegated");
  ui.Send("plan only");
  ASSERT_TRUE(ui.Shows("Now planning.")) << ui.Screen();
  ui.Send("write more");
  ASSERT_TRUE(ui.Shows("Tried it.")) << ui.Screen();
  EXPECT_TRUE(ui.Shows("not allowed in architect mode", 10s)) << ui.Screen();
  EXPECT_FALSE(fs::exists(place.ws.path() / "a.txt"));
  ASSERT_TRUE(ui.Idle()) << ui.Screen();
  ui.Send("/new");
  ASSERT_TRUE(ui.Shows("New session")) << ui.Screen();
  ui.Send("write it");
  ASSERT_TRUE(ui.Shows("Wrote it.")) << ui.Screen();
  EXPECT_EQ(ReadText(place.ws.path() / "b.txt"), "b\n");
}

// The board's set_column moves the task of the session it names, and refuses a session
// that does not exist; the main plan is left alone either way.
TEST(DelegatedWork, SetColumnActsOnTheNamedSessionsPlanOnly) {
  Model model;
  EditingPlace place(model);
  model.Prompt("task one", {Calls({{"create_task", {{"title", "first of one"}}}, {"create_task", {{"title", "second of one"}}}}),
                            Text("ok")});
  model.Prompt("task two", {Calls({{"create_task", {{"title", "first of two"}}}, {"create_task", {{"title", "second of two"}}}}),
                            Text("ok")});
  Daemon daemon(place);
  for (const auto& [session, prompt] : {std::pair{"dp1", "task one"}, std::pair{"dp2", "task two"}}) {
    const Outcome r = Client(place, {"run", "--session", session, "--server-addr", daemon.Addr(), prompt});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }
  Socket board(daemon);
  // dp2 ran last: its plan is the main one.
  Json moved = board.Call("set_column", {{"session_id", "dp1"}, {"taskId", "2"}, {"column", "done"}});
  EXPECT_EQ(moved.value("error", ""), "") << moved.dump();
  auto plan_of = [&](const std::string& session) {
    auto parsed = base::json::Parse(ReadText(place.Sessions() / session / "plan.json"));
    return parsed ? *parsed : Json();
  };
  EXPECT_EQ(plan_of("dp1")[1].value("status", ""), "done") << plan_of("dp1").dump();
  EXPECT_EQ(plan_of("dp1")[1].value("column", ""), "done");
  EXPECT_EQ(plan_of("dp2")[1].value("status", ""), "pending") << plan_of("dp2").dump();
  EXPECT_EQ(plan_of("dp2")[1].value("column", ""), "backlog");

  Json refused = board.Call("set_column", {{"session_id", "nobody"}, {"taskId", "2"}, {"column", "done"}});
  EXPECT_EQ(refused.value("error", ""), "session nobody not found") << refused.dump();
  EXPECT_EQ(plan_of("dp2")[1].value("status", ""), "pending");
}

// A batch worker that ends without changing anything (its one edit refused) has
// failed, and applying it is refused with a typed answer.
TEST(DelegatedWork, ABatchWorkerThatChangedNothingHasFailed) {
  Model model;
  EditingPlace place(model);
  place.home.Write(".gitconfig", "[user]\n\tname = Tester\n\temail = tester@example.invalid\n");
  place.ws.Write("README.md", "batch\n");
  for (const auto& args : std::vector<std::vector<std::string>>{{"init", "-q"}, {"add", "."}, {"commit", "-q", "-m", "first"}}) {
    platform::env::ScopedEnv h("HOME", place.home.path().string());
    test::Git(place.ws.path(), args);
  }
  // Outside its worktree: refused.
  model.Worker("w-refused", {Calls({{"write_file", {{"path", "/etc/quorvane-batch.txt"}, {"content", "x"}}}}),
                             Text("TASK_COMPLETE: wrote it")});
  Daemon daemon(place);
  Socket user(daemon);
  Json created = user.Call("batch_run_create", {{"goal", "write"}, {"workers", Json::array({"w-refused"})}});
  ASSERT_EQ(created.value("error", ""), "") << created.dump();
  const std::string run_id = created["payload"].value("id", "");
  ASSERT_FALSE(run_id.empty()) << created.dump();
  ASSERT_EQ(user.Call("batch_run_start", {{"run_id", run_id}}).value("error", ""), "");
  const Json finished = user.Until([](const Json& j) {
    return j.value("type", "") == "batch_event" && j["payload"].value("event", "") == "run_finished";
  });
  ASSERT_FALSE(finished.is_null()) << daemon.Log();
  EXPECT_EQ(finished["payload"].value("status", ""), "failed") << finished.dump();
  EXPECT_GE(model.WorkerRequests("w-refused"), 2u);

  Json list = user.Call("batch_run_list", Json::object());
  const Json& worker = list["payload"]["runs"][0]["workers"][0];
  EXPECT_EQ(worker.value("status", ""), "failed") << worker.dump();
  EXPECT_NE(worker.value("error", "").find("changed no file"), std::string::npos) << worker.dump();

  Json applied = user.Call("batch_worker_apply", {{"worker_id", worker.value("id", "")}});
  EXPECT_EQ(applied.value("type", ""), "response") << applied.dump();
  EXPECT_FALSE(applied.value("error", "").empty()) << applied.dump();
}

// `config set` keeps a setting it knows and refuses one it does not, exiting non-zero
// and keeping nothing.
TEST(DelegatedWork, ConfigSetRefusesAKeyThatNamesNoSetting) {
  Model model;
  Place place(model);
  const fs::path settings = place.home.path() / ".quorvane" / "settings.json";
  const std::string before = ReadText(settings);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"config", "set", "provider.base_url", "http://127.0.0.1:9/v1"}, "unknown setting \"provider.base_url\""},
      {{"config", "set", "no_such_setting", "1"}, "unknown setting \"no_such_setting\""},
      {{"config", "set", "tools.no_such_switch", "true"}, "unknown setting \"tools.no_such_switch\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    const Outcome r = Client(place, c.args);
    EXPECT_NE(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(ReadText(settings), before);
  }
  const Outcome kept = Client(place, {"config", "set", "provider.model", "other-model"});
  EXPECT_EQ(kept.code, 0) << kept.out << kept.err;
  const Outcome got = Client(place, {"config", "get", "provider.model"});
  EXPECT_NE(got.out.find("other-model"), std::string::npos) << got.out << got.err;
}

}  // namespace
}  // namespace quorvane::cmd
