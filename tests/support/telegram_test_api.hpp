// The npm Telegram Bot API emulator (telegram-test-api) as a peer for tests: started with
// node on 127.0.0.1 at a free port, driven from the user's side through its own routes.
// It knows getMe, getUpdates, sendMessage, editMessageText, editMessageReplyMarkup,
// deleteMessage and answerCallbackQuery; any other method is refused. In front of it a
// proxy of ours (serve.js) is as strict as the service: over-long texts and HTML the
// service would refuse are refused, polls are held until updates come (a poll still
// held when a second poller of the bot comes ends with 409), and an edit reaches the bot
// as an edited_message.
//
//   auto tg = test::TelegramTestApi::Start();
//   if (!tg) GTEST_SKIP() << "node or telegram-test-api missing";
//   ... point the bot at tg->url() ...
//   tg->Say(token, {.chat_id = 42, .user_id = 42}, "hello");
//   auto reply = tg->WaitBotMessage(token, 42, [](const base::Json& m) { ... });
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace quorvane::test {

struct TelegramUser {
  int64_t chat_id = 1;
  int64_t user_id = 1;
  std::string username = "tester";
};

class TelegramTestApi {
 public:
  // nullptr when node or the package is missing, or the emulator does not come up.
  static std::unique_ptr<TelegramTestApi> Start();
  ~TelegramTestApi();
  TelegramTestApi(const TelegramTestApi&) = delete;
  TelegramTestApi& operator=(const TelegramTestApi&) = delete;

  std::string url() const;

  // A user's text (with `fields` added to the message: reply_to_message,
  // forward_origin, ...), a press of a button of the bot's message `message_id`, and
  // the user's edit of their message `message_id`. A negative chat id is a group.
  void Say(std::string_view token, const TelegramUser& user, std::string_view text,
           const base::Json& fields = base::Json::object());
  void Edit(std::string_view token, const TelegramUser& user, int64_t message_id, std::string_view text);
  void Press(std::string_view token, const TelegramUser& user, std::string_view data, int64_t message_id);
  // Every message the bot sent to the chat so far (text edits applied), oldest first.
  std::vector<base::Json> BotMessages(std::string_view token, int64_t chat_id);
  // Waits (at most 60 s; the test fails otherwise) for a bot message to the chat for
  // which `pred` holds; returns it.
  base::Json WaitBotMessage(std::string_view token, int64_t chat_id,
                            const std::function<bool(const base::Json&)>& pred);

  struct Impl;

 private:
  explicit TelegramTestApi(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::test
