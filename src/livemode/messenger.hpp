// What live mode needs of a messenger bot, and the records a bot hands over. The bots
// (src/telegram, src/discord) implement TelegramMessenger and DiscordMessenger; live
// mode reads their queues and calls the operations below, nothing else. A bot is made
// through a MessengerFactory the run mode passes to livemode::New, so live mode needs
// no bot package.
//
// Both bots share live mode's messenger state store, in which they keep their session
// bindings. Bot operations may be called from several tasks at once.
//
// Approval questions have an owner: the user whose message started the turn (in a
// shared chat, the author of the queued message the turn runs). Only that user's press,
// reply to the question or plain typed text answers the question; a press of another
// member is told whose question it is. With no owner (0 on Telegram, "" on Discord: a
// turn that came from elsewhere) any user whose own id is on the bot's allow-list may
// answer. A newer question for the same chat or target ends the older at once with an
// error.
//
// One program per bot token: a bot polls or opens its gateway only while it holds the
// token's claim on this machine (and, on Telegram, while the service gives it the
// updates); Owner and StatusError say who holds it and why not this program.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "livemode/queue.hpp"
#include "state/state.hpp"
#include "whisper/transcriber.hpp"

namespace quorvane::livemode {

// ---- records the bots hand over

// A Telegram user's text (or a voice message's transcript).
struct TelegramUserResponse {
  int64_t ChatID = 0;
  std::string Text;
  std::string SessionID;  // left empty by the bot
  std::string Username;   // the sender's user name as Telegram gives it; may be empty
  int64_t MessageID = 0;  // 0 for a voice transcript
  int64_t Timestamp = 0;  // the message's date, Unix seconds; 0 for a voice transcript
  int64_t UserID = 0;     // the sender; owns the approvals of the turn it starts
  std::string SenderName;  // how the chat names the sender: "@" and the user name, else the first name
  bool operator==(const TelegramUserResponse&) const = default;
};

// A Telegram button press that answered no waiting question.
struct TelegramCallbackEvent {
  int64_t ChatID = 0;  // the chat of the message that carries the button
  int64_t UserID = 0;  // who pressed
  std::string Data;    // the button's callback data
  int64_t MessageID = 0;
  bool operator==(const TelegramCallbackEvent&) const = default;
};

// A Discord user's text, or one of the bot's commands turned into its text ("/status",
// "/new", ...). For a thread, ThreadID holds the thread and ChannelID its parent.
struct DiscordUserResponse {
  std::string ChannelID;
  std::string GuildID;
  std::string ThreadID;
  std::string UserID;
  std::string Username;
  std::string Text;
  std::string SessionID;
  std::string MessageID;
  int64_t Timestamp = 0;  // Unix seconds
  bool operator==(const DiscordUserResponse&) const = default;
};

// A Discord button press that answered no waiting question.
struct DiscordCallbackEvent {
  std::string ChannelID;
  std::string GuildID;
  std::string ThreadID;
  std::string UserID;
  std::string Username;
  std::string Data;
  std::string MessageID;
  std::string InteractionID;
  bool operator==(const DiscordCallbackEvent&) const = default;
};

// One button of a message; a row is a list of them.
struct ButtonConfig {
  std::string Text;  // label
  std::string Data;  // callback data
  std::string URL;   // Discord only: makes a link button
  bool operator==(const ButtonConfig&) const = default;
};
using ButtonRows = std::vector<std::vector<ButtonConfig>>;

// One entry of a session picker.
struct SessionView {
  std::string ID;
  double TotalCost = 0;  // US dollars
  bool operator==(const SessionView&) const = default;
};

// ---- the bots

class TelegramMessenger {
 public:
  virtual ~TelegramMessenger() = default;

  // Polls for updates until the context ends, or until another poller of the token
  // elsewhere takes the updates over (Owner then says "conflict"). While another
  // program of this machine holds the bot it waits and tries again (Owner:
  // "another_window").
  virtual void Start(const base::Context& ctx) = 0;
  // "this_window" while this program polls, "another_window" while another program
  // holds the bot, "conflict" once the service gave the updates to another poller, ""
  // before Start and after it ended; StatusError the reason ("" while polling).
  virtual std::string Owner() const = 0;
  virtual std::string StatusError() const = 0;
  // Runs (on any task) whenever Owner changes.
  virtual void SetOnOwnerChange(std::function<void()> cb) = 0;
  // Voice messages are transcribed with it from now on.
  virtual void SetTranscriber(std::shared_ptr<whisper::Transcriber> transcriber) = 0;
  // The bot's two queues (capacity 100 each), read by live mode's listener.
  virtual Queue<TelegramUserResponse>& Responses() = 0;
  virtual Queue<TelegramCallbackEvent>& Callbacks() = 0;

  // Markdown-like text; the bot converts it to what the chat shows, in as many messages
  // as the service's limit needs (an edit edits the first and sends the others).
  [[nodiscard]] virtual base::Status SendMessage(const base::Context& ctx, int64_t chat_id,
                                                 const std::string& text) = 0;
  [[nodiscard]] virtual base::Status SendMessageWithButtons(const base::Context& ctx, int64_t chat_id,
                                                            const std::string& text, const ButtonRows& rows) = 0;
  // The new message's id.
  [[nodiscard]] virtual base::Result<int64_t> SendMessageAndTrack(const base::Context& ctx, int64_t chat_id,
                                                                  const std::string& text) = 0;
  [[nodiscard]] virtual base::Status EditMessage(const base::Context& ctx, int64_t chat_id, int64_t message_id,
                                                 const std::string& text) = 0;
  // Removes one of the bot's messages from the chat.
  [[nodiscard]] virtual base::Status DeleteMessage(const base::Context& ctx, int64_t chat_id, int64_t message_id) = 0;
  // Whether the message is still the chat's newest: nothing came after it, from the bot
  // (answers, questions, confirmations) or from a user.
  virtual bool IsLastMessage(int64_t chat_id, int64_t message_id) = 0;
  // The typing indicator; failures are the bot's.
  virtual void SendTyping(const base::Context& ctx, int64_t chat_id) = 0;
  // A picker with one button per session ("session:<id>") and a "new_chat" button.
  [[nodiscard]] virtual base::Status SendSessionList(const base::Context& ctx, int64_t chat_id,
                                                     const std::vector<SessionView>& sessions) = 0;
  // The error with Retry, Fix and Abort buttons ("veto:retry:<id>", "veto:fix:<id>",
  // "veto:abort:<id>").
  [[nodiscard]] virtual base::Status SendErrorActions(const base::Context& ctx, int64_t chat_id,
                                                      const std::string& session_id, const std::string& error) = 0;
  // Asks in the chat with "yes", "no" and "always allow" buttons and waits for the
  // owner's answer (0: any user allowed by their own id; the chat knows the owner as
  // `owner_name`) or the end of the context. The answer is the pressed button's data or
  // the plain text typed (no command, forward, or reply to another message); any text is
  // possible.
  [[nodiscard]] virtual base::Result<std::string> AskUser(const base::Context& ctx, int64_t chat_id,
                                                          const std::string& question, int64_t owner_user_id,
                                                          const std::string& owner_name) = 0;

  // The session a chat is linked to ("" when none), and linking it (kept in the state
  // store).
  virtual std::string GetActiveSession(int64_t chat_id) = 0;
  virtual void SetActiveSession(int64_t chat_id, const std::string& session_id) = 0;
};

// What CreateSessionThread made.
struct SessionThread {
  state::MessengerTarget Target;  // the thread's target, or the given one
  std::string ChannelID;          // where to post: the thread, else the target's thread or channel
  bool Created = false;
};

class DiscordMessenger {
 public:
  virtual ~DiscordMessenger() = default;

  // Opens the gateway unless its mode or another process forbids it, and returns once
  // it is open or failed. Stop closes it; it may be called more than once.
  [[nodiscard]] virtual base::Status Start(const base::Context& ctx) = 0;
  [[nodiscard]] virtual base::Status Stop() = 0;
  virtual bool IsRunning() const = 0;
  // The gateway owner word and the last status text ("" when all is well).
  virtual std::string GatewayOwner() const = 0;
  virtual std::string StatusError() const = 0;
  virtual Queue<DiscordUserResponse>& Responses() = 0;
  virtual Queue<DiscordCallbackEvent>& Callbacks() = 0;

  // Posts into a channel or thread id.
  [[nodiscard]] virtual base::Status SendMessage(const base::Context& ctx, const std::string& channel_id,
                                                 const std::string& content) = 0;
  // The new message's id.
  [[nodiscard]] virtual base::Result<std::string> SendMessageAndTrack(const base::Context& ctx,
                                                                      const std::string& channel_id,
                                                                      const std::string& content) = 0;
  virtual void SendTyping(const base::Context& ctx, const std::string& channel_id) = 0;
  [[nodiscard]] virtual base::Status SendSessionList(const base::Context& ctx, const std::string& channel_id,
                                                     const std::vector<SessionView>& sessions) = 0;
  [[nodiscard]] virtual base::Status SendErrorActions(const base::Context& ctx, const std::string& channel_id,
                                                      const std::string& session_id, const std::string& error) = 0;
  // Asks in the target's thread or channel and waits for the owner's press ("": any
  // user on the allow-list; the channel knows the owner as `owner_name`) or the end of
  // the context.
  [[nodiscard]] virtual base::Result<std::string> AskUser(const base::Context& ctx,
                                                          const state::MessengerTarget& target,
                                                          const std::string& question,
                                                          const std::string& owner_user_id,
                                                          const std::string& owner_name) = 0;

  // The bound session of a target, with the fall-backs from a thread to its channel.
  virtual std::string GetActiveSessionForTarget(const state::MessengerTarget& target) = 0;
  virtual void SetActiveSessionForTarget(const state::MessengerTarget& target, const std::string& session_id) = 0;
  // Opens a thread for a new session in a guild channel and binds it; elsewhere nothing.
  virtual SessionThread CreateSessionThread(const base::Context& ctx, const state::MessengerTarget& target,
                                            const std::string& session_id) = 0;
};

struct TelegramBotConfig {
  std::string Token;
  std::vector<int64_t> AllowedUserIDs;  // users and chats; empty admits nobody
};

struct DiscordBotConfig {
  std::string Token;
  std::string ApplicationID;
  std::string GuildID;
  std::vector<std::string> AllowedUserIDs;     // empty admits nobody
  std::vector<std::string> AllowedChannelIDs;  // empty admits every channel
  bool RequireMention = false;
  bool TextMode = false;
};

// Makes the bots; the run mode supplies one.
class MessengerFactory {
 public:
  virtual ~MessengerFactory() = default;
  [[nodiscard]] virtual base::Result<std::shared_ptr<TelegramMessenger>> NewTelegram(
      const TelegramBotConfig& config, std::shared_ptr<state::Manager> store) = 0;
  [[nodiscard]] virtual base::Result<std::shared_ptr<DiscordMessenger>> NewDiscord(
      std::shared_ptr<state::Manager> store, const DiscordBotConfig& config) = 0;
};

}  // namespace quorvane::livemode
