// A real controller on every model wire: the model calls write_file, then answers. The
// file is written, the run reports in order, the answer is stored, the tool result goes
// back in the wire's own shape, and what the service asked to get back (signed and
// redacted thinking, thought signatures, encrypted reasoning) returns unchanged in the
// next request, also after a restart that reads the session from disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/controller.hpp"
#include "e2e_support.hpp"
#include "support/audit_replies.hpp"
#include "support/fixtures.hpp"

namespace quorvane::agent::e2e {
namespace {

const json kWriteArgs = {{"path", "out.txt"}, {"content", "hello\n"}};
constexpr const char* kWritten = "File written successfully";

std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// --- Anthropic Messages

constexpr const char* kSignature = "EqQBCkYIARgCIkB+signed/thinking==";
constexpr const char* kRedacted = "EmwKAhgBEgy3va3pzix/LafPsn4aDdKsJ5Ax==";

std::string AnthropicEvent(const json& j) { return test::SseEvent(j.dump(), j["type"].get<std::string>()); }

test::HttpResponse AnthropicCall() {
  return test::HttpResponse::Sse({
      AnthropicEvent({{"type", "message_start"},
                      {"message", {{"id", "msg_1"}, {"role", "assistant"}, {"usage", {{"input_tokens", 50}, {"output_tokens", 1}}}}}}),
      AnthropicEvent({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "thinking"}, {"thinking", ""}}}}),
      AnthropicEvent({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "thinking_delta"}, {"thinking", "The user wants "}}}}),
      AnthropicEvent({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "thinking_delta"}, {"thinking", "a file."}}}}),
      AnthropicEvent({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "signature_delta"}, {"signature", kSignature}}}}),
      AnthropicEvent({{"type", "content_block_stop"}, {"index", 0}}),
      AnthropicEvent({{"type", "content_block_start"}, {"index", 1}, {"content_block", {{"type", "redacted_thinking"}, {"data", kRedacted}}}}),
      AnthropicEvent({{"type", "content_block_stop"}, {"index", 1}}),
      AnthropicEvent({{"type", "content_block_start"}, {"index", 2},
                      {"content_block", {{"type", "tool_use"}, {"id", "toolu_01"}, {"name", "write_file"}, {"input", json::object()}}}}),
      AnthropicEvent({{"type", "content_block_delta"}, {"index", 2}, {"delta", {{"type", "input_json_delta"}, {"partial_json", R"({"path":"out.txt",)"}}}}),
      AnthropicEvent({{"type", "content_block_delta"}, {"index", 2}, {"delta", {{"type", "input_json_delta"}, {"partial_json", R"("content":"hello\n"})"}}}}),
      AnthropicEvent({{"type", "content_block_stop"}, {"index", 2}}),
      AnthropicEvent({{"type", "message_delta"}, {"delta", {{"stop_reason", "tool_use"}}}, {"usage", {{"output_tokens", 30}}}}),
      AnthropicEvent({{"type", "message_stop"}}),
  });
}

test::HttpResponse AnthropicText(const std::string& text) {
  return test::HttpResponse::Sse({
      AnthropicEvent({{"type", "message_start"},
                      {"message", {{"id", "msg_2"}, {"role", "assistant"}, {"usage", {{"input_tokens", 80}, {"output_tokens", 1}}}}}}),
      AnthropicEvent({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}),
      AnthropicEvent({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}}),
      AnthropicEvent({{"type", "content_block_stop"}, {"index", 0}}),
      AnthropicEvent({{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}, {"usage", {{"output_tokens", 5}}}}),
      AnthropicEvent({{"type", "message_stop"}}),
  });
}

// The model's tool turn as the next request sends it back, after checking its shape
// and the tool result that follows it.
json AnthropicTurn(const json& body) {
  const json& messages = body["messages"];
  EXPECT_EQ(messages.size(), 3u) << body.dump();
  if (messages.size() < 3) return json();
  EXPECT_EQ(body.value("thinking", json::object()).value("type", ""), "enabled") << body.dump();
  const json want_turn = {
      {"role", "assistant"},
      {"content",
       {{{"type", "thinking"}, {"thinking", "The user wants a file."}, {"signature", kSignature}},
        {{"type", "redacted_thinking"}, {"data", kRedacted}},
        {{"type", "tool_use"}, {"id", "toolu_01"}, {"name", "write_file"}, {"input", kWriteArgs}}}}};
  EXPECT_EQ(messages[1], want_turn) << messages[1].dump();
  const json want_result = {
      {"role", "user"},
      {"content", {{{"type", "tool_result"}, {"tool_use_id", "toolu_01"}, {"content", kWritten}}}}};
  EXPECT_EQ(messages[2], want_result) << messages[2].dump();
  return messages[1];
}

// --- Gemini

constexpr const char* kThoughtSignature = "CiQB0e2Kb+thought/sig==";

test::HttpResponse GeminiCall() {
  json thought = {{"candidates", {{{"index", 0}, {"content", {{"role", "model"}, {"parts", {{{"text", "Planning the write."}, {"thought", true}}}}}}}}}};
  json call = {{"candidates",
                {{{"index", 0},
                  {"finishReason", "STOP"},
                  {"content",
                   {{"role", "model"},
                    {"parts", {{{"functionCall", {{"name", "write_file"}, {"args", kWriteArgs}}}, {"thoughtSignature", kThoughtSignature}}}}}}}}},
               {"usageMetadata", {{"promptTokenCount", 40}, {"candidatesTokenCount", 9}, {"totalTokenCount", 49}}}};
  return test::HttpResponse::Sse({test::SseEvent(thought.dump()), test::SseEvent(call.dump())});
}

test::HttpResponse GeminiText(const std::string& text) {
  json reply = {{"candidates",
                 {{{"index", 0}, {"finishReason", "STOP"}, {"content", {{"role", "model"}, {"parts", {{{"text", text}}}}}}}}},
                {"usageMetadata", {{"promptTokenCount", 60}, {"candidatesTokenCount", 3}, {"totalTokenCount", 63}}}};
  return test::HttpResponse::Sse({test::SseEvent(reply.dump())});
}

json GeminiTurn(const json& body) {
  const json& contents = body["contents"];
  EXPECT_EQ(contents.size(), 3u) << body.dump();
  if (contents.size() < 3) return json();
  const json want_turn = {
      {"role", "model"},
      {"parts", {{{"functionCall", {{"name", "write_file"}, {"args", kWriteArgs}}}, {"thoughtSignature", kThoughtSignature}}}}};
  EXPECT_EQ(contents[1], want_turn) << contents[1].dump();
  const json want_result = {
      {"role", "user"},
      {"parts", {{{"functionResponse", {{"name", "write_file"}, {"response", {{"content", kWritten}}}}}}}}};
  EXPECT_EQ(contents[2], want_result) << contents[2].dump();
  return contents[1];
}

// --- OpenAI Responses

const json kReasoningItem = {{"id", "rs_1"},
                             {"type", "reasoning"},
                             {"encrypted_content", "gAAAAB-opaque+reasoning=="},
                             {"summary", {{{"type", "summary_text"}, {"text", "Writing the file."}}}}};

std::string ResponsesEvent(const json& j) { return test::SseEvent(j.dump(), j["type"].get<std::string>()); }

test::HttpResponse ResponsesCall() {
  return test::HttpResponse::Sse({
      ResponsesEvent({{"type", "response.output_item.added"}, {"output_index", 0}, {"item", {{"id", "rs_1"}, {"type", "reasoning"}, {"summary", json::array()}}}}),
      ResponsesEvent({{"type", "response.reasoning_summary_text.delta"}, {"item_id", "rs_1"}, {"output_index", 0}, {"summary_index", 0}, {"delta", "Writing the file."}}),
      ResponsesEvent({{"type", "response.output_item.done"}, {"output_index", 0}, {"item", kReasoningItem}}),
      ResponsesEvent({{"type", "response.output_item.done"},
                      {"output_index", 1},
                      {"item", {{"id", "fc_1"}, {"type", "function_call"}, {"status", "completed"}, {"call_id", "call_w"},
                                {"name", "write_file"}, {"arguments", kWriteArgs.dump()}}}}),
      ResponsesEvent({{"type", "response.completed"},
                      {"response", {{"id", "resp_1"}, {"status", "completed"}, {"usage", {{"input_tokens", 30}, {"output_tokens", 20}}}}}}),
  });
}

test::HttpResponse ResponsesText(const std::string& text) {
  return test::HttpResponse::Sse({
      ResponsesEvent({{"type", "response.output_text.delta"}, {"item_id", "msg_1"}, {"output_index", 0}, {"content_index", 0}, {"delta", text}}),
      ResponsesEvent({{"type", "response.completed"},
                      {"response", {{"id", "resp_2"}, {"status", "completed"}, {"usage", {{"input_tokens", 50}, {"output_tokens", 4}}}}}}),
  });
}

json ResponsesTurn(const json& body) {
  const json& input = body["input"];
  EXPECT_EQ(input.size(), 4u) << body.dump();
  if (input.size() < 4) return json();
  EXPECT_EQ(input[1], kReasoningItem) << input[1].dump();
  const json want_call = {{"type", "function_call"}, {"call_id", "call_w"}, {"name", "write_file"},
                          {"arguments", kWriteArgs.dump()}, {"status", "completed"}};
  EXPECT_EQ(input[2], want_call) << input[2].dump();
  const json want_output = {{"type", "function_call_output"}, {"call_id", "call_w"}, {"output", kWritten}};
  EXPECT_EQ(input[3], want_output) << input[3].dump();
  return json::array({input[1], input[2]});
}

// --- chat completions

json ChatTurn(const json& body) {
  const json& messages = body["messages"];
  // The system prompt may lead; the conversation is the last three.
  EXPECT_GE(messages.size(), 3u) << body.dump();
  if (messages.size() < 3) return json();
  const json& turn = messages[messages.size() - 2];
  EXPECT_EQ(turn.value("role", ""), "assistant") << turn.dump();
  EXPECT_EQ(turn["tool_calls"][0]["id"], "call_w") << turn.dump();
  EXPECT_EQ(turn["tool_calls"][0]["function"]["name"], "write_file") << turn.dump();
  EXPECT_EQ(json::parse(turn["tool_calls"][0]["function"]["arguments"].get<std::string>()), kWriteArgs);
  const json want_result = {{"role", "tool"}, {"tool_call_id", "call_w"}, {"content", kWritten}};
  EXPECT_EQ(messages.back(), want_result) << messages.back().dump();
  return turn;
}

struct WireCase {
  const char* name;
  const char* path;  // where the client posts
  std::function<void(Config&, ControllerDeps&, const std::string& url)> configure;
  std::function<test::HttpResponse()> call;
  std::function<test::HttpResponse(const std::string&)> text;
  // Checks the follow-up request and returns the model's turn as sent back (an array:
  // items that follow each other in the request).
  std::function<json(const json& body)> turn;
};

const WireCase kWires[] = {
    {"chat completions", "/v1/chat/completions",
     [](Config& c, ControllerDeps&, const std::string& url) {
       c.Provider = {.Provider = "openai", .APIKey = "sk-test", .Model = "gpt-test", .BaseURL = url + "/v1"};
     },
     [] { return ChatToolCallStream("call_w", "write_file", kWriteArgs); }, ChatTextStream, ChatTurn},
    {"anthropic messages", "/v1/messages",
     [](Config& c, ControllerDeps& d, const std::string& url) {
       c.Provider = {.Provider = "anthropic", .APIKey = "sk-ant-test", .Model = "claude-sonnet-4-6"};
       d.Addresses.anthropic = url;
     },
     AnthropicCall, AnthropicText, AnthropicTurn},
    {"gemini", "/v1beta/models/gemini-2.5-pro:streamGenerateContent",
     [](Config& c, ControllerDeps& d, const std::string& url) {
       c.Provider = {.Provider = "gemini", .APIKey = "gm-test", .Model = "gemini-2.5-pro"};
       d.Addresses.gemini = url;
     },
     GeminiCall, GeminiText, GeminiTurn},
    {"openai responses", "/v1/responses",
     [](Config& c, ControllerDeps&, const std::string& url) {
       c.Provider = {.Provider = "openai", .APIKey = "sk-test", .Model = "gpt-r", .BaseURL = url + "/v1",
                     .APIType = "responses"};
     },
     ResponsesCall, ResponsesText, ResponsesTurn},
};

TEST(EndToEndWires, ToolCallResultAndThinkingRoundTripOnEveryWire) {
  for (const auto& w : kWires) {
    SCOPED_TRACE(w.name);
    test::TempHome home;
    test::TempWorkspace ws;
    test::HttpServer server;
    test::AnswerAudits(server);
    server.Enqueue(w.path, w.call());
    server.Enqueue(w.path, w.text("Done."));
    server.Enqueue(w.path, w.text("You are welcome."));

    auto cfg = std::make_shared<Config>();
    ControllerDeps deps;
    w.configure(*cfg, deps, server.url());
    cfg->AutoApproval = config::AutoApprovalSettings{.enabled = true, .edit_files = true};
    deps.Host = std::make_shared<RecordingHost>(ws.path().string());
    deps.GlobalDir = home.ProductDir().string();

    std::string session_id;
    RunLog log;
    {
      auto built = NewController(cfg, deps);
      ASSERT_TRUE(built) << built.error().message();
      auto s = (*built)->GetSessions().CreateSession();
      session_id = s->ID();
      auto st = (*built)->Chat(base::Context::Background(),
                               ChatRequestInput{.SessionID = session_id, .Content = "write out.txt"}, log.Callback());
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(s->StateHandler().GetMessages().back().Content, "Done.");
    }
    EXPECT_EQ(ReadText(ws.path() / "out.txt"), "hello\n");
    EXPECT_EQ(log.Labels({"user", "tool_", "final:"}),
              (std::vector<std::string>{"user", "tool_started:write_file", "tool_finished:write_file", "final:Done."}));
    ASSERT_EQ(server.RequestCount(), 2u);
    json sent = w.turn(Body(server, 1));

    // After a restart the session comes from disk, and the turn goes back unchanged.
    {
      auto built = NewController(cfg, deps);
      ASSERT_TRUE(built) << built.error().message();
      auto st =
          (*built)->Chat(base::Context::Background(), ChatRequestInput{.SessionID = session_id, .Content = "thanks"});
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ((*built)->GetSessions().GetSession(session_id)->StateHandler().GetMessages().back().Content,
                "You are welcome.");
    }
    ASSERT_EQ(server.RequestCount(), 3u);
    const std::string again = Body(server, 2).dump();
    for (const auto& part : sent.is_array() ? sent : json::array({sent})) {
      EXPECT_NE(again.find(part.dump()), std::string::npos) << "sent before: " << part.dump() << "\nafter restart: " << again;
    }
  }
}

}  // namespace
}  // namespace quorvane::agent::e2e
