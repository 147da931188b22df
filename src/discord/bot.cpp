// The bot's records and life: construction, the per-token lock file, the gateway modes,
// Start and Stop with their owner words, and the ready event. Targets are in
// targets.cpp, sending in sending.cpp, what comes in in intake.cpp.
#include "discord/bot.hpp"

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "discord/rest.hpp"
#include "platform/env.hpp"
#include "platform/executable.hpp"
#include "platform/fs.hpp"
#include "platform/websocket.hpp"

namespace quorvane::discord {

using base::Json;
namespace log = base::log;

namespace detail {

// The bytes are hashed untrimmed, so the same token with a stray blank gets another id and with it
// another lock file.
std::string TokenID(std::string_view token) { return base::Sha256Hex(token).substr(0, 16); }

// " Cloud " becomes "cloud"; Start takes an empty result as "local".
std::string GatewayMode() { return base::ToLower(base::TrimSpace(platform::env::Get(kGatewayModeVariable))); }

std::filesystem::path LockPath(const std::filesystem::path& home, std::string_view token) {
  return home / ".quorvane" / ("discord-bot-" + TokenID(token) + ".lock");
}

// Two kinds of failure stay apart here: a lock held elsewhere is a good result with acquired
// false, while an error means the home folder, the directory or the lock file itself could not be
// used.
base::Result<LockAttempt> AcquireLockInHome(std::string_view token, const std::filesystem::path& home) {
  LockAttempt out;
  if (base::TrimSpace(token).empty()) {
    out.acquired = true;
    return out;
  }
  std::filesystem::path dir_home = home;
  if (dir_home.empty()) {
    auto h = platform::HomeDir();
    if (!h) return base::Fail(h.error());
    dir_home = *h;
  }
  // Set before the try, so the caller has the path even when the lock is held elsewhere.
  out.path = LockPath(dir_home, token);
  if (auto st = platform::MakeDirs(out.path.parent_path(), 0755); !st) {
    return base::Fail(base::Wrapf(st.error(), "create {}: {}", out.path.parent_path().string(), st.error().message()));
  }
  auto lock = platform::FileLock::TryAcquire(out.path, 0600);
  if (!lock) return base::Fail(lock.error());
  out.acquired = lock->held();
  if (out.acquired) out.lock = std::move(*lock);
  return out;
}

}  // namespace detail

namespace {

// Ids are trimmed, blanks dropped and duplicates merged. A list of nothing but blanks thus becomes
// the empty set, which admits no user but sets no limit on channels.
std::set<std::string> IdSet(const std::vector<std::string>& ids) {
  std::set<std::string> out;
  for (const auto& id : ids) {
    std::string_view t = base::TrimSpace(id);
    if (!t.empty()) out.emplace(t);
  }
  return out;
}

}  // namespace

// Leaves session_ empty; NewWithConfig fills it before anyone gets the bot, and the other methods
// use it without a check. An empty application id is filled in later by OnReady.
Bot::Bot(std::shared_ptr<state::Manager> store, const livemode::DiscordBotConfig& config, BotOptions options)
    : token_(config.Token),
      guild_id_(config.GuildID),
      store_(std::move(store)),
      allowed_users_(IdSet(config.AllowedUserIDs)),
      allowed_channels_(IdSet(config.AllowedChannelIDs)),
      require_mention_(config.RequireMention),
      text_mode_(config.TextMode),
      options_(std::move(options)),
      application_id_(config.ApplicationID) {}

// The gateway closes before the lock goes, so another program can't open its own while this one is
// still connected.
Bot::~Bot() {
  std::lock_guard lock(runtime_mu_);
  if (session_) session_->Close();
  ReleaseLockLocked();
}

base::Result<std::shared_ptr<Bot>> Bot::NewWithConfig(std::shared_ptr<state::Manager> store,
                                                      const livemode::DiscordBotConfig& config, BotOptions options) {
  // Built in two steps because the session needs the bot's address as its event handler. The bot
  // owns the session, so that plain pointer adds no ownership cycle.
  std::shared_ptr<Bot> bot(new Bot(std::move(store), config, std::move(options)));
  auto session = Session::New(config.Token, bot.get(), bot->options_.session);
  if (!session) return base::Fail(base::Error::Wrap("failed to create Discord session", session.error()));
  bot->session_ = std::move(*session);
  // Guild and direct messages give 512 + 4096 = 4608; text mode adds 32768 for the message
  // content, 37376 in all.
  bot->session_->SetIntents(kIntentGuildMessages | kIntentDirectMessages |
                            (config.TextMode ? kIntentMessageContent : 0));
  // Channel entries go in first and session bindings second, so a binding wins where both have the
  // same key. No lock is needed, as nobody else has the bot yet.
  if (bot->store_) {
    for (const auto& [channel, session_id] : bot->store_->GetDiscordActiveSessions()) {
      bot->active_[state::Key({.Platform = "discord", .ChannelID = channel})] = session_id;
    }
    for (const auto& [key, binding] : bot->store_->GetSessionBindings()) {
      if (binding.Target.Platform == state::kPlatformDiscord) bot->active_[key] = binding.SessionID;
    }
  }
  return bot;
}

int64_t Bot::Intents() const { return session_->Intents(); }

// ---- gateway ---------------------------------------------------------------------------

base::Status Bot::Start(const base::Context& ctx) {
  // Held through the whole opening, so Stop and the status reads wait until it has succeeded or
  // failed. The refresh comes first: a gateway that died unnoticed would otherwise still count as
  // running and never be started again.
  std::lock_guard lock(runtime_mu_);
  RefreshLocked();
  if (running_) return base::Ok();
  // A retry while another program holds the bot says nothing new in the log.
  const bool quiet = quiet_;
  // Only the busy branch below sets it again, so any other outcome lets the next Start log in
  // full.
  quiet_ = false;
  lock_busy_ = false;
  owner_state_.clear();
  status_error_.clear();

  const std::string id = detail::TokenID(token_);
  const std::string mode = detail::GatewayMode();
  if (!quiet) {
    log::Printf("Discord gateway candidate [{}]: pid={} mode={} executable={}", id, platform::ws::CurrentProcess(),
                mode, platform::ExecutablePath());
  }
  // This mode and the disabled ones return Ok without taking a lock or connecting. Callers learn
  // that nothing runs from IsRunning, GatewayOwner and StatusError, not from the returned status.
  if (mode == "cloud") {
    owner_state_ = "cloud";
    status_error_ = "Discord gateway is configured for Hosted Quorvane";
    log::Printf("Discord bot [{}] not started locally: {}.", id, status_error_);
    return base::Ok();
  }
  // An unknown value turns the gateway off rather than falling back to local: "off" gives the
  // owner "disabled" and a status that quotes the value.
  if (!mode.empty() && mode != "local") {
    owner_state_ = "disabled";
    status_error_ =
        mode == "disabled"
            ? std::string("Discord gateway is disabled by QUORVANE_DISCORD_GATEWAY_MODE")
            : fmt::format("Discord gateway disabled: unsupported QUORVANE_DISCORD_GATEWAY_MODE={}", base::Quote(mode));
    log::Printf("Discord bot [{}] not started: {}.", id, status_error_);
    return base::Ok();
  }

  auto attempt = detail::AcquireLockInHome(token_, options_.home);
  if (!attempt) {
    owner_state_ = "error";
    status_error_ = fmt::format("Discord bot lock error: {}", attempt.error().message());
    log::Printf("⚠️ Error while acquiring Discord bot lock [{}]: {}", id, attempt.error().message());
    return base::Fail(attempt.error());
  }
  // Beside the lock file of this home, the bot's claim on this machine: a program of
  // another home must not open a second gateway, which Discord would serve every
  // message too.
  std::optional<platform::MachineClaim> claim;
  // A blank token has no lock file and so gets no claim either.
  if (attempt->acquired && !base::TrimSpace(token_).empty()) {
    auto machine = platform::MachineClaim::TryAcquire(ClaimName());
    if (!machine) {
      log::Warnf("Discord bot [{}]: {}", id, machine.error().message());  // the lock file still guards this home
    } else if (machine->held()) {
      claim = std::move(*machine);
    } else {
      // From here a claim held elsewhere is handled just like a busy lock file.
      attempt->acquired = false;
    }
  }
  if (!attempt->acquired) {
    lock_busy_ = true;
    owner_state_ = "another_window";
    status_error_ = "Discord bot is already running in another Quorvane window";
    if (!quiet) {
      log::Printf("⚠️ Discord bot [{}] is already running in another Quorvane instance.", id);
      log::Printf(
          "💡 Tip: Only one Quorvane program can have Live Mode active at a time for the same Discord bot token.");
    }
    quiet_ = true;
    return base::Ok();
  }
  // Stored before opening, so that ReleaseLockLocked can let both go if Open fails and a later
  // Start can try again.
  lock_ = std::move(attempt->lock);
  claim_ = std::move(claim);
  log::Printf("Starting Discord bot [{}] (lock acquired {})...", id, attempt->path.string());
  if (auto st = session_->Open(ctx); !st) {
    owner_state_ = "error";
    status_error_ = fmt::format("Discord bot start error: {}", st.error().message());
    ReleaseLockLocked();
    return base::Fail(st.error());
  }
  running_ = true;
  owner_state_ = "this_window";
  status_error_.clear();
  log::Printf("Discord bot started successfully (lock acquired).");
  return base::Ok();
}

// Also useful when nothing runs: it clears the owner and error left by a failed, disabled or busy
// Start. The session closes before the lock is released, as in the destructor.
base::Status Bot::Stop() {
  std::lock_guard lock(runtime_mu_);
  if (running_) {
    log::Printf("Stopping Discord bot...");
    session_->Close();
    running_ = false;
  }
  ReleaseLockLocked();
  lock_busy_ = false;
  owner_state_.clear();
  status_error_.clear();
  return base::Ok();
}

// The caller holds runtime_mu_. The claim is dropped ahead of the early return, so it goes even
// when there is no file lock; a second call does nothing.
void Bot::ReleaseLockLocked() const {
  claim_.reset();
  if (!lock_) return;
  log::Printf("Releasing Discord bot lock...");
  lock_->Release();
  lock_.reset();
}

// The API address is part of the hash, so one token used against two addresses makes two claims
// that don't exclude each other. The newline keeps address and token apart.
std::string Bot::ClaimName() const {
  const std::string api = options_.session.api_url.empty() ? ApiURL() : options_.session.api_url;
  return "discord-bot-" + detail::TokenID(api + "\n" + token_);
}

// A gateway that stopped on its own (a fatal close, or the context of Start ended) is
// no longer running: its reason becomes the status and the lock is let go.
void Bot::RefreshLocked() const {
  // IsOpen is asked only while running_ is set, so a stop is noticed once and its reason isn't
  // overwritten by later reads.
  if (!running_ || session_->IsOpen()) return;
  running_ = false;
  if (auto failure = session_->Failure()) {
    owner_state_ = "error";
    status_error_ = failure->message();
  } else {
    owner_state_.clear();
  }
  session_->Close();
  ReleaseLockLocked();
}

bool Bot::IsRunning() const {
  std::lock_guard lock(runtime_mu_);
  RefreshLocked();
  return running_;
}

std::string Bot::StatusError() const {
  std::lock_guard lock(runtime_mu_);
  RefreshLocked();
  return status_error_;
}

// Needs no refresh: only Start sets this flag, only Start and Stop clear it, and a gateway that
// stops on its own leaves it alone.
bool Bot::IsLockBusy() const {
  std::lock_guard lock(runtime_mu_);
  return lock_busy_;
}

std::string Bot::GatewayOwner() const {
  std::lock_guard lock(runtime_mu_);
  RefreshLocked();
  return owner_state_;
}

// ---- ready -----------------------------------------------------------------------------

std::optional<std::string> Bot::ApplicationID() const {
  std::lock_guard lock(app_mu_);
  if (application_id_.empty()) return std::nullopt;
  return application_id_;
}

// Empty as long as the session has no user of its own.
std::string Bot::BotUserID() const {
  auto me = session_->Me();
  return me ? me->ID : std::string();
}

// Takes app_mu_ and not runtime_mu_, which Start holds while the session opens; waiting for that
// one here could stall the opening.
void Bot::OnReady(const base::Context& ctx, const Json& ready) {
  User me = UserFromJson(ready.contains("user") ? ready["user"] : Json());
  log::Printf("Discord bot connected as {}#{}", me.Username, me.Discriminator);
  {
    std::lock_guard lock(app_mu_);
    // A configured application id wins; otherwise the bot's user id serves as one.
    if (application_id_.empty()) application_id_ = me.ID;
  }
  // A failed registration is only logged: the bot stays connected and messages still arrive, just
  // without a fresh command.
  if (auto st = RegisterCommands(ctx); !st)
    log::Printf("Failed to register Discord commands: {}", st.error().message());
}

// Without an application id there is nothing to register under, and that counts as success.
// Repeating the call is harmless, since Discord replaces a command of the same name.
base::Status Bot::RegisterCommands(const base::Context& ctx) {
  auto app = ApplicationID();
  if (!app) return base::Ok();
  auto made = session_->rest().CreateCommand(ctx, *app, guild_id_, detail::QuorvaneCommand());
  if (!made) return base::Fail(made.error());
  return base::Ok();
}

}  // namespace quorvane::discord
