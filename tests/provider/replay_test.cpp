// Every client against service streams replayed on the loopback server: the fixtures
// in streams/<client>/ are written after the services' documented event shapes, one
// behaviour each; what a client makes of one is kept in a golden transcript beside it
// (<fixture>.out). Request bodies are goldens in requests/.
//
// After a deliberate change, rewrite the goldens and review the diff:
//   (cd build/test && QV_UPDATE_GOLDEN=1 ctest -R provider_test)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "provider/anthropic.hpp"
#include "provider/gemini.hpp"
#include "provider/openai.hpp"
#include "support/golden.hpp"
#include "support/http_server.hpp"

namespace quorvane::provider {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using base::Json;
using test::BodyPiece;
using test::HttpResponse;
using test::HttpServer;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- goldens --------------------------------------------------------------------------------

fs::path TestDir() {
  std::string root = platform::env::Get("QV_SOURCE_DIR");
  if (root.empty()) return fs::path(__FILE__).parent_path();
  return fs::path(root) / "tests" / "provider";
}

std::string ReadOrEmpty(const fs::path& path) {
  auto text = platform::ReadFile(path);
  return text ? *text : std::string();
}

std::string Pretty(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed) return std::string(body);
  return json::Dump(*parsed, 2) + "\n";
}

// ---- clients on the loopback server ----------------------------------------------------------

std::unique_ptr<Provider> MakeClient(const std::string& kind, const std::string& url) {
  if (kind == "chat") return NewOpenAIProvider("sk-test", "gpt-test", url + "/v1", "", "", 0);
  if (kind == "responses") return NewOpenAIResponsesProvider("sk-test", "gpt-r", url + "/v1", "", "", 0);
  if (kind == "anthropic") return NewAnthropicProvider("k", "claude-sonnet-4-6", url);
  return NewGeminiProvider("gemini-test-key-0123456789", "gemini-test", url);
}

// What a consumer keeps of a streamed reply: the assistant message and the stop.
struct Turn {
  Message message{.Role = "assistant"};
  std::string reasoning;
  std::vector<std::string> chunks;

  StreamCallback Callback() {
    return [this](const StreamChunk& c) -> base::Status {
      chunks.push_back(json::Dump(ToJson(c)));
      message.Content += AnswerText(c);
      reasoning += c.ReasoningDelta;
      if (c.Type == ChunkKind::kToolUse && c.ToolUse) message.ToolUse.push_back(*c.ToolUse);
      if (c.Type == ChunkKind::kThinkingBlock && c.Thinking) message.Thinking.push_back(*c.Thinking);
      return base::Ok();
    };
  }
};

// The transcript of one streamed call: every chunk, the answer and reasoning texts a
// consumer keeps, and how the call ended.
std::string Transcript(const Turn& turn, const base::Status& st) {
  std::string out;
  for (const auto& c : turn.chunks) out += c + "\n";
  out += "answer: " + json::Dump(Json(turn.message.Content)) + "\n";
  out += "reasoning: " + json::Dump(Json(turn.reasoning)) + "\n";
  if (st) return out + "ok\n";
  const base::Error& e = st.error();
  out += "error: " + e.message() + "\n";
  if (!e.code().empty()) out += "code: " + e.code() + "\n";
  out += std::string("server-side: ") + (IsServerSideError(e) ? "yes" : "no") + "\n";
  out += std::string("network: ") + (IsRetryableNetworkError(e) ? "yes" : "no") + "\n";
  return out;
}

ChatRequest Hello() {
  ChatRequest req;
  req.Messages = {{.Role = "user", .Content = "List the files."}};
  return req;
}

// The chunks of `body` read straight from memory one byte at a time, without the
// network in between.
std::vector<std::string> ChunksByteByByte(const std::string& kind, const std::string& body) {
  Turn turn;
  StringSource src(body, 1);
  const StreamCallback cb = turn.Callback();
  if (kind == "chat") {
    (void)OpenAIProvider("k", "m", "", "", "", 0).ProcessStream(src, cb);
  } else if (kind == "responses") {
    (void)OpenAIResponsesProvider("k", "m", "", "", "", 0).ProcessStream(src, cb);
  } else if (kind == "anthropic") {
    (void)AnthropicProvider("k", "m").ProcessStream(src, cb);
  } else {
    (void)GeminiProvider("gemini-test-key-0123456789", "m").ProcessStream(src, cb);
  }
  return turn.chunks;
}

// Streams `body` to the client once, as one write or as one write per byte.
std::string ReplayOnce(HttpServer& server, const std::string& kind, const std::string& body, bool byte_by_byte,
                       std::vector<std::string>* chunks = nullptr) {
  if (byte_by_byte) {
    std::vector<BodyPiece> pieces;
    for (char ch : body) pieces.push_back(BodyPiece{.data = std::string(1, ch)});
    server.Enqueue("*", HttpResponse::Chunked(std::move(pieces)));
  } else {
    server.Enqueue("*", HttpResponse::Sse({body}));
  }
  auto client = MakeClient(kind, server.url());
  Turn turn;
  base::Status st = client->ChatStream(base::Context(), Hello(), turn.Callback());
  if (chunks) *chunks = turn.chunks;
  return Transcript(turn, st);
}

struct Fixture {
  std::string kind;  // the client, and the folder of the fixture
  std::string name;
};

const std::vector<Fixture> kFixtures = {
    // chat completions
    {"chat", "mid_stream_error"},  // an error object after some text, then the stream closes
    {"chat", "error_with_code"},   // an error object with its code before anything else
    {"chat", "gateway_error"},     // a gateway's error object with a status as its code
    {"chat", "truncated"},         // finish reason "length", usage after it
    {"chat", "reasoning"},         // reasoning_content ahead of the answer
    {"chat", "cut"},               // neither finish reason nor [DONE]
    // Responses
    {"responses", "error_event"},     // the "error" event
    {"responses", "failed"},          // response.failed with its error code
    {"responses", "truncated"},       // incomplete at max_output_tokens: a stop, with usage
    {"responses", "content_filter"},  // incomplete for any other reason: an error
    {"responses", "reasoning"},       // summary and reasoning text deltas, the reasoning item
    {"responses", "cut"},             // text, then the stream ends with no end event
    // Anthropic Messages
    {"anthropic", "overloaded"},  // overloaded_error after some text
    {"anthropic", "api_error"},   // api_error before anything else
    {"anthropic", "truncated"},   // stop reason max_tokens with usage
    {"anthropic", "cut"},         // message_start and text, then no message_stop
    // Gemini
    {"gemini", "error"},             // an error object instead of a reply
    {"gemini", "mid_stream_error"},  // an error object after some text
    {"gemini", "failed"},            // a finish reason that fails the reply
    {"gemini", "truncated"},         // MAX_TOKENS with usage
    {"gemini", "thoughts"},          // thought parts ahead of the answer
};

TEST(ReplayStreams, EachFixtureGivesItsTranscriptWholeAndByteByByte) {
  HttpServer server;
  for (const auto& f : kFixtures) {
    SCOPED_TRACE(f.kind + "/" + f.name);
    const std::string stem = "streams/" + f.kind + "/" + f.name;
    const std::string body = ReadOrEmpty(TestDir() / (stem + ".sse"));
    ASSERT_FALSE(body.empty()) << "missing fixture " << stem;
    std::vector<std::string> chunks;
    const std::string whole = ReplayOnce(server, f.kind, body, false, &chunks);
    const std::string bytes = ReplayOnce(server, f.kind, body, true);
    EXPECT_EQ(bytes, whole) << "1-byte writes give other chunks";
    EXPECT_EQ(ChunksByteByByte(f.kind, body), chunks) << "1-byte reads give other chunks";
    test::ExpectGolden(TestDir() / (stem + ".out"), whole);
  }
}

// The transcripts hold what each behaviour is about; these checks keep the points that
// matter from slipping through a careless golden update.
TEST(ReplayStreams, KeyPointsOfTheTranscripts) {
  auto out = [](const std::string& stem) { return ReadOrEmpty(TestDir() / ("streams/" + stem + ".out")); };
  // Failures are never success; the service's code survives; server trouble is marked.
  for (const char* stem :
       {"chat/mid_stream_error", "chat/error_with_code", "chat/gateway_error", "chat/cut", "responses/error_event",
        "responses/failed", "responses/content_filter", "anthropic/overloaded", "anthropic/api_error", "gemini/error",
        "gemini/mid_stream_error", "gemini/failed"}) {
    EXPECT_THAT(out(stem), HasSubstr("\nerror: ")) << stem;
    EXPECT_THAT(out(stem), Not(HasSubstr("\nok\n"))) << stem;
  }
  for (const char* stem : {"chat/mid_stream_error", "chat/gateway_error", "responses/error_event",
                           "anthropic/overloaded", "anthropic/api_error", "gemini/mid_stream_error"}) {
    EXPECT_THAT(out(stem), HasSubstr("server-side: yes")) << stem;
  }
  EXPECT_THAT(out("chat/error_with_code"), HasSubstr("code: rate_limit_exceeded"));
  EXPECT_THAT(out("responses/failed"), HasSubstr("code: invalid_prompt"));
  EXPECT_THAT(out("responses/failed"), HasSubstr("server-side: no"));
  for (const char* stem : {"chat/cut", "responses/cut", "anthropic/cut"}) {
    EXPECT_THAT(out(stem), HasSubstr("\nerror: ")) << stem;
    EXPECT_THAT(out(stem), HasSubstr("network: yes")) << stem;
  }
  // Truncation is a stop reason with usage, and the text so far is the answer.
  EXPECT_THAT(out("responses/truncated"), HasSubstr(R"("stop_reason":"max_tokens")"));
  EXPECT_THAT(out("responses/truncated"), HasSubstr(R"("output_tokens":16)"));
  EXPECT_THAT(out("gemini/truncated"), HasSubstr(R"("stop_reason":"max_tokens")"));
  EXPECT_THAT(out("anthropic/truncated"), HasSubstr(R"("stop_reason":"max_tokens")"));
  for (const char* stem : {"responses/truncated", "gemini/truncated", "anthropic/truncated", "chat/truncated"}) {
    EXPECT_THAT(out(stem), HasSubstr("\nok\n")) << stem;
  }
  // Reasoning never joins the answer.
  EXPECT_THAT(out("chat/reasoning"), HasSubstr("answer: \"Hello!\"\n"));
  EXPECT_THAT(out("responses/reasoning"), HasSubstr("answer: \"Listing.\"\n"));
  EXPECT_THAT(out("gemini/thoughts"), HasSubstr("answer: \"I'll list them.\"\n"));
  EXPECT_THAT(out("gemini/thoughts"), HasSubstr(R"("reasoning_output_tokens":30)"));
}

// ---- request bodies ------------------------------------------------------------------------------

// A tool loop with a system message in the history and a note beside a tool result.
ChatRequest ToolLoop() {
  ChatRequest req;
  req.SystemPrompt = "Be brief.";
  req.Messages = {
      {.Role = "user", .Content = "List the files."},
      {.Role = "system", .Content = "The workspace is read-only."},
      {.Role = "assistant", .Content = "", .ToolUse = {{"call_ls", "ls", {R"({"path":"."})"}}}},
      {.Role = "user", .Content = "Mind the hidden ones too.", .ToolResults = {{"call_ls", "a.txt\nb.txt", false}}},
  };
  req.Tools = {{"ls", "List a folder.", {R"({"type":"object","properties":{"path":{"type":"string"}}})"}}};
  req.Temperature = 0.7;
  req.TopP = 0.5;
  return req;
}

TEST(ReplayRequests, ToolResultTextAndSystemMessagesOnEveryClient) {
  const ChatRequest req = ToolLoop();
  OpenAIProvider chat("k", "gpt-test", "", "", "", 0);  // OpenAI's own host
  test::ExpectGolden(TestDir() / "requests/chat_tool_loop.json", json::Dump(chat.BuildRequest(req, true), 2) + "\n");
  OpenAIResponsesProvider responses("k", "gpt-r", "", "", "", 0);
  test::ExpectGolden(TestDir() / "requests/responses_tool_loop.json",
                     json::Dump(responses.BuildRequest(req, true), 2) + "\n");
  AnthropicProvider anthropic("k", "claude-opus-4");
  test::ExpectGolden(TestDir() / "requests/anthropic_tool_loop.json",
                     json::Dump(anthropic.BuildRequest(req, true), 2) + "\n");
  GeminiProvider gemini("k", "gemini-test");
  test::ExpectGolden(TestDir() / "requests/gemini_tool_loop.json", json::Dump(gemini.BuildRequest(req), 2) + "\n");

  // The note and the system text reach every wire form.
  for (const auto& body : {json::Dump(chat.BuildRequest(req, true)), json::Dump(responses.BuildRequest(req, true)),
                           json::Dump(anthropic.BuildRequest(req, true)), json::Dump(gemini.BuildRequest(req))}) {
    EXPECT_THAT(body, HasSubstr("Mind the hidden ones too."));
    EXPECT_THAT(body, HasSubstr("The workspace is read-only."));
  }
}

TEST(ReplayRequests, OutputLimitFieldByHost) {
  ChatRequest req = Hello();
  req.MaxTokens = 300;
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"https://API.OpenAI.com/v1", true},
      {"https://api.openai.com/v1/chat/completions", true},
      {"https://api.deepseek.com", false},
      {"https://openrouter.ai/api/v1", false},
      {"https://gateway.example/openai.com/v1", false},
      {"http://127.0.0.1:8080/v1", false},
  };
  for (const auto& [base, official] : cases) {
    Json body = OpenAIProvider("k", "m", base, "", "", 0).BuildRequest(req, false);
    EXPECT_EQ(body.contains("max_completion_tokens"), official) << base;
    EXPECT_EQ(body.contains("max_tokens"), !official) << base;
    EXPECT_EQ(body.value(official ? "max_completion_tokens" : "max_tokens", Json()), 300) << base;
  }
}

TEST(ReplayRequests, AnthropicLeavesOutTopPBelowTheThinkingFloor) {
  ChatRequest req = Hello();
  req.Temperature = 0.7;
  req.TopP = 0.5;
  test::ExpectGolden(TestDir() / "requests/anthropic_thinking.json",
                     json::Dump(AnthropicProvider("k", "claude-sonnet-4-6").BuildRequest(req, true), 2) + "\n");

  struct Case {
    std::string model;
    double top_p;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"claude-sonnet-4-6", 0.5, false},  // thinking on: refused below 0.95
      {"claude-sonnet-4-6", 0.94, false}, {"claude-sonnet-4-6", 0.95, true},
      {"claude-sonnet-4-6", 0.99, true},  {"claude-opus-4", 0.5, true},  // no thinking: sent as given
  };
  for (const auto& c : cases) {
    req.TopP = c.top_p;
    Json body = AnthropicProvider("k", c.model).BuildRequest(req, false);
    EXPECT_EQ(body.contains("top_p"), c.sent) << c.model << " " << c.top_p;
  }
}

// Streams the fixture as the first reply, keeps the turn as a consumer does, answers
// its tool call and returns the body of the follow-up request.
std::string FollowUp(const std::string& kind, const std::string& fixture) {
  HttpServer server;
  auto client = MakeClient(kind, server.url());
  server.Enqueue("*", HttpResponse::Sse({ReadOrEmpty(TestDir() / ("streams/" + fixture + ".sse"))}));
  ChatRequest req = Hello();
  Turn turn;
  EXPECT_TRUE(client->ChatStream(base::Context(), req, turn.Callback()));
  EXPECT_EQ(turn.message.ToolUse.size(), 1u);
  req.Messages.push_back(turn.message);
  req.Messages.push_back(
      {.Role = "user", .ToolResults = {{turn.message.ToolUse.empty() ? "" : turn.message.ToolUse[0].ID, "a.txt"}}});
  server.Enqueue("*", HttpResponse::Sse({}));
  Turn second;
  (void)client->ChatStream(base::Context(), req, second.Callback());
  return server.LastRequest().body;
}

TEST(ReplayRequests, ResponsesReasoningGoesBackAheadOfItsReply) {
  const std::string body = FollowUp("responses", "responses/reasoning");
  test::ExpectGolden(TestDir() / "requests/responses_reasoning_follow_up.json", Pretty(body));
  auto parsed = json::Parse(body);
  ASSERT_TRUE(parsed);
  const Json& input = (*parsed)["input"];
  ASSERT_EQ(input.size(), 5u);  // user, reasoning, assistant text, function call, its output
  EXPECT_EQ(input[1]["type"], "reasoning");
  EXPECT_EQ(input[1]["id"], "rs_5");
  EXPECT_EQ(input[1]["encrypted_content"], "gAAAAB-opaque");
  EXPECT_EQ(input[2]["content"], "Listing.");
  EXPECT_EQ((*parsed)["include"], Json::array({"reasoning.encrypted_content"}));
}

TEST(ReplayRequests, GeminiThoughtsNeverGoBackAsModelText) {
  const std::string body = FollowUp("gemini", "gemini/thoughts");
  test::ExpectGolden(TestDir() / "requests/gemini_thoughts_follow_up.json", Pretty(body));
  EXPECT_THAT(body, Not(HasSubstr("Planning")));
  EXPECT_THAT(body, HasSubstr("I'll list them."));
}

// ---- whole replies ------------------------------------------------------------------------------

TEST(ReplayWholeReplies, ReasoningAndTruncationOutsideStreams) {
  HttpServer server;
  // Gemini's whole reply is collected from the stream: thoughts stay out of the text.
  server.Enqueue("*", HttpResponse::Sse({ReadOrEmpty(TestDir() / "streams/gemini/thoughts.sse")}));
  auto gemini = MakeClient("gemini", server.url())->Chat(base::Context(), Hello());
  ASSERT_TRUE(gemini) << gemini.error().message();
  EXPECT_EQ(gemini->Content, "I'll list them.");
  EXPECT_EQ(gemini->Usage.ReasoningOutputTokens, 30);

  // A whole Responses reply keeps its reasoning item and reports the output limit as
  // the stop reason.
  ChatResponse r = ParseResponsesResponse(*json::Parse(
      R"({"id":"resp_9","status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},)"
      R"("output":[{"id":"rs_9","type":"reasoning","encrypted_content":"enc","summary":[{"type":"summary_text","text":"Plan."}]},)"
      R"({"type":"message","content":[{"type":"output_text","text":"Part"}]}]})"));
  EXPECT_EQ(r.Content, "Part");
  EXPECT_EQ(r.StopReason, "max_tokens");
  ASSERT_EQ(r.Thinking.size(), 1u);
  EXPECT_EQ(r.Thinking[0].Type, "reasoning");
  EXPECT_EQ(r.Thinking[0].Thinking, "Plan.");
  EXPECT_EQ(
      json::Dump(*json::Parse(r.Thinking[0].Data)),
      R"({"type":"reasoning","id":"rs_9","summary":[{"type":"summary_text","text":"Plan."}],"encrypted_content":"enc"})");
}

}  // namespace
}  // namespace quorvane::provider
