// A batch the gate refused, repaired by the sanitizer and sent by the provider clients
// to a loopback server: the request answers every call of the batch exactly once.
#include <gtest/gtest.h>

#include "agent/gate/gate.hpp"
#include "agent/gate/gate_fixture.hpp"
#include "agent/gate/sanitize.hpp"
#include "base/json.hpp"
#include "provider/anthropic.hpp"
#include "provider/openai.hpp"
#include "support/http_server.hpp"

namespace quorvane::agent::gate {
namespace {

using test::HttpResponse;
using test::HttpServer;

// The history after a plan-mode batch of three whose read passed and whose write and
// command were refused: the refusal message answers only the refused two.
std::vector<protocol::Message> RefusedBatchHistory() {
  GateOptions o;
  o.workspace = "/ws";
  o.category_of = testing::TestCategories();
  Gate gate(o);
  // The ids stand in the same order as kCallIDs, which both tests compare the answers with; a call
  // added or moved here has to be added or moved there too.
  const std::vector<ToolCall> calls = {{"toolu_r", "read_file", R"({"path":"a.txt"})"},
                                       {"toolu_w", "write_file", R"({"path":"a.txt","content":"x"})"},
                                       {"toolu_x", "execute_command", R"({"command":"make"})"}};
  auto d = gate.DecideBatch(nullptr, true, calls, {});
  // ASSERT cannot be used in a function that returns a value, so a wrong decision is only recorded
  // here. The empty message returned in its place keeps history[2] a valid index.
  EXPECT_TRUE(d && d->outcome == BatchOutcome::kRefused);
  protocol::Message assistant;
  assistant.Role = "assistant";
  // The assistant turn carries all three calls, the read included, while d->results answers two;
  // toolu_r is the call left without a result.
  for (const auto& c : calls) assistant.ToolUse.push_back({c.id, c.name, {c.arguments}, ""});
  protocol::Message user;
  user.Role = "user";
  user.Content = "edit a.txt";
  return {user, assistant, d ? d->results : protocol::Message{}};
}

const std::vector<std::string> kCallIDs = {"toolu_r", "toolu_w", "toolu_x"};

TEST(SanitizedRefusalOnTheWire, AnthropicMessages) {
  auto history = RefusedBatchHistory();
  // Pins the starting point, two results for three calls. Had the gate answered all three, the
  // checks below could pass without the sanitizer adding anything.
  ASSERT_EQ(history[2].ToolResults.size(), 2u);
  HttpServer server;
  server.Enqueue("/v1/messages",
                 HttpResponse::Json(200, R"({"id":"msg_1","type":"message","role":"assistant","model":"m",)"
                                         R"("content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn",)"
                                         R"("usage":{"input_tokens":1,"output_tokens":1}})"));
  provider::AnthropicProvider p("k", "claude-sonnet-4-6", server.url());
  provider::ChatRequest req;
  req.Messages = SanitizeMessages(history, "claude-sonnet-4-6");
  auto reply = p.Chat(base::Context(), req);
  ASSERT_TRUE(reply) << reply.error().message();

  auto body = base::json::Parse(server.LastRequest().body);
  ASSERT_TRUE(body);
  const auto& msgs = (*body)["messages"];
  // User, assistant, user: the added answer has to join the message that holds the other two, not
  // open one of its own.
  ASSERT_EQ(msgs.size(), 3u) << server.LastRequest().body;
  EXPECT_EQ(msgs[2]["role"], "user");
  std::vector<std::string> answered;
  for (const auto& block : msgs[2]["content"]) {
    if (block["type"] == "tool_result") {
      answered.push_back(block["tool_use_id"].get<std::string>());
      EXPECT_EQ(block["is_error"], true);
    }
  }
  // Comparing whole lists finds a missing id, a repeated one and a changed order at once.
  EXPECT_EQ(answered, kCallIDs) << server.LastRequest().body;
}

TEST(SanitizedRefusalOnTheWire, ChatCompletions) {
  auto history = RefusedBatchHistory();
  HttpServer server;
  server.Enqueue("/v1/chat/completions",
                 HttpResponse::Json(200, R"({"id":"c1","object":"chat.completion","created":1,"model":"m",)"
                                         R"("choices":[{"index":0,"message":{"role":"assistant","content":"ok"},)"
                                         R"("finish_reason":"stop"}]})"));
  // This base URL ends in /v1 and the queued path is /v1/chat/completions, so the client adds only
  // the rest.
  provider::OpenAIProvider p("k", "gpt-test", server.url() + "/v1", "", "", 0);
  provider::ChatRequest req;
  req.Messages = SanitizeMessages(history, "gpt-test");
  auto reply = p.Chat(base::Context(), req);
  ASSERT_TRUE(reply) << reply.error().message();

  auto body = base::json::Parse(server.LastRequest().body);
  ASSERT_TRUE(body);
  const auto& msgs = (*body)["messages"];
  // The size stands for "not found"; ASSERT_LT below stops the test before it could be used as an
  // index.
  size_t calls_at = msgs.size();
  for (size_t i = 0; i < msgs.size(); ++i) {
    if (msgs[i].contains("tool_calls")) calls_at = i;
  }
  ASSERT_LT(calls_at, msgs.size()) << server.LastRequest().body;
  ASSERT_EQ(msgs[calls_at]["tool_calls"].size(), 3u);
  std::vector<std::string> answered;
  // Results are separate messages in this format, so the answers are the unbroken run of tool
  // messages right after the calls. With the calls at index 1 and three answers, the run is 2 to 4
  // and the last loop looks from 5 on.
  for (size_t i = calls_at + 1; i < msgs.size() && msgs[i]["role"] == "tool"; ++i) {
    answered.push_back(msgs[i]["tool_call_id"].get<std::string>());
  }
  EXPECT_EQ(answered, kCallIDs) << server.LastRequest().body;
  for (size_t i = calls_at + 1 + answered.size(); i < msgs.size(); ++i) {
    EXPECT_NE(msgs[i]["role"], "tool") << "a stray result after the answers: " << server.LastRequest().body;
  }
}

}  // namespace
}  // namespace quorvane::agent::gate
