// The bot's life: creation, the process flag and the lock file around polling, and the
// sending operations. The handling of updates, the menus and questions are in
// updates.cpp.
#include "telegram/bot.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <optional>
#include <utility>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "format/format.hpp"
#include "paths/paths.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"

namespace quorvane::telegram {

using base::Json;
namespace log = base::log;
using namespace std::chrono_literals;

namespace {

// One poller per process: the flag a Start holds while it polls, and the lock file.
std::mutex g_running_mu;
// Guarded by g_running_mu and shared by every Bot in the process, whatever its token, so two bots
// with different tokens do not poll at the same time either.
bool g_running = false;
// Start fills both once it may poll and empties them after Poll returns, each time under
// g_running_mu.
std::optional<platform::FileLock> g_lock_file;
// Can stay empty while polling: a claim attempt that fails with an error is logged, and Start goes
// on with the lock file alone.
std::optional<platform::MachineClaim> g_claim;
// How often a bot that another program holds tries again to take it over.
constexpr std::chrono::seconds kTakeOverRetry{2};

// The error of operations that need the Bot API itself and have no way through the bridge.
constexpr std::string_view kNoClient = "telegram bot has no Bot API client (empty token)";

// Keeps the layout of the rows: {{A, B}, {C}} becomes "inline_keyboard": [[A, B], [C]]. A press
// sends back callback_data, so Data is what the update router gets to see, not Text.
Json Keyboard(const livemode::ButtonRows& rows) {
  Json keyboard = Json::array();
  for (const auto& row : rows) {
    Json r = Json::array();
    for (const auto& b : row) r.push_back({{"text", b.Text}, {"callback_data", b.Data}});
    keyboard.push_back(std::move(r));
  }
  return {{"inline_keyboard", std::move(keyboard)}};
}

}  // namespace

// Lock file, offset file, claim and log lines all identify a bot by this id. A different length or
// digest would make a new program miss the lock and the offset kept under the old name.
std::string TokenID(std::string_view token) { return base::Sha256Hex(token).substr(0, 16); }

std::string LockFileName(std::string_view token) { return fmt::format("tg-bot-{}.lock", TokenID(token)); }
std::string OffsetFileName(std::string_view token) { return fmt::format("tg-bot-{}.offset", TokenID(token)); }

std::string MaskToken(std::string_view token) {
  // Also keeps size() - 4 below from wrapping around on very short tokens. At exactly 16
  // characters, "1234567890abcdef" shows as "12345...cdef", which hides 7.
  if (token.size() < 16) return "...";
  return fmt::format("{}...{}", token.substr(0, 5), token.substr(token.size() - 4));
}

Bot::Bot(const livemode::TelegramBotConfig& config, std::shared_ptr<state::Manager> store, BotOptions options)
    : token_(config.Token),
      allowed_(config.AllowedUserIDs.begin(), config.AllowedUserIDs.end()),
      store_(std::move(store)),
      options_(std::move(options)) {
  // The store is optional; without one no chat starts out linked to a session.
  if (store_) active_ = store_->GetActiveSessions();
}

Bot::~Bot() = default;

// The bot is built before its client because Api::New takes the bot as its update handler. When
// the token check fails, the half-built bot is dropped and only the error comes back.
base::Result<std::shared_ptr<Bot>> Bot::New(const base::Context& ctx, const livemode::TelegramBotConfig& config,
                                            std::shared_ptr<state::Manager> store, BotOptions options) {
  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<Bot> bot(new Bot(config, std::move(store), std::move(options)));
  // api_ stays null from here on, and that null is what the other operations test to choose the
  // bridge or to fail with kNoClient.
  if (config.Token.empty()) {
    log::Printf("⚠️ Telegram token is empty. Bot will operate in bridge-only mode.");
    return bot;
  }
  auto api = Api::New(ctx, config.Token, bot.get(), bot->options_.api);
  if (!api) return base::Fail(base::Error::Wrap("failed to create bot", api.error()));
  bot->api_ = std::move(*api);
  return bot;
}

void Bot::SetTranscriber(std::shared_ptr<whisper::Transcriber> transcriber) {
  std::lock_guard lock(deps_mu_);
  transcriber_ = std::move(transcriber);
}

// May be called while messages are being sent: senders copy the pointer under deps_mu_, so a send
// under way keeps the bridge it started with.
void Bot::SetBridge(std::shared_ptr<BridgeSender> bridge) {
  std::lock_guard lock(deps_mu_);
  bridge_ = std::move(bridge);
}

// ---- polling ---------------------------------------------------------------------------

void Bot::Start(const base::Context& ctx) {
  // Without a client there is nothing to poll, but Start still occupies its task until ctx ends,
  // as it would with one.
  if (!api_) {
    log::Printf("⚠️ Telegram bot start skipped (no token). Waiting for Cloud Bridge events...");
    ctx.Wait();
    return;
  }
  for (;;) {
    {
      // The lock covers only the test and the set. Held across the wait below, it would keep the
      // other Start's ClearFlag from ever lowering the flag.
      std::lock_guard lock(g_running_mu);
      if (!g_running) {
        g_running = true;
        break;
      }
    }
    log::Printf("⏳ Waiting for previous Telegram bot instance in this process to stop...");
    // Returns without touching the flag, which still belongs to the other Start; that is why
    // ClearFlag is declared only after this loop.
    if (ctx.WaitFor(1s)) return;
  }
  // Lowers the flag on every return below. Being declared before the locals for the lock file and
  // the claim, it is destroyed after them, so the next Start in this process gets its turn last.
  struct ClearFlag {
    ~ClearFlag() {
      std::lock_guard lock(g_running_mu);
      g_running = false;
    }
  } clear_flag;

  base::Context poll_ctx;
  {
    // Polling runs on a child of ctx, so HandleError can end it through cancel_ while the caller's
    // own context goes on.
    std::lock_guard lock(cancel_mu_);
    auto [c, cancel] = base::WithCancel(ctx);
    poll_ctx = c;
    cancel_ = cancel;
  }
  {
    // A conflict left from an earlier run would otherwise make this run report "conflict" after an
    // ordinary stop.
    std::lock_guard lock(owner_mu_);
    conflict_.reset();
  }
  // The offset file goes into the same directory, so programs that compete for the lock also share
  // the offset.
  const std::filesystem::path dir = options_.lock_dir.empty() ? paths::GetGlobalDir() : options_.lock_dir;
  const std::filesystem::path path = dir / LockFileName(token_);
  // Only a warning: if the directory is really unusable, the lock attempt below reports it through
  // the owner status.
  if (auto st = platform::MakeDirs(dir, 0755); !st) log::Warnf("{}", st.error().message());
  log::Printf("Starting Telegram bot [{}] (acquiring lock {})...", MaskToken(token_), path.string());

  // The lock file of this HOME, then the bot's claim on this machine. While another
  // program holds either, this one waits and tries again, so that it takes the bot
  // over once that program stops.
  std::optional<platform::FileLock> file;
  std::optional<platform::MachineClaim> claim;
  bool told = false;
  for (;;) {
    // Each round has three outcomes: `held` true means the bot is ours; `held` false with
    // `failure` empty means another program has it; `failure` set means the lock file itself could
    // not be tried. The last two both wait and retry.
    std::string failure;
    auto lock = platform::FileLock::TryAcquire(path, 0600);
    if (!lock) failure = fmt::format("Telegram bot lock error: {}", lock.error().message());
    bool held = lock && lock->held();
    if (held) {
      auto machine = platform::MachineClaim::TryAcquire(ClaimName());
      if (!machine) {
        // The lock file still keeps this HOME's programs apart.
        log::Warnf("Telegram bot [{}]: {}", TokenID(token_), machine.error().message());
      } else if (machine->held()) {
        claim = std::move(*machine);
      } else {
        // The claim is taken elsewhere, so having the lock file is not enough. It stays in `lock`
        // until this round ends, and the next round tries for both again.
        held = false;
      }
    }
    if (held) {
      file = std::move(*lock);
      break;
    }
    // The log tells of the wait once, while the status below is set in every round, since the
    // reason can change between "another_window" and "error".
    if (!told) {
      if (!failure.empty()) log::Printf("⚠️ Error while acquiring Telegram bot lock: {}", failure);
      log::Printf("⚠️ Telegram bot [{}] is already running in another Quorvane instance.", TokenID(token_));
      log::Printf("💡 Tip: Only one Quorvane program can have Live Mode active at a time for the same bot token; "
                  "this one takes over once that one stops.");
      told = true;
    }
    if (failure.empty()) {
      SetOwner("another_window",
               "Telegram bot is held by another Quorvane program; this one takes it over once that one stops");
    } else {
      SetOwner("error", failure);
    }
    // The context ended before the bot was won, so nothing waits any more and the status goes back
    // to empty.
    if (poll_ctx.WaitFor(kTakeOverRetry)) {
      SetOwner("", "");
      return;
    }
  }
  {
    std::lock_guard guard(g_running_mu);
    g_lock_file = std::move(*file);
    g_claim = std::move(claim);
  }
  log::Printf("Telegram bot started successfully (lock acquired).");
  SetOwner("this_window", "");

  Json commands = Json::array({{{"command", "start"}, {"description", "🚀 Activate Quorvane"}},
                               {{"command", "new"}, {"description", "🆕 New Session"}},
                               {{"command", "sessions"}, {"description", "📚 List Sessions"}},
                               {{"command", "stop"}, {"description", "🛑 Stop Live Mode"}}});
  // The command menu is a convenience: a failure is logged and polling starts regardless.
  if (auto st = api_->Call(poll_ctx, "setMyCommands", {{"commands", commands}}); !st) {
    log::Printf("⚠️ Failed to set bot commands: {}", st.error().message());
  }
  // Beside the lock: the updates this token's pollers have received, so that a restart
  // does not handle one again.
  api_->Poll(poll_ctx, dir / OffsetFileName(token_));
  // Reached once poll_ctx has ended, either with ctx or through HandleError's cancel_.
  log::Printf("Telegram bot loop stopped.");

  log::Printf("Releasing Telegram bot lock...");
  {
    // The lock is given up only after Poll has returned, so a successor does not start polling
    // while this program still does.
    std::lock_guard guard(g_running_mu);
    if (g_lock_file) g_lock_file->Release();
    g_lock_file.reset();
    g_claim.reset();
  }
  std::optional<std::string> conflict;
  {
    // Copied out first because SetOwner takes owner_mu_ itself; calling it with the mutex held
    // would deadlock.
    std::lock_guard lock(owner_mu_);
    conflict = conflict_;
  }
  if (conflict) {
    SetOwner("conflict", fmt::format("Another program polls this Telegram bot ({}); switch live mode off and on here "
                                     "to take it back",
                                     *conflict));
  } else {
    SetOwner("", "");
  }
}

// The service address is part of the name, so the same token used against two Bot API servers
// gives two separate claims. The lock file name depends on the token alone.
std::string Bot::ClaimName() const {
  return "tg-bot-" + TokenID(api_ ? api_->URL() + "\n" + token_ : token_);
}

// Sets both fields together and notifies only on a change: a wait that sets the same status every
// 2 s leads to one callback, not one per round.
void Bot::SetOwner(std::string owner, std::string error) {
  std::function<void()> cb;
  {
    std::lock_guard lock(owner_mu_);
    if (owner_ == owner && status_error_ == error) return;
    owner_ = std::move(owner);
    status_error_ = std::move(error);
    cb = on_owner_change_;
  }
  // Called without owner_mu_, so the callback may itself ask for Owner() or StatusError().
  if (cb) cb();
}

std::string Bot::Owner() const {
  std::lock_guard lock(owner_mu_);
  return owner_;
}

std::string Bot::StatusError() const {
  std::lock_guard lock(owner_mu_);
  return status_error_;
}

// The new callback is not run for the current state, only at the next change; an empty function
// turns notification off.
void Bot::SetOnOwnerChange(std::function<void()> cb) {
  std::lock_guard lock(owner_mu_);
  on_owner_change_ = std::move(cb);
}

// Called by polling for each failed poll. The service's 409 is recognised by the word "conflict"
// or "Conflict" in the message; other errors are just logged, and polling continues after its
// pause.
void Bot::HandleError(const base::Error& err) {
  const std::string& text = err.message();
  if (text.find("conflict") != std::string::npos || text.find("Conflict") != std::string::npos) {
    log::Printf("🛑 [TGBOT] Critical Conflict detected: {}", text);
    log::Printf(
        "💡 Tip: This bot token is being used by another process. This instance will now STOP to avoid ping-pong "
        "conflicts.");
    {
      // Stored before cancel_ runs, because Start reads conflict_ as soon as Poll returns to tell
      // a conflict from an ordinary stop.
      std::lock_guard lock(owner_mu_);
      conflict_ = text;
    }
    std::lock_guard lock(cancel_mu_);
    cancel_();
    return;
  }
  log::Printf("⚠️ [TGBOT] Error: {}", text);
}

// ---- sending ---------------------------------------------------------------------------

base::Result<Json> Bot::Send(const base::Context& ctx, std::string_view method, const Json& params) {
  if (!api_) return base::Fail(std::string(kNoClient));
  auto sent = api_->Call(ctx, method, params);
  // An edit or a typing indicator puts no new message at the end of the chat, so only sendMessage
  // moves the newest id. Upload does not pass through here and notes its own.
  if (sent && method == "sendMessage") {
    NoteNewest(base::json::GetInt(params, "chat_id"), base::json::GetInt(*sent, "message_id"));
  }
  return sent;
}

void Bot::NoteNewest(int64_t chat_id, int64_t message_id) {
  std::lock_guard lock(newest_mu_);
  newest_[chat_id] = message_id;
}

// After message 17 is sent this is true for 17; once a user's message has set the entry to 0, it
// is false. A chat with no entry yet gives false, and a bot without a client always true.
bool Bot::IsLastMessage(int64_t chat_id, int64_t message_id) {
  if (!api_) return true;
  std::lock_guard lock(newest_mu_);
  auto it = newest_.find(chat_id);
  return it != newest_.end() && it->second == message_id;
}

// Sends without parse_mode, so characters such as < and & need no escaping. The text goes as one
// message and is not split.
base::Status Bot::SendPlain(const base::Context& ctx, int64_t chat_id, const std::string& text) {
  auto sent = Send(ctx, "sendMessage", {{"chat_id", chat_id}, {"text", text}});
  if (!sent) return base::Fail(sent.error());
  return base::Ok();
}

base::Result<Json> Bot::SendPart(const base::Context& ctx, int64_t chat_id, const std::string& part,
                                 int64_t edit_id, const Json* markup) {
  // An edit_id of 0 stands for "send a new message" here and in SendParts.
  const std::string_view method = edit_id != 0 ? "editMessageText" : "sendMessage";
  Json params = {{"chat_id", chat_id}, {"text", format::ToTelegramHTML(part)}, {"parse_mode", "HTML"}};
  if (edit_id != 0) params["message_id"] = edit_id;
  if (markup) params["reply_markup"] = *markup;
  auto sent = Send(ctx, method, params);
  // A refusal of what was sent, not of where it went: "chat not found", "message to
  // edit not found" and "message is not modified" stay the call's error.
  if (sent || sent.error().code() != "telegram.400" || base::Contains(sent.error().message(), "not found") ||
      base::Contains(sent.error().message(), "not modified")) {
    // Errors with another code, such as a rate limit or a lost connection, leave here too:
    // dropping the formatting would not help them.
    return sent;
  }
  // Refused as sent (its HTML, most likely): the same text goes unformatted, which the
  // service takes whatever it holds, in as many messages as its length needs.
  log::Warnf("Telegram: {}; sending the text unformatted", sent.error().message());
  params.erase("parse_mode");
  // Splits the original text, not its HTML, so no tags show up in the chat. Length is counted in
  // UTF-16 units as the service does: an emoji outside the basic plane counts as 2.
  const auto plain = format::SplitMessage(part, format::kTelegramMessageLimit,
                                          [](std::string_view p) { return format::UTF16Length(p); });
  for (size_t i = 0; i < plain.size(); ++i) {
    params["text"] = plain[i];
    // Only the first piece can take the place of the edited message; the rest follow as new ones.
    if (i > 0) params.erase("message_id");
    sent = Send(ctx, i == 0 ? method : std::string_view("sendMessage"), params);
    // Stops at the first piece that fails; pieces already sent stay in the chat.
    if (!sent) {
      log::Warnf("Telegram: {}", sent.error().message());
      return sent;
    }
  }
  return sent;
}

// With edit_id 7 and three parts, the first replaces message 7, the others become new messages,
// say 8 and 9, and the buttons sit under 9. The result is 9 and `ids` gets 7, 8, 9. If the text
// yields no parts, nothing is sent and edit_id comes back.
base::Result<int64_t> Bot::SendParts(const base::Context& ctx, int64_t chat_id, const std::string& text,
                                     int64_t edit_id, const Json* markup, std::vector<int64_t>* ids) {
  const std::vector<std::string> parts = format::TelegramParts(text);
  int64_t last = edit_id;
  for (size_t i = 0; i < parts.size(); ++i) {
    auto sent = SendPart(ctx, chat_id, parts[i], i == 0 ? edit_id : 0, i + 1 == parts.size() ? markup : nullptr);
    // Earlier parts are already in the chat and in `ids` when a later one fails.
    if (!sent) return base::Fail(sent.error());
    if (int64_t id = base::json::GetInt(*sent, "message_id"); id != 0) {
      last = id;
      if (ids) ids->push_back(id);
    }
  }
  return last;
}

base::Status Bot::SendMessage(const base::Context& ctx, int64_t chat_id, const std::string& text) {
  if (api_) {
    auto sent = SendParts(ctx, chat_id, text);
    if (!sent) return base::Fail(sent.error());
    return base::Ok();
  }
  std::shared_ptr<BridgeSender> bridge;
  {
    // Only the pointer is copied under the lock; the send runs outside it, so a slow bridge does
    // not block SetBridge or SetTranscriber.
    std::lock_guard lock(deps_mu_);
    bridge = bridge_;
  }
  if (!bridge) return base::Fail("no communication channel (no local bot and no bridge)");
  return bridge->Send(ctx, {.ChatID = chat_id, .Text = text, .ParseMode = "HTML"});
}

base::Status Bot::SendMessageWithButtons(const base::Context& ctx, int64_t chat_id, const std::string& text,
                                         const livemode::ButtonRows& rows) {
  if (api_) {
    const Json markup = Keyboard(rows);
    auto sent = SendParts(ctx, chat_id, text, 0, &markup);
    if (!sent) return base::Fail(sent.error());
    return base::Ok();
  }
  std::shared_ptr<BridgeSender> bridge;
  {
    std::lock_guard lock(deps_mu_);
    bridge = bridge_;
  }
  if (!bridge) return base::Fail("no communication channel");
  BridgeMessage m{.ChatID = chat_id, .Text = text, .ParseMode = "HTML"};
  for (const auto& row : rows) {
    if (!row.empty()) m.Rows.push_back(row);
  }
  return bridge->Send(ctx, m);
}

// An empty list is a success too: the bridge reports only a status, so no message ids are known on
// that path.
base::Result<std::vector<std::string>> Bot::ShowQuestion(const base::Context& ctx, int64_t chat_id,
                                                         const std::string& text, const livemode::ButtonRows& rows) {
  if (!api_) {
    if (auto st = SendMessageWithButtons(ctx, chat_id, text, rows); !st) return base::Fail(st.error());
    return std::vector<std::string>{};
  }
  const Json markup = Keyboard(rows);
  std::vector<int64_t> ids;
  auto sent = SendParts(ctx, chat_id, text, 0, &markup, &ids);
  if (!sent) return base::Fail(sent.error());
  std::vector<std::string> out;
  for (int64_t id : ids) out.push_back(std::to_string(id));
  return out;
}

// Needs the client, since the bridge has no message id to return for a later edit.
base::Result<int64_t> Bot::SendMessageAndTrack(const base::Context& ctx, int64_t chat_id, const std::string& text) {
  if (!api_) return base::Fail(std::string(kNoClient));
  return SendParts(ctx, chat_id, text);
}

// A text too long for one message replaces the old one with its first part and adds the rest at
// the end of the chat.
base::Status Bot::EditMessage(const base::Context& ctx, int64_t chat_id, int64_t message_id, const std::string& text) {
  if (!api_) return base::Fail(std::string(kNoClient));
  auto sent = SendParts(ctx, chat_id, text, message_id);
  if (!sent) return base::Fail(sent.error());
  return base::Ok();
}

base::Status Bot::DeleteMessage(const base::Context& ctx, int64_t chat_id, int64_t message_id) {
  auto sent = Send(ctx, "deleteMessage", {{"chat_id", chat_id}, {"message_id", message_id}});
  if (!sent) return base::Fail(sent.error());
  return base::Ok();
}

// `field` is the parameter name the service expects, while `what` serves only the wording of the
// open error. A null caption leaves out both the caption and its parse_mode. The whole file is
// read into memory before the request.
base::Status Bot::Upload(const base::Context& ctx, std::string_view method, int64_t chat_id,
                         const std::filesystem::path& path, std::string_view field, std::string_view what,
                         const std::string* caption) {
  if (!api_) return base::Fail(std::string(kNoClient));
  auto content = platform::ReadFile(path);
  if (!content)
    return base::Fail(base::Wrapf(content.error(), "failed to open {}: {}", what, content.error().message()));
  std::vector<std::pair<std::string, std::string>> params = {{"chat_id", std::to_string(chat_id)}};
  if (caption) {
    params.emplace_back("caption", format::ToTelegramHTML(*caption));
    params.emplace_back("parse_mode", "HTML");
  }
  auto sent =
      api_->Upload(ctx, method, params,
                   {.field = std::string(field), .name = path.filename().string(), .content = std::move(*content)});
  if (!sent) return base::Fail(sent.error());
  NoteNewest(chat_id, base::json::GetInt(*sent, "message_id"));
  return base::Ok();
}

base::Status Bot::SendPhoto(const base::Context& ctx, int64_t chat_id, const std::filesystem::path& path,
                            const std::string& caption) {
  return Upload(ctx, "sendPhoto", chat_id, path, "photo", "photo", &caption);
}

base::Status Bot::SendVoice(const base::Context& ctx, int64_t chat_id, const std::filesystem::path& path) {
  return Upload(ctx, "sendVoice", chat_id, path, "voice", "audio", nullptr);
}

// Builds its own HTML and goes straight to Send, so a refusal is returned and not retried
// unformatted as in SendPart. The code "a<b" travels as "a&lt;b".
base::Status Bot::SendCodeBlock(const base::Context& ctx, int64_t chat_id, const std::string& language,
                                const std::string& code) {
  // The language sits in an attribute: escaped, and without quotes that would end it.
  std::string lang = format::EscapeHTML(language);
  std::erase(lang, '"');
  auto sent =
      Send(ctx, "sendMessage",
           {{"chat_id", chat_id},
            {"text", fmt::format("<pre><code class=\"language-{}\">{}</code></pre>", lang, format::EscapeHTML(code))},
            {"parse_mode", "HTML"}});
  if (!sent) return base::Fail(sent.error());
  return base::Ok();
}

// Returns nothing, as a missing indicator matters to no caller; any error, the one for a missing
// client included, goes to log::Dropped.
void Bot::SendTyping(const base::Context& ctx, int64_t chat_id) {
  base::log::Dropped(Send(ctx, "sendChatAction", {{"chat_id", chat_id}, {"action", "typing"}}), "Telegram: typing indicator");
}

}  // namespace quorvane::telegram
