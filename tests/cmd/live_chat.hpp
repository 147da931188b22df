// The Telegram side of the live-mode tests of the real program: the chat as the user
// sees it, rebuilt from what the bot sent to the Bot API stub, waits on it, and a HOME
// whose live mode has a Telegram bot that serves user 42.
//
//   LivePlace place;                       // live mode on at the next start
//   auto daemon = place.Start("daemon");
//   place.Say("hello");
//   ASSERT_TRUE(LastBecomes(place.tg, [](const ChatLine& l) { return l.text == "Hi"; }));
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "live_e2e.hpp"
#include "support/program.hpp"
#include "support/telegram_stub.hpp"

namespace quorvane::cmd {

constexpr int64_t kChat = 42;
constexpr std::string_view kDisabled = "🔴 <b>Halvo Gateway is disabled.</b>";

// One message of the chat as it stands: its text (edits applied) and its buttons' data.
struct ChatLine {
  int64_t id = 0;
  int64_t chat = 0;
  std::string text;
  std::vector<std::string> buttons;
  bool deleted = false;
};

// The chat as the user sees it, oldest first, rebuilt from the bot's calls (the stub
// numbers the messages it takes from 1000 on, in call order; refused calls add nothing
// and deleted messages are gone); with `only_chat`, the lines of that chat alone.
inline std::vector<ChatLine> Chat(const test::TelegramStub& tg, int64_t only_chat = 0) {
  std::vector<ChatLine> lines;
  std::map<int64_t, size_t> by_id;
  for (const auto& c : tg.Calls()) {
    if (c.refused) continue;
    if (c.method == "sendMessage" || c.method == "sendPhoto" || c.method == "sendVoice") {
      ChatLine l{.id = c.message_id, .chat = base::json::GetInt(c.params, "chat_id"), .text = base::json::GetString(c.params, "text")};
      if (const base::Json* markup = base::json::Find(c.params, "reply_markup")) {
        for (const auto& row : markup->value("inline_keyboard", base::Json::array())) {
          for (const auto& b : row) l.buttons.push_back(b.value("callback_data", ""));
        }
      }
      by_id[l.id] = lines.size();
      lines.push_back(std::move(l));
    } else if (c.method == "editMessageText") {
      auto it = by_id.find(base::json::GetInt(c.params, "message_id"));
      if (it != by_id.end()) lines[it->second].text = base::json::GetString(c.params, "text");
    } else if (c.method == "deleteMessage") {
      auto it = by_id.find(base::json::GetInt(c.params, "message_id"));
      if (it != by_id.end()) lines[it->second].deleted = true;
    }
  }
  std::erase_if(lines, [&](const ChatLine& l) { return l.deleted || (only_chat != 0 && l.chat != only_chat); });
  return lines;
}

// The data of the line's Yes button ("yes:<question>"), or "".
inline std::string YesOf(const ChatLine& l) {
  for (const auto& b : l.buttons) {
    if (b.starts_with("yes:")) return b;
  }
  return "";
}

inline std::string Dump(const std::vector<ChatLine>& chat) {
  std::string out;
  for (const auto& l : chat) out += std::to_string(l.id) + ": " + l.text + "\n";
  return out;
}

// Waits until the chat's last message satisfies `pred` (at most 60 s).
inline bool LastBecomes(const test::TelegramStub& tg, const std::function<bool(const ChatLine&)>& pred) {
  for (int i = 0; i < 1200; ++i) {
    auto chat = Chat(tg);
    if (!chat.empty() && pred(chat.back())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Waits until the chat as a whole satisfies `pred` (at most 60 s).
inline bool ChatBecomes(const test::TelegramStub& tg, const std::function<bool(const std::vector<ChatLine>&)>& pred) {
  for (int i = 0; i < 1200; ++i) {
    if (pred(Chat(tg))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

inline size_t CountText(const std::vector<ChatLine>& chat, std::string_view text) {
  return static_cast<size_t>(std::count_if(chat.begin(), chat.end(), [&](const ChatLine& l) { return l.text == text; }));
}

// No progress message ("🤖 <b>...</b>") is left in the chat.
inline bool NoDraftLeft(const std::vector<ChatLine>& chat) {
  return std::none_of(chat.begin(), chat.end(), [](const ChatLine& l) { return l.text.starts_with("🤖"); });
}

// Waits until no progress message is left (the answer goes out first, then its turn's
// progress message goes).
inline bool DraftsGo(const test::TelegramStub& tg) { return ChatBecomes(tg, NoDraftLeft); }

// A HOME and workspace whose settings pick the loopback model and give live mode a
// Telegram bot that serves user 42 and may start sessions.
struct LivePlace : LiveHome {
  test::TelegramStub tg;
  std::vector<std::string> env;

  explicit LivePlace(bool ask_for_edits = false, std::vector<int64_t> allowed = {kChat}) {
    env = {"OPENAI_API_KEY=sk-live-test", "QUORVANE_ENABLE_PROJECT_ENV_LOCAL=1",
           "QUORVANE_TELEGRAM_API_URL=" + tg.url()};
    WriteSettings({{"telegram_token", tg.token()},
                   {"telegram_chat_id", kChat},
                   {"allowed_user_ids", allowed},
                   {"allow_remote_session_start", true}},
                  ask_for_edits);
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
    std::unique_ptr<test::Program> p;
    if (mode == "daemon") {
      p = StartDaemon(env);
    } else {
      p = std::make_unique<test::Program>(QV_BINARY, std::vector<std::string>{"--stdio"}, home.path(), ws.path(), env,
                                          /*pipe_stdin=*/true);
      EXPECT_TRUE(p->started());
    }
    // The bot polls once live mode is up.
    EXPECT_TRUE(tg.WaitForPolls(1)) << p->Err();
    return p;
  }

  void Say(const std::string& text, int64_t user = kChat) { tg.PushUpdate(test::TelegramStub::Text(user, user, text)); }
  void Press(const ChatLine& line, const std::string& data, int64_t user = kChat) {
    tg.PushUpdate(test::TelegramStub::Press(line.chat, user, data, line.id));
  }
};


inline bool HasLine(const std::vector<ChatLine>& chat, const std::function<bool(const ChatLine&)>& pred) {
  return std::any_of(chat.begin(), chat.end(), pred);
}

}  // namespace quorvane::cmd
