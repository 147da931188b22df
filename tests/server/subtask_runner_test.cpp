// Sub-agent runs of the controller agent against a loopback model: how a run ends by
// its replies, and a batch worker's run in a folder of its own.
#include "server/controller_agent.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/controller.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "support/audit_replies.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/program.hpp"
#include "support/scripted_host.hpp"
#include "support/workspace_tree.hpp"

namespace quorvane::server {
namespace {

namespace fs = std::filesystem;
using test::LastUserText;
using nlohmann::json;

// One streamed chunk carries the whole text and the finish reason "stop", so the turn ends without
// a tool call.
test::HttpResponse Text(const std::string& text) {
  json chunk = {{"id", "a"}, {"choices", {{{"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", "stop"}}}}};
  return test::HttpResponse::Sse({test::SseEvent(chunk.dump()), test::SseEvent("[DONE]")});
}

// The arguments travel as JSON text inside a string, hence args.dump() within an object that is
// dumped again. The call comes in the first chunk, its finish reason in a second one with an empty
// delta.
test::HttpResponse ToolCall(const std::string& name, const json& args) {
  json call = {{"index", 0}, {"id", "call_1"}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args.dump()}}}};
  json first = {{"id", "c"}, {"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}}}};
  json last = {{"id", "c"}, {"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "tool_calls"}}}}};
  return test::HttpResponse::Sse({test::SseEvent(first.dump()), test::SseEvent(last.dump()), test::SseEvent("[DONE]")});
}

// Members are built in this order and destroyed in reverse: host reads the path of ws, and the
// agent goes before the server, the folders and the config it was made with.
struct Agent {
  test::TempHome home;
  test::TempDir ws{"qv-subtask-ws"};
  test::HttpServer model;
  std::shared_ptr<test::ScriptedHost> host = std::make_shared<test::ScriptedHost>(ws.path().string());
  agent::Config cfg;
  agent::ControllerDeps deps;
  std::unique_ptr<ControllerAgent> agent;

  Agent() {
    test::AnswerAudits(model);
    cfg.Provider = {.Provider = "openai", .APIKey = "sk-test", .Model = "gpt-test", .BaseURL = model.url() + "/v1"};
    cfg.Tools.disable_llm_correction = true;
    deps = agent::ControllerDeps{.Host = host, .GlobalDir = home.ProductDir().string()};
    auto made = agent::NewController(std::make_shared<agent::Config>(cfg), deps);
    EXPECT_TRUE(made) << made.error().message();
    // EXPECT_TRUE doesn't leave the constructor, so a failed result must be kept from being
    // dereferenced here.
    if (made) agent = std::make_unique<ControllerAgent>(std::move(*made));
  }
  base::Result<std::string> Run(const std::string& dir, SubtaskRunOptions options, const std::string& role = "qa") {
    return agent->RunSubtaskInDir(base::Context::Background(), "parent", "Fix the bug", "in a.c", role, dir, options);
  }
};

TEST(SubtaskRunner, EndsByTheMarkersTheBoundOrAFailedCall) {
  const std::string kContinue =
      "Please continue working on the goal. If you are finished, output 'TASK_COMPLETE:' followed by a summary.";
  const std::string kFailedHint =
      "Check the error message and context. You may need to retry with different search terms or paths.";
  const std::string kBoundHint = "Use the partial worker activity or run a deep mission for a fuller report.";
  struct Case {
    const char* name;
    std::vector<test::HttpResponse> replies;
    int64_t max_turns;
    std::string want;  // the final text, or the error's beginning
    bool error;
    size_t calls;
  } cases[] = {
      {"completion", {Text("TASK_COMPLETE: fixed <it> & more")}, 0,
       R"({"status":"success","summary":"fixed \u003cit\u003e \u0026 more"})", false, 1},
      {"both markers count as a completion", {Text("TASK_FAILED: no TASK_COMPLETE: yes TASK_COMPLETE: again")}, 0,
       R"({"status":"success","summary":"yes"})", false, 1},
      {"failure without a reason", {Text("TASK_FAILED:")}, 0,
       R"({"status":"failed","recovery_hint":")" + kFailedHint + R"("})", false, 1},
      {"bound with a partial reply", {Text("looking"), Text("still looking")}, 2,
       R"({"status":"timeout","summary":"still looking","recovery_hint":")" + kBoundHint + R"("})", false, 2},
      {"a failed call", {test::HttpResponse::Json(400, R"({"error":{"message":"bad request"}})")}, 0,
       "subtask error on turn 1: ", true, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new agent and server for each case keep the requests of one case out of the next one's
    // count.
    Agent a;
    // Replies are moved out, so the cases aren't const and each list serves once.
    for (auto& r : c.replies) a.model.Enqueue("/v1/chat/completions", std::move(r));
    auto got = a.Run("", {.MaxTurns = c.max_turns});
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::StartsWith(got.error().message(), c.want)) << got.error().message();
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
    auto requests = a.model.Requests();
    // The count shows where the run stopped: after 1 request for a marker or a failed call, after
    // 2 for the bound of 2. It is an ASSERT because requests[0] is read next.
    ASSERT_EQ(requests.size(), c.calls);
    EXPECT_EQ(LastUserText(requests[0]), "STARTING SUBTASK: Fix the bug\nContext: in a.c\nPlease proceed.");
    if (requests.size() > 1) {
      EXPECT_EQ(LastUserText(requests[1]), kContinue);
    }
  }
}

// Three replies drive the run: a relative write, an absolute write into the host's workspace, and
// the completion, within the bound of 8 turns. The worker's folder differs from the host's, so a
// path resolved against the wrong root would show.
TEST(SubtaskRunner, ABatchWorkerInAnotherFolderWritesThereUnaskedInItsSandboxedSession) {
  Agent a;
  test::TempDir worktree{"qv-subtask-wt"};
  a.model.Enqueue("/v1/chat/completions", ToolCall("write_file", {{"path", "out.txt"}, {"content", "made\n"}}));
  a.model.Enqueue("/v1/chat/completions", ToolCall("write_file", {{"path", (a.ws.path() / "x.txt").string()},
                                                                  {"content", "escape\n"}}));
  // The write kept out doesn't end the run: the model gets another turn, and its completion still
  // counts as success.
  a.model.Enqueue("/v1/chat/completions", Text("TASK_COMPLETE: wrote out.txt"));
  auto got = a.Run(worktree.path().string(), {.MaxTurns = 8,
                                              .Sandbox = {.BatchWorkerID = "bw_1",
                                                          .ScopePaths = {"."},
                                                          .IsolatedAutoApprove = true},
                                              .AgentSessionID = "bw_1_a1"},
                   "batch-worker");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, R"({"status":"success","summary":"wrote out.txt"})");
  EXPECT_EQ(test::ReadAll(worktree.path() / "out.txt"), "made\n");
  EXPECT_FALSE(fs::exists(a.ws.path() / "x.txt"));  // the sandbox keeps it in its folder
  EXPECT_TRUE(a.host->Questions().empty());

  // The session is the one named, marked as the worker's, with the folder as its root.
  // Its writer saves it in the background: the agent's end waits for every write.
  a.agent.reset();
  auto file = json::parse(test::ReadAll(a.home.ProductDir() / "sessions" / "bw_1_a1.json"));
  EXPECT_EQ(file["batch_worker_id"], "bw_1");
  EXPECT_EQ(file["allowed_root"], worktree.path().string());
  EXPECT_EQ(file["isolated_auto_approve"], true);
  ASSERT_FALSE(file["messages"].empty());
  EXPECT_EQ(file["messages"][0]["role"], "system");
  // Only the prompt's beginning is compared, up to the role, whose text is left open.
  EXPECT_TRUE(base::StartsWith(file["messages"][0]["content"].get<std::string>(),
                               "You are a Quorvane batch model-worker.\nGOAL: Fix the bug\nCONTEXT: in a.c\n\nROLE: "))
      << file["messages"][0];
  // On a non-const json array, an index past the end yields null, so a missing second message
  // fails the comparison instead of reading out of bounds.
  EXPECT_EQ(file["messages"][1]["via"], "batch_worker");
}

}  // namespace
}  // namespace quorvane::server
