// Inside live mode (road.cpp, buttons.cpp): the chat a text or a button press came from,
// one Endpoint for either messenger, and the steps every road takes whatever the
// messenger (Controller::Road). A messenger's own steps stay in its handler; what the
// two share is written once here.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/aborts.hpp"
#include "agent/ports.hpp"
#include "agent/sessions.hpp"
#include "livemode/controller.hpp"
#include "livemode/detail.hpp"
#include "remote/slash_commands.hpp"

namespace quorvane::livemode {

inline constexpr std::string_view kTelegram = "telegram";
inline constexpr std::string_view kDiscord = "discord";

inline constexpr std::string_view kDisabledText =
    "🔴 **Halvo Gateway is disabled.** Enable Halvo in Quorvane before controlling this session from Telegram or "
    "Discord.";

// The answer to a press of a Retry button that has already run or was overtaken.
inline constexpr std::string_view kExpiredButtonText = "⌛ That button has expired; nothing was done.";

// The answers to the error-action buttons, in the chat's language.
struct ErrorActionTexts {
  std::string_view fix;
  std::string_view abort;
  std::string_view retry;
  std::string_view no_last_request;
};

// One chat or reply channel of a message or a button press: where its answers go, the
// session bound to it, and how a turn there shows its progress and its end.
class Controller::Endpoint {
 public:
  Endpoint(detail::Asker author, detail::IntakeOrder::Ticket ticket)
      : author_(std::move(author)), ticket_(std::move(ticket)) {}
  virtual ~Endpoint() = default;
  // The text has started its turn or waits in the session's queue: the chat's next text
  // may enter the road.
  void Admitted() { ticket_.Release(); }
  // Who sent the text or pressed the button.
  const detail::Asker& Author() const { return author_; }
  virtual std::string_view Platform() const = 0;
  virtual const state::MessengerTarget& Target() const = 0;
  // Names the chat in log lines ("chat 5", "Discord target g/c/t").
  virtual std::string Where() const = 0;
  // Answers in the chat; failures are ignored.
  virtual void Send(const base::Context& ctx, const std::string& text) = 0;
  virtual void Typing(const base::Context& ctx) = 0;
  virtual void SendSessions(const base::Context& ctx, const std::vector<SessionView>& sessions) = 0;
  // The session bound to the chat ("" for none), and binding one.
  virtual std::string BoundSession() = 0;
  virtual void Bind(const std::string& session_id) = 0;
  // The answer when the bound session is gone and no new one may start.
  virtual std::string_view StaleRefusal() const { return remote::kRemoteStartRefusal; }
  // Binds the new session `id` (on Discord in a thread of its own when one can be made)
  // and says so; `from_button` for the button's longer greeting.
  virtual void StartSession(const base::Context& ctx, const std::string& id, bool from_button) = 0;
  // After a button switched the chat to `session_id`.
  virtual void Switched(const base::Context&, const std::string&) {}
  virtual const ErrorActionTexts& Texts() const = 0;
  // The context of a turn here whose questions belong to `owner`.
  virtual base::Context TurnContext(const base::Context& ctx, const detail::Asker& owner) const = 0;
  virtual void RememberRequest(const agent::ChatRequestInput& request) = 0;
  virtual std::optional<agent::ChatRequestInput> LastRequest() const = 0;
  // Puts `text` on this chat's road again as a new task: a retry of the user's last
  // request, or the system's instruction after a veto alert.
  virtual void Resubmit(const base::Context& ctx, bool retry, const std::string& text) = 0;
  // The id of the chat update that echoes the user's message `message_id`.
  virtual std::string EchoID(const std::string& message_id) const = 0;
  virtual void Progress(const base::Context& ctx, const protocol::TaskProgress& progress) = 0;
  // A run's answer (a blank one is not sent).
  virtual void FinalReply(const base::Context& ctx, const std::string& text) = 0;
  // At the turn's end: a progress message no answer replaced is removed.
  virtual void EndDraft(const base::Context&) {}
  virtual void ErrorActions(const base::Context& ctx, const std::string& session_id, const std::string& error) = 0;

 private:
  detail::Asker author_;
  detail::IntakeOrder::Ticket ticket_;
};

class Controller::TelegramChat final : public Controller::Endpoint {
 public:
  TelegramChat(Controller& c, std::shared_ptr<TelegramMessenger> bot, int64_t chat, int64_t owner,
               std::string owner_name, detail::IntakeOrder::Ticket ticket = {})
      : Endpoint({.id = owner != 0 ? std::to_string(owner) : std::string(), .name = std::move(owner_name)},
                 std::move(ticket)),
        c_(c),
        bot_(std::move(bot)),
        chat_(chat),
        owner_(owner),
        target_{.Platform = std::string(kTelegram), .ChatID = chat} {}
  std::string_view Platform() const override { return kTelegram; }
  const state::MessengerTarget& Target() const override { return target_; }
  std::string Where() const override { return fmt::format("chat {}", chat_); }
  void Send(const base::Context& ctx, const std::string& text) override;
  void Typing(const base::Context& ctx) override { bot_->SendTyping(ctx, chat_); }
  void SendSessions(const base::Context& ctx, const std::vector<SessionView>& sessions) override;
  std::string BoundSession() override { return bot_->GetActiveSession(chat_); }
  void Bind(const std::string& session_id) override { bot_->SetActiveSession(chat_, session_id); }
  void StartSession(const base::Context& ctx, const std::string& id, bool from_button) override;
  void Switched(const base::Context& ctx, const std::string& session_id) override;
  const ErrorActionTexts& Texts() const override;
  base::Context TurnContext(const base::Context& ctx, const detail::Asker& owner) const override;
  void RememberRequest(const agent::ChatRequestInput& request) override;
  std::optional<agent::ChatRequestInput> LastRequest() const override;
  void Resubmit(const base::Context& ctx, bool retry, const std::string& text) override;
  std::string EchoID(const std::string& message_id) const override {
    return fmt::format("tg-{}-{}", chat_, message_id);
  }
  void Progress(const base::Context& ctx, const protocol::TaskProgress& progress) override {
    c_.TelegramProgress(ctx, chat_, progress);
  }
  void FinalReply(const base::Context& ctx, const std::string& text) override {
    c_.TelegramFinalReply(ctx, chat_, text);
  }
  void EndDraft(const base::Context& ctx) override { c_.TelegramEndDraft(ctx, chat_); }
  void ErrorActions(const base::Context& ctx, const std::string& session_id, const std::string& error) override;

 private:
  Controller& c_;
  std::shared_ptr<TelegramMessenger> bot_;
  int64_t chat_;
  int64_t owner_;
  state::MessengerTarget target_;
};

class Controller::DiscordChannel final : public Controller::Endpoint {
 public:
  DiscordChannel(Controller& c, std::shared_ptr<DiscordMessenger> bot, state::MessengerTarget target, std::string owner,
                 std::string owner_name, detail::IntakeOrder::Ticket ticket = {})
      : Endpoint({.id = owner, .name = std::move(owner_name)}, std::move(ticket)),
        c_(c),
        bot_(std::move(bot)),
        target_(std::move(target)),
        owner_(std::move(owner)) {
    reply_ = target_.ThreadID.empty() ? target_.ChannelID : target_.ThreadID;
  }
  const std::string& Reply() const { return reply_; }
  std::string_view Platform() const override { return kDiscord; }
  const state::MessengerTarget& Target() const override { return target_; }
  std::string Where() const override { return "Discord target " + state::Key(target_); }
  void Send(const base::Context& ctx, const std::string& text) override;
  void Typing(const base::Context& ctx) override { bot_->SendTyping(ctx, reply_); }
  void SendSessions(const base::Context& ctx, const std::vector<SessionView>& sessions) override;
  std::string BoundSession() override { return bot_->GetActiveSessionForTarget(target_); }
  void Bind(const std::string& session_id) override { bot_->SetActiveSessionForTarget(target_, session_id); }
  std::string_view StaleRefusal() const override;
  void StartSession(const base::Context& ctx, const std::string& id, bool from_button) override;
  const ErrorActionTexts& Texts() const override;
  base::Context TurnContext(const base::Context& ctx, const detail::Asker& owner) const override {
    return detail::WithDiscordTurn(ctx, target_, owner.id, owner.name);
  }
  void RememberRequest(const agent::ChatRequestInput& request) override;
  std::optional<agent::ChatRequestInput> LastRequest() const override;
  void Resubmit(const base::Context& ctx, bool retry, const std::string& text) override;
  std::string EchoID(const std::string& message_id) const override {
    return fmt::format("discord-{}-{}", target_.ChannelID, message_id);
  }
  void Progress(const base::Context&, const protocol::TaskProgress&) override {}
  void FinalReply(const base::Context& ctx, const std::string& text) override;
  void ErrorActions(const base::Context& ctx, const std::string& session_id, const std::string& error) override;

 private:
  Controller& c_;
  std::shared_ptr<DiscordMessenger> bot_;
  state::MessengerTarget target_;
  std::string owner_;
  std::string reply_;
};

// The controller's state a road starts from, read once under its lock, and the steps
// both messengers' roads take.
struct Controller::Road {
  std::shared_ptr<TelegramMessenger> tg;
  std::shared_ptr<DiscordMessenger> dc;
  agent::ChatPort* agent = nullptr;
  bool enabled = false;
  int64_t chat_id = 0;  // the configured Telegram chat
  std::function<void(const std::string&)> on_user_message;

  static Road Of(Controller& c);

  // The agent for a text, or null when the text ends here: live mode is off, or there
  // is no agent (the source's failure answered, or the text handed to the user-message
  // callback).
  agent::ChatPort* AgentFor(Controller& c, const base::Context& ctx, Endpoint& chat, const std::string& text);
  // The chat's session: its bound one while it exists, else (when remote start is
  // allowed) the newest session or a new one, bound from now on. Empty when refused
  // (the refusal answered).
  static std::string SessionFor(Controller& c, const base::Context& ctx, agent::ChatPort& agent, Endpoint& chat,
                                const std::string& command);
  // Shows the user's text in the session's chat views, and that the agent is at work.
  static void Echo(Controller& c, const base::Context& ctx, Endpoint& chat, const std::string& session_id,
                   const std::string& message_id, const std::string& text, int64_t timestamp,
                   const std::string& username);
  // "/stop" (live mode off) and "/new" (a new session for the chat, when remote start
  // is allowed); false for any other text.
  static bool Command(Controller& c, const base::Context& ctx, agent::ChatPort& agent, Endpoint& chat,
                      const std::string& command);
  // "/cancel": asks the session's run to stop and answers, naming the texts still queued
  // behind it.
  static void Cancel(Controller& c, const base::Context& ctx, agent::ChatPort& agent, Endpoint& chat,
                     const std::string& session_id);
  // A button press: error actions, veto answers, session switches and new sessions.
  // Nothing for data it does not know.
  void Press(Controller& c, const base::Context& ctx, Endpoint& chat, const std::string& data);
};

std::vector<SessionView> SessionViews(agent::ChatPort& agent);

}  // namespace quorvane::livemode
