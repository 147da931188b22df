// The Telegram bot of live mode: polls the Bot API for the chats' updates, keeps one
// poller per token (one per process, and one among all processes sharing the product
// folder through the lock file `tg-bot-<id>.lock` there), hands texts and button presses
// to live mode's queues, turns voice messages into text, asks approval questions and
// sends what live mode writes.
//
//   auto bot = telegram::Bot::New(ctx, {.Token = token, .AllowedUserIDs = {42}}, store);
//   if (!bot) return Fail(bot.error());          // "failed to create bot: telegram getMe: Unauthorized (401)"
//   tasks.Spawn("telegram", [&](const base::Context& c) { (*bot)->Start(c); });   // polls until c ends
//   while (auto m = (*bot)->Responses().TryPop()) ...
//   if (auto st = (*bot)->SendMessage(ctx, 42, "**done**"); !st) ...   // converted to Telegram HTML
//
// Who is served: an update counts only when the sender's user id or the chat's id is on
// the allow-list; an empty list admits nobody. Refused updates are dropped (and logged,
// reactions apart).
//
// Routing of an update: a button press, else a reaction, else a voice message, else a
// text (a message without text counts as the empty text); edits of messages are not
// read. "/start..." brings the welcome menu. A command addressed to this bot in a group
// ("/cancel@this_bot") is the command ("/cancel"); one addressed to another bot is
// dropped. The approval question waiting in a chat is answered by its owner's (or, for a
// question without owner, an allowed user's own) press of one of its buttons, or plain
// typed text: not a command, a forward, a caption or a reply to another message than
// the question; a press of another member is told whose question it is. Everything
// else goes to live mode like any other text. A transcribed voice message reaches live
// mode as a text "[Voice Message]: ..." and never answers a question. Texts, presses,
// voice messages and reactions of a chat linked to a session are also recorded as that
// session's Halvo events.
//
// One poller per bot: besides the lock file of this HOME, a claim of the bot (its
// service address and token) that one program of the machine holds at a time. While
// another program holds either, Start waits and tries again every few seconds (Owner
// "another_window"); a conflict from the service (another poller elsewhere took the
// updates) ends polling for good (Owner "conflict") until Start is called anew.
//
// Handlers of updates of different chats run concurrently, those of one chat in the
// order the updates came; putting into a full queue waits until live mode
// reads (or polling ends). No token reaches a log line, a chat text or an error: the
// start line shows it masked, errors name the Bot API method.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/answer_slot.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "livemode/messenger.hpp"
#include "livemode/questions.hpp"
#include "livemode/queue.hpp"
#include "state/state.hpp"
#include "telegram/api.hpp"
#include "whisper/transcriber.hpp"

namespace quorvane::telegram {

// A message for the cloud bridge, when the bot has no Bot API client of its own.
struct BridgeMessage {
  int64_t ChatID = 0;
  std::string Text;  // as given, not converted
  std::string ParseMode;
  livemode::ButtonRows Rows;  // rows without buttons left out
};

// The sending path of the cloud bridge.
class BridgeSender {
 public:
  virtual ~BridgeSender() = default;
  [[nodiscard]] virtual base::Status Send(const base::Context& ctx, const BridgeMessage& message) = 0;
};

struct BotOptions {
  ApiOptions api;                  // the Bot API client's settings
  std::filesystem::path lock_dir;  // where the lock file lives; empty: the product folder
  std::filesystem::path tmp_dir;   // where voice files are downloaded; empty: <product folder>/tmp
};

class Bot final : public livemode::TelegramMessenger, private UpdateHandler {
 public:
  // Checks the token with the service (at most 5 s). An empty token makes a bot without
  // a client ("bridge-only"); it sends through a bridge when one is set.
  [[nodiscard]] static base::Result<std::shared_ptr<Bot>> New(const base::Context& ctx,
                                                              const livemode::TelegramBotConfig& config,
                                                              std::shared_ptr<state::Manager> store,
                                                              BotOptions options = {});
  ~Bot() override;

  // ---- live mode's operations
  void Start(const base::Context& ctx) override;
  std::string Owner() const override;
  std::string StatusError() const override;
  void SetOnOwnerChange(std::function<void()> cb) override;
  void SetTranscriber(std::shared_ptr<whisper::Transcriber> transcriber) override;
  livemode::Queue<livemode::TelegramUserResponse>& Responses() override { return responses_; }
  livemode::Queue<livemode::TelegramCallbackEvent>& Callbacks() override { return callbacks_; }
  [[nodiscard]] base::Status SendMessage(const base::Context& ctx, int64_t chat_id, const std::string& text) override;
  [[nodiscard]] base::Status SendMessageWithButtons(const base::Context& ctx, int64_t chat_id, const std::string& text,
                                                    const livemode::ButtonRows& rows) override;
  [[nodiscard]] base::Result<int64_t> SendMessageAndTrack(const base::Context& ctx, int64_t chat_id,
                                                          const std::string& text) override;
  [[nodiscard]] base::Status EditMessage(const base::Context& ctx, int64_t chat_id, int64_t message_id,
                                         const std::string& text) override;
  [[nodiscard]] base::Status DeleteMessage(const base::Context& ctx, int64_t chat_id, int64_t message_id) override;
  bool IsLastMessage(int64_t chat_id, int64_t message_id) override;
  void SendTyping(const base::Context& ctx, int64_t chat_id) override;
  [[nodiscard]] base::Status SendSessionList(const base::Context& ctx, int64_t chat_id,
                                             const std::vector<livemode::SessionView>& sessions) override;
  [[nodiscard]] base::Status SendErrorActions(const base::Context& ctx, int64_t chat_id, const std::string& session_id,
                                              const std::string& error) override;
  [[nodiscard]] base::Result<std::string> AskUser(const base::Context& ctx, int64_t chat_id,
                                                  const std::string& question, int64_t owner_user_id,
                                                  const std::string& owner_name) override;
  std::string GetActiveSession(int64_t chat_id) override;
  void SetActiveSession(int64_t chat_id, const std::string& session_id) override;

  // ---- further sending
  void SetBridge(std::shared_ptr<BridgeSender> bridge);
  // Uploads the file under its base name ("failed to open photo: ..." when it can't be
  // read); the caption is converted like texts.
  [[nodiscard]] base::Status SendPhoto(const base::Context& ctx, int64_t chat_id, const std::filesystem::path& path,
                                       const std::string& caption);
  [[nodiscard]] base::Status SendVoice(const base::Context& ctx, int64_t chat_id, const std::filesystem::path& path);
  // <pre><code class="language-...">...</code></pre>, the code escaped.
  [[nodiscard]] base::Status SendCodeBlock(const base::Context& ctx, int64_t chat_id, const std::string& language,
                                           const std::string& code);

  // ---- per-session consumers of texts
  void RegisterSessionHandler(const std::string& session_id, std::shared_ptr<livemode::Queue<std::string>> queue);
  void UnregisterSessionHandler(const std::string& session_id);
  // Gives the text to the session's consumer when its queue has room, else keeps it.
  void SendToSession(const std::string& session_id, const std::string& text);
  // The kept texts of the session, which are then forgotten.
  std::vector<std::string> GetUnreadMessages(const std::string& session_id);
  // A consumer is registered, or the state store saw the session within 5 minutes.
  bool IsSessionOnline(const std::string& session_id);

  // The update router (what polling calls for every update).
  void HandleUpdate(const base::Context& ctx, const base::Json& update) override;

 private:
  Bot(const livemode::TelegramBotConfig& config, std::shared_ptr<state::Manager> store, BotOptions options);

  void HandleError(const base::Error& err) override;
  void OnCallback(const base::Context& ctx, const base::Json& query);
  void OnReaction(const base::Json& reaction);
  void OnText(const base::Context& ctx, const base::Json& message);
  void OnVoice(const base::Context& ctx, const base::Json& message);
  void SendWelcomeMenu(const base::Context& ctx, int64_t chat_id);

  bool Allowed(int64_t user_id, int64_t chat_id) const;
  // Who may answer a question without owner: a user allowed by their own id.
  bool MayAnswerUnowned(int64_t user_id) const;
  // Takes the chat's question out when `user_id` may answer it.
  // With `question` given, only when it is that question.
  std::shared_ptr<base::AnswerSlot> TakeQuestion(int64_t chat_id, int64_t user_id,
                                                 std::optional<uint64_t> question = std::nullopt);
  bool QuestionWaits(int64_t chat_id, std::optional<uint64_t> question = std::nullopt);
  // The text of a command addressed to this bot without the address ("/cancel@me x" is
  // "/cancel x"); nullopt for one addressed to another bot.
  std::optional<std::string> OwnCommand(const std::string& text) const;
  void SetOwner(std::string owner, std::string error);
  // The name of the bot's claim on this machine.
  std::string ClaimName() const;
  void Record(int64_t chat_id, std::string type, std::string content, std::map<std::string, std::string> metadata,
              int64_t unix_seconds);
  base::Result<base::Json> Send(const base::Context& ctx, std::string_view method, const base::Json& params);
  // The chat's newest message: one the bot sent, or 0 after a user's.
  void NoteNewest(int64_t chat_id, int64_t message_id);
  base::Status SendPlain(const base::Context& ctx, int64_t chat_id, const std::string& text);
  // Sends a question with its buttons; the ids of the messages that show it (none
  // through the bridge).
  base::Result<std::vector<std::string>> ShowQuestion(const base::Context& ctx, int64_t chat_id,
                                                      const std::string& text, const livemode::ButtonRows& rows);
  // Sends one part of a text as HTML, or edits message `edit_id` into it; a part the
  // service refuses is logged and sent again unformatted.
  base::Result<base::Json> SendPart(const base::Context& ctx, int64_t chat_id, const std::string& part,
                                    int64_t edit_id, const base::Json* markup);
  // Sends a text in as many parts as the service's limit needs (the first edited into
  // message `edit_id` when given, the buttons under the last); the last part's id, and
  // every part's in `ids` when given.
  base::Result<int64_t> SendParts(const base::Context& ctx, int64_t chat_id, const std::string& text,
                                  int64_t edit_id = 0, const base::Json* markup = nullptr,
                                  std::vector<int64_t>* ids = nullptr);
  base::Status Upload(const base::Context& ctx, std::string_view method, int64_t chat_id,
                      const std::filesystem::path& path, std::string_view field, std::string_view what,
                      const std::string* caption);

  std::unique_ptr<Api> api_;
  std::string token_;
  std::set<int64_t> allowed_;
  std::shared_ptr<state::Manager> store_;
  BotOptions options_;
  livemode::Queue<livemode::TelegramUserResponse> responses_;
  livemode::Queue<livemode::TelegramCallbackEvent> callbacks_;

  std::mutex active_mu_;
  std::map<int64_t, std::string> active_;
  livemode::QuestionBoard<int64_t, int64_t> questions_;  // per chat
  livemode::SessionInbox inbox_;
  std::mutex deps_mu_;  // transcriber_ and bridge_
  std::shared_ptr<whisper::Transcriber> transcriber_;
  std::shared_ptr<BridgeSender> bridge_;
  std::mutex cancel_mu_;
  base::CancelFunc cancel_;
  std::mutex newest_mu_;
  std::map<int64_t, int64_t> newest_;  // chat id -> its newest message, 0 for a user's
  mutable std::mutex owner_mu_;  // owner_, status_error_, on_owner_change_, conflict_
  std::string owner_;
  std::string status_error_;
  std::function<void()> on_owner_change_;
  std::optional<std::string> conflict_;  // why the service ended this poller's polling
};

// The token's id: the first 8 bytes of its SHA-256 digest in lower-case hex.
std::string TokenID(std::string_view token);
// `tg-bot-<id>.lock`.
std::string LockFileName(std::string_view token);
// `tg-bot-<id>.offset`: where the poller keeps the offset past the updates it received.
std::string OffsetFileName(std::string_view token);
// The token as the start line shows it: its first 5 and last 4 characters around "...";
// "..." alone for a token too short to hide anything that way.
std::string MaskToken(std::string_view token);

}  // namespace quorvane::telegram
