// Live mode: links agent sessions to Telegram and Discord chats, so that a user can
// prompt, steer, approve and cancel runs from a messenger.
//
//   auto live = livemode::New(cfg, &agent, {.messengers = &bots});   // "failed to create telegram bot: ..."
//   (*live)->SetOnStatusUpdate([&](const livemode::Status& s) { push("live_mode_status", s); });
//   (*live)->Start(root_ctx);            // the listener; ends with root_ctx
//   (*live)->Enable(root_ctx);           // the bots connect; messages now run turns
//   agent.SetLiveMode(*live);            // tools' questions go to the chat while enabled
//
// The controller owns the bots (made through the run mode's MessengerFactory over one
// messenger state store) and listens to their queues: each text runs on a task of its
// own down the message road (refusals, slash commands, choosing or creating the chat's
// session, a turn of the agent with progress and the final answer in the chat, queueing
// or steering while the session is busy); each button press is handled on the listener
// task. It reports its status, activities, chat updates and task progress to the local
// front end through the callbacks, asks approval questions in the chat a turn came from
// (tools::LiveModeProvider), and alerts the configured Telegram chat when the agent
// reports a task started or finished or a veto.
//
// Created disabled: Start starts only the listener (and, with answer_while_disabled,
// the Telegram bot's polling); Enable connects the bots (once) and Disable disconnects
// them. Each chat's texts enter the road in the order they came. The listener keeps
// running while disabled, and the road refuses what still arrives. Everything here is thread-safe; the callbacks run outside
// the controller's lock, on any task, until the controller is gone (its destruction
// still reports the status), so what they reach must outlive it. Destroying the
// controller cancels and joins every task it started; the agent must outlive it or be
// detached first with SetAgent(nullptr) (and the agent's SetLiveMode(nullptr)).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/chat.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "base/task_group.hpp"
#include "config/settings.hpp"
#include "livemode/detail.hpp"
#include "livemode/messenger.hpp"
#include "livemode/runs.hpp"
#include "protocol/events.hpp"
#include "state/state.hpp"
#include "tools/services.hpp"

namespace quorvane::agent {
class ChatPort;
}
namespace quorvane::agent::session {
struct Event;
}

namespace quorvane::livemode {

// The live-mode configuration: the settings' live_mode section but its `enabled`.
struct Config {
  std::string TelegramToken;                          // "telegram_token"; empty: no Telegram bot
  int64_t TelegramChatID = 0;                         // "telegram_chat_id": announcements, alerts, approvals
  std::vector<int64_t> AllowedUserIDs;                // "allowed_user_ids"
  std::string WhisperBinary;                          // "whisper_binary", left out when empty
  std::string WhisperModel;                           // "whisper_model", left out when empty
  std::string DiscordToken;                           // "discord_token", left out when empty
  std::string DiscordApplicationID;                   // "discord_application_id", left out when empty
  std::string DiscordGuildID;                         // "discord_guild_id", left out when empty
  std::vector<std::string> DiscordAllowedUserIDs;     // "discord_allowed_user_ids", left out when empty
  std::vector<std::string> DiscordAllowedChannelIDs;  // "discord_allowed_channel_ids", left out when empty
  bool DiscordRequireMention = false;                 // "discord_require_mention", left out when false
  bool DiscordTextMode = false;                       // "discord_text_mode", left out when false
  bool AllowRemoteSessionStart = false;               // "allow_remote_session_start", left out when false
  bool operator==(const Config&) const = default;
};
Config ConfigFromSettings(const config::LiveModeSettings& s);
base::Json ToJson(const Config& c);

struct ChannelStatus {
  bool Configured = false;  // "configured"
  bool Active = false;      // "active"
  std::string Label;        // "label"
  std::string Owner;        // "owner", left out when empty
  std::string Error;        // "error", left out when empty
  bool operator==(const ChannelStatus&) const = default;
};

// The status as front ends receive it ("live_mode_status").
struct Status {
  bool Enabled = false;                           // "enabled"
  std::string ConnectedVia;                       // "connectedVia", left out when empty
  std::string LastActivity;                       // "lastActivity", left out when empty
  std::string SessionID;                          // "sessionId", left out when empty
  bool IsDaemon = false;                          // "isDaemon"
  std::map<std::string, ChannelStatus> Channels;  // "channels": "discord" and "telegram"
  std::string LastSource;                         // "lastSource", left out when empty
  bool AllowRemoteSessionStart = false;           // "allowRemoteSessionStart"
  bool operator==(const Status&) const = default;
};
base::Json ToJson(const Status& s);

// One activity report ("halvo_activity").
inline constexpr std::string_view kStageReceiving = "receiving";
inline constexpr std::string_view kStageProcessing = "processing";
inline constexpr std::string_view kStageResponding = "responding";
inline constexpr std::string_view kStageApprovalRequested = "approval_requested";
inline constexpr std::string_view kStageApproved = "approved";
// The preview of the "responding" activity of a turn that was cancelled.
inline constexpr std::string_view kTurnCancelled = "cancelled";

struct HalvoActivity {
  std::string Stage;     // "stage"
  std::string Source;    // "source": "telegram" or "discord"
  std::string Username;  // "username", left out when empty
  std::string Preview;   // "preview", left out when empty: at most 50 bytes and "..."
  bool operator==(const HalvoActivity&) const = default;
};
base::Json ToJson(const HalvoActivity& a);

struct Deps {
  // Makes the bots; without one a configured token fails New.
  MessengerFactory* messengers = nullptr;
  // The Telegram bot polls from Start on, also while live mode is off, so that a text
  // sent then is answered with the disabled text; otherwise it polls only while enabled.
  bool answer_while_disabled = false;
  // The clock of the chat-update throttle and the progress edits; empty: the steady clock.
  std::function<base::Clock::time_point()> now;
};

class Controller final : public tools::LiveModeProvider, public std::enable_shared_from_this<Controller> {
 public:
  ~Controller() override;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Starts the listener once, and only when a bot exists; when `ctx` ends the gateway is
  // stopped and the status broadcast. Later calls do nothing.
  void Start(const base::Context& ctx);
  // Turns live mode on, connects the bots once (the connection ends with `ctx` or
  // Disable), broadcasts the status and announces it in the configured Telegram chat.
  Status Enable(const base::Context& ctx);
  // Turns live mode off, disconnects the bots, broadcasts and announces it.
  Status Disable(const base::Context& ctx);
  Status Toggle(const base::Context& ctx);
  Status GetStatus() const;
  bool IsEnabled() const override;

  void SetDaemon(bool is_daemon);               // broadcasts the status
  void SetAllowRemoteSessionStart(bool allow);  // broadcasts the status
  void SetChatID(int64_t chat_id);
  void SetMainSessionID(const std::string& session_id);
  std::string MainSessionID() const;

  void SetOnStatusUpdate(std::function<void(const Status&)> cb);
  void SetOnActivity(std::function<void(const HalvoActivity&)> cb);
  void SetOnTaskProgress(std::function<void(const protocol::TaskProgress&)> cb);
  void SetOnChatUpdate(std::function<void(const agent::ChatUpdate&)> cb);
  // Receives messenger text while no agent is attached.
  void SetOnUserMessage(std::function<void(const std::string&)> cb);

  // The agent that runs the turns (or none). Its events raise the Telegram alerts; an
  // agent is subscribed once however often it is set.
  void SetAgent(agent::ChatPort* agent);
  // Makes the agent when a text finds none attached (as a client's first request makes
  // it); the source attaches it with SetAgent. Its failure is answered in the chat with
  // "⚠️ " and the error. Without a source such a text goes to the user-message callback.
  using AgentSource = std::function<base::Result<agent::ChatPort*>()>;
  void SetAgentSource(AgentSource source);

  // Asks in the chat or target the turn came from (else in the configured Telegram
  // chat) and waits for the answer or the end of the context. Fails with "live mode not
  // enabled", "discord channel ID not set", "telegram bot not configured", "telegram
  // chat ID not set", or the bot's own error.
  [[nodiscard]] base::Result<std::string> AskUserRemote(const base::Context& ctx, const std::string& prompt) override;
  // True for a turn that came from a Telegram chat or a Discord target.
  bool IsMessengerRun(const base::Context& ctx) const override;

  // Puts a text the system composed on the Telegram road of a chat, as
  // "System (Admin Override)", on the calling task; nothing without an agent or a
  // session to run it in. `owner_user_id` owns the turn's approvals (0: anyone allowed).
  void InjectUserMessage(const base::Context& ctx, int64_t chat_id, const std::string& text, int64_t owner_user_id = 0,
                         const std::string& owner_name = {});

 private:
  friend base::Result<std::shared_ptr<Controller>> New(const Config&, agent::ChatPort*, const Deps&);
  struct Road;
  class Endpoint;
  class TelegramChat;
  class DiscordChannel;
  // A Telegram chat's progress draft: the message that progress edits in place.
  struct Draft {
    int64_t message_id = 0;
    base::Clock::time_point last_edit{};
  };

  Controller() = default;
  base::Clock::time_point Now() const;

  // ---- status, callbacks, gateway, listener
  Status StatusLocked() const;
  void BroadcastStatus();
  void EmitActivity(std::string_view stage, std::string_view source, const std::string& username,
                    const std::string& preview);
  void EmitChatUpdate(agent::ChatUpdate update);
  void EmitTaskProgress(const protocol::TaskProgress& progress);
  bool CanCreateRemoteSession(std::string_view platform, const std::string& command,
                              const state::MessengerTarget& target) const;
  void StartGateway(const base::Context& ctx);
  void StopGateway();
  void ListenForMessages(const base::Context& ctx);
  void Announce(const std::string& text);
  // Tells each chat whose run a program that is gone left unfinished that it was
  // interrupted, and names each text it was told is queued as not run.
  void TellInterruptedRuns(const base::Context& ctx, const std::vector<RunRecord>& runs);
  // Takes the queued texts the program that is gone left in their sessions' queues out
  // of them, once an agent is there to reach the sessions.
  void DropStaleQueued();
  agent::ChatPort* Agent() const;
  // Polls for Telegram updates on a task (unless it already does), until `ctx` ends or
  // another poller elsewhere takes the bot over.
  void PollTelegram(const base::Context& ctx);
  // The Telegram bot's owner changed: the status is broadcast, and a bot another poller
  // took over is told once in the chats this program serves.
  void TelegramOwnerChanged();

  // ---- the message road (road.cpp)
  // `ticket` keeps the chat's texts in order; it is released once the text has started
  // its turn or been queued, or when the road ends.
  void HandleTelegramMessage(const base::Context& ctx, const TelegramUserResponse& msg,
                             detail::IntakeOrder::Ticket ticket = {});
  void HandleDiscordMessage(const base::Context& ctx, const DiscordUserResponse& msg,
                            detail::IntakeOrder::Ticket ticket = {});
  // The attached agent, else the one the source makes (null after answering `failure`).
  agent::ChatPort* AgentOrSource(std::string& failure);
  // Whether a chat or target other than `target` is linked to the session.
  bool LinkedElsewhere(const std::string& session_id, const state::MessengerTarget& target) const;
  bool TryMarkSessionBusy(const std::string& session_id);
  void MarkSessionIdle(const std::string& session_id);
  // A chat said that the session's run was asked to stop (a "/cancel", an abort
  // button); the turn that ends cancelled then adds nothing of its own. Taken once.
  // The Retry of the error actions last sent to a chat (by its key): armed when they go
  // out, taken by its first press, dropped when the chat sends another prompt.
  void ArmRetry(const std::string& chat_key);
  void DropRetry(const std::string& chat_key);
  bool TakeRetry(const std::string& chat_key);
  void NoteCancelSaid(const std::string& session_id);
  bool TakeCancelSaid(const std::string& session_id);
  void TelegramProgress(const base::Context& ctx, int64_t chat_id, const protocol::TaskProgress& progress);
  void TelegramFinalReply(const base::Context& ctx, int64_t chat_id, const std::string& final_text);
  void TelegramEndDraft(const base::Context& ctx, int64_t chat_id);
  // Takes the chat's progress message out of the books (and the bot, into `tg`).
  std::optional<Draft> TakeDraft(int64_t chat_id, std::shared_ptr<TelegramMessenger>& tg);
  void RunTurn(const base::Context& ctx, agent::ChatPort& agent, Endpoint& chat, const std::string& session_id,
               const std::string& text, const std::string& username);

  // ---- buttons, approvals, alerts (buttons.cpp)
  void HandleTelegramCallback(const base::Context& ctx, const TelegramCallbackEvent& ev);
  void HandleDiscordCallback(const base::Context& ctx, const DiscordCallbackEvent& ev);
  void HandleAgentEvent(const agent::session::Event& event);
  void SendRecentContext(const base::Context& ctx, int64_t chat_id, const std::string& session_id);

  mutable std::shared_mutex mu_;
  bool enabled_ = false;
  std::shared_ptr<TelegramMessenger> tg_;
  std::shared_ptr<DiscordMessenger> dc_;
  agent::ChatPort* agent_ = nullptr;
  std::shared_ptr<state::Manager> state_;
  int64_t chat_id_ = 0;
  bool is_daemon_ = false;
  std::function<void(const Status&)> on_status_update_;
  std::function<void(const HalvoActivity&)> on_activity_;
  std::function<void(const protocol::TaskProgress&)> on_task_progress_;
  std::function<void(const agent::ChatUpdate&)> on_chat_update_;
  std::function<void(const std::string&)> on_user_message_;
  AgentSource agent_source_;
  bool answer_while_disabled_ = false;
  bool telegram_polling_ = false;  // the Telegram bot's polling task runs
  base::Context root_;             // the context Start got: while disabled the bot polls under it
  bool told_taken_ = false;        // the chats heard that another poller took the bot over
  std::set<int64_t> served_chats_;  // the Telegram chats that wrote to this program
  // Taken around queueing a text with its record, and around taking up a queued text
  // with its record, so that a drain finds the record of every text it takes.
  std::mutex queue_mu_;
  // Queued texts of a program that is gone: (session, queued message) to take out.
  std::vector<std::pair<std::string, std::string>> stale_queued_;
  detail::IntakeOrder intake_;
  std::string main_session_id_;
  bool allow_remote_session_start_ = false;
  std::string last_source_;
  detail::UpdateThrottle throttle_;  // the last chat update forwarded
  std::map<int64_t, Draft> drafts_;
  std::map<int64_t, agent::ChatRequestInput> last_requests_;
  std::map<std::string, agent::ChatRequestInput> last_discord_requests_;
  std::set<std::string> busy_sessions_;
  std::set<std::string> cancel_said_;
  std::set<std::string> retry_armed_;
  bool listener_started_ = false;
  bool gateway_started_ = false;
  base::CancelFunc gateway_cancel_;
  std::set<const agent::ChatPort*> subscribed_;
  std::function<base::Clock::time_point()> now_;
  std::unique_ptr<RunLedger> runs_;  // the runs under way, on disk

  // Every task of the controller; last, so they are cancelled and joined first.
  base::TaskGroup tasks_{"livemode"};
};

// Builds the controller: the messenger state store (loaded from state.json), a
// Telegram bot when a Telegram token is set, a Discord bot when a Discord token is set
// ("failed to create telegram bot: ...", "failed to create discord bot: ..."), and
// voice transcription for the Telegram bot when both whisper settings are set (a
// transcriber that can't be made is logged and left out).
[[nodiscard]] base::Result<std::shared_ptr<Controller>> New(const Config& cfg, agent::ChatPort* agent,
                                                            const Deps& deps = {});

}  // namespace quorvane::livemode
