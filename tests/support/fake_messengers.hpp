// Recording stand-ins for the Telegram and Discord bots that live mode drives, and a
// factory that hands them to livemode::New. Tests put user texts and button presses on
// a bot's queues as the real bot would, then wait for what live mode sent back:
//
//   test::FakeMessengers bots;
//   auto live = livemode::New({.TelegramToken = "t", .TelegramChatID = 42}, &agent, {.messengers = &bots});
//   (*live)->Start(ctx);
//   (*live)->Enable(ctx);
//   bots.telegram->Say({.ChatID = 42, .Text = "hello", .UserID = 7});
//   auto reply = bots.telegram->WaitFor("SendMessageAndTrack", "Hello back");
//
// Every operation is recorded as a BotCall, in order. AskUser records the question and
// waits for Answer() (or the end of its context). A failure can be scripted for the
// next call of an operation. Session bindings live in memory and in the state store,
// as with the real bots.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "livemode/messenger.hpp"

namespace quorvane::test {

struct BotCall {
  std::string op;       // the operation: "SendMessage", "SendMessageAndTrack", "EditMessage", "AskUser", ...
  std::string to;       // the chat id (decimal) or channel id; for AskUser on Discord the target's key
  std::string text;     // message text, question or error
  std::string id;       // EditMessage, DeleteMessage: the message; SendMessageAndTrack: the id handed out
  std::string session;  // SendErrorActions, SetActiveSession...: the session id
  std::string owner;    // AskUser: the owner user id ("0" or "": none)
  std::string owner_name;  // AskUser: the name the chat knows the owner by
  livemode::ButtonRows rows;
  std::vector<livemode::SessionView> sessions;
};

// The calls and answers both fakes share.
class CallLog {
 public:
  void Record(BotCall call);
  // Runs on the bot's caller for every call, once it is recorded (to hold a call back).
  void SetOnCall(std::function<void(const BotCall&)> hook);
  std::vector<BotCall> Calls() const;
  std::vector<BotCall> Calls(std::string_view op) const;
  // Texts of every call of `op`, in order.
  std::vector<std::string> Texts(std::string_view op) const;
  // Waits (at most 30 s, then the test fails) until a call of `op` whose text contains
  // `part` was made after the first `skip` such calls; returns it.
  BotCall WaitFor(std::string_view op, std::string_view part = {}, size_t skip = 0);
  // Waits until `pred` holds for the calls so far (at most 30 s).
  void WaitUntil(const std::function<bool(const std::vector<BotCall>&)>& pred);

  // The next call of `op` fails with `error`.
  void FailNext(std::string op, std::string error);
  std::optional<std::string> TakeFailure(std::string_view op);

  // AskUser's wait: the next answer given, in order; nullopt when the context ended.
  void Answer(std::string text);
  std::optional<std::string> WaitAnswer(const base::Context& ctx);

 protected:
  // Wakes the waits, which look again: for a fake's state that changed without a call.
  void Notify();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<BotCall> calls_;
  std::map<std::string, std::deque<std::string>, std::less<>> failures_;
  std::deque<std::string> answers_;
  std::function<void(const BotCall&)> on_call_;
};

class FakeTelegram final : public livemode::TelegramMessenger, public CallLog {
 public:
  FakeTelegram(livemode::TelegramBotConfig config, std::shared_ptr<state::Manager> store);

  // The bot's side: a user's text or press reaches live mode.
  void Say(livemode::TelegramUserResponse msg);
  void Press(livemode::TelegramCallbackEvent ev);

  const livemode::TelegramBotConfig& Config() const { return config_; }
  std::shared_ptr<whisper::Transcriber> Transcriber() const;
  int Starts() const;
  bool Polling() const;
  // What Owner and StatusError report ("this_window" and "" unless set); the change is
  // told as the real bot tells it.
  void SetOwner(std::string owner, std::string status_error);

  void Start(const base::Context& ctx) override;
  std::string Owner() const override;
  std::string StatusError() const override;
  void SetOnOwnerChange(std::function<void()> cb) override;
  void SetTranscriber(std::shared_ptr<whisper::Transcriber> transcriber) override;
  livemode::Queue<livemode::TelegramUserResponse>& Responses() override { return responses_; }
  livemode::Queue<livemode::TelegramCallbackEvent>& Callbacks() override { return callbacks_; }
  base::Status SendMessage(const base::Context& ctx, int64_t chat_id, const std::string& text) override;
  base::Status SendMessageWithButtons(const base::Context& ctx, int64_t chat_id, const std::string& text,
                                      const livemode::ButtonRows& rows) override;
  base::Result<int64_t> SendMessageAndTrack(const base::Context& ctx, int64_t chat_id,
                                            const std::string& text) override;
  base::Status EditMessage(const base::Context& ctx, int64_t chat_id, int64_t message_id,
                           const std::string& text) override;
  base::Status DeleteMessage(const base::Context& ctx, int64_t chat_id, int64_t message_id) override;
  bool IsLastMessage(int64_t chat_id, int64_t message_id) override;
  void SendTyping(const base::Context& ctx, int64_t chat_id) override;
  base::Status SendSessionList(const base::Context& ctx, int64_t chat_id,
                               const std::vector<livemode::SessionView>& sessions) override;
  base::Status SendErrorActions(const base::Context& ctx, int64_t chat_id, const std::string& session_id,
                                const std::string& error) override;
  base::Result<std::string> AskUser(const base::Context& ctx, int64_t chat_id, const std::string& question,
                                    int64_t owner_user_id, const std::string& owner_name) override;
  std::string GetActiveSession(int64_t chat_id) override;
  void SetActiveSession(int64_t chat_id, const std::string& session_id) override;

 private:
  base::Status Sent(BotCall call);

  livemode::TelegramBotConfig config_;
  std::shared_ptr<state::Manager> store_;
  livemode::Queue<livemode::TelegramUserResponse> responses_;
  livemode::Queue<livemode::TelegramCallbackEvent> callbacks_;
  mutable std::mutex mu_;
  std::map<int64_t, std::string> active_;
  std::shared_ptr<whisper::Transcriber> transcriber_;
  int64_t next_message_id_ = 100;
  int starts_ = 0;
  bool polling_ = false;
  std::string owner_ = "this_window";
  std::string status_error_;
  std::function<void()> on_owner_change_;
};

class FakeDiscord final : public livemode::DiscordMessenger, public CallLog {
 public:
  FakeDiscord(std::shared_ptr<state::Manager> store, livemode::DiscordBotConfig config);

  void Say(livemode::DiscordUserResponse msg);
  void Press(livemode::DiscordCallbackEvent ev);

  const livemode::DiscordBotConfig& Config() const { return config_; }
  int Starts() const;
  int Stops() const;
  // What the gateway reports: Start fails with `start_error` when set; the owner word
  // and status text are returned as set.
  void SetGateway(std::optional<std::string> start_error, std::string owner, std::string status_error);
  // CreateSessionThread opens no thread from now on.
  void RefuseThreads();

  base::Status Start(const base::Context& ctx) override;
  base::Status Stop() override;
  bool IsRunning() const override;
  std::string GatewayOwner() const override;
  std::string StatusError() const override;
  livemode::Queue<livemode::DiscordUserResponse>& Responses() override { return responses_; }
  livemode::Queue<livemode::DiscordCallbackEvent>& Callbacks() override { return callbacks_; }
  base::Status SendMessage(const base::Context& ctx, const std::string& channel_id,
                           const std::string& content) override;
  base::Result<std::string> SendMessageAndTrack(const base::Context& ctx, const std::string& channel_id,
                                                const std::string& content) override;
  void SendTyping(const base::Context& ctx, const std::string& channel_id) override;
  base::Status SendSessionList(const base::Context& ctx, const std::string& channel_id,
                               const std::vector<livemode::SessionView>& sessions) override;
  base::Status SendErrorActions(const base::Context& ctx, const std::string& channel_id, const std::string& session_id,
                                const std::string& error) override;
  base::Result<std::string> AskUser(const base::Context& ctx, const state::MessengerTarget& target,
                                    const std::string& question, const std::string& owner_user_id,
                                    const std::string& owner_name) override;
  std::string GetActiveSessionForTarget(const state::MessengerTarget& target) override;
  void SetActiveSessionForTarget(const state::MessengerTarget& target, const std::string& session_id) override;
  livemode::SessionThread CreateSessionThread(const base::Context& ctx, const state::MessengerTarget& target,
                                              const std::string& session_id) override;

 private:
  std::shared_ptr<state::Manager> store_;
  livemode::DiscordBotConfig config_;
  livemode::Queue<livemode::DiscordUserResponse> responses_;
  livemode::Queue<livemode::DiscordCallbackEvent> callbacks_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> active_;  // target key -> session
  int next_id_ = 1;
  int starts_ = 0;
  int stops_ = 0;
  bool running_ = false;
  bool refuse_threads_ = false;
  std::optional<std::string> start_error_;
  std::string owner_ = "this_window";
  std::string status_error_;
};

// Hands out one FakeTelegram and one FakeDiscord, made on first request over the store
// live mode passes; a scripted error refuses the bot instead.
class FakeMessengers final : public livemode::MessengerFactory {
 public:
  std::shared_ptr<FakeTelegram> telegram;
  std::shared_ptr<FakeDiscord> discord;
  std::optional<std::string> telegram_error;
  std::optional<std::string> discord_error;

  base::Result<std::shared_ptr<livemode::TelegramMessenger>> NewTelegram(
      const livemode::TelegramBotConfig& config, std::shared_ptr<state::Manager> store) override;
  base::Result<std::shared_ptr<livemode::DiscordMessenger>> NewDiscord(
      std::shared_ptr<state::Manager> store, const livemode::DiscordBotConfig& config) override;
};

}  // namespace quorvane::test
