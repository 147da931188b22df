// Streams whose answer cannot be used, read by every client that reads server-sent
// events from a chat service: a broken event in the middle, an end with nothing before
// it, a body that is no event stream. Each is an error that quotes what the service
// sent, never an answer, and never a network failure that would be retried.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "provider/anthropic.hpp"
#include "provider/error_translation.hpp"
#include "provider/gemini.hpp"
#include "provider/openai.hpp"
#include "provider/sse.hpp"
#include "support/http_server.hpp"

namespace quorvane::provider {
namespace {

using ::testing::HasSubstr;

std::string Data(const std::string& payload) { return "data: " + payload + "\n\n"; }

struct Client {
  const char* name;
  std::function<base::Status(ByteSource&, const StreamCallback&)> read;
  std::string text_event;  // one event that carries the text "Hel"
};

std::vector<Client> Clients() {
  static const OpenAIProvider chat("k", "m", "", "", "", 0);
  static const OpenAIResponsesProvider responses("k", "m", "", "", "", 0);
  static const AnthropicProvider messages("k", "claude-opus-4");
  static const GeminiProvider gemini("gm-key", "gemini-test");
  return {
      {"chat completions", [](ByteSource& b, const StreamCallback& cb) { return chat.ProcessStream(b, cb); },
       Data(R"({"choices":[{"delta":{"content":"Hel"}}]})")},
      {"responses", [](ByteSource& b, const StreamCallback& cb) { return responses.ProcessStream(b, cb); },
       Data(R"({"type":"response.output_text.delta","delta":"Hel"})")},
      {"messages", [](ByteSource& b, const StreamCallback& cb) { return messages.ProcessStream(b, cb); },
       Data(R"({"type":"message_start","message":{}})") +
           Data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})")},
      // This service sends no end event, so "[DONE]" ends nothing: the body just ends.
      {"gemini", [](ByteSource& b, const StreamCallback& cb) { return gemini.ProcessStream(b, cb); },
       Data(R"({"candidates":[{"content":{"parts":[{"text":"Hel"}]}}]})")},
  };
}

TEST(UnusableAnswers, AreErrorsQuotingWhatTheServiceSent) {
  for (const auto& client : Clients()) {
    struct Case {
      const char* name;
      std::string body;
      std::vector<std::string> error;
      std::string text;  // delivered before the error
    } cases[] = {
        {"a broken event mid-answer", client.text_event + "data: {not json}\n\n" + Data("[DONE]"),
         {"not a JSON object", "{not json}"}, "Hel"},
        {"only the end", Data("[DONE]"), {"held no content", "data: [DONE]"}, ""},
        {"an HTML page", "<html>\n<body>Sign in to the proxy</body>\n</html>\n",
         {"not an event stream", "<html>\n<body>Sign in"}, ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(client.name) + ": " + c.name);
      StringSource src(c.body);
      std::string text;
      auto st = client.read(src, [&](const StreamChunk& chunk) -> base::Status {
        text += chunk.Delta;
        return base::Ok();
      });
      ASSERT_FALSE(st);
      for (const auto& piece : c.error) EXPECT_THAT(st.error().message(), HasSubstr(piece));
      EXPECT_FALSE(IsRetryableNetworkError(st.error())) << st.error().message();
      EXPECT_EQ(text, c.text);
    }
  }
}

// The chat-completions client: an answer of usage alone is no answer either.
TEST(UnusableAnswers, UsageAloneIsNoAnswer) {
  OpenAIProvider chat("k", "m", "", "", "", 0);
  StringSource src(Data(R"({"choices":[],"usage":{"prompt_tokens":1}})") + Data("[DONE]"));
  auto st = chat.ProcessStream(src, [](const StreamChunk&) { return base::Ok(); });
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("held no content"));
  EXPECT_THAT(st.error().message(), HasSubstr("prompt_tokens"));
}

// The Gemini client: its reader gathers JSON written outside the event framing, and
// reads arrive in any pieces; neither makes a sound answer broken nor a broken one sound.
TEST(UnusableAnswers, GeminiTellsASplitReadFromABrokenEventAndAnArrayFromAStream) {
  GeminiProvider gemini("gm-key", "gemini-test");
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: the answer "Hello" is read
  } cases[] = {
      {"a sound answer", Data(R"({"candidates":[{"content":{"parts":[{"text":"Hello"}]},"finishReason":"STOP"}]})"),
       ""},
      {"usage alone", Data(R"({"usageMetadata":{"promptTokenCount":3}})"),
       R"(held no content; it sent: data: {"usageMetadata":{"promptTokenCount":3}})"},
      // What the service sends when asked without server-sent events: no event stream.
      {"a JSON array of replies",
       "[{\n  \"candidates\": [{\"content\": {\"parts\": [{\"text\": \"Hello\"}]}}]\n}\n]\n",
       "not an event stream; it sent: [{\n  \"candidates\""},
      {"an event cut inside its JSON", Data(R"({"candidates":[{"content":{"parts":[{"text":"Hel)"),
       R"(not a JSON object: {"candidates":[{"content":{"parts":[{"text":"Hel)"},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{0}, size_t{1}, size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", read in pieces of " + std::to_string(piece));
      StringSource src(c.body, piece);
      std::string text;
      auto st = gemini.ProcessStream(src, [&](const StreamChunk& chunk) -> base::Status {
        text += chunk.Delta;
        return base::Ok();
      });
      if (c.error.empty()) {
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_EQ(text, "Hello");
        continue;
      }
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().message(), HasSubstr(c.error));
      EXPECT_FALSE(IsRetryableNetworkError(st.error())) << st.error().message();
      EXPECT_EQ(text, "");
    }
  }
}

// A whole answer, asked for without streaming, that holds nothing (no text, tool call,
// reasoning or stop reason) is an error quoting what the service sent, in every client.
TEST(UnusableAnswers, AWholeAnswerWithoutContentIsAnError) {
  test::HttpServer server;
  OpenAIProvider chat("k", "m", server.url() + "/v1", "", "", 0);
  OpenAIResponsesProvider responses("k", "m", server.url() + "/v1/responses", "", "", 0);
  AnthropicProvider messages("k", "claude-opus-4", server.url());
  GeminiProvider gemini("gm-key", "gemini-test", server.url());
  struct Case {
    const char* name;
    Provider* client;
    std::string path;
    test::HttpResponse empty;  // an answer with nothing in it
    std::string quoted;
    test::HttpResponse sound;  // the smallest answer that holds something
  } cases[] = {
      {"chat completions", &chat, "/v1/chat/completions",
       test::HttpResponse::Json(200, R"({"id":"c","choices":[{"index":0,"message":{"role":"assistant"}}]})"),
       R"(it sent: {"id":"c","choices":[{"index":0,"message":{"role":"assistant"}}]})",
       test::HttpResponse::Json(200, R"({"choices":[{"message":{"content":""},"finish_reason":"stop"}]})")},
      {"responses", &responses, "/v1/responses", test::HttpResponse::Json(200, R"({"id":"r","output":[]})"),
       R"(it sent: {"id":"r","output":[]})", test::HttpResponse::Json(200, R"({"id":"r","output_text":"ok"})")},
      {"messages", &messages, "/v1/messages", test::HttpResponse::Json(200, R"({"id":"m","content":[]})"),
       R"(it sent: {"id":"m","content":[]})",
       test::HttpResponse::Json(200, R"({"content":[{"type":"text","text":"ok"}]})")},
      // This client asks for a stream even for a whole answer.
      {"gemini", &gemini, "/v1beta/models/gemini-test:streamGenerateContent",
       test::HttpResponse::Sse({Data(R"({"usageMetadata":{"promptTokenCount":3}})")}),
       R"(it sent: data: {"usageMetadata":{"promptTokenCount":3}})",
       test::HttpResponse::Sse({Data(R"({"candidates":[{"content":{"parts":[{"text":"ok"}]}}]})")})},
  };
  const ChatRequest req{.Messages = {{.Role = "user", .Content = "hi"}}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Enqueue(c.path, c.empty);
    auto reply = c.client->Chat(base::Context(), req);
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error().message(), HasSubstr("the model service's answer held no content"));
    EXPECT_THAT(reply.error().message(), HasSubstr(c.quoted));
    EXPECT_FALSE(IsRetryableNetworkError(reply.error())) << reply.error().message();

    server.Enqueue(c.path, c.sound);
    auto sound = c.client->Chat(base::Context(), req);
    EXPECT_TRUE(sound) << sound.error().message();
  }
}

}  // namespace
}  // namespace quorvane::provider
