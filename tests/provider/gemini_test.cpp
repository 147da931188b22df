// The native Gemini client: request bodies, stream replays (ids, finish reasons, error
// objects inside and outside the event framing), whole replies, embeddings, and the key
// that never leaves the query.
#include "provider/gemini.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "base/json.hpp"
#include "support/http_server.hpp"

namespace quorvane::provider {
namespace {

using test::HttpResponse;
using test::HttpServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace json = base::json;
using base::Json;

// Long and distinctive, so that a substring search for it cannot match ordinary text by chance, as
// a key like "k" would.
constexpr std::string_view kKey = "AIzaSyTestKey0123456789";

// Chunks are compared as JSON text, which keeps failure messages readable. Expected and received
// chunks pass through the same ToJson, so these tests check what a chunk holds rather than how it
// is written.
std::string Dump(const StreamChunk& c) { return json::Dump(ToJson(c)); }
std::string Text(std::string d) { return Dump(StreamChunk{.Type = ChunkKind::kContentBlockDelta, .Delta = std::move(d)}); }
// The input is JSON text, not a parsed value, so "null" and "{}" remain distinct. The signature
// defaults to empty for calls that arrived without one.
std::string Call(std::string id, std::string name, std::string input, std::string sig = "") {
  ToolUseBlock b{std::move(id), std::move(name), {std::move(input)}, std::move(sig)};
  return Dump(StreamChunk{.Type = ChunkKind::kToolUse, .ToolUse = b});
}
std::string UsageOf(int64_t in, int64_t out) {
  return Dump(StreamChunk{.Type = ChunkKind::kUsage, .Usage = Usage{in, out, 0, 0, 0}});
}
// A delta and a stop can carry the same reason; they differ in chunk type, and a reply cut by the
// token limit sends both.
std::string Delta(std::string reason) {
  return Dump(StreamChunk{.Type = ChunkKind::kMessageDelta, .StopReason = std::move(reason)});
}
std::string StopOf(std::string reason) {
  return Dump(StreamChunk{.Type = ChunkKind::kMessageStop, .StopReason = std::move(reason)});
}

// Events end in CRLF pairs here, so the parser must strip the carriage return as well as the
// newline. An empty payload still produces a data line.
std::string Data(std::string_view payload) { return "data: " + std::string(payload) + "\r\n\r\n"; }

// Chunks are kept beside the status because a failed stream may already have delivered some, and
// the tests check both.
struct Collected {
  std::vector<std::string> chunks;
  base::Status status;
};

// Feeds a canned body straight into ProcessStream, with no server or HTTP involved. The piece
// argument controls how the source splits the body, and fail is an error the source reports once
// the body has been read.
Collected Replay(const std::string& body, size_t piece = 0, std::optional<base::Error> fail = std::nullopt) {
  GeminiProvider p(std::string(kKey), "gemini-test");
  Collected out;
  StringSource src(body, piece, std::move(fail));
  out.status = p.ProcessStream(src, [&](const StreamChunk& c) -> base::Status {
    out.chunks.push_back(Dump(c));
    return base::Ok();
  });
  return out;
}

// ---- requests -------------------------------------------------------------------------------

TEST(GeminiRequest, ConversationMapping) {
  ChatRequest req;
  // This prompt becomes systemInstruction, whereas the message with role "system" below stays in
  // the conversation as a user turn.
  req.SystemPrompt = "be brief";
  req.MaxTokens = 1000;
  // Set here but absent from the expected generationConfig: this client does not send it.
  req.TopP = 0.9;
  // Tool results carry an id, but Gemini wants a function name. An id of an earlier call gives
  // that call's name, so call_read_file_2 becomes read_file. For call_list_dir no call exists, so
  // the "call_" prefix is dropped; toolu_9 has no such prefix and is used whole. Arguments that do
  // not parse, like "{oops", become null, and the empty last message produces no entry.
  req.Messages = {
      {.Role = "system", .Content = "rules"},
      {.Role = "user", .Content = "read both"},
      {.Role = "assistant",
       .Content = "",
       .ReasoningContent = "not sent",
       .ToolUse = {{"call_read_file", "read_file", {R"({"path": "a"})"}, "sig-A"},
                   {"call_read_file_2", "read_file", {R"({"path":"b"})"}},
                   {"call_bad", "bad", {"{oops"}}}},
      {.Role = "user",
       .ToolResults =
           {{"call_read_file", "A", false}, {"call_read_file_2", "B", true}, {"call_list_dir", "C"}, {"toolu_9", "D"}}},
      {.Role = "user", .Content = ""},
  };
  GeminiProvider p("k", "m");
  // Dumping and parsing again gives a plain JSON value whose members can be checked one at a time.
  Json body = *json::Parse(json::Dump(p.BuildRequest(req)));
  // Reasoning text is left out, and the signature stays attached to the call it came with. The
  // error flag on result B leaves no trace in its response.
  EXPECT_EQ(json::Dump(body["contents"]),
            R"([{"role":"user","parts":[{"text":"rules"}]},)"
            R"({"role":"user","parts":[{"text":"read both"}]},)"
            R"({"role":"model","parts":[)"
            R"({"functionCall":{"name":"read_file","args":{"path":"a"}},"thoughtSignature":"sig-A"},)"
            R"({"functionCall":{"name":"read_file","args":{"path":"b"}}},)"
            R"({"functionCall":{"name":"bad","args":null}}]},)"
            R"({"role":"user","parts":[)"
            R"({"functionResponse":{"name":"read_file","response":{"content":"A"}}},)"
            R"({"functionResponse":{"name":"read_file","response":{"content":"B"}}},)"
            R"({"functionResponse":{"name":"list_dir","response":{"content":"C"}}},)"
            R"({"functionResponse":{"name":"toolu_9","response":{"content":"D"}}}]}])");
  EXPECT_EQ(json::Dump(body["systemInstruction"]), R"({"role":"","parts":[{"text":"be brief"}]})");
  EXPECT_EQ(json::Dump(body["generationConfig"]), R"({"maxOutputTokens":1000})");
  EXPECT_FALSE(body.contains("tools"));

  // The second request covers what the first left out: no system prompt means no systemInstruction
  // key at all, and a tool without a description or schema is still declared, with "" and null.
  req = ChatRequest{.Messages = {{.Role = "user", .Content = "x"}},
                    .Temperature = 0.5,
                    .Tools = {{"a", "first", {R"({"type":"object"})"}}, {"b", "", {}}}};
  body = *json::Parse(json::Dump(p.BuildRequest(req)));
  EXPECT_FALSE(body.contains("systemInstruction"));
  EXPECT_EQ(json::Dump(body["generationConfig"]), R"({"temperature":0.5})");
  // Both tools share one functionDeclarations list rather than getting an entry each.
  EXPECT_EQ(json::Dump(body["tools"]),
            R"([{"functionDeclarations":[{"name":"a","description":"first","parameters":{"type":"object"}},)"
            R"({"name":"b","description":"","parameters":null}]}])");
}

// ---- streams --------------------------------------------------------------------------------

TEST(GeminiStream, TextCallsUsageAndStop) {
  // The blank event and [DONE] in the middle must be skipped without ending the stream, since two
  // more calls, the finish reason and the usage follow them. The last two calls test the missing
  // arguments and the clash of ids.
  const std::string body =
      Data(R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Reading "}]}}]})") +
      Data(R"({"candidates":[{"content":{"role":"model","parts":[{"text":"both."},)"
           R"({"functionCall":{"name":"read_file","args":{"path":"a"}},"thoughtSignature":"sig-1"},)"
           R"({"functionCall":{"name":"read_file","args":{"path":"b"}}}]}}]})") +
      "\n" + Data("") + Data("[DONE]") +
      Data(R"({"candidates":[{"content":{"role":"model","parts":[{"functionCall":{"name":"read_file_2"}},)"
           R"({"functionCall":{"name":"read_file","args":{}}}]},"finishReason":"STOP"}],)"
           R"("usageMetadata":{"promptTokenCount":30,"candidatesTokenCount":12,"totalTokenCount":42}})");
  // Pieces of five bytes cut through "data: ", JSON and line ends, so the result must not depend
  // on how the bytes arrive.
  for (size_t piece : {size_t{0}, size_t{5}}) {
    auto got = Replay(body, piece);
    ASSERT_TRUE(got.status) << got.status.error().message();
    // Ids are built from the function name and numbered on repeats: read_file gives
    // call_read_file, then call_read_file_2. A function named read_file_2 would want that same id,
    // so it gets call_read_file_2_2, and the next read_file gets call_read_file_3. Usage comes out
    // ahead of the calls of its own event, and the stop is last, with "end_turn" even though tools
    // were called.
    EXPECT_THAT(got.chunks, ElementsAre(Text("Reading "), Text("both."),
                                        Call("call_read_file", "read_file", R"({"path":"a"})", "sig-1"),
                                        Call("call_read_file_2", "read_file", R"({"path":"b"})"), UsageOf(30, 12),
                                        // Ids stay unique even against a function whose name looks like a suffix.
                                        Call("call_read_file_2_2", "read_file_2", "null"),
                                        Call("call_read_file_3", "read_file", "{}"), StopOf("end_turn")))
        << piece;
  }
}

TEST(GeminiStream, EndsOfAReply) {
  // No data at all: no answer, and no stop.
  auto empty = Replay("");
  ASSERT_FALSE(empty.status);
  // The message ends with what the service sent, which is nothing here, so it stops after the
  // colon.
  EXPECT_EQ(empty.status.error().message(), "the model service's answer held no content; it sent: ");
  EXPECT_THAT(empty.chunks, IsEmpty());

  // Cut by the token limit: reported as such.
  auto cut = Replay(Data(R"({"candidates":[{"content":{"parts":[{"text":"Par"}]},"finishReason":"MAX_TOKENS"}]})"));
  // Reaching the token limit counts as success; callers learn of it from the stop reason, not the
  // status.
  ASSERT_TRUE(cut.status);
  EXPECT_THAT(cut.chunks, ElementsAre(Text("Par"), Delta("max_tokens"), StopOf("max_tokens")));

  // Blocked replies and prompts fail, and are not finished replies.
  auto blocked = Replay(Data(R"({"candidates":[{"content":{"parts":[{"text":"Th"}]}}]})") +
                        Data(R"({"candidates":[{"finishReason":"SAFETY"}]})"));
  ASSERT_FALSE(blocked.status);
  EXPECT_EQ(blocked.status.error().message(), "gemini response blocked: SAFETY");
  // Text delivered before the block stays delivered, but no stop chunk follows it.
  EXPECT_THAT(blocked.chunks, ElementsAre(Text("Th")));

  // A blocked prompt has no candidates, so the reason has to be taken from promptFeedback instead
  // of a finish reason.
  auto prompt = Replay(Data(R"({"promptFeedback":{"blockReason":"PROHIBITED_CONTENT"}})"));
  ASSERT_FALSE(prompt.status);
  EXPECT_EQ(prompt.status.error().message(), "gemini response blocked: PROHIBITED_CONTENT");
  EXPECT_THAT(prompt.chunks, IsEmpty());

  auto malformed =
      Replay(Data(R"({"candidates":[{"finishReason":"MALFORMED_FUNCTION_CALL","finishMessage":"bad call"}]})"));
  ASSERT_FALSE(malformed.status);
  // Reasons of this kind say "failed" instead of "blocked", and the finishMessage is appended when
  // there is one.
  EXPECT_EQ(malformed.status.error().message(), "gemini response failed: MALFORMED_FUNCTION_CALL: bad call");

  // A read failure still closes the reply before it is returned.
  auto broken =
      Replay(Data(R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}]})"), 0, base::Error("unexpected EOF"));
  ASSERT_FALSE(broken.status);
  EXPECT_EQ(broken.status.error().message(), "unexpected EOF");
  // The stop chunk arrives although the call fails, so a caller must check the status and not take
  // a stop as proof of a complete reply.
  EXPECT_THAT(broken.chunks, ElementsAre(Text("a"), StopOf("end_turn")));
}

TEST(GeminiStream, ErrorObjectsFailTheReply) {
  // Each case starts with delivered text, to show that an error arriving late still fails the
  // reply.
  const std::string before = Data(R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}]})");
  struct Case {
    std::string name;
    std::string body;
    std::string error;
  };
  // Error lines without "data:" have to be gathered until the JSON is complete, even when it is
  // spread over lines and wrapped in an array. The status is added in parentheses when present, so
  // the code 500 case ends after "Internal". If the JSON is never closed, the message shows the
  // raw text without its final newline.
  const std::vector<Case> cases = {
      {"pretty-printed, outside the events",
       before + "[{\n  \"error\": {\n    \"code\": 503,\n    \"message\": \"The model is overloaded.\",\n"
                "    \"status\": \"UNAVAILABLE\"\n  }\n}\n]\n",
       "gemini error 503: The model is overloaded. (UNAVAILABLE)"},
      {"one bare line",
       before + R"({"error":{"code":429,"message":"Resource exhausted","status":"RESOURCE_EXHAUSTED"}})"
                "\n",
       "gemini error 429: Resource exhausted (RESOURCE_EXHAUSTED)"},
      {"as an event", before + Data(R"({"error":{"code":500,"message":"Internal"}})"), "gemini error 500: Internal"},
      {"never closed", before + "{\n  \"error\": {\n    \"code\": 500,\n",
       "gemini error: {\n  \"error\": {\n    \"code\": 500,"},
  };
  for (const auto& c : cases) {
    auto got = Replay(c.body);
    ASSERT_FALSE(got.status) << c.name;
    EXPECT_EQ(got.status.error().message(), c.error) << c.name;
    // Unlike a read failure, an error object leaves the reply without a stop chunk.
    EXPECT_THAT(got.chunks, ElementsAre(Text("a"))) << c.name;
  }

  // A stray non-error JSON line is not a failure.
  auto stray = Replay(before + "{\"note\":1}\n");
  ASSERT_TRUE(stray.status);
  // The stream ends without a finish reason here, and the stop falls back to "end_turn".
  EXPECT_THAT(stray.chunks, ElementsAre(Text("a"), StopOf("end_turn")));
}

TEST(GeminiStream, ACallbackErrorEndsTheCallWithoutAStop) {
  GeminiProvider p("k", "m");
  // Two text parts in a single event: after the callback fails on "a", "b" must not be delivered,
  // although it has already been read.
  StringSource src(Data(R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":"b"}]}}]})"));
  std::vector<std::string> seen;
  base::Status st = p.ProcessStream(src, [&](const StreamChunk& c) -> base::Status {
    seen.push_back(std::string(ChunkKindName(c.Type)));
    return base::Fail(base::Error::WithCode("test.stop", "stutter"));
  });
  ASSERT_FALSE(st);
  // The callback's own error comes back with its code intact, so callers can recognise their own
  // stop.
  EXPECT_TRUE(st.error().Is("test.stop"));
  EXPECT_THAT(seen, ElementsAre("content_block_delta"));
}

// ---- calls ----------------------------------------------------------------------------------

struct EventLog {
  // Guards events, so the observer may be called from a thread other than the one reading the log.
  std::mutex mu;
  std::vector<ProviderNetworkEvent> events;
  base::Context Attach() {
    // The observer captures this, so the log must outlive the contexts made from it.
    return WithProviderNetworkObserver(base::Context(), [this](const ProviderNetworkEvent& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    });
  }
  // Joins the events into one text, one JSON record per line, so a single search covers the whole
  // log.
  std::string All() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& e : events) out += json::Dump(ToJson(e)) + "\n";
    return out;
  }
};

TEST(GeminiCalls, StreamAndWholeReplyAgainstTheServer) {
  HttpServer server;
  // The empty model is replaced when the request is made, which is why the path below names
  // gemini-3-flash.
  GeminiProvider p(std::string(kKey), "", server.url());
  ChatRequest req{.Messages = {{.Role = "user", .Content = "hi"}}};
  const std::string path = "/v1beta/models/gemini-3-flash:streamGenerateContent";
  server.Enqueue(path,
                 HttpResponse::Sse({Data(R"({"candidates":[{"content":{"parts":[{"text":"He"}]}}]})"),
                                    Data(R"({"candidates":[{"content":{"parts":[{"text":"llo"},)"
                                         R"({"functionCall":{"name":"ls","args":{"d":"."}}}]},)"
                                         R"("finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":4}})"),
                                    Data(R"({"usageMetadata":{"promptTokenCount":0,"candidatesTokenCount":6}})")}));
  EventLog log;
  // Chat calls the streaming method and assembles the reply from the events, so "He" and "llo"
  // become "Hello".
  auto reply = p.Chat(log.Attach(), req);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->Content, "Hello");
  EXPECT_THAT(reply->ToolCalls, ElementsAre(ToolUseBlock{"call_ls", "ls", {R"({"d":"."})"}}));
  // Usage is merged across events: 4 input tokens from the second event and 6 output tokens from
  // the third. The zero prompt count in the third must not wipe out the 4.
  EXPECT_EQ(reply->Usage, (Usage{4, 6, 0, 0, 0}));
  EXPECT_EQ(reply->StopReason, "end_turn");
  // None of the events carries a response id, so the field stays empty.
  EXPECT_EQ(reply->ID, "");

  auto sent = server.LastRequest();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, path);
  EXPECT_EQ(sent.QueryParam("alt"), "sse");
  EXPECT_EQ(sent.QueryParam("key"), std::string(kKey));
  EXPECT_EQ(sent.Header("content-type"), "application/json");
  // The key belongs in the query alone, so both headers that could carry it are checked, and then
  // the body.
  EXPECT_FALSE(sent.HasHeader("authorization"));
  EXPECT_FALSE(sent.HasHeader("x-goog-api-key"));
  EXPECT_THAT(sent.body, Not(HasSubstr(kKey)));
  // The closing quote right after the path shows that the logged address has lost its query, and
  // with it the key.
  EXPECT_THAT(log.All(), HasSubstr(R"("url":")" + server.url() + path + "\""));
  EXPECT_THAT(log.All(), Not(HasSubstr(kKey)));
}

TEST(GeminiCalls, TheKeyNeverAppearsInAnEventOrAnError) {
  HttpServer server;
  GeminiProvider p(std::string(kKey), "gemini-2.5-pro", server.url());
  ChatRequest req{.Messages = {{.Role = "user", .Content = "hi"}}};
  EventLog log;

  // A refusal whose body quotes the request address.
  const std::string echo =
      fmt::format(R"({{"error":{{"code":400,"message":"bad request to ...?alt=sse&key={}"}}}})", kKey);
  // The doubled braces in the format string are literal ones; just the last pair is filled with
  // the key. The same echo serves all three refusals, so each error path has to remove the key
  // from the service's own message.
  server.Enqueue("/v1beta/models/gemini-2.5-pro:streamGenerateContent", HttpResponse::Json(400, echo));
  base::Status st = p.ChatStream(log.Attach(), req, [](const StreamChunk&) { return base::Ok(); });
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("gemini error 400: "));
  EXPECT_THAT(st.error().message(), Not(HasSubstr(kKey)));

  // A single text goes to embedContent and two or more go to batchEmbedContents. Each route builds
  // its own error with its own prefix, so both need the check. The embedding model is fixed and
  // does not follow the chat model given above.
  server.Enqueue("/v1beta/models/text-embedding-004:embedContent", HttpResponse::Json(403, echo));
  auto one = p.Embed(log.Attach(), {"a"});
  ASSERT_FALSE(one);
  EXPECT_THAT(one.error().message(), ::testing::StartsWith("gemini embed error 403: "));
  EXPECT_THAT(one.error().message(), Not(HasSubstr(kKey)));

  server.Enqueue("/v1beta/models/text-embedding-004:batchEmbedContents", HttpResponse::Json(429, echo));
  auto many = p.Embed(log.Attach(), {"a", "b"});
  ASSERT_FALSE(many);
  EXPECT_THAT(many.error().message(), ::testing::StartsWith("gemini batch embed error 429: "));
  EXPECT_THAT(many.error().message(), Not(HasSubstr(kKey)));

  // A transport failure names the address without its query.
  server.Stop();
  // With the server stopped the request fails before any reply, so the error text comes from the
  // transport and not from a response body.
  st = p.ChatStream(log.Attach(), req, [](const StreamChunk&) { return base::Ok(); });
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("gemini request: "));
  // The quote directly after the method name proves that nothing of the query was kept.
  EXPECT_THAT(st.error().message(), HasSubstr(":streamGenerateContent\""));
  // Wrapped causes are searched too, because an inner error could still quote the full address.
  for (const base::Error* e = &st.error(); e; e = e->cause()) EXPECT_THAT(e->message(), Not(HasSubstr(kKey)));

  // Confirms that failures were logged at all; an empty log would pass the next check without
  // proving anything.
  EXPECT_THAT(log.All(), HasSubstr("provider_request_failed"));
  EXPECT_THAT(log.All(), Not(HasSubstr(kKey)));
}

TEST(GeminiCalls, Embeddings) {
  HttpServer server;
  GeminiProvider p("k1", "gemini-3-pro", server.url());

  auto none = p.Embed(base::Context(), {});
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());
  // An empty list succeeds without contacting the service.
  EXPECT_EQ(server.RequestCount(), 0u);

  server.Enqueue("/v1beta/models/text-embedding-004:embedContent",
                 HttpResponse::Json(200, R"({"embedding":{"values":[0.5,-1,2]}})"));
  auto one = p.Embed(base::Context(), {"alpha"});
  ASSERT_TRUE(one) << one.error().message();
  // These values are exact in binary floating point, so comparing for equality is sound.
  EXPECT_THAT(*one, ElementsAre(ElementsAre(0.5f, -1.0f, 2.0f)));
  auto sent = server.LastRequest();
  EXPECT_EQ(sent.QueryParam("key"), "k1");
  // The single form has no model field in its body; the batch form below names the model in each
  // entry, with the "models/" prefix.
  EXPECT_EQ(sent.body, R"({"content":{"role":"","parts":[{"text":"alpha"}]}})");

  server.Enqueue("/v1beta/models/text-embedding-004:batchEmbedContents",
                 HttpResponse::Json(200, R"({"embeddings":[{"values":[1]},{"values":[2]},{"values":[3]}]})"));
  auto three = p.Embed(base::Context(), {"a", "b", "c"});
  ASSERT_TRUE(three) << three.error().message();
  // Vectors come back in the order of the inputs, and callers have no other way to match them up.
  EXPECT_THAT(*three, ElementsAre(ElementsAre(1.0f), ElementsAre(2.0f), ElementsAre(3.0f)));
  Json body = *json::Parse(server.LastRequest().body);
  ASSERT_EQ(body["requests"].size(), 3u);
  EXPECT_EQ(json::Dump(body["requests"][2]),
            R"({"content":{"role":"","parts":[{"text":"c"}]},"model":"models/text-embedding-004"})");

  server.Enqueue("/v1beta/models/text-embedding-004:embedContent", HttpResponse::Json(200, "not json"));
  auto bad = p.Embed(base::Context(), {"x"});
  // Status 200 is not enough: a body that does not parse must be an error, not an empty vector.
  ASSERT_FALSE(bad);
}

}  // namespace
}  // namespace quorvane::provider
