// Live mode in the daemon and the sidecar as a user meets it: the real executable with
// a Telegram bot token, a loopback Bot API and a loopback model service, and no client
// of the daemon connected. The chat alone drives the agent: live mode is switched on by
// the settings, the agent is made for the chat's first text, the chat's last message is
// the turn's answer (or its error with the buttons to retry, fix or abort), and the
// texts of one chat reach the model in the order they were sent.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "platform/websocket.hpp"
#include "support/audit_replies.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/program.hpp"
#include "support/telegram_stub.hpp"

namespace quorvane::cmd {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

constexpr int64_t kChat = 42;
constexpr std::string_view kDisabled = "🔴 <b>Halvo Gateway is disabled.</b>";

uint16_t FreePort() {
  auto srv = platform::ws::Server::Listen({.port = 0}, {});
  EXPECT_TRUE(srv);
  return srv ? (*srv)->port() : 0;
}

// One message of the chat as it stands: its text (edits applied) and its buttons' data.
struct ChatLine {
  int64_t id = 0;
  std::string text;
  std::vector<std::string> buttons;
};

// The chat as the user sees it, oldest first, rebuilt from the bot's calls (the stub
// numbers the messages it is sent from 1000 on, in call order).
std::vector<ChatLine> Chat(const test::TelegramStub& tg) {
  std::vector<ChatLine> lines;
  std::map<int64_t, size_t> by_id;
  int64_t next = 1000;
  for (const auto& c : tg.Calls()) {
    if (c.method == "sendMessage" || c.method == "sendPhoto" || c.method == "sendVoice") {
      ChatLine l{.id = next++, .text = base::json::GetString(c.params, "text")};
      if (const Json* markup = base::json::Find(c.params, "reply_markup")) {
        for (const auto& row : markup->value("inline_keyboard", Json::array())) {
          for (const auto& b : row) l.buttons.push_back(b.value("callback_data", ""));
        }
      }
      by_id[l.id] = lines.size();
      lines.push_back(std::move(l));
    } else if (c.method == "editMessageText") {
      auto it = by_id.find(base::json::GetInt(c.params, "message_id"));
      if (it != by_id.end()) lines[it->second].text = base::json::GetString(c.params, "text");
    }
  }
  return lines;
}

std::string Dump(const std::vector<ChatLine>& chat) {
  std::string out;
  for (const auto& l : chat) out += std::to_string(l.id) + ": " + l.text + "\n";
  return out;
}

// Waits until the chat's last message satisfies `pred` (at most 60 s).
bool LastBecomes(const test::TelegramStub& tg, const std::function<bool(const ChatLine&)>& pred) {
  for (int i = 0; i < 1200; ++i) {
    auto chat = Chat(tg);
    if (!chat.empty() && pred(chat.back())) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A HOME and workspace whose settings pick the loopback model and give live mode a
// Telegram bot that serves user 42 and may start sessions.
struct LivePlace {
  test::TempDir home{"qv-live-home"};
  test::TempDir ws{"qv-live-ws"};
  test::HttpServer model;
  test::TelegramStub tg;
  std::vector<std::string> env;

  explicit LivePlace(bool ask_for_edits = false) {
    test::AnswerAudits(model);
    env = {"OPENAI_API_KEY=sk-live-test", "QUORVANE_ENABLE_PROJECT_ENV_LOCAL=1",
           "QUORVANE_TELEGRAM_API_URL=" + tg.url()};
    ws.Write("config/providers.yaml", "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n"
                                      "    base_url: " + model.url() + "/v1\n"
                                      "    models:\n      - {id: mock-model, supports_tools: true}\n");
    Json settings = {{"provider", {{"provider", "openai"}, {"model", "mock-model"}}},
                     {"auto_approval", {{"enabled", true}, {"edit_files", !ask_for_edits}}},
                     {"live_mode",
                      {{"telegram_token", tg.token()},
                       {"telegram_chat_id", kChat},
                       {"allowed_user_ids", {kChat}},
                       {"allow_remote_session_start", true}}}};
    home.Write(".quorvane/settings.json", base::json::Dump(settings));
  }

  // `quorvane live enable` with no daemon to reach: the setting is saved for the next start.
  void EnableLiveModeForTheNextStart() {
    test::Program cli(QV_BINARY, {"live", "enable", "-s", "127.0.0.1:1"}, home.path(), ws.path(), env);
    ASSERT_TRUE(cli.started());
    const auto& exit = cli.proc().Wait();
    ASSERT_EQ(exit.exit_code, 0) << cli.Err();
    EXPECT_EQ(cli.Out(), "live mode setting saved: enabled=true (daemon is not reachable)\n");
  }

  std::unique_ptr<test::Program> Start(const std::string& mode) {
    std::vector<std::string> args = {"--stdio"};
    if (mode == "daemon") args = {"--server", "--port", std::to_string(FreePort())};
    auto p = std::make_unique<test::Program>(QV_BINARY, args, home.path(), ws.path(), env,
                                             /*pipe_stdin=*/mode != "daemon");
    EXPECT_TRUE(p->started());
    // The bot polls once live mode is up.
    EXPECT_TRUE(tg.WaitForPolls(1)) << p->Err();
    return p;
  }

  void Say(const std::string& text) { tg.PushUpdate(test::TelegramStub::Text(kChat, kChat, text)); }
};

// Switched on by the settings (`quorvane live enable` with no daemon running), the
// daemon and the sidecar answer a chat that no client ever talked to: the chat's text
// makes the agent, runs a turn, and the answer is the chat's last message.
TEST(LiveModeRunModes, SwitchedOnAtStartTheyAnswerAChatWithNoClient) {
  for (const std::string mode : {"daemon", "sidecar"}) {
    SCOPED_TRACE(mode);
    LivePlace place;
    place.EnableLiveModeForTheNextStart();
    place.model.Enqueue("/v1/chat/completions", test::AnswerTurn("r1", "Hello from the model"));
    auto program = place.Start(mode);
    place.Say("hello");
    EXPECT_TRUE(LastBecomes(place.tg, [](const ChatLine& l) { return l.text == "Hello from the model"; }))
        << Dump(Chat(place.tg)) << program->Err();
    for (const auto& l : Chat(place.tg)) EXPECT_EQ(l.text.find("Agent not configured"), std::string::npos) << l.text;
    ASSERT_EQ(place.model.RequestCount(), 1u);
    EXPECT_NE(place.model.Requests()[0].body.find("hello"), std::string::npos);
  }
}

// Configured but switched off: the bot still answers, with the disabled text, and no
// turn runs.
TEST(LiveModeRunModes, ConfiguredButOffTheChatGetsTheDisabledText) {
  LivePlace place;
  auto daemon = place.Start("daemon");
  place.Say("hello");
  EXPECT_TRUE(LastBecomes(place.tg, [](const ChatLine& l) { return l.text.starts_with(kDisabled); }))
      << Dump(Chat(place.tg)) << daemon->Err();
  EXPECT_EQ(place.model.RequestCount(), 0u);
}

// An edit approved from the chat: the question, its confirmation, then the answer as
// the chat's last message (not edited into the progress message above the question).
TEST(LiveModeRunModes, AfterAnApprovalFromTheChatTheAnswerComesLast) {
  LivePlace place(/*ask_for_edits=*/true);
  place.EnableLiveModeForTheNextStart();
  place.model.Enqueue("/v1/chat/completions",
                      test::ToolCallTurn("r1", "write_file", {{"path", "out.txt"}, {"content", "hi\n"}}));
  place.model.Enqueue("/v1/chat/completions", test::AnswerTurn("r2", "Wrote out.txt."));
  auto daemon = place.Start("daemon");
  place.Say("write out.txt");
  ASSERT_TRUE(LastBecomes(place.tg, [](const ChatLine& l) {
    return std::find(l.buttons.begin(), l.buttons.end(), "yes") != l.buttons.end();
  })) << Dump(Chat(place.tg)) << daemon->Err();
  const int64_t gate = Chat(place.tg).back().id;
  place.tg.PushUpdate(test::TelegramStub::Press(kChat, kChat, "yes", gate));
  // The write's own consent comes next, as a question of its own.
  ASSERT_TRUE(LastBecomes(place.tg, [&](const ChatLine& l) {
    return l.id != gate && std::find(l.buttons.begin(), l.buttons.end(), "yes") != l.buttons.end();
  })) << Dump(Chat(place.tg)) << daemon->Err();
  place.tg.PushUpdate(test::TelegramStub::Press(kChat, kChat, "yes", Chat(place.tg).back().id));
  EXPECT_TRUE(LastBecomes(place.tg, [](const ChatLine& l) { return l.text == "Wrote out.txt."; }))
      << Dump(Chat(place.tg)) << daemon->Err();
  auto chat = Chat(place.tg);
  ASSERT_GE(chat.size(), 2u);
  EXPECT_EQ(chat[chat.size() - 2].text, "✅ Approved. Executing...") << Dump(chat);
  EXPECT_TRUE(fs::exists(place.ws.path() / "out.txt"));
}

// A turn whose model call fails (a 400 with the service's JSON) ends with the error and
// its Retry, Fix and Abort buttons for the chat's session, not with the failure worded
// as a plain answer.
TEST(LiveModeRunModes, AFailedTurnEndsWithTheErrorAndItsButtons) {
  LivePlace place;
  place.EnableLiveModeForTheNextStart();
  place.model.Enqueue("/v1/chat/completions",
                      test::HttpResponse::Json(400, R"({"error":{"message":"bad request body","type":"invalid"}})"));
  auto daemon = place.Start("daemon");
  place.Say("do it");
  ASSERT_TRUE(LastBecomes(place.tg, [](const ChatLine& l) { return l.buttons.size() == 3; }))
      << Dump(Chat(place.tg)) << daemon->Err();
  const ChatLine last = Chat(place.tg).back();
  EXPECT_TRUE(last.text.starts_with("❌ <b>Ошибка выполнения</b>")) << last.text;
  EXPECT_NE(last.text.find("400"), std::string::npos) << last.text;
  ASSERT_EQ(last.buttons.size(), 3u);
  EXPECT_TRUE(last.buttons[0].starts_with("veto:retry:s_")) << last.buttons[0];
  const std::string session = last.buttons[0].substr(std::string("veto:retry:").size());
  EXPECT_EQ(last.buttons[1], "veto:fix:" + session);
  EXPECT_EQ(last.buttons[2], "veto:abort:" + session);
}

// Ten texts sent 5 ms apart reach the model in the order they were sent: the first
// runs, the others wait in the session's queue behind it, in order.
TEST(LiveModeRunModes, TextsOfOneChatReachTheModelInTheOrderSent) {
  LivePlace place;
  place.EnableLiveModeForTheNextStart();
  constexpr int kTexts = 10;
  for (int i = 0; i < kTexts; ++i) {
    place.model.Enqueue("/v1/chat/completions", test::AnswerTurn("r" + std::to_string(i), "ok " + std::to_string(i)));
  }
  auto daemon = place.Start("daemon");
  for (int i = 0; i < kTexts; ++i) {
    place.Say("text number " + std::to_string(i));
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(place.model.WaitForRequests(kTexts, 120s)) << place.model.RequestCount() << daemon->Err();
  std::vector<std::string> heard;
  for (const auto& req : place.model.Requests()) {
    auto body = base::json::Parse(req.body);
    ASSERT_TRUE(body) << req.body;
    std::string last_user;
    for (const auto& m : (*body)["messages"]) {
      if (m.value("role", "") != "user") continue;
      const Json& content = m["content"];
      last_user = content.is_string() ? content.get<std::string>() : base::json::Dump(content);
    }
    const auto at = last_user.find("text number ");
    heard.push_back(at == std::string::npos ? last_user : last_user.substr(at, 13));
  }
  std::vector<std::string> want;
  for (int i = 0; i < kTexts; ++i) want.push_back("text number " + std::to_string(i));
  EXPECT_EQ(heard, want);
}

}  // namespace
}  // namespace quorvane::cmd
