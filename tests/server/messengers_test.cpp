// Live mode with this program's real bots, end to end: the npm Bot API emulator and
// the Discord mock as the services, the real agent on a scripted model service. A text
// is echoed to the front end and answered in the chat; a write_file approval is
// answered with a button.
#include "server/messengers.hpp"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/controller.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "host/native_host.hpp"
#include "livemode/controller.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "support/audit_replies.hpp"
#include "support/discord_mock.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/telegram_test_api.hpp"

namespace quorvane::server {
namespace {

using base::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Live mode is set up with this token, and each emulator call below passes it too, so that a test
// speaks to and reads from the same bot.
constexpr std::string_view kToken = "5555:e2e-telegram-token";

std::string ChatEvent(const nlohmann::json& j) { return test::SseEvent(j.dump()); }

// Builds a whole model turn as server-sent events: one chunk carrying the full text, an empty
// delta whose finish_reason is "stop", then the [DONE] marker that ends the stream.
test::HttpResponse TextStream(const std::string& text) {
  return test::HttpResponse::Sse({
      ChatEvent({{"id", "r"}, {"choices", {{{"index", 0}, {"delta", {{"role", "assistant"}, {"content", text}}}}}}}),
      ChatEvent(
          {{"id", "r"}, {"choices", {{{"index", 0}, {"delta", nlohmann::json::object()}, {"finish_reason", "stop"}}}}}),
      test::SseEvent("[DONE]"),
  });
}

test::HttpResponse ToolCallStream(const std::string& tool, const nlohmann::json& args) {
  // The arguments travel as a string holding JSON, as in the chat completions format, hence
  // args.dump() rather than the object itself. The whole call fits in one delta, so no fragments
  // have to be joined by index.
  nlohmann::json call = {
      {"index", 0}, {"id", "c1"}, {"type", "function"}, {"function", {{"name", tool}, {"arguments", args.dump()}}}};
  return test::HttpResponse::Sse({
      ChatEvent(
          {{"id", "r"}, {"choices", {{{"index", 0}, {"delta", {{"role", "assistant"}, {"tool_calls", {call}}}}}}}}),
      ChatEvent({{"id", "r"},
                 {"choices", {{{"index", 0}, {"delta", nlohmann::json::object()}, {"finish_reason", "tool_calls"}}}}}),
      test::SseEvent("[DONE]"),
  });
}

class LiveModeWithRealBots : public ::testing::Test {
 protected:
  // Order matters: the service URLs are in the environment before anything that may read them is
  // built, the agent exists before live mode takes a raw pointer to it, and the update callback is
  // in place before Start, so no echo is missed.
  void SetUp() override {
    tg_ = test::TelegramTestApi::Start();
    // The skip returns from SetUp and the test body does not run, but TearDown still does, with
    // agent_ and live_ both null.
    if (!tg_) GTEST_SKIP() << "node or telegram-test-api missing";
    env_.Set("QUORVANE_TELEGRAM_API_URL", tg_->url());
    env_.Set("QUORVANE_DISCORD_API_URL", dc_.api_url());
    test::AnswerAudits(model_);
    auto ac = std::make_shared<agent::Config>();
    // The base URL ends in /v1, which together with the provider's own path gives the
    // /v1/chat/completions that Serve queues replies for.
    ac->Provider = {.Provider = "openai", .APIKey = "sk-test", .Model = "gpt-test", .BaseURL = model_.url() + "/v1"};
    auto built =
        agent::NewController(ac, agent::ControllerDeps{.Host = std::make_shared<host::NativeHost>(ws_.path().string()),
                                                       .GlobalDir = home_.ProductDir().string()});
    ASSERT_TRUE(built) << built.error().message();
    agent_ = std::move(*built);
    // The id 42 is both the Telegram chat and the permitted user on either service; the tests send
    // as 42 so that their messages are accepted. Discord ids are strings, Telegram ids numbers.
    auto live = livemode::New({.TelegramToken = std::string(kToken),
                               .TelegramChatID = 42,
                               .AllowedUserIDs = {42},
                               .DiscordToken = std::string(test::kDiscordToken),
                               .DiscordAllowedUserIDs = {"42"},
                               .DiscordTextMode = true,
                               .AllowRemoteSessionStart = true},
                              agent_.get(), {.messengers = &bots_});
    ASSERT_TRUE(live) << live.error().message();
    live_ = *live;
    // Updates can arrive on another thread while Echoed reads the list, so both sides take mu_. An
    // update without a message is passed over.
    live_->SetOnChatUpdate([this](const agent::ChatUpdate& u) {
      std::lock_guard lock(mu_);
      if (u.Message) echoes_.push_back(u.Message->Role + ":" + u.Message->Content);
    });
    agent_->SetLiveMode(live_);
    live_->Start(base::Context::Background());
    live_->Enable(base::Context::Background());
    // The bots connect on live mode's gateway task.
    for (int i = 0; i < 3000 && !(live_->GetStatus().Channels.at("discord").Active &&
                                  live_->GetStatus().Channels.at("telegram").Active);
         ++i)
      std::this_thread::sleep_for(10ms);
    // The wait above gives up quietly after 3000 rounds of 10 ms, about 30 seconds; these checks
    // then show which bot failed to connect.
    const auto status = live_->GetStatus();
    EXPECT_TRUE(status.Channels.at("telegram").Active);
    EXPECT_TRUE(status.Channels.at("discord").Active);
    EXPECT_EQ(status.Channels.at("discord").Owner, "this_window");
  }
  // The callback uses mu_ and echoes_, which are declared after live_ and so would be destroyed
  // before it. Dropping the agent's link and then live_ here, while all members still exist,
  // avoids that. agent_ is null if SetUp stopped early.
  void TearDown() override {
    if (agent_) agent_->SetLiveMode(nullptr);
    live_.reset();
  }
  // Queue the replies before sending the message that triggers the model, in the order the turns
  // will need them.
  void Serve(test::HttpResponse r) { model_.Enqueue("/v1/chat/completions", std::move(r)); }
  // Polls for an exact "role:content" entry for about 30 seconds. Entries are never cleared, so an
  // earlier equal one also matches.
  bool Echoed(const std::string& what) {
    for (int i = 0; i < 3000; ++i) {
      {
        // The inner scope releases the lock before the sleep; holding it would block the callback
        // that adds the awaited entry.
        std::lock_guard lock(mu_);
        for (const auto& e : echoes_) {
          if (e == what) return true;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Matches the complete text, so a partly written draft does not count as the answer.
  Json Reply(const std::string& text) {
    return tg_->WaitBotMessage(kToken, 42, [&](const Json& m) { return m.value("text", "") == text; });
  }

  test::TempHome home_;
  test::TempWorkspace ws_;
  platform::env::ScopedEnv env_;
  std::unique_ptr<test::TelegramTestApi> tg_;
  test::DiscordMock dc_;
  test::HttpServer model_;
  // Live mode holds plain pointers to bots_ and agent_, so both are declared before live_ and
  // outlive it.
  Messengers bots_;
  std::unique_ptr<agent::Controller> agent_;
  std::shared_ptr<livemode::Controller> live_;
  std::mutex mu_;
  std::vector<std::string> echoes_;
};

TEST_F(LiveModeWithRealBots, ATelegramTextIsEchoedAndAnswered) {
  // The model's Markdown bold should arrive as Telegram HTML, with the tags visible in the text
  // the emulator returns.
  Serve(TextStream("Hello **back**"));
  tg_->Say(kToken, {.chat_id = 42, .user_id = 42}, "hello");
  EXPECT_TRUE(Echoed("user:hello"));
  const Json reply = Reply("Hello <b>back</b>");
  EXPECT_EQ(reply["parse_mode"], "HTML");
  // Besides live mode's announcement, the final answer is the one message: it took the
  // place of the progress draft.
  for (const auto& m : tg_->BotMessages(kToken, 42)) {
    const std::string text = m.value("text", "");
    if (text.starts_with("🟢")) continue;
    EXPECT_EQ(text, "Hello <b>back</b>") << "a draft was left behind: " << m.dump();
  }
}

TEST_F(LiveModeWithRealBots, AWriteFileApprovalIsAnsweredWithAButton) {
  // Two model turns: the first asks for the tool, the second closes the conversation once the tool
  // result has gone back.
  Serve(ToolCallStream("write_file", {{"path", "out.txt"}, {"content", "hi\n"}}));
  Serve(TextStream("Done."));
  tg_->Say(kToken, {.chat_id = 42, .user_id = 42}, "write it");
  const Json question = tg_->WaitBotMessage(kToken, 42, [](const Json& m) { return m.contains("reply_markup"); });
  EXPECT_THAT(question.value("text", ""), ::testing::HasSubstr("write_file"));
  const Json& keyboard = question["reply_markup"]["inline_keyboard"];
  // Fatal on a mismatch, because the buttons are indexed next. The keyboard is an array of rows,
  // each an array of buttons.
  ASSERT_EQ(keyboard.size(), 2u);
  // The button names its question.
  const std::string yes = keyboard[0][0]["callback_data"];
  EXPECT_TRUE(yes.starts_with("yes:")) << yes;
  // Nothing may be written while the question is still open.
  EXPECT_FALSE(fs::exists(ws_.path() / "out.txt"));

  tg_->Press(kToken, {.chat_id = 42, .user_id = 42}, yes, question["message_id"].get<int64_t>());
  Reply("✅ Approved. Executing...");
  // The approval lets the call through; the write itself is then put to the user.
  const Json consent = tg_->WaitBotMessage(kToken, 42, [](const Json& m) {
    return m.contains("reply_markup") && m.value("text", "").find("Do you allow Quorvane") != std::string::npos;
  });
  EXPECT_FALSE(fs::exists(ws_.path() / "out.txt"));
  tg_->Press(kToken, {.chat_id = 42, .user_id = 42}, consent["reply_markup"]["inline_keyboard"][0][0]["callback_data"].get<std::string>(),
             consent["message_id"].get<int64_t>());
  // This text comes from the second model turn, which follows the tool's result, so the file can
  // be read straight away without polling.
  Reply("Done.");
  EXPECT_EQ(platform::ReadFile(ws_.path() / "out.txt").value_or(""), "hi\n");
}

TEST_F(LiveModeWithRealBots, ADiscordMessageIsAnsweredInItsChannel) {
  Serve(TextStream("Pong"));
  dc_.Dispatch("MESSAGE_CREATE", test::DiscordMock::Message("D", "42", "ping"));
  EXPECT_TRUE(Echoed("user:ping"));
  dc_.WaitRequest("POST", "/channels/D/messages", [](const Json& b) { return b.value("content", "") == "Pong"; });
}

// An 11,000-character answer with Markdown reaches a Discord channel whole: in messages
// the stand-in takes (it refuses content over 2,000 characters), in order.
TEST_F(LiveModeWithRealBots, ALongAnswerReachesDiscordInPartsWithinItsLimit) {
  // Underscored names and bold marks must arrive unchanged, since this line is later searched for
  // verbatim.
  std::string answer = "Set **max_tokens** in config_file.yaml. Use my_var and other_var.\n";
  for (int i = 0; i < 170; ++i) {
    answer += fmt::format("Paragraph {:03}: words to make a long answer, `code_{}` in **bold**.\n", i, i);
  }
  answer += "The end.";
  // The text is ASCII, so bytes equal characters: 66 for the first line, 11,450 for the 170
  // paragraphs and 8 for the ending, 11,524 in all.
  ASSERT_GT(answer.size(), 11000u);
  Serve(TextStream(answer));
  dc_.Dispatch("MESSAGE_CREATE", test::DiscordMock::Message("D", "42", "long"));
  // The closing words stand only at the very end, so seeing them means the last part has been
  // posted.
  dc_.WaitRequest("POST", "/channels/D/messages",
                  [](const Json& b) { return b.value("content", "").ends_with("The end."); });
  std::string joined;
  size_t parts = 0;
  for (const auto& r : dc_.Requests("POST", "/channels/D/messages")) {
    const std::string content = test::DiscordMock::Body(r).value("content", "");
    EXPECT_LE(base::RuneCount(content), 2000u) << content.substr(0, 80);
    // The added newline stands in for one lost where a part ends between lines. A cut inside a
    // line would still break the searches below.
    joined += content + "\n";
    ++parts;
  }
  // 11,524 characters at 2,000 a message need at least six messages.
  EXPECT_GE(parts, 6u);
  size_t at = joined.find("Set **max_tokens** in config_file.yaml. Use my_var and other_var.\n");
  ASSERT_NE(at, std::string::npos) << joined.substr(0, 300);
  for (int i = 0; i < 170; ++i) {
    const std::string line =
        fmt::format("Paragraph {:03}: words to make a long answer, `code_{}` in **bold**.\n", i, i);
    // Searching on from the previous hit proves the order: a paragraph posted too early is not
    // found. The numbers make each line distinct, so a hit cannot repeat.
    const size_t next = joined.find(line, at);
    ASSERT_NE(next, std::string::npos) << line;
    at = next;
  }
}

}  // namespace
}  // namespace quorvane::server
