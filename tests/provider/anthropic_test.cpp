// The Anthropic Messages client: request bodies, stream replays, whole replies and a
// tool-using run with thinking against a loopback server.
#include "provider/anthropic.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "protocol/records.hpp"
#include "support/http_server.hpp"

namespace quorvane::provider {
namespace {

using test::HttpResponse;
using test::HttpServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace json = base::json;
using base::Json;

std::string Dump(const StreamChunk& c) { return json::Dump(ToJson(c)); }
std::string Text(std::string d) { return Dump(StreamChunk{.Type = ChunkKind::kContentBlockDelta, .Delta = std::move(d)}); }
std::string Call(std::string id, std::string name, std::string input) {
  return Dump(
      StreamChunk{.Type = ChunkKind::kToolUse, .ToolUse = ToolUseBlock{std::move(id), std::move(name), {std::move(input)}}});
}
std::string UsageOf(int64_t in, int64_t out, int64_t cached = 0, int64_t created = 0) {
  return Dump(StreamChunk{.Type = ChunkKind::kUsage, .Usage = Usage{in, out, cached, created, 0}});
}
std::string Stop(std::string reason) {
  return Dump(StreamChunk{.Type = ChunkKind::kMessageDelta, .StopReason = std::move(reason)});
}
std::string Thought(std::string text, std::string sig) {
  return Dump(StreamChunk{.Type = ChunkKind::kThinkingBlock,
                          .Thinking = ThinkingBlock{"thinking", std::move(text), std::move(sig), ""}});
}
const std::string kStop = R"({"type":"message_stop"})";

std::string Data(std::string_view payload) { return "data: " + std::string(payload) + "\n\n"; }
std::string Event(std::string_view type, std::string_view payload) {
  return "event: " + std::string(type) + "\n" + Data(payload);
}

struct Collected {
  std::vector<std::string> chunks;
  std::vector<StreamChunk> raw;
  base::Status status;
};

Collected Replay(const AnthropicProvider& p, const std::string& body, size_t piece = 0) {
  Collected out;
  StringSource src(body, piece);
  out.status = p.ProcessStream(src, [&](const StreamChunk& c) -> base::Status {
    out.chunks.push_back(Dump(c));
    out.raw.push_back(c);
    return base::Ok();
  });
  return out;
}

Json Body(const AnthropicProvider& p, const ChatRequest& req, bool stream = false) {
  // Through text, as the request goes out (raw members become plain JSON).
  return *json::Parse(json::Dump(p.BuildRequest(req, stream)));
}

// A reply with thinking, text and one tool call whose input arrives in pieces.
std::string ThinkingToolStream() {
  return Event("message_start", R"({"type":"message_start","message":{"id":"msg_1","model":"claude-sonnet-4-6",)"
                                R"("usage":{"input_tokens":120,"output_tokens":1,"cache_read_input_tokens":100,)"
                                R"("cache_creation_input_tokens":7}}})") +
         Event(
             "content_block_start",
             R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})") +
         Event("content_block_delta",
               R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Look at "}})") +
         Event("content_block_delta",
               R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"the file."}})") +
         Event(
             "content_block_delta",
             R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"EqQBsig=="}})") +
         Event("content_block_stop", R"({"type":"content_block_stop","index":0})") + "event: ping\n" +
         Data(R"({"type":"ping"})") +
         Event("content_block_start",
               R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})") +
         Event("content_block_delta",
               R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Reading"}})") +
         Event("content_block_delta",
               R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":""}})") +
         Event("content_block_stop", R"({"type":"content_block_stop","index":1})") +
         Event("content_block_start", R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use",)"
                                      R"("id":"toolu_1","name":"read_file","input":{}}})") +
         Event(
             "content_block_delta",
             R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"pa"}})") +
         Event(
             "content_block_delta",
             R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"th\": "}})") +
         Event(
             "content_block_delta",
             R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"\"a.go\"}"}})") +
         Event("content_block_stop", R"({"type":"content_block_stop","index":2})") +
         Event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},)"
                                R"("usage":{"output_tokens":42}})") +
         Event("message_stop", R"({"type":"message_stop"})");
}

// ---- requests -------------------------------------------------------------------------------

TEST(AnthropicRequest, ConversationMapping) {
  AnthropicProvider p("k", "claude-opus-4");
  ChatRequest req;
  req.Model = "some-other-model";
  req.SystemPrompt = "be brief";
  req.Messages = {
      {.Role = "system", .Content = "history note"},
      {.Role = "user", .Content = "hi"},
      {.Role = "assistant",
       .Content = "",
       .ReasoningContent = "not sent",
       .ToolUse = {{"t1", "ls", {R"({"p": 1})"}}, {"t2", "pwd", {}}}},
      {.Role = "user", .Content = "and a note", .ToolResults = {{"t1", "a.go", false}, {"t2", "denied", true}}},
      {.Role = "assistant", .Content = "", .Via = "telegram"},
  };
  Json body = Body(p, req);
  EXPECT_EQ(body["model"], "claude-opus-4");
  EXPECT_EQ(body["max_tokens"], 8192);
  EXPECT_EQ(body["system"], "be brief\n\nhistory note");
  EXPECT_EQ(json::Dump(body["messages"]),
            R"([{"role":"user","content":"hi"},)"
            R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"ls","input":{"p":1}},)"
            R"({"type":"tool_use","id":"t2","name":"pwd","input":{}}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"a.go"},)"
            R"({"type":"tool_result","tool_use_id":"t2","content":"denied","is_error":true},{"type":"text","text":"and a note"}]},)"
            R"({"role":"assistant","content":""}])");
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.contains("thinking"));
  EXPECT_FALSE(body.contains("stream"));
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_FALSE(body.contains("top_p"));
  EXPECT_EQ(Body(p, req, true)["stream"], true);

  // An assistant message with text keeps it ahead of its calls; a call whose stored input
  // is not a JSON object goes out as {} rather than breaking the body.
  req.Messages = {{.Role = "assistant", .Content = "Let me look.", .ToolUse = {{"t3", "cat", {"{\"a\":"}}}}};
  EXPECT_EQ(json::Dump(Body(p, req)["messages"]),
            R"([{"role":"assistant","content":[{"type":"text","text":"Let me look."},)"
            R"({"type":"tool_use","id":"t3","name":"cat","input":{}}]}])");
}

TEST(AnthropicRequest, ToolsCarryOneCacheMarkerOnTheLast) {
  AnthropicProvider p("k", "claude-opus-4");
  ChatRequest req;
  req.Messages = {{.Role = "user", .Content = "x"}};
  req.Tools = {{"a", "first", {R"({"type":"object"})"}}, {"b", "", {R"({"type":"object"})"}}, {"c", "third", {}}};
  Json tools = Body(p, req)["tools"];
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(json::Dump(tools[0]), R"({"name":"a","description":"first","input_schema":{"type":"object"}})");
  EXPECT_EQ(json::Dump(tools[1]), R"({"name":"b","input_schema":{"type":"object"}})");
  EXPECT_EQ(json::Dump(tools[2]),
            R"({"name":"c","description":"third","input_schema":null,"cache_control":{"type":"ephemeral"}})");
}

TEST(AnthropicRequest, ThinkingBudgetByModelAndLimit) {
  struct Case {
    std::string model;
    int64_t max_tokens;
    bool thinking;
    int64_t sent_max;
  };
  const std::vector<Case> cases = {
      {"claude-sonnet-4-6", 0, true, 8192},
      {"claude-sonnet-4-6", 3999, false, 3999},
      {"claude-sonnet-4-6", 4000, true, 4000},
      {"CLAUDE-3-7-SONNET-latest", 0, true, 8192},
      {"claude-haiku-4-5-20251001", 16000, true, 16000},
      {"claude-opus-4", 0, false, 8192},
  };
  for (const auto& c : cases) {
    AnthropicProvider p("k", c.model);
    ChatRequest req{
        .Messages = {{.Role = "user", .Content = "x"}}, .MaxTokens = c.max_tokens, .Temperature = 0.3, .TopP = 0.97};
    Json body = Body(p, req);
    EXPECT_EQ(body["max_tokens"], c.sent_max) << c.model << " " << c.max_tokens;
    EXPECT_EQ(body["top_p"], 0.97) << c.model;
    if (c.thinking) {
      EXPECT_EQ(json::Dump(body["thinking"]), R"({"type":"enabled","budget_tokens":2048})") << c.model;
      // Thinking refuses any temperature but the default.
      EXPECT_FALSE(body.contains("temperature")) << c.model;
    } else {
      EXPECT_FALSE(body.contains("thinking")) << c.model << " " << c.max_tokens;
      EXPECT_EQ(body["temperature"], 0.3) << c.model;
    }
  }
}

TEST(AnthropicRequest, ThinkingBlocksGoBackAheadOfTheirToolCalls) {
  AnthropicProvider p("k", "claude-sonnet-4-6");
  const std::vector<ThinkingBlock> blocks = {{"thinking", "I should list.", "sig-1", ""},
                                             {"redacted_thinking", "", "", "ENCRYPTED"}};
  ChatRequest req{
      .Messages = {
          {.Role = "user", .Content = "list"},
          {.Role = "assistant", .Content = "Listing.", .ToolUse = {{"t1", "ls", {"{}"}}}, .Thinking = blocks},
          {.Role = "user", .ToolResults = {{"t1", "a.go"}}},
      }};
  Json body = Body(p, req);
  ASSERT_TRUE(body.contains("thinking"));
  EXPECT_EQ(json::Dump(body["messages"][1]["content"]),
            R"([{"type":"thinking","thinking":"I should list.","signature":"sig-1"},)"
            R"({"type":"redacted_thinking","data":"ENCRYPTED"},)"
            R"({"type":"text","text":"Listing."},{"type":"tool_use","id":"t1","name":"ls","input":{}}])");

  // Without thinking in this request, no thinking block is sent.
  req.MaxTokens = 1000;
  EXPECT_EQ(json::Dump(Body(p, req)["messages"][1]["content"][0]), R"({"type":"text","text":"Listing."})");

  // A tool loop whose last assistant message has no thinking to send back (made by
  // another model) goes without thinking instead of being refused.
  req.MaxTokens = 0;
  req.Messages[1].Thinking.clear();
  body = Body(p, req);
  EXPECT_FALSE(body.contains("thinking"));
  // An earlier call without thinking does not matter once a later plain answer exists.
  req.Messages.push_back({.Role = "assistant", .Content = "Done."});
  req.Messages.push_back({.Role = "user", .Content = "thanks"});
  EXPECT_TRUE(Body(p, req).contains("thinking"));
}

TEST(AnthropicRequest, ThinkingBlocksSurviveTheSessionRecord) {
  Message m{.Role = "assistant",
            .ToolUse = {{"t1", "ls", {"{}"}}},
            .Thinking = {{"thinking", "plan", "sig", ""}, {"redacted_thinking", "", "", "opaque"}}};
  auto back = protocol::Decode<protocol::Message>(protocol::Encode(m));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);
  EXPECT_THAT(protocol::Encode(m),
              HasSubstr(R"("thinking_blocks":[{"type":"thinking","thinking":"plan","signature":"sig"})"));
}

// ---- streams --------------------------------------------------------------------------------

TEST(AnthropicStream, ReplayOfAToolUsingReplyWithThinking) {
  AnthropicProvider p("k", "claude-sonnet-4-6");
  for (size_t piece : {size_t{0}, size_t{7}}) {
    auto got = Replay(p, ThinkingToolStream(), piece);
    ASSERT_TRUE(got.status) << got.status.error().message();
    EXPECT_THAT(got.chunks, ElementsAre(UsageOf(120, 1, 100, 7), Thought("Look at the file.", "EqQBsig=="),
                                        Text("Reading"), Call("toolu_1", "read_file", R"({"path": "a.go"})"),
                                        UsageOf(0, 42), Stop("tool_use"), kStop))
        << piece;
  }
}

TEST(AnthropicStream, EdgesOfTheEventStream) {
  AnthropicProvider p("k", "claude-opus-4");
  // A call without input pieces has an empty input; events after message_stop are read;
  // events of a bad shape and "data:" without its space are skipped; [DONE] ends the
  // stream.
  auto got = Replay(
      p, Data(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"now"}})") +
             Data(R"({"type":"content_block_stop","index":0})") + Data(R"({"type":"content_block_stop","index":1})") +
             Data(R"({"type":"message_delta","delta":"bad"})") +
             Data(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})") +
             Data(R"({"type":"message_stop"})") +
             R"(data:{"type":"content_block_delta","delta":{"type":"text_delta","text":"nospace"}})"
             "\n\n" +
             Data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"late"}})") +
             Data("[DONE]") +
             Data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"after done"}})"));
  ASSERT_TRUE(got.status);
  EXPECT_THAT(got.chunks, ElementsAre(Call("t", "now", ""), Stop("end_turn"), kStop, Text("late")));
  ASSERT_TRUE(got.raw[0].ToolUse);
  EXPECT_TRUE(got.raw[0].ToolUse->Input.empty());
}

TEST(AnthropicStream, AnErrorEventFailsTheReply) {
  AnthropicProvider p("k", "claude-opus-4");
  auto got =
      Replay(p, Data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"par"}})") +
                    Event("error", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})") +
                    Data(R"({"type":"message_stop"})"));
  ASSERT_FALSE(got.status);
  EXPECT_EQ(got.status.error().message(), "API error: overloaded_error: Overloaded");
  EXPECT_THAT(got.chunks, ElementsAre(Text("par")));
}

TEST(AnthropicStream, ACallbackErrorStopsTheStream) {
  AnthropicProvider p("k", "claude-opus-4");
  StringSource src(ThinkingToolStream());
  int calls = 0;
  base::Status st = p.ProcessStream(src, [&](const StreamChunk&) -> base::Status {
    ++calls;
    return base::Fail(base::Error::WithCode("test.stop", "reasoning limit exceeded"));
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is("test.stop"));
  EXPECT_EQ(st.error().message(), "reasoning limit exceeded");
  EXPECT_EQ(calls, 1);
}

// ---- calls ----------------------------------------------------------------------------------

TEST(AnthropicCalls, ToolUsingRunSendsTheThinkingBlockBackVerbatim) {
  HttpServer server;
  AnthropicProvider p("sk-ant-key", "claude-sonnet-4-6", server.url() + "/");
  EXPECT_EQ(p.endpoint(), server.url() + "/v1/messages");

  ChatRequest req{.Messages = {{.Role = "user", .Content = "open a.go"}},
                  .Tools = {{"read_file", "reads", {R"({"type":"object"})"}}}};
  server.Enqueue("/v1/messages", HttpResponse::Sse({ThinkingToolStream()}));
  Message reply{.Role = "assistant"};
  ASSERT_TRUE(p.ChatStream(base::Context(), req, [&](const StreamChunk& c) -> base::Status {
    if (c.Type == ChunkKind::kContentBlockDelta) reply.Content += c.Delta;
    if (c.Type == ChunkKind::kToolUse) reply.ToolUse.push_back(*c.ToolUse);
    if (c.Type == ChunkKind::kThinkingBlock) reply.Thinking.push_back(*c.Thinking);
    return base::Ok();
  }));
  auto first = server.LastRequest();
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.path, "/v1/messages");
  EXPECT_EQ(first.Header("x-api-key"), "sk-ant-key");
  EXPECT_EQ(first.Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(first.Header("content-type"), "application/json");
  EXPECT_EQ((*json::Parse(first.body))["stream"], true);

  req.Messages.push_back(reply);
  req.Messages.push_back({.Role = "user", .ToolResults = {{"toolu_1", "package main"}}});
  server.Enqueue("/v1/messages", HttpResponse::Sse({Data(R"({"type":"message_stop"})")}));
  ASSERT_TRUE(p.ChatStream(base::Context(), req, [](const StreamChunk&) { return base::Ok(); }));
  Json second = *json::Parse(server.LastRequest().body);
  EXPECT_EQ(json::Dump(second["thinking"]), R"({"type":"enabled","budget_tokens":2048})");
  EXPECT_EQ(json::Dump(second["messages"][1]),
            R"({"role":"assistant","content":[)"
            R"({"type":"thinking","thinking":"Look at the file.","signature":"EqQBsig=="},)"
            R"({"type":"text","text":"Reading"},)"
            R"({"type":"tool_use","id":"toolu_1","name":"read_file","input":{"path":"a.go"}}]})");
  EXPECT_EQ(json::Dump(second["messages"][2]),
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"package main"}]})");
}

TEST(AnthropicCalls, WholeRepliesAndFailures) {
  HttpServer server;
  AnthropicProvider p("k", "claude-sonnet-4-6", server.url());
  ChatRequest req{.Messages = {{.Role = "user", .Content = "hi"}}};

  server.Enqueue("/v1/messages",
                 HttpResponse::Json(200, R"({"id":"msg_9","type":"message","role":"assistant","model":"claude-x",)"
                                         R"("content":[{"type":"thinking","thinking":"hm","signature":"s"},)"
                                         R"({"type":"text","text":"Hel"},{"type":"tool_use","id":"t","name":"ls",)"
                                         R"("input": {"b": 1.50,  "a": [1]}},{"type":"text","text":"lo"}],)"
                                         R"("stop_reason":"tool_use","usage":{"input_tokens":10,"output_tokens":5,)"
                                         R"("cache_read_input_tokens":3,"cache_creation_input_tokens":2}})"));
  auto reply = p.Chat(base::Context(), req);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->ID, "msg_9");
  EXPECT_EQ(reply->Model, "claude-x");
  EXPECT_EQ(reply->Content, "Hello");
  EXPECT_EQ(reply->StopReason, "tool_use");
  EXPECT_EQ(reply->Usage, (Usage{10, 5, 3, 2, 0}));
  ASSERT_EQ(reply->ToolCalls.size(), 1u);
  EXPECT_EQ(reply->ToolCalls[0].Input.text, R"({"b": 1.50,  "a": [1]})");  // as received
  EXPECT_THAT(reply->Thinking, ElementsAre(ThinkingBlock{"thinking", "hm", "s", ""}));
  EXPECT_FALSE((*json::Parse(server.LastRequest().body)).contains("stream"));

  server.Enqueue("/v1/messages", HttpResponse::Json(201, R"({"id":"x"})"));
  reply = p.Chat(base::Context(), req);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), R"(API error 201: {"id":"x"})");

  server.Enqueue("/v1/messages", HttpResponse::Json(200, "{oops"));
  reply = p.Chat(base::Context(), req);
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().message(), ::testing::StartsWith("parse response: "));

  server.Enqueue("/v1/messages",
                 HttpResponse::Json(400, R"({"type":"error","error":{"type":"invalid_request_error"}})"));
  base::Status st = p.ChatStream(base::Context(), req, [](const StreamChunk&) { return base::Ok(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(API error 400: {"type":"error","error":{"type":"invalid_request_error"}})");

  server.Stop();
  reply = p.Chat(base::Context(), req);
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().message(), ::testing::StartsWith("request failed: "));

  auto emb = p.Embed(base::Context(), {"a"});
  ASSERT_FALSE(emb);
  EXPECT_EQ(emb.error().message(), "anthropic does not support native embeddings yet");
}

}  // namespace
}  // namespace quorvane::provider
