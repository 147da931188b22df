// What a run reports, through the real program on a scripted loopback model: the code
// graph's look-ups find what its index holds, a workflow that did not complete fails its
// command as a failed run does, a model the daemon refuses is not kept as the default,
// and a client hears of a tool's result as much as the tool's card shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "daemon_e2e.hpp"
#include "platform/fs.hpp"
#include "sidecar_process.hpp"
#include "support/audit_replies.hpp"
#include "support/http_server.hpp"
#include "support/program.hpp"

namespace quorvane::cmd {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

// The model turns of a request: what its tools answered so far picks the next turn.
using Script = std::function<test::HttpResponse(const test::HttpRequest&)>;

std::unique_ptr<test::HttpServer> ModelOf(Script script) {
  auto model = std::make_unique<test::HttpServer>(std::move(script));
  test::AnswerAudits(*model);
  return model;
}

// A HOME whose settings name the model service at `url`, and a workspace.
struct Home {
  explicit Home(const std::string& url, const std::string& settings_extra = "") {
    home.Write(".quorvane/settings.json",
               R"({"provider":{"provider":"openai","model":"mock-model"})" + settings_extra + "}");
    home.Write(".quorvane/providers.yaml", "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n"
                                           "    base_url: " + url + "/v1\n"
                                           "    models:\n      - {id: mock-model, supports_tools: true}\n");
  }
  Json Settings() const {
    auto j = base::json::Parse(platform::ReadFile(home.path() / ".quorvane/settings.json").value_or(""));
    return j ? *j : Json();
  }
  test::TempDir home{"qv-results-home"};
  test::TempDir ws{"qv-results-ws"};
  const std::vector<std::string> env = {"OPENAI_API_KEY=sk-results", "QUORVANE_DISABLE_OPENROUTER_MODEL_SYNC=1",
                                        "ZIDIRO_ACCESS_TOKEN=", "ZIDIRO_API_URL=http://127.0.0.1:1"};
};

// Sends chat "m" to session s1 of the sidecar and returns its answer.
Json Chat(Sidecar& side, const std::string& text) {
  side.Send({{"id", "c"}, {"type", "create_session"}, {"payload", {{"session_id", "s1"}}}});
  side.Answer("c");
  side.Send({{"id", "m"}, {"type", "chat_message"}, {"payload", {{"content", text}, {"session_id", "s1"}}}});
  return side.Answer("m", 120s);
}

// route_lookup and symbol_impact over a Python file the index holds (graph_status names
// it with its two definitions) find it by the names it defines; a look-up by its path
// (the control) finds it as before.
TEST(RunResults, TheGraphsLookUpsFindWhatTheIndexHolds) {
  auto model = ModelOf([](const test::HttpRequest& r) {
    const auto results = test::ToolResults(r);
    if (results.empty()) return test::ToolCallTurn("g", "graph_status", Json::object());
    const std::string& last = results.back();
    if (base::Contains(last, "\"symbol\"")) return test::AnswerTurn("done", "Looked.");
    // The index is built in the background: the model asks again until it is ready.
    if (base::Contains(last, "\"workspace_root\"") && !base::Contains(last, "\"clean\"") && results.size() < 150) {
      std::this_thread::sleep_for(200ms);
      return test::ToolCallTurn("g", "graph_status", Json::object());
    }
    return test::ToolCallsTurn("l", {{"route_lookup", {{"query", "greet"}}},
                                     {"route_lookup", {{"query", "util"}}},
                                     {"symbol_impact", {{"symbol", "square"}}}});
  });
  Home h(model->url(), R"(,"context":{"workspace_index_enabled":true})");
  h.ws.Write("util.py", "def greet(name):\n    return 'hi ' + name\n\n\ndef square(x):\n    return x * x\n");
  h.ws.Write("README.md", "# graph\n");
  Sidecar side(h.home.path(), h.ws.path(), h.env);
  Json answer = Chat(side, "where is greet");
  ASSERT_EQ(answer["payload"].value("status", ""), "done") << answer.dump() << side.Err();

  std::vector<std::string> results;
  for (const auto& r : model->Requests()) {
    if (r.path.ends_with("/chat/completions") && test::ToolResults(r).size() > results.size()) {
      results = test::ToolResults(r);
    }
  }
  ASSERT_GE(results.size(), 4u);
  const auto status = base::json::Parse(results[results.size() - 4]);
  ASSERT_TRUE(status) << results[results.size() - 4];
  EXPECT_TRUE(base::Contains(status->dump(), "util.py")) << status->dump();
  auto found = [](const std::string& text, const char* list) {
    auto j = base::json::Parse(text);
    if (!j) return std::vector<std::string>{"<not json>"};
    std::vector<std::string> paths;
    const Json* l = &*j;
    for (const auto& key : base::Split(list, ".")) l = &(*l)[std::string(key)];
    for (const auto& rec : *l) paths.push_back(rec.value("path", ""));
    return paths;
  };
  const auto n = results.size();
  EXPECT_EQ(found(results[n - 3], "results"), std::vector<std::string>{"util.py"}) << results[n - 3];
  EXPECT_EQ(found(results[n - 2], "results"), std::vector<std::string>{"util.py"}) << results[n - 2];
  EXPECT_EQ(found(results[n - 1], "likely_files"), std::vector<std::string>{"util.py"}) << results[n - 1];
}

// A model service that answers a workflow's steps, failing the one named in `fails`
// (its second step, "findings") with a refusal, and any other prompt with "PLAIN".
Script WorkflowSteps(std::shared_ptr<int> steps, int fails) {
  return [steps, fails](const test::HttpRequest& r) {
    const std::string last = test::LastUserText(r);
    if (base::Contains(last, "FAIL-PLAIN")) {
      return test::HttpResponse::Json(400, R"({"error":{"message":"the service refused it"}})");
    }
    if (!base::Contains(test::UserTexts(r), "calc.cpp") || base::Contains(last, "plain prompt")) {
      return test::AnswerTurn("p", "PLAIN");
    }
    const int step = ++*steps;
    if (step == fails) return test::HttpResponse::Json(400, R"({"error":{"message":"the service refused it"}})");
    return test::AnswerTurn("w", "STEP-FINDING-" + std::to_string(step));
  };
}

// `quorvane run "/code-review calc.cpp"` exits non-zero when a step failed and says so;
// a workflow whose steps all answer exits 0, and a plain run's exit codes are as before
// (0 done, 1 failed).
TEST(RunResults, AWorkflowThatDidNotCompleteFailsItsCommand) {
  auto steps = std::make_shared<int>(0);
  auto fail_at = std::make_shared<int>(2);
  auto model = ModelOf([steps, fail_at](const test::HttpRequest& r) { return WorkflowSteps(steps, *fail_at)(r); });
  Home h(model->url());
  h.ws.Write("calc.cpp", "int add(int a, int b) { return a + b; }\n");
  uint16_t port = 0;
  auto daemon = test::StartListeningDaemon(QV_BINARY, h.home.path(), h.ws.path(), h.env, port);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto run = [&](const std::string& prompt) {
    platform::ProcessOptions o;
    o.args = {QV_BINARY, "run", "--server-addr", addr, prompt};
    o.dir = h.ws.path().string();
    o.extra_env = {"HOME=" + h.home.path().string(), "ASAN_OPTIONS=detect_leaks=0"};
    o.extra_env.insert(o.extra_env.end(), h.env.begin(), h.env.end());
    o.timeout = 180s;
    auto r = platform::RunProcess(base::Context::Background(), o);
    EXPECT_TRUE(r);
    return r ? Outcome{r->exit_code, r->stdout_text, r->stderr_text} : Outcome{};
  };
  const Outcome failed = run("/code-review calc.cpp");
  EXPECT_NE(failed.code, 0) << failed.out << failed.err;
  EXPECT_TRUE(base::Contains(failed.out, "Workflow failed")) << failed.out;
  EXPECT_TRUE(base::Contains(failed.err, "did not complete")) << failed.err;

  *fail_at = 0;  // no step fails
  *steps = 0;
  const Outcome completed = run("/code-review calc.cpp");
  EXPECT_EQ(completed.code, 0) << completed.out << completed.err;
  EXPECT_TRUE(base::Contains(completed.out, "Workflow Completed")) << completed.out;

  EXPECT_EQ(run("a plain prompt").code, 0);
  const Outcome plain_failed = run("FAIL-PLAIN");
  EXPECT_EQ(plain_failed.code, 1) << plain_failed.out << plain_failed.err;
  daemon->proc().Signal(SIGINT);
  daemon->proc().Wait();
}

// `quorvane --model nosuch-model run ...`: the daemon refuses the model and the default
// stays what it was, as the refusal says, so the next plain run works. A model the daemon
// takes (the control) is kept, also one the catalogue does not list whose run started.
TEST(RunResults, AModelTheDaemonRefusesIsNotKeptAsTheDefault) {
  auto model = ModelOf([](const test::HttpRequest&) { return test::AnswerTurn("a", "ANSWERED"); });
  Home h(model->url());
  h.home.Write(".quorvane/providers.yaml", "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n"
                                           "    base_url: " + model->url() + "/v1\n"
                                           "    models:\n      - {id: mock-model, supports_tools: true}\n"
                                           "      - {id: other-model, supports_tools: true}\n");
  uint16_t port = 0;
  auto daemon = test::StartListeningDaemon(QV_BINARY, h.home.path(), h.ws.path(), h.env, port);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto run = [&](std::vector<std::string> args) {
    platform::ProcessOptions o;
    o.args = {QV_BINARY};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.dir = h.ws.path().string();
    o.extra_env = {"HOME=" + h.home.path().string(), "ASAN_OPTIONS=detect_leaks=0"};
    o.extra_env.insert(o.extra_env.end(), h.env.begin(), h.env.end());
    o.timeout = 120s;
    auto r = platform::RunProcess(base::Context::Background(), o);
    EXPECT_TRUE(r);
    return r ? Outcome{r->exit_code, r->stdout_text, r->stderr_text} : Outcome{};
  };
  const Outcome refused = run({"--model", "nosuch-model", "run", "--server-addr", addr, "hello"});
  EXPECT_EQ(refused.code, 1) << refused.out;
  EXPECT_TRUE(base::Contains(refused.err, "Selected model openai/nosuch-model is not available")) << refused.err;
  EXPECT_TRUE(base::Contains(refused.err, "The default model stays openai/mock-model")) << refused.err;
  EXPECT_EQ(h.Settings()["provider"].value("model", ""), "mock-model") << h.Settings().dump();
  const Outcome next = run({"run", "--server-addr", addr, "hello again"});
  EXPECT_EQ(next.code, 0) << next.err;
  EXPECT_TRUE(base::Contains(next.out, "ANSWERED")) << next.out;

  // The control: a model the daemon takes stays the default.
  const Outcome taken = run({"--model", "other-model", "run", "--server-addr", addr, "hello other"});
  EXPECT_EQ(taken.code, 0) << taken.err;
  EXPECT_EQ(h.Settings()["provider"].value("model", ""), "other-model") << h.Settings().dump();
  daemon->proc().Signal(SIGINT);
  daemon->proc().Wait();
}

// read_file of an 8 MiB file through the sidecar: no line the sidecar writes carries the
// file whole (its progress record holds the head the tool's card shows); a small file's
// content still reaches the client (the control).
TEST(RunResults, AClientHearsOfAToolsResultAsMuchAsTheToolsCardShows) {
  auto model = ModelOf([](const test::HttpRequest& r) {
    const std::string prompt = test::LastUserText(r);
    if (!test::ToolResults(r).empty()) return test::AnswerTurn("d", "Read it.");
    return test::ToolCallTurn("r", "read_file", {{"path", base::Contains(prompt, "big") ? "big.txt" : "small.txt"}});
  });
  Home h(model->url(), R"(,"auto_approval":{"enabled":true,"read_files":true})");
  std::string big;
  big.reserve(8u << 20);
  for (int i = 0; big.size() < (8u << 20); ++i) big += "line " + std::to_string(i) + " of the big file\n";
  h.ws.Write("big.txt", big);
  h.ws.Write("small.txt", "SMALL-FILE-CONTENT\n");
  Sidecar side(h.home.path(), h.ws.path(), h.env);

  Json answer = Chat(side, "read the small file");
  ASSERT_EQ(answer["payload"].value("status", ""), "done") << answer.dump() << side.Err();
  bool small_shown = false;
  for (const auto& l : side.Lines()) {
    if (l.value("type", "") == "task_progress" && l.contains("payload") &&
        base::Contains(l["payload"].value("result", ""), "SMALL-FILE-CONTENT")) {
      small_shown = true;
    }
  }
  EXPECT_TRUE(small_shown) << "the small file's content reached no progress record";

  const size_t from = side.Count();
  side.Send({{"id", "c2"}, {"type", "create_session"}, {"payload", {{"session_id", "s2"}}}});
  side.Answer("c2");
  side.Send({{"id", "m2"}, {"type", "chat_message"}, {"payload", {{"content", "read the big file"}, {"session_id", "s2"}}}});
  answer = side.Answer("m2", 180s);
  ASSERT_EQ(answer["payload"].value("status", ""), "done") << answer.dump() << side.Err();
  const auto lines = side.Lines();
  size_t longest = 0;
  bool head_shown = false;
  for (size_t i = from; i < lines.size(); ++i) {
    longest = std::max(longest, base::json::Dump(lines[i]).size());
    if (lines[i].value("type", "") == "task_progress" && lines[i].contains("payload") &&
        base::StartsWith(lines[i]["payload"].value("result", ""), "line 0 of the big file")) {
      head_shown = true;
    }
  }
  EXPECT_LT(longest, 64u * 1024) << "a line of the sidecar carried the file";
  std::string results;
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].value("type", "") == "task_progress" && lines[i].contains("payload")) {
      results += lines[i]["payload"].value("result", "").substr(0, 80) + "\n";
    }
  }
  EXPECT_TRUE(head_shown) << results;
}

}  // namespace
}  // namespace quorvane::cmd
