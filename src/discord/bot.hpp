// The Discord bot of live mode: opens the gateway for a bot token (one process at a time
// through the lock file `discord-bot-<id>.lock` in the product folder, or not at all as
// QUORVANE_DISCORD_GATEWAY_MODE says), turns messages, text commands, the `/quorvane`
// application command and button presses into live mode's records, binds Discord places
// (guild channels, threads, plain channels, direct messages) to sessions, asks approval
// questions and sends what live mode writes.
//
//   auto bot = discord::Bot::NewWithConfig(store, {.Token = t, .AllowedUserIDs = {"42"}});
//   if (auto st = (*bot)->Start(ctx); !st) ...    // lock error or gateway failure; ctx bounds the opening
//   (*bot)->GatewayOwner();                        // "this_window", "another_window", "cloud", ...
//   if (auto st = (*bot)->SendMessage(ctx, channel, "**done**"); !st) ...
//   base::log::Dropped((*bot)->Stop(), "Discord stop");   // close 1000, lock released
//
// Who is served: the sender must be on the user allow-list (an empty one admits nobody)
// and, when a channel allow-list is set, the target's channel, its thread or the event's
// channel must be on it; a configured guild admits only its own messages (interactions
// in direct messages pass). Refused messages vanish; a refused interaction is told so,
// only its sender seeing the answer.
//
// Approval questions have an owner (the user whose message started the turn; in a
// shared channel, the author of the queued message the turn runs): only that user's
// press answers, any allowed user's when there is none; another member's press is told,
// only them seeing it, whose question it is. A newer question for a target ends the
// older at once with an error.
//
// One gateway per bot: besides the lock file of the home folder, a claim of the bot (its
// API address and token) that one program of the machine holds at a time; Start of a
// bot another program holds leaves the gateway closed (owner "another_window").
//
// The bot's logs name it by its token id, never by the token. Thread-safe; the
// gateway's handlers run concurrently with each other and with live mode's calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/answer_slot.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "discord/session.hpp"
#include "livemode/messenger.hpp"
#include "livemode/questions.hpp"
#include "livemode/queue.hpp"
#include "platform/file_lock.hpp"
#include "state/state.hpp"

namespace quorvane::discord {

inline constexpr int64_t kIntentGuildMessages = 1 << 9;
inline constexpr int64_t kIntentDirectMessages = 1 << 12;
inline constexpr int64_t kIntentMessageContent = 1 << 15;
// The variable that moves the gateway elsewhere ("cloud") or turns it off ("disabled").
inline constexpr std::string_view kGatewayModeVariable = "QUORVANE_DISCORD_GATEWAY_MODE";
// At most this many sessions in a picker, plus the start row (Discord takes 5 rows).
inline constexpr size_t kMaxPickerSessions = 4;

struct BotOptions {
  SessionOptions session;      // the API address, the dialer, time-outs
  std::filesystem::path home;  // the lock file's home folder; empty: the user's home
};

class Bot final : public livemode::DiscordMessenger, private EventHandler {
 public:
  // Builds the bot without connecting; fails only when the client can't be made
  // ("failed to create Discord session: ...").
  [[nodiscard]] static base::Result<std::shared_ptr<Bot>> NewWithConfig(std::shared_ptr<state::Manager> store,
                                                                        const livemode::DiscordBotConfig& config,
                                                                        BotOptions options = {});
  ~Bot() override;

  // ---- gateway
  [[nodiscard]] base::Status Start(const base::Context& ctx) override;
  [[nodiscard]] base::Status Stop() override;
  bool IsRunning() const override;
  std::string StatusError() const override;
  bool IsLockBusy() const;
  std::string GatewayOwner() const override;
  int64_t Intents() const;

  livemode::Queue<livemode::DiscordUserResponse>& Responses() override { return responses_; }
  livemode::Queue<livemode::DiscordCallbackEvent>& Callbacks() override { return callbacks_; }

  // ---- sending (into a channel or thread id)
  [[nodiscard]] base::Status SendMessage(const base::Context& ctx, const std::string& channel_id,
                                         const std::string& content) override;
  [[nodiscard]] base::Result<std::string> SendMessageAndTrack(const base::Context& ctx, const std::string& channel_id,
                                                              const std::string& content) override;
  [[nodiscard]] base::Status EditMessage(const base::Context& ctx, const std::string& channel_id,
                                         const std::string& message_id, const std::string& content);
  [[nodiscard]] base::Status SendMessageWithButtons(const base::Context& ctx, const std::string& channel_id,
                                                    const std::string& content, const livemode::ButtonRows& rows);
  [[nodiscard]] base::Status SendPhoto(const base::Context& ctx, const std::string& channel_id,
                                       const std::filesystem::path& path, const std::string& caption);
  [[nodiscard]] base::Status SendVoice(const base::Context& ctx, const std::string& channel_id,
                                       const std::filesystem::path& path);
  [[nodiscard]] base::Status SendCodeBlock(const base::Context& ctx, const std::string& channel_id,
                                           const std::string& language, const std::string& code);
  void SendTyping(const base::Context& ctx, const std::string& channel_id) override;
  [[nodiscard]] base::Status SendSessionList(const base::Context& ctx, const std::string& channel_id,
                                             const std::vector<livemode::SessionView>& sessions) override;
  [[nodiscard]] base::Status SendErrorActions(const base::Context& ctx, const std::string& channel_id,
                                              const std::string& session_id, const std::string& error) override;
  [[nodiscard]] base::Result<std::string> AskUser(const base::Context& ctx, const state::MessengerTarget& target,
                                                  const std::string& question, const std::string& owner_user_id,
                                                  const std::string& owner_name) override;

  // ---- targets and bindings
  std::string GetActiveSessionForTarget(const state::MessengerTarget& target) override;
  void SetActiveSessionForTarget(const state::MessengerTarget& target, const std::string& session_id) override;
  std::string GetActiveSession(const std::string& channel_id);
  void SetActiveSession(const std::string& channel_id, const std::string& session_id);
  livemode::SessionThread CreateSessionThread(const base::Context& ctx, const state::MessengerTarget& target,
                                              const std::string& session_id) override;
  // The target of a guild, channel and user, a thread resolved to its parent channel.
  state::MessengerTarget TargetFromChannel(const base::Context& ctx, const std::string& guild_id,
                                           const std::string& channel_id, const std::string& user_id);

  // ---- per-session consumers of texts
  void RegisterSessionHandler(const std::string& session_id, std::shared_ptr<livemode::Queue<std::string>> queue);
  void UnregisterSessionHandler(const std::string& session_id);
  void SendToSession(const std::string& session_id, const std::string& text);
  std::vector<std::string> GetUnreadMessages(const std::string& session_id);

  // ---- the gateway's handlers (public for the transcript tests)
  void OnReady(const base::Context& ctx, const base::Json& ready) override;
  void OnMessageCreate(const base::Context& ctx, const base::Json& message) override;
  void OnInteractionCreate(const base::Context& ctx, const base::Json& interaction) override;

 private:
  // Posts content into a channel in as many messages as Discord's limit needs (the first
  // edited into `edit_id` when given, `extra` fields such as buttons on the last); the
  // last message's id. A refused message is logged.
  base::Result<std::string> Post(const std::string& channel_id, const std::string& content,
                                 const base::Json* extra = nullptr, const std::string& edit_id = "");
  struct Sender {
    std::string id;
    std::string display;
  };

  Bot(std::shared_ptr<state::Manager> store, const livemode::DiscordBotConfig& config, BotOptions options);

  void RefreshLocked() const;
  void ReleaseLockLocked() const;
  // The name of the bot's claim on this machine.
  std::string ClaimName() const;
  base::Status RegisterCommands(const base::Context& ctx);
  void HandleCommand(const base::Context& ctx, const base::Json& message, const Sender& sender,
                     const std::string& content);
  base::Status Respond(const base::Context& ctx, const base::Json& interaction, const std::string& content,
                       bool ephemeral);
  std::optional<std::string> ApplicationID() const;
  std::string BotUserID() const;
  void Bind(const state::MessengerTarget& target, const std::string& session_id);

  std::string token_;
  std::string guild_id_;
  std::shared_ptr<state::Manager> store_;
  std::set<std::string> allowed_users_;
  std::set<std::string> allowed_channels_;
  bool require_mention_ = false;
  bool text_mode_ = false;
  BotOptions options_;
  std::unique_ptr<Session> session_;
  livemode::Queue<livemode::DiscordUserResponse> responses_;
  livemode::Queue<livemode::DiscordCallbackEvent> callbacks_;

  mutable std::mutex app_mu_;
  std::string application_id_;

  std::mutex active_mu_;
  std::map<std::string, std::string> active_;  // target key -> session
  livemode::QuestionBoard<std::string, std::string> questions_;  // per target key
  livemode::SessionInbox inbox_;

  // The gateway's state; mutable because the status reads notice a gateway that
  // stopped on its own.
  mutable std::mutex runtime_mu_;
  mutable std::optional<platform::FileLock> lock_;
  mutable bool running_ = false;
  mutable bool lock_busy_ = false;
  mutable std::string owner_state_;
  mutable std::string status_error_;
  mutable std::optional<platform::MachineClaim> claim_;
  bool quiet_ = false;  // the last Start found the bot held elsewhere: a retry logs nothing new
};

namespace detail {
// The token's id: the first 8 bytes of the SHA-256 of its bytes as given, 16 hex chars.
std::string TokenID(std::string_view token);
// QUORVANE_DISCORD_GATEWAY_MODE trimmed and lower-cased.
std::string GatewayMode();
// <home>/.quorvane/discord-bot-<id>.lock
std::filesystem::path LockPath(const std::filesystem::path& home, std::string_view token);
struct LockAttempt {
  std::optional<platform::FileLock> lock;
  std::filesystem::path path;
  bool acquired = false;
};
// Tries the lock without waiting. A blank token counts as acquired, with no lock and
// no path; an empty home means the user's home folder.
[[nodiscard]] base::Result<LockAttempt> AcquireLockInHome(std::string_view token, const std::filesystem::path& home);
// The creation time a snowflake id encodes, Unix seconds; now for an unreadable id.
int64_t SnowflakeTimestamp(std::string_view id);
// Action rows of buttons: empty labels skipped, URL buttons as links, empty rows left out.
base::Json ButtonComponents(const livemode::ButtonRows& rows);
// Every "<@id>" and "<@!id>" of the bot removed, the blanks at both ends trimmed.
std::string StripBotMention(std::string_view text, std::string_view bot_id);
// The text a `/quorvane` subcommand hands to live mode ("" for anything else).
std::string CommandText(const base::Json& option);
// The string value of the named option of a subcommand, "" when absent.
std::string OptionStringValue(const base::Json& option, std::string_view name);
// The application command `/quorvane` with its nine subcommands.
base::Json QuorvaneCommand();
// The thread name for a session: "quorvane-" and the first 18 bytes of the trimmed id.
std::string ThreadName(std::string_view session_id);
}  // namespace detail

}  // namespace quorvane::discord
