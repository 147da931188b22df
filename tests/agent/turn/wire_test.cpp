// The turn loop over the real provider clients and the loopback server: what the loop
// puts next to the tool results (here the failed quality check's note) reaches the
// service in the next request, on every wire, in the place that wire gives it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/sessions.hpp"
#include "agent/turn_loop.hpp"
#include "loop_fakes.hpp"
#include "provider/anthropic.hpp"
#include "provider/gemini.hpp"
#include "provider/openai.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"

namespace quorvane::agent {
namespace {

using nlohmann::json;

// Gemini takes this as a JSON object, while the other wires send it as text through dump(). The
// braces make an object because each inner pair starts with a string.
const json kArgs = {{"path", "a.txt"}, {"content", "x"}};
std::string Event(const json& j) { return test::SseEvent(j.dump()); }
// Passes the payload's "type" as the second argument too, so the two cannot drift apart. Each
// payload given here must have a string "type": j is const, and operator[] on a const json must
// not be asked for a missing key.
std::string Named(const json& j) { return test::SseEvent(j.dump(), j["type"].get<std::string>()); }

// One row per wire: how to build the client, the two canned replies, and where to look in the
// second request.
struct Wire {
  const char* name;
  // Has to equal the path the client really requests, since the replies are queued under it. The
  // two OpenAI rows add "/v1" to the base URL themselves; the other two pass the bare URL.
  const char* path;
  // A factory rather than a ready client, because the server's URL is known only once the test has
  // started the server.
  std::function<std::unique_ptr<provider::Provider>(const std::string& url)> make;
  // The first reply asks for write_file, which makes the loop run the tool and send a second
  // request; the second reply, below, is plain text and ends the turn.
  test::HttpResponse call;
  test::HttpResponse answer;
  // The part of the follow-up request that carries the tool result and the note.
  std::function<json(const json& body)> results;
};

std::vector<Wire> Wires() {
  return {
      {"chat completions", "/v1/chat/completions",
       [](const std::string& url) -> std::unique_ptr<provider::Provider> {
         return provider::NewOpenAIProvider("sk-test", "gpt-test", url + "/v1", "", "", 0);
       },
       test::HttpResponse::Sse({
           Event({{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {{{"index", 0}, {"id", "call_1"}, {"type", "function"}, {"function", {{"name", "write_file"}, {"arguments", kArgs.dump()}}}}}}}}}}}}),
           Event({{"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "tool_calls"}}}}}),
           test::SseEvent("[DONE]"),
       }),
       test::HttpResponse::Sse({
           Event({{"choices", {{{"index", 0}, {"delta", {{"content", "Fixed."}}}, {"finish_reason", "stop"}}}}}),
           test::SseEvent("[DONE]"),
       }),
       [](const json& body) {
         // The tool message, then the note as a user message.
         const json& m = body["messages"];
         // With five messages this picks indexes 3 and 4. Fewer than two would wrap the unsigned
         // subtraction, so the selector relies on a follow-up request that already holds the
         // conversation.
         return json::array({m[m.size() - 2], m.back()});
       }},
      {"anthropic messages", "/v1/messages",
       [](const std::string& url) -> std::unique_ptr<provider::Provider> {
         // The selector for this wire takes only the last message, so the result and the note must
         // share it; a note sent as a separate message would fail the test.
         return provider::NewAnthropicProvider("sk-ant", "claude-opus-4", url);
       },
       test::HttpResponse::Sse({
           Named({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "tool_use"}, {"id", "call_1"}, {"name", "write_file"}, {"input", json::object()}}}}),
           Named({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "input_json_delta"}, {"partial_json", kArgs.dump()}}}}),
           Named({{"type", "content_block_stop"}, {"index", 0}}),
           Named({{"type", "message_delta"}, {"delta", {{"stop_reason", "tool_use"}}}}),
           Named({{"type", "message_stop"}}),
       }),
       test::HttpResponse::Sse({
           Named({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}),
           Named({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "Fixed."}}}}),
           Named({{"type", "content_block_stop"}, {"index", 0}}),
           Named({{"type", "message_stop"}}),
       }),
       [](const json& body) { return body["messages"].back(); }},
      {"gemini", "/v1beta/models/gemini-2.5-pro:streamGenerateContent",
       [](const std::string& url) -> std::unique_ptr<provider::Provider> {
         // The model name is also part of this row's path, so change both together. The tool call
         // here arrives with finishReason "STOP" and no id, so the loop has to go by the
         // functionCall part itself.
         return provider::NewGeminiProvider("gm", "gemini-2.5-pro", url);
       },
       test::HttpResponse::Sse({
           Event({{"candidates", {{{"index", 0}, {"finishReason", "STOP"}, {"content", {{"role", "model"}, {"parts", {{{"functionCall", {{"name", "write_file"}, {"args", kArgs}}}}}}}}}}}}),
       }),
       test::HttpResponse::Sse({
           Event({{"candidates", {{{"index", 0}, {"finishReason", "STOP"}, {"content", {{"role", "model"}, {"parts", {{{"text", "Fixed."}}}}}}}}}}),
       }),
       [](const json& body) { return body["contents"].back(); }},
      {"openai responses", "/v1/responses",
       [](const std::string& url) -> std::unique_ptr<provider::Provider> {
         return provider::NewOpenAIResponsesProvider("sk-test", "gpt-r", url + "/v1", "", "", 0);
       },
       test::HttpResponse::Sse({
           Named({{"type", "response.output_item.done"}, {"output_index", 0}, {"item", {{"type", "function_call"}, {"status", "completed"}, {"call_id", "call_1"}, {"name", "write_file"}, {"arguments", kArgs.dump()}}}}),
           Named({{"type", "response.completed"}, {"response", {{"status", "completed"}}}}),
       }),
       test::HttpResponse::Sse({
           Named({{"type", "response.output_text.delta"}, {"output_index", 0}, {"content_index", 0}, {"delta", "Fixed."}}),
           Named({{"type", "response.completed"}, {"response", {{"status", "completed"}}}}),
       }),
       [](const json& body) {
         const json& in = body["input"];
         // Result and note are separate input items on this wire, so both are joined into one
         // array for the text search.
         return json::array({in[in.size() - 2], in.back()});
       }},
  };
}

TEST(TurnLoopWireTest, BatchNoteAndToolResultReachTheServiceOnEveryWire) {
  // The reference is non-const because the replies are moved out of each row.
  for (auto& w : Wires()) {
    SCOPED_TRACE(w.name);
    test::TempDir dir("qv-turn-wire");
    test::HttpServer server;
    // Both replies share one path, so only the order of these two calls decides which request gets
    // which.
    server.Enqueue(w.path, std::move(w.call));
    server.Enqueue(w.path, std::move(w.answer));
    auto client = w.make(server.url());
    Sessions sessions(dir.path() / "sessions");
    auto s = sessions.CreateSession();
    // The model gets a raw pointer; client keeps ownership and is declared earlier, so it outlives
    // the model and the loop.
    testing::FixedModel model(client.get(), w.name, "m");
    testing::TableTools tools;
    tools.definitions = {tools::ToolDefinition{.Name = "write_file", .Description = "Writes a file"}};
    tools.answers["write_file"] = std::string("wrote a.txt");
    testing::ScriptedChecks checks;
    // The output text is searched for below, which shows that the check's own message is passed on
    // and not just the fact that it failed.
    checks.quality = QualityCheckResult{.success = false, .output = "a.txt:1: syntax error", .command = "make check"};
    TurnLoop loop(RunServices{.sessions = &sessions, .models = &model, .tools = &tools, .checks = &checks});
    ASSERT_TRUE(loop.Chat(base::Context::Background(), ChatRequestInput{.SessionID = s->ID(), .Content = "write a.txt"},
                          [](const ChatValue&) {}));

    // ASSERT and not EXPECT, as Requests()[1] below needs two entries. It leaves the whole test,
    // so later wires are then not run.
    ASSERT_EQ(server.RequestCount(), 2u);
    // With exceptions turned off, a malformed body gives a discarded value, which the next line
    // reports as a failure.
    auto body = json::parse(server.Requests()[1].body, nullptr, false);
    ASSERT_FALSE(body.is_discarded());
    // The result and the note travel together at the end of the request.
    std::string tail = w.results(body).dump();
    // The searched strings hold no quotes, backslashes or newlines, so dump() leaves them
    // unescaped and a plain find works.
    EXPECT_NE(tail.find("wrote a.txt"), std::string::npos) << tail;
    EXPECT_NE(tail.find("Auto-QC Failed"), std::string::npos) << tail;
    EXPECT_NE(tail.find("a.txt:1: syntax error"), std::string::npos) << tail;
    // The second reply's text must be the last message in the session, so the turn ended on it and
    // not on the note.
    EXPECT_EQ(s->StateHandler().GetMessages().back().Content, "Fixed.");
  }
}

}  // namespace
}  // namespace quorvane::agent
