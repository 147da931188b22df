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
#include "provider/openai.hpp"
#include "provider/sse.hpp"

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
  return {
      {"chat completions", [](ByteSource& b, const StreamCallback& cb) { return chat.ProcessStream(b, cb); },
       Data(R"({"choices":[{"delta":{"content":"Hel"}}]})")},
      {"responses", [](ByteSource& b, const StreamCallback& cb) { return responses.ProcessStream(b, cb); },
       Data(R"({"type":"response.output_text.delta","delta":"Hel"})")},
      {"messages", [](ByteSource& b, const StreamCallback& cb) { return messages.ProcessStream(b, cb); },
       Data(R"({"type":"message_start","message":{}})") +
           Data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})")},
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

}  // namespace
}  // namespace quorvane::provider
