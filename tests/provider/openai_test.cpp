// The chat-completions client: addresses, request bodies, stream replays and calls
// against a loopback server.
#include <chrono>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "provider/openai.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "support/http_server.hpp"

namespace quorvane::provider {
namespace {

using namespace std::chrono_literals;
using test::HttpResponse;
using test::HttpServer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// ---- chunk notation -----------------------------------------------------------------------

std::string Dump(const StreamChunk& c) { return base::json::Dump(ToJson(c)); }
// Expected chunks are built as StreamChunk values and dumped through the same ToJson as the
// received ones, so the tests compare plain JSON strings and a mismatch prints readable text.
std::string Text(std::string d) {
  StreamChunk c{.Type = ChunkKind::kContentBlockDelta, .Delta = std::move(d)};
  return Dump(c);
}
// Reasoning text is carried twice, as Delta and as ReasoningDelta, so a consumer that reads only
// Delta still sees it. The string is used twice here and therefore copied, not moved.
std::string Reasoning(std::string d) {
  StreamChunk c{.Type = ChunkKind::kContentBlockDelta, .Delta = d, .ReasoningDelta = d};
  return Dump(c);
}
// A marker is a thinking tag that the client adds around the reasoning. It has ReasoningMarker set
// and no ReasoningDelta, which keeps the tags apart from the model's own words.
std::string Marker(std::string d) {
  StreamChunk c{.Type = ChunkKind::kContentBlockDelta, .Delta = std::move(d), .ReasoningMarker = true};
  return Dump(c);
}
// The input is raw JSON text and is compared as such, so the fragments of a call must join to
// exactly this string.
std::string ToolCall(std::string id, std::string name, std::string input) {
  StreamChunk c{.Type = ChunkKind::kToolUse, .ToolUse = ToolUseBlock{std::move(id), std::move(name), {std::move(input)}}};
  return Dump(c);
}
// The fourth Usage member is fixed at 0, so a stream that filled it would not match.
std::string UsageOf(int64_t in, int64_t out, int64_t cached = 0, int64_t reasoning = 0) {
  StreamChunk c{.Type = ChunkKind::kUsage, .Usage = Usage{in, out, cached, 0, reasoning}};
  return Dump(c);
}
// The finish reason travels in its own chunk, separate from kStop, which marks the end of the
// whole message. A stream can have one without the other.
std::string StopReason(std::string r) {
  StreamChunk c{.Type = ChunkKind::kMessageDelta, .StopReason = std::move(r)};
  return Dump(c);
}
// Written by hand and not through Dump, so comparing with it also checks that ToJson leaves unset
// fields out.
const std::string kStop = R"({"type":"message_stop"})";

// One server-sent event: a data line, then the blank line that ends it.
std::string Data(std::string_view payload) { return "data: " + std::string(payload) + "\n\n"; }

// The chunks and the status are kept side by side because a stream can deliver text first and fail
// afterwards, and the tests check both.
struct Collected {
  std::vector<std::string> chunks;
  base::Status status;
};

// Feeds a recorded body through ProcessStream without a network. A piece size other than 0 hands
// the text over in small parts, so that lines have to be put together across reads.
Collected Replay(const OpenAIProvider& p, const std::string& body, size_t piece = 0) {
  Collected out;
  StringSource src(body, piece);
  out.status = p.ProcessStream(src, [&](const StreamChunk& c) -> base::Status {
    out.chunks.push_back(Dump(c));
    return base::Ok();
  });
  return out;
}

// Organization and project are empty and the timeout is 0, which selects the defaults. An empty
// base means the public OpenAI address.
OpenAIProvider Plain(std::string base = "") { return OpenAIProvider("sk-test-key-123456", "gpt-test", base, "", "", 0); }

// ---- creation ------------------------------------------------------------------------------

TEST(OpenAIProvider, AddressModelTimeoutAndName) {
  // Only what is missing gets added: a trailing slash is not doubled, and an address that already
  // ends in /chat/completions is kept as it is.
  const std::vector<std::pair<std::string, std::string>> addresses = {
      {"", "https://api.openai.com/v1/chat/completions"},
      {"https://openrouter.ai/api/v1/", "https://openrouter.ai/api/v1/chat/completions"},
      {"https://openrouter.ai/api/v1", "https://openrouter.ai/api/v1/chat/completions"},
      {"https://h/v4/chat/completions", "https://h/v4/chat/completions"},
  };
  for (const auto& [in, want] : addresses) EXPECT_EQ(Plain(in).BaseURL(), want) << in;

  EXPECT_EQ(OpenAIProvider("k", "", "", "", "", 0).model(), "gpt-4o");
  // 0 means the default of 120 seconds. Any other value is raised to at least 30 seconds, so
  // 10'000 and -5 both give 30'000, while 45'000 passes unchanged.
  const std::vector<std::pair<int64_t, int64_t>> timeouts = {{0, 120'000}, {10'000, 30'000}, {-5, 30'000}, {45'000, 45'000}};
  for (const auto& [in, want] : timeouts) {
    EXPECT_EQ(OpenAIProvider("k", "m", "", "", "", in).AttemptTimeout(), std::chrono::milliseconds(want)) << in;
  }

  // The name is found in the address, whatever its letter case. Two different hosts lead to zhipu,
  // and an address that matches nothing counts as openai, also when it contains another provider's
  // name, as the gateway row does.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"https://OpenRouter.ai/api/v1", "openrouter"},
      {"https://api.deepseek.com", "deepseek"},
      {"https://api.mistral.ai/v1", "mistral"},
      {"https://open.bigmodel.cn/api/paas/v4", "zhipu"},
      {"https://api.z.ai/api/coding/paas/v4", "zhipu"},
      {"https://api.minimax.io/v1", "minimax"},
      {"https://generativelanguage.googleapis.com/v1beta/openai", "gemini"},
      {"https://api.x.ai/v1", "xai"},
      {"https://gateway.vorn.example/v1", "openai"},
      {"", "openai"},
  };
  for (const auto& [base, want] : names) EXPECT_EQ(Plain(base).Name(), want) << base;
}

TEST(OpenAIProvider, HeadersAndMaskedKeyLog) {
  base::log::UseCapture();
  base::log::Captured();
  // The key has 11 characters, just enough for the log to show its first and last four:
  // sk-a...WXYZ.
  RequestHeaders h = OpenAIProvider("sk-abcdWXYZ", "m", "https://openrouter.ai/api/v1", "org-1", "proj-1", 0).headers();
  EXPECT_EQ(h["Authorization"], "Bearer sk-abcdWXYZ");
  EXPECT_EQ(h["OpenAI-Organization"], "org-1");
  EXPECT_EQ(h["OpenAI-Project"], "proj-1");
  EXPECT_EQ(h["X-Title"], "Quorvane");
  EXPECT_EQ(h["HTTP-Referer"], std::string(kProductWebURL));
  EXPECT_EQ(h.count("Accept-Language"), 0u);
  EXPECT_THAT(base::log::Captured(), HasSubstr("[OpenAI] Using API key: sk-a...WXYZ (Provider: openrouter)"));

  // With 10 characters the key is hidden completely, since four from each end would give away
  // eight of the ten. The empty organization must leave its header out instead of sending it
  // empty.
  h = OpenAIProvider("0123456789", "m", "https://open.bigmodel.cn/api/paas/v4", "", "", 0).headers();
  EXPECT_EQ(h["Accept-Language"], "en-US,en");
  EXPECT_EQ(h.count("OpenAI-Organization"), 0u);
  std::string log = base::log::Captured();
  EXPECT_THAT(log, HasSubstr("Using API key: ... (Provider: zhipu)"));
  EXPECT_THAT(log, Not(HasSubstr("0123")));

  // The header tests respect letter case; an empty key sends no Authorization.
  h = OpenAIProvider("", "m", "https://OPENROUTER.ai/api/v1", "", "", 0).headers();
  // Name() would still find openrouter in this address, as the name table shows, but the extra
  // headers depend on an exact match.
  EXPECT_EQ(h.count("X-Title"), 0u);
  EXPECT_EQ(h.count("Authorization"), 0u);
  // The log goes back to stderr for the tests that follow. Only EXPECT checks stand above, so a
  // failed one does not skip this line.
  base::log::UseStderr();
}

// ---- request bodies ----------------------------------------------------------------------------

ChatRequest Conversation() {
  ChatRequest req;
  // The provider's own model must win: the expected bodies say gpt-test, and this name must not
  // appear in them.
  req.Model = "someone-elses-model";
  req.SystemPrompt = "be brief";
  // The history holds the cases that need reshaping: an assistant turn with calls and empty text,
  // a user turn carrying both results and a note, a plain assistant turn with reasoning, and a
  // late system message.
  req.Messages = {
      {.Role = "user", .Content = "list files"},
      {.Role = "assistant", .Content = "", .ReasoningContent = "need ls",
       .ToolUse = {{"call_1", "ls", {R"({"path":"."})"}}, {"call_2", "cat", {R"({"f":"a"})"}}}},
      {.Role = "user", .Content = "a note",
       .ToolResults = {{"call_1", "a.txt", false}, {"call_2", "boom", true}}},
      {.Role = "assistant", .Content = "done", .ReasoningContent = "not sent"},
      {.Role = "system", .Content = "history note"},
  };
  req.Tools = {{"ls", "list a folder", {R"({"type":"object"})"}}};
  return req;
}

TEST(OpenAIProvider, RequestGolden) {
  // The tool results come out before the note of the same user turn, because the API wants them
  // directly after the assistant message that made the calls. Reasoning is sent back only with the
  // turn that has calls; the "not sent" one is dropped. The error flag of "boom" leaves no trace,
  // only its text does. With MaxTokens unset, 4096 is sent.
  EXPECT_EQ(base::json::Dump(Plain().BuildRequest(Conversation(), false)),
            R"({"model":"gpt-test","messages":[)"
            R"({"role":"system","content":"be brief"},)"
            R"({"role":"user","content":"list files"},)"
            R"({"role":"assistant","content":"","reasoning_content":"need ls","tool_calls":[)"
            R"({"id":"call_1","type":"function","function":{"name":"ls","arguments":"{\"path\":\".\"}"}},)"
            R"({"id":"call_2","type":"function","function":{"name":"cat","arguments":"{\"f\":\"a\"}"}}]},)"
            R"({"role":"tool","content":"a.txt","tool_call_id":"call_1"},)"
            R"({"role":"tool","content":"boom","tool_call_id":"call_2"},)"
            R"({"role":"user","content":"a note"},)"
            R"({"role":"assistant","content":"done"},)"
            R"({"role":"system","content":"history note"}],)"
            R"("max_completion_tokens":4096,)"
            R"("tools":[{"type":"function","function":{"name":"ls","description":"list a folder","parameters":{"type":"object"}}}]})");

  // The set values replace the default and appear in the body. The system message and the tools
  // are absent, not empty, when the request has none.
  ChatRequest small;
  small.Messages = {{.Role = "user", .Content = "hi"}};
  small.MaxTokens = 100;
  small.Temperature = 0.5;
  small.TopP = 0.9;
  EXPECT_EQ(base::json::Dump(Plain().BuildRequest(small, false)),
            R"({"model":"gpt-test","messages":[{"role":"user","content":"hi"}],"max_completion_tokens":100,"temperature":0.5,"top_p":0.9})");
}

// A provider that does not know stream_options may refuse the whole request, so mistral and zhipu
// get "stream" alone.
TEST(OpenAIProvider, StreamOptionsOnlyForProvidersThatTakeThem) {
  ChatRequest req;
  req.Messages = {{.Role = "user", .Content = "hi"}};
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://openrouter.ai/api/v1", true}, {"", true},  {"https://api.deepseek.com", true},
      {"https://api.mistral.ai/v1", false},   {"https://open.bigmodel.cn/api/paas/v4", false},
  };
  for (const auto& [base, with_options] : cases) {
    base::Json body = Plain(base).BuildRequest(req, true);
    EXPECT_EQ(body["stream"], true) << base;
    EXPECT_EQ(body.contains("stream_options"), with_options) << base;
    if (with_options) {
      EXPECT_EQ(base::json::Dump(body["stream_options"]), R"({"include_usage":true})");
    }
    // A request without streaming leaves the key out altogether and does not send false.
    EXPECT_FALSE(Plain(base).BuildRequest(req, false).contains("stream"));
  }
}


// The body sent keeps the written tool list and system message of the request before:
// through a run of requests that keep, change and drop them, every body must be the
// tree's own text, never the parts of an earlier request.
TEST(OpenAIProvider, BodyKeepsNoStalePartsAcrossRequests) {
  ChatRequest base = Conversation();
  ChatRequest other_tools = base;
  // The quotes and the line break in the description need escaping, so a tool list written ahead
  // has to escape exactly as Dump does.
  other_tools.Tools.push_back({"cat", "print a file \"as is\"\n", {R"({"type":"object","required":["f"]})"}});
  ChatRequest other_schema = base;
  // Name and description stay the same and only the schema differs. A comparison of tools by name
  // alone would reuse the old list here.
  other_schema.Tools[0].InputSchema = {R"({"type":"object","properties":{}})"};
  ChatRequest other_prompt = base;
  // A tab, a control character and a byte that is not valid UTF-8: the text written directly must
  // treat each of them just as Dump treats the tree.
  other_prompt.SystemPrompt = "be brief\n\tand \x01 exact \xff";
  ChatRequest bare = base;
  // With neither tools nor prompt, nothing kept from the request before may slip in.
  bare.Tools.clear();
  bare.SystemPrompt.clear();
  ChatRequest longer = base;
  longer.Messages.push_back({.Role = "user", .Content = "more"});

  // One client serves the whole run, since the kept parts live in it from one request to the next.
  // A fresh client for each request would prove nothing.
  OpenAIProvider client = Plain("https://openrouter.ai/api/v1");
  // The order carries the test. The first three requests share tools and prompt, so kept parts can
  // be reused; the next three change one part at a time; then base returns, after the changes and
  // again after bare, when the parts kept last are no longer the right ones.
  const std::vector<std::pair<const ChatRequest*, bool>> run = {
      {&base, true},        {&base, false},      {&longer, true},       {&other_tools, true}, {&other_schema, true},
      {&other_prompt, true}, {&base, true},      {&bare, true},         {&base, false},       {&other_prompt, false},
  };
  for (size_t i = 0; i < run.size(); ++i) {
    const auto& [req, stream] = run[i];
    // BuildRequest makes the tree anew from the request and so serves as the reference for the
    // faster text.
    EXPECT_EQ(client.RequestText(*req, stream), base::json::Dump(client.BuildRequest(*req, stream))) << "request " << i;
  }
}
// ---- stream replays ------------------------------------------------------------------------------

TEST(OpenAIStream, ReasoningIsWrappedBeforeTheText) {
  const std::string body = Data(R"({"choices":[{"delta":{"reasoning_content":"think "}}]})") +
                           Data(R"({"choices":[{"delta":{"reasoning_content":"more"}}]})") +
                           Data(R"({"choices":[{"delta":{"content":"Hello"}}]})") +
                           Data(R"({"choices":[{"delta":{"content":" world"},"finish_reason":"stop"}]})") + Data("[DONE]");
  // Three bytes are less than the "data: " prefix, so with that piece size every line arrives
  // broken. The chunks must be the same as with the body in one part.
  for (size_t piece : {size_t{0}, size_t{3}}) {
    auto got = Replay(Plain(), body, piece);
    ASSERT_TRUE(got.status);
    EXPECT_THAT(got.chunks, ElementsAre(Marker("<thinking>\n"), Reasoning("think "), Reasoning("more"),
                                        Marker("\n</thinking>\n\n"), Text("Hello"), Text(" world"),
                                        StopReason("stop"), kStop));
  }
  // [DONE] while the block is open still closes it before the end.
  auto open = Replay(Plain(), Data(R"({"choices":[{"delta":{"reasoning_content":"hm"}}]})") + Data("[DONE]") +
                                  Data(R"({"choices":[{"delta":{"content":"after done"}}]})"));
  // The text after [DONE] must not be delivered. There is no StopReason chunk either, because no
  // finish reason came: the end marker alone gives kStop.
  EXPECT_THAT(open.chunks, ElementsAre(Marker("<thinking>\n"), Reasoning("hm"), Marker("\n</thinking>\n\n"), kStop));
}

TEST(OpenAIStream, ToolCallFragmentsAreAssembledInIndexOrder) {
  // Index 1 starts before index 0, and later fragments carry only the index, so the index must tie
  // them together. The arguments of call_b come as {"f": and "x"} and join to {"f":"x"}. Nothing
  // is delivered until the finish reason arrives, and then the calls go out by index, call_a
  // first.
  const std::string body =
      Data(R"({"choices":[{"delta":{"content":"Let me look."}}]})") +
      Data(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_b","function":{"name":"read","arguments":"{\"f\":"}}]}}]})") +
      Data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_a","function":{"name":"ls","arguments":""}}]}}]})") +
      Data(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"\"x\"}"}},{"index":0,"function":{"arguments":"{}"}}]}}]})") +
      Data(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})") +
      Data(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})") + Data("[DONE]");
  auto got = Replay(Plain(), body, 5);
  ASSERT_TRUE(got.status);
  // The finish reason is repeated in the body. The second one gives another StopReason chunk but
  // must not deliver the calls again, or the tools would run twice.
  EXPECT_THAT(got.chunks,
              ElementsAre(Text("Let me look."), ToolCall("call_a", "ls", "{}"), ToolCall("call_b", "read", R"({"f":"x"})"),
                          StopReason("tool_calls"), StopReason("tool_calls"), kStop));
}

TEST(OpenAIStream, UsageComesFirstOnItsLine) {
  // Cached tokens can be reported in two places. Here 7 is taken over 3, and the whole reply
  // further down takes 6 over 2 with the places swapped, so the larger number counts. For
  // reasoning the 9 is taken over the 4. The second line has usage without choices and still gives
  // a chunk; the third has a null usage and gives none.
  const std::string body =
      Data(R"({"choices":[{"delta":{"content":"hi"}}],"usage":{"prompt_tokens":10,"completion_tokens":2,)"
           R"("prompt_cache_hit_tokens":3,"prompt_tokens_details":{"cached_tokens":7},)"
           R"("reasoning_tokens":9,"completion_tokens_details":{"reasoning_tokens":4}}})") +
      Data(R"({"choices":[],"usage":{"prompt_tokens":11,"completion_tokens":5}})") +
      Data(R"({"choices":[{"delta":{"content":"x"}}],"usage":null})") + Data("[DONE]");
  auto got = Replay(Plain(), body);
  ASSERT_TRUE(got.status);
  // Usage goes out before the text of its line although it stands after it in the JSON.
  EXPECT_THAT(got.chunks, ElementsAre(UsageOf(10, 2, 7, 9), Text("hi"), UsageOf(11, 5), Text("x"), kStop));
}

TEST(OpenAIStream, EndWithoutDoneAndLinesThatAreSkipped) {
  // Comment and event lines are passed over, and so is a data line without the space after the
  // colon: "no space" never reaches the callback.
  const std::string body = ": comment\n"
                           "event: ignored\n"
                           "data:{\"choices\":[{\"delta\":{\"content\":\"no space\"}}]}\n" +
                           Data(R"({"choices":[{"delta":{"content":"kept"}}]})") +
                           Data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"ls"}}]}}]})");
  auto got = Replay(Plain(), body);
  // Neither [DONE] nor a finish reason: a cut stream, reported as the network failure
  // it is; no stop chunk, and a call without a finish reason is never delivered.
  ASSERT_FALSE(got.status);
  // The error counts as retryable, so a caller can tell a lost connection from a refusal by the
  // service.
  EXPECT_TRUE(IsRetryableNetworkError(got.status.error())) << got.status.error().message();
  EXPECT_THAT(got.chunks, ElementsAre(Text("kept")));

  // The line holds 71,680 letters plus its JSON, more than the reader accepts. It fails under a
  // code of its own, and the event behind it is not read, since skipping the long line would leave
  // a silent gap in the answer.
  auto too_long = Replay(Plain(), Data(R"({"choices":[{"delta":{"content":")" + std::string(70 * 1024, 'a') + "\"}}]}") +
                                      Data(R"({"choices":[{"delta":{"content":"never"}}]})"));
  ASSERT_FALSE(too_long.status);
  EXPECT_TRUE(too_long.status.error().Is(kLineTooLongCode));
  EXPECT_TRUE(too_long.chunks.empty());
}

TEST(OpenAIStream, CallbackErrorStopsTheStreamUnchanged) {
  // Two events are queued so that a stream which went on after the first error would show up as a
  // second call.
  StringSource src(Data(R"({"choices":[{"delta":{"content":"a"}}]})") + Data(R"({"choices":[{"delta":{"content":"b"}}]})"));
  int calls = 0;
  auto st = Plain().ProcessStream(src, [&](const StreamChunk&) -> base::Status {
    ++calls;
    return base::Fail(base::Error::WithCode("stop", "reasoning stutter detected"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(calls, 1);
  // The code is checked and not just the failure: the caller must be able to recognise its own
  // error, so it may not be wrapped or replaced.
  EXPECT_TRUE(st.error().Is("stop"));
}

// ---- calls against the loopback server --------------------------------------------------------------

const char* kWholeReply = R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"gpt-test-0613",)"
                          R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hi!","reasoning_content":"hidden",)"
                          R"("tool_calls":[{"id":"call_9","type":"function","function":{"name":"ls","arguments":"{\"p\":1}"}}]},)"
                          R"("finish_reason":"tool_calls"},{"index":1,"message":{"content":"second"}}],)"
                          R"("usage":{"prompt_tokens":20,"completion_tokens":4,"prompt_cache_hit_tokens":6,)"
                          R"("prompt_tokens_details":{"cached_tokens":2},"completion_tokens_details":{"reasoning_tokens":3}}})";

TEST(OpenAIChat, ServerErrorsAreRetriedWithOneRequestIdAndIdenticalBodies) {
  HttpServer server;
  // Four failures and then a success need the fifth attempt, so giving up any earlier makes the
  // test fail.
  for (int i = 0; i < 4; ++i) server.Enqueue("/v1/chat/completions", HttpResponse::Text(503, "overloaded"));
  server.Enqueue("/v1/chat/completions", HttpResponse::Json(200, kWholeReply).Header("X-Request-Id", "req-77"));
  OpenAIProvider p("sk-test-key-123456", "gpt-test", server.url() + "/v1", "", "", 0);

  std::mutex mu;
  std::vector<ProviderNetworkEvent> events;
  base::Context ctx = WithProviderNetworkObserver(base::Context(), [&](const ProviderNetworkEvent& e) {
    std::lock_guard lk(mu);
    events.push_back(e);
  });
  // Session and run travel in the context, and the events carry them without Chat taking them as
  // arguments; the last event is checked for "s1".
  ctx = WithProviderNetworkMetadata(ctx, "openai", "gpt-test", "s1", "r1");
  auto reply = p.Chat(ctx, Conversation());
  ASSERT_TRUE(reply) << reply.error().message();

  // Six events stand for five requests: one start, four retries and one success. The start is
  // reported once for the call and not for each attempt.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].Type, kProviderRequestStarted);
  std::vector<int64_t> delays;
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(events[i].Type, kProviderRequestRetrying);
    EXPECT_EQ(events[i].Category, "server");
    // A retrying event carries the number of the attempt that just failed, so the success after
    // the fourth retry is attempt 5.
    EXPECT_EQ(events[i].Attempt, i);
    delays.push_back(events[i].DelayMs);
  }
  // The delay doubles from 500 ms after each server failure, exactly and without jitter, unlike
  // the wait after a rate limit.
  EXPECT_THAT(delays, ElementsAre(500, 1000, 2000, 4000));
  EXPECT_EQ(events[5].Type, kProviderRequestSucceeded);
  EXPECT_EQ(events[5].Attempt, 5);
  EXPECT_EQ(events[5].StatusCode, 200);
  EXPECT_EQ(events[5].SessionID, "s1");

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  // The id belongs to the call and not to the attempt, so all five requests can be recognised as
  // one. Its 36 characters are the length of a UUID in text form.
  const std::string id = reqs[0].Header("X-Client-Request-Id");
  EXPECT_EQ(id.size(), 36u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.body, reqs[0].body);
    EXPECT_EQ(r.Header("X-Client-Request-Id"), id);
    EXPECT_EQ(r.Header("Authorization"), "Bearer sk-test-key-123456");
  }
  EXPECT_THAT(reqs[0].body, HasSubstr(R"("model":"gpt-test")"));

  EXPECT_EQ(reply->ID, "chatcmpl-1");
  // The model is the one named in the reply, gpt-test-0613, and not the one that was asked for.
  EXPECT_EQ(reply->Model, "gpt-test-0613");
  // Only the first choice is read, so "second" is ignored, and the hidden reasoning does not leak
  // into the text.
  EXPECT_EQ(reply->Content, "Hi!");
  ASSERT_EQ(reply->ToolCalls.size(), 1u);
  EXPECT_EQ(reply->ToolCalls[0], (ToolUseBlock{"call_9", "ls", {R"({"p":1})"}}));
  EXPECT_EQ(reply->StopReason, "tool_calls");
  // The cached count is 6, the larger of prompt_cache_hit_tokens (6) and cached_tokens (2).
  EXPECT_EQ(reply->Usage, (Usage{20, 4, 6, 0, 3}));
}

// A rate limit gets a single retry, unlike server errors, which get at least four. The second 429
// ends the call with its own body in the message, not that of the first.
TEST(OpenAIChat, OneRateLimitIsRetriedTheSecondIsAnError) {
  HttpServer server;
  server.Enqueue("/v1/chat/completions", HttpResponse::Json(429, R"({"error":"slow"})").Header("Retry-After", "1"));
  server.Enqueue("/v1/chat/completions", HttpResponse::Json(429, R"({"error":"still slow"})"));
  OpenAIProvider p("k", "m", server.url() + "/v1/", "", "", 0);
  auto start = std::chrono::steady_clock::now();
  auto reply = p.Chat(base::Context(), Conversation());
  ASSERT_FALSE(reply);
  // Retry-After asked for one second, so the call cannot end sooner. Without the wait both replies
  // would be used up almost at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
  EXPECT_EQ(reply.error().message(), R"(API error 429: {"error":"still slow"})");
  EXPECT_EQ(server.RequestCount(), 2u);
}

TEST(OpenAIChat, ReplyErrors) {
  HttpServer server;
  struct Case {
    HttpResponse response;
    std::string want;
  };
  // Only status 200 counts as a reply; even 201 is an error. A 200 can still fail, either through
  // an error object, whose message is shown alone, or through a body that is not JSON.
  std::vector<Case> cases = {
      {HttpResponse::Json(401, R"({"error":{"message":"bad key"}})"), R"(API error 401: {"error":{"message":"bad key"}})"},
      {HttpResponse::Json(201, "{}"), "API error 201: {}"},
      {HttpResponse::Json(200, R"({"error":{"message":"quota","type":"x","code":"y"}})"), "API error: quota"},
      {HttpResponse::Json(200, "<html>"), "parse response: "},
  };
  OpenAIProvider p("k", "m", server.url() + "/v1", "", "", 0);
  for (auto& c : cases) {
    server.Enqueue("/v1/chat/completions", c.response);
    auto reply = p.Chat(base::Context(), Conversation());
    ASSERT_FALSE(reply);
    // Only the start is compared, because the parser's own wording follows after "parse response:
    // ".
    EXPECT_THAT(reply.error().message(), StartsWith(c.want));
  }
  // A reply without choices holds no answer: an error quoting it.
  server.Enqueue("/v1/chat/completions", HttpResponse::Json(200, R"({"id":"x","model":"y","choices":[]})"));
  auto empty = p.Chat(base::Context(), Conversation());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            R"(the model service's answer held no content; it sent: {"id":"x","model":"y","choices":[]})");

  // An ended context stops the retry loop with the sender's failure.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Cancelled before the call, so the first send fails. The message gets a prefix, but the error
  // must still answer to IsCanceled, or the caller would take the user's stop for a network fault.
  cancel();
  auto cancelled = p.Chat(ctx, Conversation());
  ASSERT_FALSE(cancelled);
  EXPECT_THAT(cancelled.error().message(), StartsWith("request failed: "));
  EXPECT_TRUE(cancelled.error().IsCanceled());
}

// A refused connection or an unknown host is not tried again, whole reply or stream.
TEST(OpenAIChat, FailuresNoRetryMendsEndAfterOneAttempt) {
  int closed_port = 0;
  {
    // The server lives only inside this block. Once it is gone, nothing listens on its port and a
    // connection there is refused.
    HttpServer gone;
    closed_port = gone.port();
  }
  // A label over 63 bytes fails to resolve before any query leaves the machine.
  const std::string unknown = "http://" + std::string(64, 'q') + ".invalid/v1";
  for (const std::string& base : {unknown, fmt::format("http://127.0.0.1:{}/v1", closed_port)}) {
    SCOPED_TRACE(base);
    OpenAIProvider p("k", "m", base, "", "", 0);
    // The counter runs over both calls below, so 2 means one start from Chat and one from
    // ChatStream.
    int started = 0;
    base::Context ctx = WithProviderNetworkObserver(base::Context(), [&](const ProviderNetworkEvent& e) {
      if (e.Type == kProviderRequestStarted) ++started;
    });
    auto reply = p.Chat(ctx, Conversation());
    ASSERT_FALSE(reply);
    // A fresh context is passed in, so the failure is judged by the error itself and cannot be put
    // down to a cancelled call.
    EXPECT_TRUE(IsFatalNetworkError(base::Context(), reply.error())) << reply.error().message();
    auto st = p.ChatStream(ctx, Conversation(), [](const StreamChunk&) { return base::Ok(); });
    ASSERT_FALSE(st);
    EXPECT_EQ(started, 2);
  }
}

TEST(OpenAIChatStream, StreamsAfterARateLimitAndReportsFailures) {
  HttpServer server;
  OpenAIProvider p("k", "m", server.url() + "/v1", "", "", 0);
  // The returned callback holds a reference to the vector and appends to it. The vector must
  // therefore outlive the call and be cleared before it is used again.
  auto collect = [&](std::vector<std::string>& out) {
    return [&out](const StreamChunk& c) -> base::Status {
      out.push_back(Dump(c));
      return base::Ok();
    };
  };

  // The rate limit comes before any text has been delivered, so the request can be repeated
  // without the caller seeing anything twice.
  server.Enqueue("/v1/chat/completions", HttpResponse::Json(429, "{}").Header("Retry-After", "1"));
  server.Enqueue("/v1/chat/completions",
                 HttpResponse::Sse({Data(R"({"choices":[{"delta":{"content":"He"}}]})"),
                                    Data(R"({"choices":[{"delta":{"content":"llo"},"finish_reason":"stop"}]})"), Data("[DONE]")}));
  std::vector<std::string> chunks;
  auto st = p.ChatStream(base::Context(), Conversation(), collect(chunks));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_THAT(chunks, ElementsAre(Text("He"), Text("llo"), StopReason("stop"), kStop));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("X-Client-Request-Id"), reqs[1].Header("X-Client-Request-Id"));
  // The loopback address matches no known provider and so counts as openai, which takes
  // stream_options.
  EXPECT_THAT(reqs[1].body, HasSubstr(R"("stream":true,"stream_options":{"include_usage":true})"));

  // A connection cut mid-stream is a network instability; chunks already delivered stay.
  HttpResponse cut = HttpResponse::Sse({Data(R"({"choices":[{"delta":{"content":"part"}}]})"), Data("[DONE]")});
  // The connection ends after the first piece, so [DONE] never arrives and the stream has to be
  // reported as broken.
  cut.cut_after_pieces = 1;
  server.Enqueue("/v1/chat/completions", cut);
  chunks.clear();
  st = p.ChatStream(base::Context(), Conversation(), collect(chunks));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stream interrupted by network instability: unexpected EOF");
  // "part" appears once. Starting the stream again after a chunk has gone out would deliver the
  // beginning a second time.
  EXPECT_THAT(chunks, ElementsAre(Text("part")));

  // The callback's own error comes back as it is, even when it reads like a network failure.
  server.Enqueue("/v1/chat/completions", HttpResponse::Sse({Data(R"({"choices":[{"delta":{"content":"a"}}]})"),
                                                            Data(R"({"choices":[{"delta":{"content":"b"}}]})")}));
  int calls = 0;
  // The text is chosen to look like a transport fault. If the client judged errors by their
  // wording alone, it would add the network prefix or try again; the single call and the bare
  // message show that it does neither.
  st = p.ChatStream(base::Context(), Conversation(), [&](const StreamChunk&) -> base::Status {
    ++calls;
    return base::Fail("tool timeout: broken pipe");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "tool timeout: broken pipe");
  EXPECT_EQ(calls, 1);

  server.Enqueue("/v1/chat/completions", HttpResponse::Json(400, R"({"error":"bad"})"));
  // A refusal before the stream begins has the same form as in Chat: the status and the raw body.
  st = p.ChatStream(base::Context(), Conversation(), collect(chunks));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(API error 400: {"error":"bad"})");
}

TEST(OpenAIEmbed, VectorsInReplyOrder) {
  HttpServer server;
  OpenAIProvider p("k", "gpt-test", server.url() + "/v1", "", "", 0);
  // No input gives an empty result without a request, so the caller need not check for an empty
  // list first.
  auto none = p.Embed(base::Context(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(server.RequestCount(), 0u);

  // The entries carry no index, so their position ties them to the inputs. The vectors differ in
  // length and one is empty, which must keep its place, or later results would shift to the wrong
  // input.
  server.Enqueue("/v1/embeddings",
                 HttpResponse::Json(200, R"({"data":[{"embedding":[0.5,1]},{"embedding":[-2]},{"embedding":[]}]})"));
  auto vecs = p.Embed(base::Context(), {"a", "b", "c"});
  ASSERT_TRUE(vecs) << vecs.error().message();
  EXPECT_THAT(*vecs, ElementsAre(ElementsAre(0.5f, 1.0f), ElementsAre(-2.0f), ElementsAre()));
  // The embedding model is fixed and does not follow the chat model gpt-test given to the
  // provider.
  EXPECT_EQ(server.LastRequest().body, R"({"model":"text-embedding-3-small","input":["a","b","c"]})");

  server.Enqueue("/v1/embeddings", HttpResponse::Json(400, "nope"));
  auto bad = p.Embed(base::Context(), {"a"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "OpenAI Embed error 400: nope");
}

TEST(OpenAIRateLimit, RetryAfterOrBackoffWithJitter) {
  // A usable header replaces the backoff entirely and adds no jitter: " 3 " gives 3000 ms, though
  // the backoff is 1000. Spaces around the number are ignored.
  EXPECT_EQ(RateLimitBackoff(" 3 ", 1000ms), 3000ms);
  EXPECT_EQ(RateLimitBackoff("5", 1000ms), 5000ms);
  // Zero, a negative number, a date, an empty header and 7 seconds all fall back to the backoff.
  // As 5 is still accepted, the limit lies between the two. The jitter is random, so only the
  // range from 1000 to below 1500 ms can be checked.
  for (const char* v : {"0", "7", "Wed, 21 Oct 2015 07:28:00 GMT", "", "-1"}) {
    auto wait = RateLimitBackoff(v, 1000ms);
    EXPECT_GE(wait, 1000ms) << v;
    EXPECT_LT(wait, 1500ms) << v;
  }
  // The jitter stays below 500 ms for a backoff of 2000 as well, so it does not grow with the
  // backoff.
  auto second = RateLimitBackoff("", 2000ms);
  EXPECT_GE(second, 2000ms);
  EXPECT_LT(second, 2500ms);
  // The backoff is capped at 3000 ms, and no jitter comes on top, which is why this value can be
  // compared exactly. The cap does not apply to the header, where 5 gave 5000 ms above.
  EXPECT_EQ(RateLimitBackoff("", 4000ms), 3000ms);
}

}  // namespace
}  // namespace quorvane::provider
