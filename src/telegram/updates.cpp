// What reaches the bot: the update router and its four handlers, the welcome menu, the
// session list, approval questions and the error actions, the chats' session links and
// the per-session consumers of texts.
#include <fmt/format.h>

#include <optional>
#include <utility>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "halvo/halvo.hpp"
#include "paths/paths.hpp"
#include "platform/fs.hpp"
#include "telegram/bot.hpp"

namespace quorvane::telegram {

using base::Json;
namespace log = base::log;

namespace {

// A missing object gives 0, and the handlers read 0 as no such user or chat: Allowed matches no
// list entry with it, and OnCallback stops on a press whose chat is 0.
int64_t IdOf(const Json& parent, std::string_view key) {
  const Json* obj = base::json::Find(parent, key);
  return obj ? base::json::GetInt(*obj, "id") : 0;
}

// How the chat names the sender of a message: "@" and the user name, else the first name.
std::string SenderName(const Json& message) {
  const Json* from = base::json::Find(message, "from");
  if (!from || !from->is_object()) return "";
  if (std::string username = base::json::GetString(*from, "username"); !username.empty()) return "@" + username;
  return base::json::GetString(*from, "first_name");
}

// Words another wrote, or a bot: a forwarded message, one sent through an inline bot.
bool NotTheSendersOwn(const Json& message) {
  // The presence of a key decides and its value is not read. OnText asks this so that forwarded or
  // bot-made words cannot settle an approval question in the sender's name.
  for (const char* key : {"forward_origin", "forward_from", "forward_from_chat", "forward_sender_name", "forward_date",
                          "is_automatic_forward", "via_bot"}) {
    if (message.contains(key)) return true;
  }
  return false;
}

}  // namespace

// One listed id is enough: if a group's id is listed, each of its members passes, and a listed
// user passes in whatever chat they write. A 0 matches neither way, even if the list held a 0.
bool Bot::Allowed(int64_t user_id, int64_t chat_id) const {
  return (user_id != 0 && allowed_.contains(user_id)) || (chat_id != 0 && allowed_.contains(chat_id));
}

// Stricter than Allowed: a listed chat does not help here, the user's own id must be on the list.
// The question calls below take it as a callback and apply it to the user they are given.
bool Bot::MayAnswerUnowned(int64_t user_id) const { return user_id != 0 && allowed_.contains(user_id); }

// Binds MayAnswerUnowned to the lookup, so a button press is judged by the same rule as a typed
// answer, which OnText passes to TakeTyped.
std::shared_ptr<base::AnswerSlot> Bot::TakeQuestion(int64_t chat_id, int64_t user_id,
                                                    std::optional<uint64_t> question) {
  return questions_.Take(chat_id, user_id, [this](int64_t user) { return MayAnswerUnowned(user); }, question);
}

// Strips the bot's name from the first word of a command. For "/start@MyBot now" the word ends at
// 12 and the "@" is at 6, so a bot named mybot gets "/start now". A command without "@" comes back
// whole, and nullopt means it is for another bot.
std::optional<std::string> Bot::OwnCommand(const std::string& text) const {
  const size_t end = text.find_first_of(" \t\n");
  const std::string_view word = std::string_view(text).substr(0, end);
  // The "@" is sought in the first word only, so an address or a user name among the arguments, as
  // in "/ask a@b", does not count as an addressee.
  const size_t at = word.find('@');
  if (at == std::string_view::npos) return text;
  const std::string addressee = base::ToLower(word.substr(at + 1));
  const std::string me = api_ ? base::ToLower(base::json::GetString(api_->Me(), "username")) : std::string();
  // While the bot's own name is unknown, with no API object or no username in its profile, an
  // addressed command is refused, since nothing shows that it is meant for this bot.
  if (me.empty() || addressee != me) return std::nullopt;
  return std::string(word.substr(0, at)) + (end == std::string::npos ? std::string() : text.substr(end));
}

bool Bot::QuestionWaits(int64_t chat_id, std::optional<uint64_t> question) {
  return questions_.Waits(chat_id, question);
}

// Adds an event to the history of the session linked to the chat, and does nothing for a chat
// without a link. A time of 0 or less stands for now, which callers use when the update gives them
// no time to keep.
void Bot::Record(int64_t chat_id, std::string type, std::string content, std::map<std::string, std::string> metadata,
                 int64_t unix_seconds) {
  const std::string session = GetActiveSession(chat_id);
  if (session.empty()) return;
  halvo::Event e{.Type = std::move(type), .Content = std::move(content), .Metadata = std::move(metadata)};
  e.Timestamp =
      unix_seconds > 0 ? base::SystemClock::time_point(std::chrono::seconds(unix_seconds)) : base::SystemClock::now();
  halvo::Get().Enqueue(session, std::move(e));
}

// ---- the router ------------------------------------------------------------------------

void Bot::HandleUpdate(const base::Context& ctx, const Json& update) {
  // The first kind that matches ends the routing, and an update of none of these kinds is passed
  // over in silence. Each handler checks access by itself.
  if (const Json* q = base::json::Find(update, "callback_query"); q && q->is_object()) return OnCallback(ctx, *q);
  if (const Json* r = base::json::Find(update, "message_reaction"); r && r->is_object()) return OnReaction(*r);
  if (const Json* m = base::json::Find(update, "message"); m && m->is_object()) {
    NoteNewest(IdOf(*m, "chat"), 0);
    // Voice must be tested before text: OnText would take a voice message for one with only a
    // caption and queue that instead of the spoken words.
    if (const Json* v = base::json::Find(*m, "voice"); v && v->is_object()) return OnVoice(ctx, *m);
    return OnText(ctx, *m);
  }
}

void Bot::OnCallback(const base::Context& ctx, const Json& query) {
  const int64_t user = IdOf(query, "from");
  const Json* message = base::json::Find(query, "message");
  const int64_t chat = message ? IdOf(*message, "chat") : 0;
  // A listed user passes even when the chat is 0, which is why the missing chat is still handled
  // below. A refused press gets no answer at all, only a log line.
  if (!Allowed(user, chat)) {
    log::Printf("Unauthorized callback from user {} in chat {}", user, chat);
    return;
  }
  // The press is answered once: with a word only the presser sees when it may not act.
  auto answer_press = [&](const std::string& text) {
    // Telegram shows the button as busy until its press is answered, so each path from here on
    // calls this once. An empty text is left out, and the press then ends without a notice.
    Json params = {{"callback_query_id", base::json::GetString(query, "id")}};
    if (!text.empty()) params["text"] = text;
    base::log::Dropped(Send(ctx, "answerCallbackQuery", params), "Telegram: callback answer");
  };
  const std::string data = base::json::GetString(query, "data");
  if (chat == 0) {
    answer_press("");
    // A button of a message the bot can no longer see: there is no chat to act in.
    log::Printf("Callback {} from user {} carries no chat; ignored", data, user);
    return;
  }
  log::Printf("Callback received: {} from chat {}", data, chat);

  if (auto press = livemode::ParseAnswerData(data)) {
    // An answer button answers only the question it came with, while that one waits.
    if (std::shared_ptr<base::AnswerSlot> answer = TakeQuestion(chat, user, press->question)) {
      answer_press("");
      // Rejection is the default, so an answer other than "yes" or "always allow" is never
      // confirmed as an approval.
      std::string confirmation = "❌ Rejected.";
      if (press->answer == "yes") confirmation = "✅ Approved. Executing...";
      if (press->answer == "always allow") confirmation = "🛡️ Always Allow enabled. Executing...";
      base::log::Dropped(SendPlain(ctx, chat, confirmation), "Telegram: press confirmation");
      // The answer is handed over after the confirmation was sent, so "Executing..." goes out
      // before the asker can go on. A failed send is only logged and does not hold the answer
      // back.
      answer->Put(press->answer);
      return;
    }
    // Another member's press on the waiting question: they hear whose question it is.
    if (press->question != 0) {
      if (auto whose = questions_.OwnedByAnother(chat, user, [this](int64_t u) { return MayAnswerUnowned(u); },
                                                 press->question)) {
        log::Printf("Press {} in chat {} by user {}: the question is another member's", data, chat, user);
        answer_press(livemode::OthersQuestionText(*whose));
        return;
      }
    }
    answer_press("");
    log::Printf("Press {} in chat {} answers no waiting question", data, chat);
    base::log::Dropped(SendPlain(ctx, chat, std::string(livemode::kStalePressText)), "Telegram: press confirmation");
    return;
  }
  answer_press("");
  base::log::Dropped(SendPlain(ctx, chat, "✓ Received: " + data), "Telegram: press confirmation");
  const int64_t message_id = message ? base::json::GetInt(*message, "message_id") : 0;
  // Buttons that are not answers, such as "session:" or "new_chat", go to the callback queue. If
  // the push fails nothing is recorded, so the history holds only presses that were passed on.
  if (!callbacks_.Push(ctx, {.ChatID = chat, .UserID = user, .Data = data, .MessageID = message_id})) return;
  Record(chat, std::string(halvo::kUserMessage), "Callback: " + data,
         {{"callback_data", data}, {"user_id", std::to_string(user)}}, 0);
}

void Bot::OnReaction(const Json& reaction) {
  const int64_t chat = IdOf(reaction, "chat");
  const int64_t user = IdOf(reaction, "user");
  if (!Allowed(user, chat)) return;
  // Record would drop the event anyway for a chat without a session; leaving here also keeps such
  // reactions out of the log.
  if (GetActiveSession(chat).empty()) return;
  const std::string text = fmt::format("Reaction received by user {}", user);
  log::Printf("Reaction received in chat {}: {}", chat, text);
  // The event keeps who reacted and to which message, but not the emoji. The time is that of
  // handling, since 0 is passed.
  Record(chat, std::string(halvo::kReaction), text,
         {{"user_id", std::to_string(user)}, {"msg_id", std::to_string(base::json::GetInt(reaction, "message_id"))}},
         0);
}

void Bot::OnText(const base::Context& ctx, const Json& message) {
  const int64_t user = IdOf(message, "from");
  const int64_t chat = IdOf(message, "chat");
  if (!Allowed(user, chat)) {
    log::Printf("Unauthorized access attempt from user {} in chat {}", user, chat);
    return;
  }
  // A photo or a document carries its words as a caption.
  const bool typed = base::json::Find(message, "text") != nullptr;
  std::string text = typed ? base::json::GetString(message, "text") : base::json::GetString(message, "caption");
  const bool command = typed && text.starts_with("/");
  if (command) {
    // In a group the command menu addresses the bot by name: this bot's name goes, and
    // a command for another bot is not for this one.
    auto own = OwnCommand(text);
    if (!own) {
      log::Printf("Command for another bot in chat {} ignored: {}", chat, text);
      return;
    }
    text = std::move(*own);
  }
  // Taken before the question and the queue, so a start neither answers a waiting question nor
  // reaches the session's history.
  if (base::StartsWith(text, "/start")) return SendWelcomeMenu(ctx, chat);
  // A waiting question is answered by its owner's own plain words: no command, no
  // forward, no caption, and no reply to another message than the question.
  if (typed && !command && !NotTheSendersOwn(message)) {
    // Stays unset for a message that replies to nothing, which differs from a reply to some
    // message: only the latter gives TakeTyped an id to hold against the question's own.
    std::optional<std::string> reply_to;
    if (const Json* replied = base::json::Find(message, "reply_to_message"); replied && replied->is_object()) {
      reply_to = std::to_string(base::json::GetInt(*replied, "message_id"));
    }
    // An answer ends here: it is neither queued for live mode nor recorded as a user message, just
    // as an answering press is not.
    if (auto answer = questions_.TakeTyped(chat, user, [this](int64_t u) { return MayAnswerUnowned(u); }, reply_to)) {
      answer->Put(text);
      return;
    }
  }
  const Json* from = base::json::Find(message, "from");
  const std::string username = from ? base::json::GetString(*from, "username") : "";
  const int64_t message_id = base::json::GetInt(message, "message_id");
  const int64_t date = base::json::GetInt(message, "date");
  // Recording follows a successful push, so a text that did not get into the queue leaves no trace
  // in the history. The date goes along to Record, which keeps the time of sending rather than of
  // arrival.
  if (!responses_.Push(ctx, {.ChatID = chat,
                             .Text = text,
                             .Username = username,
                             .MessageID = message_id,
                             .Timestamp = date,
                             .UserID = user,
                             .SenderName = SenderName(message)})) {
    return;
  }
  Record(chat, std::string(halvo::kUserMessage), text,
         {{"message_id", std::to_string(message_id)}, {"username", username}}, date);
}

void Bot::OnVoice(const base::Context& ctx, const Json& message) {
  const int64_t user = IdOf(message, "from");
  const int64_t chat = IdOf(message, "chat");
  if (!Allowed(user, chat)) {
    log::Printf("Unauthorized voice access attempt from user {} in chat {}", user, chat);
    return;
  }
  std::shared_ptr<whisper::Transcriber> transcriber;
  {
    // Only the pointer is copied under the lock. The download and the transcription then run
    // without holding it, and the shared copy keeps the transcriber alive if the member is
    // replaced meanwhile.
    std::lock_guard lock(deps_mu_);
    transcriber = transcriber_;
  }
  if (!transcriber) {
    base::log::Dropped(SendMessage(ctx, chat, "⚠️ Voice control not configured (Transcriber missing)."), "Telegram: voice message reply");
    return;
  }
  base::log::Dropped(SendMessage(ctx, chat, "🎙 _Processing voice message..._"), "Telegram: voice message reply");
  SendTyping(ctx, chat);

  // The result of Find is dereferenced unchecked, which relies on HandleUpdate having found a
  // voice object first; a new caller must make the same check.
  const std::string file_id = base::json::GetString(*base::json::Find(message, "voice"), "file_id");
  // The id names the local file: nothing in it may lead out of the folder.
  if (file_id.empty() || file_id.find_first_of("/\\") != std::string::npos || file_id.find("..") != std::string::npos) {
    base::log::Dropped(SendMessage(ctx, chat, "❌ Error getting file: invalid file id"), "Telegram: voice message reply");
    return;
  }
  // The file id cannot be downloaded directly: getFile exchanges it for the file_path that
  // Download needs below.
  auto file = Send(ctx, "getFile", {{"file_id", file_id}});
  if (!file) {
    base::log::Dropped(SendMessage(ctx, chat, fmt::format("❌ Error getting file: {}", file.error().message())), "Telegram: voice message reply");
    return;
  }
  const std::filesystem::path dir = options_.tmp_dir.empty() ? paths::GetTmpDir() : options_.tmp_dir;
  const std::filesystem::path local = dir / (file_id + ".ogg");
  // One status carries both steps: if the folder cannot be made, the download is skipped and the
  // same error branch reports the cause.
  base::Status got = platform::MakeDirs(dir, 0755);
  if (got) got = api_->Download(ctx, base::json::GetString(*file, "file_path"), local);
  if (!got) {
    std::error_code ec;
    // A broken download may leave part of a file behind. The error code form does not throw when
    // there is nothing to remove.
    std::filesystem::remove(local, ec);
    base::log::Dropped(SendMessage(ctx, chat, fmt::format("❌ Error downloading file: {}", got.error().message())), "Telegram: voice message reply");
    return;
  }
  auto transcript = transcriber->Transcribe(ctx, local.string());
  std::error_code ec;
  // Removed before the result is looked at, so the recording goes away after a failed
  // transcription as well as after a good one.
  std::filesystem::remove(local, ec);
  if (!transcript) {
    base::log::Dropped(SendMessage(ctx, chat, fmt::format("❌ Transcription error: {}", transcript.error().message())), "Telegram: voice message reply");
    return;
  }
  // Stops here because the prefix added below would turn an empty transcript into a message that
  // is not empty.
  if (transcript->empty()) {
    base::log::Dropped(SendMessage(ctx, chat, "🤔 Could not recognize speech."), "Telegram: voice message reply");
    return;
  }
  base::log::Dropped(SendMessage(ctx, chat, fmt::format("📝 _Text_: {}", *transcript)), "Telegram: voice message reply");
  const std::string text = "[Voice Message]: " + *transcript;
  // The transcript goes to live mode like a typed text, whether or not the chat is
  // linked to a session.
  const Json* from = base::json::Find(message, "from");
  const std::string username = from ? base::json::GetString(*from, "username") : "";
  // Unlike a typed text, a transcript is not offered to TakeTyped first, so a spoken "yes" goes
  // into the queue as an ordinary message. The message id and the date are not filled in, and the
  // event gets the current time.
  if (!responses_.Push(
          ctx, {.ChatID = chat, .Text = text, .Username = username, .UserID = user, .SenderName = SenderName(message)})) {
    return;
  }
  Record(chat, std::string(halvo::kUserMessage), text, {}, 0);
}

// ---- menus and questions ---------------------------------------------------------------

void Bot::SendWelcomeMenu(const base::Context& ctx, int64_t chat_id) {
  auto sent = Send(
      ctx, "sendMessage",
      {{"chat_id", chat_id},
       {"text", "👋 **Welcome to Quorvane!**\n\nYour IDE is connected. Select an action:"},
       {"reply_markup",
        {{"inline_keyboard", Json::array({Json::array({{{"text", "📋 Chat History"}, {"callback_data", "chat_history"}},
                                                       {{"text", "➕ New Chat"}, {"callback_data", "new_chat"}}})})}}}});
  if (!sent) log::Printf("Failed to send welcome menu: {}", sent.error().message());
}

base::Status Bot::SendSessionList(const base::Context& ctx, int64_t chat_id,
                                  const std::vector<livemode::SessionView>& sessions) {
  Json keyboard = Json::array();
  // Walks the list backwards, so the last session given gets the top button: A, B, C is shown as
  // C, B, A.
  for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
    std::string label = "📂 " + it->ID;
    // A cost of 1.5 adds " ($1.50)" to the label; a session with no cost shows its id alone.
    if (it->TotalCost > 0) label += fmt::format(" (${:.2f})", it->TotalCost);
    // Telegram allows 64 bytes of callback data, and "session:" takes 8 of them, which leaves 56
    // for the id.
    keyboard.push_back(Json::array({{{"text", label}, {"callback_data", "session:" + it->ID}}}));
  }
  // Added after the loop, so an empty session list still gives a keyboard with one button.
  keyboard.push_back(Json::array({{{"text", "➕ Start New Session"}, {"callback_data", "new_chat"}}}));
  auto sent = Send(ctx, "sendMessage",
                   {{"chat_id", chat_id},
                    {"text", "📚 **Select a Session:**"},
                    {"parse_mode", "MarkdownV2"},
                    {"reply_markup", {{"inline_keyboard", std::move(keyboard)}}}});
  if (!sent) return base::Fail(sent.error());
  return base::Ok();
}

// Shows the question with three buttons and returns the answer it gets. That can be "yes", "no" or
// "always allow" from a press, or free words, since OnText puts the typed text into the slot
// unchanged. Callers must allow for both.
base::Result<std::string> Bot::AskUser(const base::Context& ctx, int64_t chat_id, const std::string& question,
                                       int64_t owner_user_id, const std::string& owner_name) {
  return questions_.Ask(
      ctx, chat_id, owner_user_id, owner_name,
      [&](uint64_t id) {
        return ShowQuestion(ctx, chat_id, question,
                            {{{.Text = "✅ Yes", .Data = livemode::AnswerData("yes", id)},
                              {.Text = "❌ No", .Data = livemode::AnswerData("no", id)}},
                             {{.Text = "🛡️ Always Allow", .Data = livemode::AnswerData("always allow", id)}}});
      },
      "question replaced by a newer question in this chat");
}

base::Status Bot::SendErrorActions(const base::Context& ctx, int64_t chat_id, const std::string& session_id,
                                   const std::string& error) {
  // Each button carries the session id after its action, so the press itself names the session and
  // does not depend on which one the chat is linked to by then.
  return SendMessageWithButtons(ctx, chat_id,
                                fmt::format("❌ **Ошибка выполнения**\n\n`{}`\n\nЧто вы хотите сделать?", error),
                                {{{.Text = "🔄 Повторить", .Data = "veto:retry:" + session_id},
                                  {.Text = "✍️ Исправить", .Data = "veto:fix:" + session_id}},
                                 {{.Text = "🛑 Остановить", .Data = "veto:abort:" + session_id}}});
}

// ---- session links and consumers -------------------------------------------------------

std::string Bot::GetActiveSession(int64_t chat_id) {
  std::lock_guard lock(active_mu_);
  // Looks up with find, because indexing would add an empty entry for each chat asked about. An
  // empty result means that the chat has no link.
  auto it = active_.find(chat_id);
  return it == active_.end() ? std::string() : it->second;
}

// Changes the link in memory first, then saves it if there is a store, outside the lock so that
// lookups need not wait for the save. A failed save is only logged and the new link still holds in
// this process. An empty id makes the chat count as unlinked.
void Bot::SetActiveSession(int64_t chat_id, const std::string& session_id) {
  {
    std::lock_guard lock(active_mu_);
    active_[chat_id] = session_id;
  }
  if (store_) {
    if (auto st = store_->SetActiveSession(chat_id, session_id); !st) {
      log::Printf("Failed to save active session state: {}", st.error().message());
    }
  }
  log::Printf("Active session for chat {} set to {}", chat_id, session_id);
}

void Bot::RegisterSessionHandler(const std::string& session_id, std::shared_ptr<livemode::Queue<std::string>> queue) {
  inbox_.Register(session_id, std::move(queue));
}
void Bot::UnregisterSessionHandler(const std::string& session_id) { inbox_.Unregister(session_id); }
void Bot::SendToSession(const std::string& session_id, const std::string& text) { inbox_.Deliver(session_id, text); }
std::vector<std::string> Bot::GetUnreadMessages(const std::string& session_id) { return inbox_.TakeUnread(session_id); }

bool Bot::IsSessionOnline(const std::string& session_id) {
  // A consumer registered in this process is enough; otherwise the store decides, and without a
  // store the session counts as offline.
  return inbox_.HasConsumer(session_id) || (store_ && store_->IsSessionActive(session_id));
}

}  // namespace quorvane::telegram
