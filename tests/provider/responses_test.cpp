// The Responses client: addresses, request bodies, reply parsing, stream replays and
// calls against a loopback server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "provider/openai.hpp"
#include "base/json.hpp"
#include "support/http_server.hpp"

namespace quorvane::provider {
namespace {

using test::HttpResponse;
using test::HttpServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string Dump(const StreamChunk& c) { return base::json::Dump(ToJson(c)); }
// Text, Call and UsageOf put the expected chunk through the same Dump that Replay uses. A change
// in ToJson moves both sides together, so the stream tests check which chunks arrive and in what
// order, not how they are spelled.
std::string Text(std::string d) { return Dump(StreamChunk{.Type = ChunkKind::kContentBlockDelta, .Delta = std::move(d)}); }
std::string Call(std::string id, std::string name, std::string input) {
  return Dump(StreamChunk{.Type = ChunkKind::kToolUse, .ToolUse = ToolUseBlock{std::move(id), std::move(name), {std::move(input)}}});
}
// The fourth Usage field is held at 0, so these arguments do not line up one to one with the
// struct: UsageOf(5, 2, 1, 1) builds Usage{5, 2, 1, 0, 1}.
std::string UsageOf(int64_t in, int64_t out, int64_t cached = 0, int64_t reasoning = 0) {
  return Dump(StreamChunk{.Type = ChunkKind::kUsage, .Usage = Usage{in, out, cached, 0, reasoning}});
}
const std::string kStop = R"({"type":"message_stop"})";
std::string Data(std::string_view payload) { return "data: " + std::string(payload) + "\n\n"; }

OpenAIResponsesProvider Client(std::string base = "") {
  return OpenAIResponsesProvider("sk-key", "gpt-r", std::move(base), "", "", 0);
}

struct Collected {
  std::vector<std::string> chunks;
  base::Status status;
};

// The callback accepts every chunk, so an error in the returned status can only come from the
// stream itself. The piece size goes to StringSource and decides how the body is cut up for the
// reader.
Collected Replay(const std::string& body, size_t piece = 0) {
  Collected out;
  StringSource src(body, piece);
  out.status = Client().ProcessStream(src, [&](const StreamChunk& c) -> base::Status {
    out.chunks.push_back(Dump(c));
    return base::Ok();
  });
  return out;
}

TEST(ResponsesProvider, AddressesModelAndName) {
  // Outer blanks and trailing slashes are dropped, and a chat/completions ending is swapped for
  // responses whatever its case. An address that already ends in responses is left alone, capitals
  // included.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "https://api.openai.com/v1/responses"},
      {"  https://h/v1///  ", "https://h/v1/responses"},
      {"https://h/v1/chat/completions", "https://h/v1/responses"},
      {"https://h/v1/Chat/Completions/", "https://h/v1/responses"},
      {"https://h/v1/RESPONSES", "https://h/v1/RESPONSES"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeResponsesBaseURL(in), want) << in;
  EXPECT_EQ(OpenAIResponsesProvider("k", "", "", "", "", 0).model(), "gpt-5.5");
  EXPECT_EQ(OpenAIResponsesProvider("k", "m", "", "", "", 10'000).AttemptTimeout(), std::chrono::seconds(30));
  // The name is taken from the base address without regard to case, and an empty base counts as
  // openai.
  EXPECT_EQ(Client("https://api.x.ai/v1").Name(), "xai");
  EXPECT_EQ(Client("https://gateway.VORN.example/v1").Name(), "vorn");
  EXPECT_EQ(Client().Name(), "openai");
}

TEST(ResponsesProvider, RequestGolden) {
  ChatRequest req;
  req.Model = "other";
  req.SystemPrompt = "be brief";
  // The system message leaves the history and joins the system prompt after a blank line. An
  // assistant text of blanks only is dropped when tool calls come with it, yet the last message,
  // empty and without calls, is still sent. In a user message that carries both, the tool result
  // goes before the text, so that it directly follows the call it answers.
  req.Messages = {
      {.Role = "system", .Content = "history note"},
      {.Role = "user", .Content = "list"},
      {.Role = "assistant", .Content = "  ", .ReasoningContent = "never sent", .ToolUse = {{"call_1", "ls", {R"({"p":"."})"}}}},
      {.Role = "user", .Content = "a note", .ToolResults = {{"call_1", "a.txt", false}}},
      {.Role = "assistant", .Content = "Looking.", .ToolUse = {{"call_2", "cat", {}}}},
      {.Role = "assistant", .Content = ""},
  };
  req.Tools = {{"ls", "list", {R"({"type":"object"})"}}, {"noop", "", {}}};
  // Comparing the dumped text pins key order as well as values. The 4096 is what an unset
  // MaxTokens turns into, and call_2, whose input is empty, has no arguments key.
  EXPECT_EQ(base::json::Dump(Client().BuildRequest(req, true)),
            R"({"model":"gpt-r","instructions":"be brief\n\nhistory note","input":[)"
            R"({"role":"user","content":"list"},)"
            R"({"type":"function_call","call_id":"call_1","name":"ls","arguments":"{\"p\":\".\"}","status":"completed"},)"
            R"({"type":"function_call_output","call_id":"call_1","output":"a.txt"},)"
            R"({"role":"user","content":"a note"},)"
            R"({"role":"assistant","content":"Looking."},)"
            R"({"type":"function_call","call_id":"call_2","name":"cat","status":"completed"},)"
            R"({"role":"assistant","content":""}],)"
            R"("max_output_tokens":4096,"tools":[{"type":"function","name":"ls","description":"list","parameters":{"type":"object"}},)"
            R"({"type":"function","name":"noop"}],"tool_choice":"auto","stream":true,"store":false,)"
            R"("include":["reasoning.encrypted_content"]})");

  // With no system prompt, no tools and no streaming the matching keys vanish instead of turning
  // null or false, while store and include are sent either way.
  ChatRequest plain;
  plain.Messages = {{.Role = "user", .Content = "hi"}};
  plain.MaxTokens = 50;
  plain.Temperature = 0.2;
  EXPECT_EQ(base::json::Dump(Client().BuildRequest(plain, false)),
            R"({"model":"gpt-r","input":[{"role":"user","content":"hi"}],"max_output_tokens":50,"temperature":0.2,"store":false,)"
            R"("include":["reasoning.encrypted_content"]})");
}

TEST(ResponsesProvider, ParsesWholeReplies) {
  auto parse = [](const char* text) { return ParseResponsesResponse(*base::json::Parse(text)); };
  // The top-level output_text takes precedence over the message part "A". A blank call_id gives
  // way to the item's own id, so the first call becomes fc_1, while " call_2 " is only trimmed. An
  // empty arguments string ends up as no input at all.
  ChatResponse r = parse(R"({"id":"resp_1","model":"gpt-r-1","status":"completed","output_text":"Top",)"
                         R"("output":[{"type":"message","content":[{"type":"output_text","text":"A"}]},)"
                         R"({"type":"function_call","id":"fc_1","call_id":"  ","name":"ls","arguments":"{}"},)"
                         R"({"type":"function_call","id":"fc_2","call_id":" call_2 ","name":"cat","arguments":""}],)"
                         R"("usage":{"input_tokens":9,"output_tokens":3,"input_tokens_details":{"cached_tokens":4},)"
                         R"("output_tokens_details":{"reasoning_tokens":2}}})");
  EXPECT_EQ(r.Content, "Top");
  EXPECT_EQ(r.StopReason, "completed");
  EXPECT_EQ(r.ID, "resp_1");
  EXPECT_EQ(r.Model, "gpt-r-1");
  EXPECT_THAT(r.ToolCalls, ElementsAre(ToolUseBlock{"fc_1", "ls", {"{}"}}, ToolUseBlock{"call_2", "cat", {}}));
  EXPECT_EQ(r.Usage, (Usage{9, 3, 4, 0, 2}));

  // Without a top-level output_text the text is gathered from the parts of both messages in order.
  // The refusal between A and B adds nothing, which leaves ABC.
  r = parse(R"({"status":"incomplete","output":[{"type":"message","content":[{"type":"output_text","text":"A"},)"
            R"({"type":"refusal","text":"no"},{"type":"output_text","text":"B"}]},)"
            R"({"type":"message","content":[{"type":"output_text","text":"C"}]}]})");
  EXPECT_EQ(r.Content, "ABC");
  EXPECT_EQ(r.StopReason, "incomplete");
}

TEST(ResponsesStream, EventsBecomeChunks) {
  const std::string body =
      "event: response.created\n" + Data(R"({"type":"response.created","response":{"id":"r"}})") +
      Data(R"({"type":"response.output_text.delta","delta":"Hel"})") +
      Data(R"({"type":"response.output_text.delta","delta":""})") +
      Data(R"({"type":"response.output_text.delta","delta":"lo"})") +
      Data(R"({"type":"response.output_item.done","item":{"type":"message","id":"m"}})") +
      Data(R"({"type":"response.output_item.done","item":{"type":"function_call","id":"fc_1","call_id":"","name":"ls","arguments":"{\"a\":1}"}})") +
      Data(R"({"type":"response.completed","response":{"usage":{"input_tokens":5,"output_tokens":2,)"
           R"("input_tokens_details":{"cached_tokens":1},"output_tokens_details":{"reasoning_tokens":1}}}})") +
      Data(R"({"type":"response.completed"})") +
      Data(R"({"type":"response.output_text.delta","delta":"late"})") + Data("[DONE]") +
      Data(R"({"type":"response.output_text.delta","delta":"after done"})");
  for (size_t piece : {size_t{0}, size_t{9}}) {
    auto got = Replay(body, piece);
    ASSERT_TRUE(got.status);
    // The empty delta and the finished message item yield nothing. The first completed event gives
    // usage and then a stop; the second, which has no usage, gives a stop alone. Neither ends the
    // stream: "late" still comes through, and it is [DONE] that cuts off "after done".
    EXPECT_THAT(got.chunks, ElementsAre(Text("Hel"), Text("lo"), Call("fc_1", "ls", R"({"a":1})"), UsageOf(5, 2, 1, 1),
                                        kStop, kStop, Text("late")));
  }
}

TEST(ResponsesStream, FailedOrIncompleteRepliesAreErrors) {
  // With an error object the stream ends at once.
  auto failed = Replay(Data(R"({"type":"response.output_text.delta","delta":"a"})") +
                       Data(R"({"type":"response.failed","response":{"error":{"code":"server_error","message":"boom"}}})") +
                       Data(R"({"type":"response.output_text.delta","delta":"never"})"));
  ASSERT_FALSE(failed.status);
  EXPECT_EQ(failed.status.error().message(), "OpenAI Responses error: server_error: boom");
  EXPECT_TRUE(failed.status.error().Is("server_error"));
  EXPECT_THAT(failed.chunks, ElementsAre(Text("a")));

  // Without one the rest is still read, but a cut-short reply never passes as finished.
  auto incomplete = Replay(Data(R"({"type":"response.output_text.delta","delta":"a"})") +
                           Data(R"({"type":"response.incomplete","response":{"status":"incomplete",)"
                                R"("incomplete_details":{"reason":"content_filter"}}})") +
                           Data(R"({"type":"response.output_text.delta","delta":"b"})"));
  ASSERT_FALSE(incomplete.status);
  EXPECT_EQ(incomplete.status.error().message(), "OpenAI Responses error: response incomplete (content_filter)");
  EXPECT_THAT(incomplete.chunks, ElementsAre(Text("a"), Text("b")));

  // With no response object to draw on, the message is made from the event alone, and a regular
  // [DONE] does not turn the failure into success.
  auto bare = Replay(Data(R"({"type":"response.failed"})") + Data("[DONE]"));
  ASSERT_FALSE(bare.status);
  EXPECT_EQ(bare.status.error().message(), "OpenAI Responses error: response failed");
}

TEST(ResponsesStream, LinesUpToOneMebibyte) {
  // 900 KiB plus the JSON around it stays below the limit of 1024 KiB. With pieces of 64 KiB, the
  // line has to be put together from some fifteen of them.
  std::string big(900 * 1024, 'x');
  auto ok = Replay(Data(R"({"type":"response.output_text.delta","delta":")" + big + "\"}") +
                       Data(R"({"type":"response.completed"})"),
                   64 * 1024);
  ASSERT_TRUE(ok.status);
  EXPECT_THAT(ok.chunks, ElementsAre(Text(big), kStop));

  auto too_long = Replay(Data(R"({"type":"response.output_text.delta","delta":")" + std::string(2 << 20, 'x') + "\"}"));
  ASSERT_FALSE(too_long.status);
  EXPECT_TRUE(too_long.status.error().Is(kLineTooLongCode));
}

TEST(ResponsesCalls, AgainstTheServer) {
  HttpServer server;
  OpenAIResponsesProvider p("sk-key", "gpt-r", server.url() + "/v1/responses", "org", "", 0);
  ChatRequest req;
  req.Messages = {{.Role = "user", .Content = "hi"}};

  server.Enqueue("/v1/responses", HttpResponse::Json(201, R"({"id":"r1","status":"completed","output_text":"ok"})"));
  auto reply = p.Chat(base::Context(), req);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->Content, "ok");
  auto sent = server.LastRequest();
  EXPECT_EQ(sent.Header("Authorization"), "Bearer sk-key");
  EXPECT_EQ(sent.Header("OpenAI-Organization"), "org");
  EXPECT_FALSE(sent.HasHeader("OpenAI-Project"));
  // 36 characters is the length of a UUID in text form, 32 hex digits and four hyphens; only the
  // length is checked.
  EXPECT_EQ(sent.Header("X-Client-Request-Id").size(), 36u);

  server.Enqueue("/v1/responses", HttpResponse::Json(429, "slow down"));
  reply = p.Chat(base::Context(), req);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "API error 429: slow down");
  // One request for each of the two Chat calls so far: the 429 was not tried again.
  EXPECT_EQ(server.RequestCount(), 2u);

  // An error object makes the call fail even under status 200, and the message then carries no
  // status number.
  server.Enqueue("/v1/responses", HttpResponse::Json(200, R"({"error":{"code":"x","message":"bad input"}})"));
  reply = p.Chat(base::Context(), req);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "API error: bad input");

  server.Enqueue("/v1/responses", HttpResponse::Sse({Data(R"({"type":"response.output_text.delta","delta":"hey"})"),
                                                     Data(R"({"type":"response.completed"})")}));
  std::vector<std::string> chunks;
  auto st = p.ChatStream(base::Context(), req, [&](const StreamChunk& c) -> base::Status {
    chunks.push_back(Dump(c));
    // The callback takes the first chunk and refuses the second. Its own error comes back
    // unchanged, and the stop chunk is in the list because it is recorded before the refusal.
    return chunks.size() == 1 ? base::Ok() : base::Status(base::Fail("stop here"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stop here");
  EXPECT_THAT(chunks, ElementsAre(Text("hey"), kStop));
  EXPECT_THAT(server.LastRequest().body, HasSubstr(R"("stream":true,"store":false)"));

  // The provider was built with an address ending in /responses, so the embeddings address has to
  // be derived by replacing that ending. The model sent is not gpt-r either.
  server.Enqueue("/v1/embeddings", HttpResponse::Json(200, R"({"data":[{"embedding":[1]},{"embedding":[2]}]})"));
  auto vecs = p.Embed(base::Context(), {"a", "b"});
  ASSERT_TRUE(vecs) << vecs.error().message();
  EXPECT_THAT(*vecs, ElementsAre(ElementsAre(1.0f), ElementsAre(2.0f)));
  EXPECT_EQ(server.LastRequest().path, "/v1/embeddings");
  EXPECT_THAT(server.LastRequest().body, HasSubstr(R"("model":"text-embedding-3-small")"));
}

}  // namespace
}  // namespace quorvane::provider
