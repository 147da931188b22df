// The controller's own turn loop over a real chat-completions client and the loopback
// server: a tool call the model streams passes the approval gate, runs on the
// controller's executor, and its result goes back to the model for the answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "agent/controller.hpp"
#include "base/json.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/scripted_host.hpp"

namespace quorvane::agent {
namespace {

// A registered tool that only counts its calls.
class NoteTool : public tools::DynamicTool {
 public:
  // The counter is borrowed and touched only inside Execute, so it has to live until the last call
  // has returned.
  explicit NoteTool(std::atomic<int>* calls) : calls_(calls) {}
  tools::ToolDefinition Definition() const override {
    return {.Name = "record_note", .Description = "Records a note"};
  }
  base::Result<std::string> Execute(const base::Context&, const base::RawJson&) override {
    // Counting happens here rather than at the gate, so a refused call leaves the counter at 0.
    ++*calls_;
    return std::string("note recorded");
  }

 private:
  std::atomic<int>* calls_;
};

// Queues the model's two replies in the order the turn loop asks for them: first a call to
// record_note with id call_1, then plain text. The name must match NoteTool's Definition, and
// call_1 is the id the tests look for in the stored result and the second request.
void ScriptToolCallThenAnswer(test::HttpServer& server) {
  server.Enqueue("/v1/chat/completions",
                 test::HttpResponse::Sse({
                     test::SseEvent(R"({"id":"r1","choices":[{"index":0,"delta":{"role":"assistant","tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"record_note","arguments":"{\"text\":\"hi\"}"}}]}}]})"),
                     test::SseEvent(R"({"id":"r1","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"),
                     test::SseEvent("[DONE]"),
                 }));
  // Consumed only if the loop goes back to the model after the tool result; an aborted run leaves
  // it queued.
  server.Enqueue("/v1/chat/completions",
                 test::HttpResponse::Sse({
                     test::SseEvent(R"({"id":"r2","choices":[{"index":0,"delta":{"content":"All done."}}]})"),
                     test::SseEvent(R"({"id":"r2","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"),
                     test::SseEvent("[DONE]"),
                 }));
}

TEST(ControllerTurnLoop, AToolCallPassesTheGateRunsAndItsResultReachesTheModel) {
  struct Case {
    const char* name;
    bool auto_approve;          // the settings approve the tool's category
    // Each entry is the index of the chosen option, in the order the questions come: 0 lets the
    // call through and 2 refuses it. Empty means that no question is expected.
    std::vector<int> choices;   // the user's answers to approval questions
    int want_runs;
    size_t want_questions;
    bool want_denied;
  };
  // With auto-approval the tool runs once and nobody is asked. Otherwise one question is asked,
  // and answer 0 gives one run while answer 2 gives none and a denial as the result.
  const Case cases[] = {
      {"approved by the settings", true, {}, 1, 0, false},
      {"approved by the user", false, {0}, 1, 1, false},
      {"refused by the user", false, {2}, 0, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome home;
    test::TempDir dir("qv-controller-turn");
    test::HttpServer server;
    ScriptToolCallThenAnswer(server);

    auto host = std::make_shared<test::ScriptedHost>(dir.path().string());
    for (int choice : c.choices) host->AddChoice(choice);
    auto cfg = std::make_shared<Config>();
    cfg->Provider = {.Provider = "openai", .APIKey = "sk-test", .Model = "gpt-test", .BaseURL = server.url() + "/v1"};
    // Without this the gate puts the call to the host. The use_mcp flag is the one that covers a
    // tool registered at run time, as the first case shows by expecting no questions.
    if (c.auto_approve) cfg->AutoApproval = config::AutoApprovalSettings{.enabled = true, .use_mcp = true};
    auto built = NewController(cfg, ControllerDeps{.Host = host, .GlobalDir = (dir.path() / "global").string()});
    ASSERT_TRUE(built) << built.error().message();
    auto& ctl = **built;

    std::atomic<int> runs{0};
    // Registration comes before Chat so that the first request already offers the tool to the
    // model.
    ASSERT_TRUE(ctl.ToolExecutor().RegisterTool(std::make_shared<NoteTool>(&runs)));
    auto s = ctl.GetSessions().CreateSession();
    int updates = 0;
    auto st = ctl.Chat(base::Context::Background(),
                       ChatRequestInput{.SessionID = s->ID(), .Content = "note hi", .RunID = "run-1"},
                       [&](const ChatValue&) { ++updates; });
    // A refusal is not a failed run: Chat succeeds in all three cases, because the denial goes
    // back to the model as a result and the model still answers.
    ASSERT_TRUE(st) << st.error().message();

    EXPECT_EQ(runs.load(), c.want_runs);
    EXPECT_EQ(host->Questions().size(), c.want_questions);
    EXPECT_GT(updates, 0);

    auto messages = s->StateHandler().GetMessages();
    // The least a full turn leaves is the user's message, the assistant's call, the tool result
    // and the final answer. More are tolerated, so the call and result are searched for instead of
    // indexed.
    ASSERT_GE(messages.size(), 4u);
    EXPECT_EQ(messages.front().Role, "user");
    EXPECT_EQ(messages.front().Content, "note hi");
    // Both pointers refer into the local messages vector, which must stay unchanged while they are
    // in use.
    const protocol::Message* call = nullptr;
    const protocol::Message* result = nullptr;
    for (const auto& m : messages) {
      if (!m.ToolUse.empty() && !call) call = &m;
      if (!m.ToolResults.empty() && !result) result = &m;
    }
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->Role, "assistant");
    EXPECT_EQ(call->ToolUse.at(0).Name, "record_note");
    ASSERT_NE(result, nullptr);
    // Elements of one vector are contiguous, so comparing the addresses checks that the result was
    // stored after its call.
    EXPECT_GT(result, call);
    EXPECT_EQ(result->ToolResults.at(0).ToolUseID, "call_1");
    if (c.want_denied) {
      EXPECT_NE(result->ToolResults.at(0).Content.find(gate::kUserDeniedText), std::string::npos);
    } else {
      EXPECT_EQ(result->ToolResults.at(0).Content, "note recorded");
    }
    EXPECT_EQ(messages.back().Role, "assistant");
    EXPECT_EQ(messages.back().Content, "All done.");

    // The tool was offered to the model, and its result went back in the second request.
    auto requests = server.Requests();
    // Two requests are expected even after a refusal, since the model has to be told of it.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].body.find("\"record_note\""), std::string::npos);
    EXPECT_NE(requests[1].body.find("call_1"), std::string::npos);
    // A call that ran is in the controller's lifecycle log.
    if (c.want_runs > 0) {
      auto events = ctl.Lifecycle().Replay(0);
      ASSERT_TRUE(events) << events.error().message();
      EXPECT_FALSE(events->empty());
      EXPECT_EQ(ctl.Lifecycle().Path(), dir.path() / "global" / "events" / "tool_lifecycle.jsonl");
    }
    // The run's abort registration is gone once the run has ended.
    EXPECT_FALSE(ctl.GetAborts().AbortRun(s->ID(), "run-1"));
  }
}

// A user who never answers: the run is aborted while its approval question is open.
class AbortingHost : public test::ScriptedHost {
 public:
  using test::ScriptedHost::ScriptedHost;
  // Not owned, and null until the test sets it: the controller needs the host to be built, so the
  // link back can only be made afterwards.
  Controller* ctl = nullptr;
  std::atomic<bool> question_ended{false};

  base::Result<int> AskUserChoice(const base::Context& ctx, const std::string& session_id, const std::string&,
                                  const std::vector<std::string>&) override {
    // Runs inside the open question, so success also shows that the run is registered by then. The
    // id must equal the RunID given to Chat.
    EXPECT_TRUE(ctl->GetAborts().AbortRun(session_id, "run-1"));
    // Bounded so a question the abort does not reach fails the test instead of hanging it.
    question_ended = ctx.WaitFor(std::chrono::seconds(30));
    return base::Fail("question cancelled");
  }
};

TEST(ControllerTurnLoop, AbortingARunEndsItsOpenApprovalQuestion) {
  test::TempHome home;
  test::TempDir dir("qv-controller-abort");
  test::HttpServer server;
  ScriptToolCallThenAnswer(server);
  auto host = std::make_shared<AbortingHost>(dir.path().string());
  auto cfg = std::make_shared<Config>();
  cfg->Provider = {.Provider = "openai", .APIKey = "sk-test", .Model = "gpt-test", .BaseURL = server.url() + "/v1"};
  auto built = NewController(cfg, ControllerDeps{.Host = host, .GlobalDir = (dir.path() / "global").string()});
  ASSERT_TRUE(built) << built.error().message();
  auto& ctl = **built;
  // Has to happen before Chat, whose approval question dereferences the pointer.
  host->ctl = &ctl;
  std::atomic<int> runs{0};
  ASSERT_TRUE(ctl.ToolExecutor().RegisterTool(std::make_shared<NoteTool>(&runs)));
  auto s = ctl.GetSessions().CreateSession();

  auto st = ctl.Chat(base::Context::Background(),
                     ChatRequestInput{.SessionID = s->ID(), .Content = "note hi", .RunID = "run-1"});
  // Unlike a refusal, an abort makes Chat itself return an error.
  EXPECT_FALSE(st);
  EXPECT_TRUE(host->question_ended.load());
  EXPECT_EQ(runs.load(), 0);
  // Only the request that produced the call was sent; the loop did not return to the model after
  // the abort.
  EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
}  // namespace quorvane::agent
