/*
 * Builds the live mode controller and runs it from start to end. New creates the bots; Start opens
 * the listener that takes entries from their queues, while Enable and Disable open and close the
 * gateway on their own. The shared fields are guarded by mu_: methods copy what they need under
 * it, and callbacks and sends happen after it is released. Background work runs in tasks_, and
 * many of those tasks hold the controller by raw pointer, so the destructor has to wait for them.
 */
#include "livemode/controller.hpp"

#include <fmt/core.h>

#include <random>
#include <utility>

#include "agent/aborts.hpp"
#include "agent/ports.hpp"
#include "agent/sessions.hpp"
#include "agent/session/emitter.hpp"
#include "agent/session/queue.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "livemode/detail.hpp"

namespace quorvane::livemode {

using base::Json;
namespace log = base::log;

namespace {
// How often a bot that another program holds tries again to take it over.
constexpr std::chrono::seconds kTakeOverRetry{2};
}  // namespace

// ---- records

Config ConfigFromSettings(const config::LiveModeSettings& s) {
  // An absent list of allowed Telegram users becomes an empty one, so the bot config does not tell
  // "not set" from "set but empty".
  return Config{
      .TelegramToken = s.telegram_token,
      .TelegramChatID = s.telegram_chat_id,
      .AllowedUserIDs = s.allowed_user_ids.value_or(std::vector<int64_t>{}),
      .WhisperBinary = s.whisper_binary,
      .WhisperModel = s.whisper_model,
      .DiscordToken = s.discord_token,
      .DiscordApplicationID = s.discord_application_id,
      .DiscordGuildID = s.discord_guild_id,
      .DiscordAllowedUserIDs = s.discord_allowed_user_ids,
      .DiscordAllowedChannelIDs = s.discord_allowed_channel_ids,
      .DiscordRequireMention = s.discord_require_mention,
      .DiscordTextMode = s.discord_text_mode,
      .AllowRemoteSessionStart = s.allow_remote_session_start,
  };
}

// The Telegram token, chat id and user list are written whatever they hold. The other fields go
// through helpers that skip empty or false values, so a reader has to take a missing key as empty
// or false.
Json ToJson(const Config& c) {
  Json j = Json::object();
  j["telegram_token"] = c.TelegramToken;
  j["telegram_chat_id"] = c.TelegramChatID;
  j["allowed_user_ids"] = c.AllowedUserIDs;
  base::json::PutNonEmpty(j, "whisper_binary", c.WhisperBinary);
  base::json::PutNonEmpty(j, "whisper_model", c.WhisperModel);
  base::json::PutNonEmpty(j, "discord_token", c.DiscordToken);
  base::json::PutNonEmpty(j, "discord_application_id", c.DiscordApplicationID);
  base::json::PutNonEmpty(j, "discord_guild_id", c.DiscordGuildID);
  base::json::PutNonEmpty(j, "discord_allowed_user_ids", c.DiscordAllowedUserIDs);
  base::json::PutNonEmpty(j, "discord_allowed_channel_ids", c.DiscordAllowedChannelIDs);
  base::json::PutTrue(j, "discord_require_mention", c.DiscordRequireMention);
  base::json::PutTrue(j, "discord_text_mode", c.DiscordTextMode);
  base::json::PutTrue(j, "allow_remote_session_start", c.AllowRemoteSessionStart);
  return j;
}

Json ToJson(const Status& s) {
  Json j = Json::object();
  j["enabled"] = s.Enabled;
  base::json::PutNonEmpty(j, "connectedVia", s.ConnectedVia);
  base::json::PutNonEmpty(j, "lastActivity", s.LastActivity);
  base::json::PutNonEmpty(j, "sessionId", s.SessionID);
  j["isDaemon"] = s.IsDaemon;
  // The key is left out when there are no channels. A status from StatusLocked has it in every
  // case, since both messengers are entered there even when they are not configured.
  if (!s.Channels.empty()) {
    Json channels = Json::object();
    for (const auto& [name, c] : s.Channels) {
      Json cj = Json::object();
      cj["configured"] = c.Configured;
      cj["active"] = c.Active;
      cj["label"] = c.Label;
      base::json::PutNonEmpty(cj, "owner", c.Owner);
      base::json::PutNonEmpty(cj, "error", c.Error);
      channels[name] = std::move(cj);
    }
    j["channels"] = std::move(channels);
  }
  base::json::PutNonEmpty(j, "lastSource", s.LastSource);
  j["allowRemoteSessionStart"] = s.AllowRemoteSessionStart;
  return j;
}

Json ToJson(const HalvoActivity& a) {
  Json j = Json::object();
  j["stage"] = a.Stage;
  j["source"] = a.Source;
  base::json::PutNonEmpty(j, "username", a.Username);
  base::json::PutNonEmpty(j, "preview", a.Preview);
  return j;
}

// ---- construction

Controller::~Controller() {
  // Tasks such as the listener and the gateway loops use this object by raw pointer. They are told
  // to end and then waited for here, before the members they read are destroyed.
  tasks_.Cancel();
  tasks_.Join();
}

// A clock handed in through Deps replaces the real one, which lets a caller control the time the
// chat update throttle sees.
base::Clock::time_point Controller::Now() const { return now_ ? now_() : base::Clock::now(); }

namespace {

// Used by New when Deps brings no factory. Both methods fail, so a config with a bot token makes
// New fail, while one without tokens never calls them and still gives a working controller.
class NoMessengers final : public MessengerFactory {
 public:
  base::Result<std::shared_ptr<TelegramMessenger>> NewTelegram(const TelegramBotConfig&,
                                                               std::shared_ptr<state::Manager>) override {
    return base::Fail("no telegram bot is built into this program");
  }
  base::Result<std::shared_ptr<DiscordMessenger>> NewDiscord(std::shared_ptr<state::Manager>,
                                                             const DiscordBotConfig&) override {
    return base::Fail("no discord bot is built into this program");
  }
};

}  // namespace

// Fails if the state store or a configured bot cannot be made; a Whisper failure is only logged.
// The agent is set last, when the state and the bots that its events and calls rely on are in
// place.
base::Result<std::shared_ptr<Controller>> New(const Config& cfg, agent::ChatPort* agent, const Deps& deps) {
  auto store = state::NewManager();
  if (!store) return base::Fail(base::Error::Wrap("failed to create state manager", store.error()));

  // Owned by a shared pointer from the start: the weak pointer given to the Telegram bot and the
  // weak_from_this call in SetAgent both need an owner to refer to.
  std::shared_ptr<Controller> c(new Controller());
  c->state_ = *store;
  // The run records live beside the state file, in a "live-runs" directory under the same parent.
  c->runs_ = std::make_unique<RunLedger>(c->state_->Path().parent_path() / "live-runs");
  c->chat_id_ = cfg.TelegramChatID;
  c->allow_remote_session_start_ = cfg.AllowRemoteSessionStart;
  c->now_ = deps.now;
  c->answer_while_disabled_ = deps.answer_while_disabled;

  NoMessengers none;
  MessengerFactory& bots = deps.messengers ? *deps.messengers : none;
  if (!cfg.TelegramToken.empty()) {
    auto tg = bots.NewTelegram({.Token = cfg.TelegramToken, .AllowedUserIDs = cfg.AllowedUserIDs}, c->state_);
    if (!tg) return base::Fail(base::Error::Wrap("failed to create telegram bot", tg.error()));
    c->tg_ = *tg;
    // The controller owns the bot and the bot keeps this callback. A shared pointer in it would
    // make the two keep each other alive, and the destructor would not run.
    std::weak_ptr<Controller> weak = c;
    c->tg_->SetOnOwnerChange([weak] {
      if (auto self = weak.lock()) self->TelegramOwnerChanged();
    });
  }
  if (!cfg.DiscordToken.empty()) {
    auto dc = bots.NewDiscord(c->state_, {.Token = cfg.DiscordToken,
                                          .ApplicationID = cfg.DiscordApplicationID,
                                          .GuildID = cfg.DiscordGuildID,
                                          .AllowedUserIDs = cfg.DiscordAllowedUserIDs,
                                          .AllowedChannelIDs = cfg.DiscordAllowedChannelIDs,
                                          .RequireMention = cfg.DiscordRequireMention,
                                          .TextMode = cfg.DiscordTextMode});
    if (!dc) return base::Fail(base::Error::Wrap("failed to create discord bot", dc.error()));
    c->dc_ = *dc;
  }
  // Both the binary and the model are needed, and only the Telegram bot is given the transcriber.
  // With Discord alone it is created and then let go without a log line.
  if (!cfg.WhisperBinary.empty() && !cfg.WhisperModel.empty()) {
    auto t = whisper::NewTranscriber(cfg.WhisperBinary, cfg.WhisperModel);
    if (!t) {
      log::Printf("⚠️ Failed to initialize Whisper transcriber: {}", t.error().message());
    } else if (c->tg_) {
      c->tg_->SetTranscriber(*t);
      log::Printf("🎙️ Whisper transcription enabled");
    }
  }
  if (agent) c->SetAgent(agent);
  return c;
}

// ---- status and callbacks

Status Controller::StatusLocked() const {
  // Telegram is active only while this program polls: another program may hold the
  // bot, or another poller elsewhere may have taken it over.
  const std::string tg_owner = tg_ ? tg_->Owner() : std::string();
  // Reads the fields without locking, so the caller must hold mu_, as GetStatus and
  // BroadcastStatus do. The bots are asked for their owner and error under that lock, so those
  // methods must not call back into a controller method that takes it.
  const bool tg_active = enabled_ && gateway_started_ && tg_ != nullptr && tg_owner == "this_window";
  const bool dc_active = enabled_ && gateway_started_ && dc_ != nullptr && dc_->IsRunning();
  Status s;
  s.Enabled = enabled_;
  s.IsDaemon = is_daemon_;
  s.LastSource = last_source_;
  s.AllowRemoteSessionStart = allow_remote_session_start_;
  ChannelStatus telegram{.Configured = tg_ != nullptr, .Active = tg_active, .Label = "Telegram"};
  if (tg_active) {
    telegram.Owner = "this_window";
  } else if (tg_ && tg_owner != "this_window") {
    telegram.Owner = tg_owner;
    telegram.Error = tg_->StatusError();
  }
  s.Channels["telegram"] = std::move(telegram);
  ChannelStatus discord{.Configured = dc_ != nullptr, .Active = dc_active, .Label = "Discord"};
  if (dc_) {
    // With live mode off the bot is not asked; fixed texts say why the channel is inactive.
    if (enabled_) {
      discord.Owner = dc_->GatewayOwner();
      discord.Error = dc_->StatusError();
    } else {
      discord.Owner = "disabled_by_halvo";
      discord.Error = "Halvo Gateway is disabled";
    }
  }
  s.Channels["discord"] = std::move(discord);
  // Stays empty while live mode is off. Once it is on, the text names the active bots, and
  // "offline (demo)" means that neither is active.
  if (enabled_) {
    if (tg_active && dc_active) {
      s.ConnectedVia = "telegram+discord";
    } else if (tg_active) {
      s.ConnectedVia = "telegram";
    } else if (dc_active) {
      s.ConnectedVia = "discord";
    } else {
      s.ConnectedVia = "offline (demo)";
    }
  }
  return s;
}

Status Controller::GetStatus() const {
  std::shared_lock lock(mu_);
  return StatusLocked();
}

bool Controller::IsEnabled() const {
  std::shared_lock lock(mu_);
  return enabled_;
}

// Takes the status and the callback under one lock and calls after releasing it, so the callback
// may itself use GetStatus or a setter without locking itself out. A callback replaced in the
// meantime can therefore still get this one status.
void Controller::BroadcastStatus() {
  Status s;
  std::function<void(const Status&)> cb;
  {
    std::shared_lock lock(mu_);
    s = StatusLocked();
    cb = on_status_update_;
  }
  if (cb) cb(s);
}

// The source is recorded as the last one even when nobody listens, because the status reports it.
// The callback gets the preview cut to at most 50 bytes.
void Controller::EmitActivity(std::string_view stage, std::string_view source, const std::string& username,
                              const std::string& preview) {
  std::function<void(const HalvoActivity&)> cb;
  {
    std::unique_lock lock(mu_);
    last_source_ = std::string(source);
    cb = on_activity_;
  }
  if (!cb) return;
  cb(HalvoActivity{std::string(stage), std::string(source), username, detail::CutBytes(preview, 50)});
}

void Controller::EmitChatUpdate(agent::ChatUpdate update) {
  if (!update.Message) return;
  std::function<void(const agent::ChatUpdate&)> cb;
  {
    std::unique_lock lock(mu_);
    // The throttle is asked under the exclusive lock, so updates arriving together are judged one
    // at a time. It is asked before the callback is looked at, so updates count towards it even
    // with no callback set.
    if (!throttle_.Pass(update.Message->IsStreaming, !update.Message->Reasoning.empty(), Now())) return;
    cb = on_chat_update_;
  }
  if (!cb) return;
  // A message without a session id takes that of its update, so the callback can rely on the
  // message alone.
  if (update.Message->SessionID.empty()) update.Message->SessionID = update.SessionID;
  cb(update);
}

void Controller::EmitTaskProgress(const protocol::TaskProgress& progress) {
  std::function<void(const protocol::TaskProgress&)> cb;
  {
    std::shared_lock lock(mu_);
    cb = on_task_progress_;
  }
  if (cb) cb(progress);
}

// The flag is read under the lock, and the refusal is logged after it. Only the permission is
// decided here; telling the chat is up to the caller, as Press does.
bool Controller::CanCreateRemoteSession(std::string_view platform, const std::string& command,
                                        const state::MessengerTarget& target) const {
  {
    std::shared_lock lock(mu_);
    if (allow_remote_session_start_) return true;
  }
  log::Printf("Remote session start denied platform={} command={} target={}", platform, command, state::Key(target));
  return false;
}

// ---- setters

void Controller::SetDaemon(bool is_daemon) {
  {
    std::unique_lock lock(mu_);
    is_daemon_ = is_daemon;
  }
  // Called after the block has released mu_, because BroadcastStatus takes it again and would
  // otherwise wait on its own thread.
  BroadcastStatus();
}

void Controller::SetAllowRemoteSessionStart(bool allow) {
  {
    std::unique_lock lock(mu_);
    allow_remote_session_start_ = allow;
  }
  BroadcastStatus();
}

// No status is broadcast, since the status does not contain the chat id. The next announcement or
// alert reads the new value.
void Controller::SetChatID(int64_t chat_id) {
  std::unique_lock lock(mu_);
  chat_id_ = chat_id;
}

void Controller::SetMainSessionID(const std::string& session_id) {
  std::unique_lock lock(mu_);
  main_session_id_ = session_id;
}

std::string Controller::MainSessionID() const {
  std::shared_lock lock(mu_);
  return main_session_id_;
}

// An empty function turns the updates off, since BroadcastStatus tests its copy before calling.
// The other emitters here do the same with theirs.
void Controller::SetOnStatusUpdate(std::function<void(const Status&)> cb) {
  std::unique_lock lock(mu_);
  on_status_update_ = std::move(cb);
}
void Controller::SetOnActivity(std::function<void(const HalvoActivity&)> cb) {
  std::unique_lock lock(mu_);
  on_activity_ = std::move(cb);
}
void Controller::SetOnTaskProgress(std::function<void(const protocol::TaskProgress&)> cb) {
  std::unique_lock lock(mu_);
  on_task_progress_ = std::move(cb);
}
void Controller::SetOnChatUpdate(std::function<void(const agent::ChatUpdate&)> cb) {
  std::unique_lock lock(mu_);
  on_chat_update_ = std::move(cb);
}
void Controller::SetOnUserMessage(std::function<void(const std::string&)> cb) {
  std::unique_lock lock(mu_);
  on_user_message_ = std::move(cb);
}

agent::ChatPort* Controller::Agent() const {
  std::shared_lock lock(mu_);
  return agent_;
}

void Controller::SetAgentSource(AgentSource source) {
  std::unique_lock lock(mu_);
  agent_source_ = std::move(source);
}

// Prefers the agent that was set and otherwise asks the source for one. The source runs without
// the lock, so it may call controller methods such as SetAgent. What it makes is returned but not
// stored here. A null result with failure untouched means there is neither an agent nor a source;
// a source that fails writes its reason there.
agent::ChatPort* Controller::AgentOrSource(std::string& failure) {
  AgentSource source;
  {
    std::shared_lock lock(mu_);
    if (agent_) return agent_;
    source = agent_source_;
  }
  if (!source) return nullptr;
  auto made = source();
  if (!made) {
    failure = "⚠️ " + made.error().message();
    return nullptr;
  }
  return *made;
}

// ---- lifecycle

void Controller::Announce(const std::string& text) {
  std::shared_ptr<TelegramMessenger> tg;
  int64_t chat = 0;
  {
    std::shared_lock lock(mu_);
    tg = tg_;
    chat = chat_id_;
  }
  // Without a bot or a configured chat there is nobody to tell. The send below runs under the
  // background context, not the gateway's, so the text of Disable can go out although StopGateway
  // has just cancelled the gateway.
  if (!tg || chat == 0) return;
  // Not awaited; its failure is of no consequence.
  tasks_.Spawn("announce", base::Context::Background(), [tg, chat, text](const base::Context& ctx) {
    base::log::Dropped(tg->SendMessage(ctx, chat, text), "Live Mode: message");
  });
}

// The flag is set before the gateway starts, because the tasks started there broadcast the status,
// which depends on it. Calling this while already enabled leaves the running gateway alone but
// broadcasts and announces again.
Status Controller::Enable(const base::Context& ctx) {
  {
    std::unique_lock lock(mu_);
    enabled_ = true;
  }
  StartGateway(ctx);
  BroadcastStatus();
  Announce("🟢 **Live Mode Enabled**\n\nYou can now send messages here to control Quorvane!");
  return GetStatus();
}

// Clears the flag first, so that status sent by the ending tasks already reads as disabled. The
// listener from Start keeps running, so entries from a bot that still polls are taken as before.
Status Controller::Disable(const base::Context& /*ctx*/) {
  {
    std::unique_lock lock(mu_);
    enabled_ = false;
  }
  StopGateway();
  BroadcastStatus();
  Announce("🔴 **Live Mode Disabled**\n\nReturning control to IDE.");
  return GetStatus();
}

Status Controller::Toggle(const base::Context& ctx) { return IsEnabled() ? Disable(ctx) : Enable(ctx); }

void Controller::StartGateway(const base::Context& ctx) {
  std::shared_ptr<TelegramMessenger> tg;
  std::shared_ptr<DiscordMessenger> dc;
  base::Context gateway;
  base::Context polling;
  {
    std::unique_lock lock(mu_);
    // A second call while the gateway runs does nothing. Without any bot the gateway does not
    // count as started, and an enabled status reads "offline (demo)".
    if (gateway_started_ || (!tg_ && !dc_)) return;
    // The gateway's context is a child of the caller's, so it ends with that one or when
    // StopGateway calls the stored cancel, whichever comes first.
    auto [gctx, cancel] = base::WithCancel(ctx);
    gateway = gctx;
    gateway_started_ = true;
    gateway_cancel_ = cancel;
    tg = tg_;
    dc = dc_;
    // A bot that answers while live mode is off polls as long as the listener runs.
    polling = answer_while_disabled_ && listener_started_ ? root_ : gateway;
  }
  // Called with mu_ released, since PollTelegram takes it. When the polling context is root_,
  // Disable cancels only the gateway's context and Telegram polling goes on until the listener's
  // context ends.
  if (tg) PollTelegram(polling);
  if (dc) {
    tasks_.Spawn("discord-gateway", gateway, [this, dc](const base::Context& c) {
      // While another program holds the bot the gateway stays closed, and this one tries
      // again every few seconds to take it over once that one stops.
      bool told_held = false;
      while (!c.Done()) {
        if (auto st = dc->Start(c); !st) log::Printf("Discord bot stopped with error: {}", st.error().message());
        // The context may have ended while Start was still at work, after the end task below had
        // already called Stop. Stopping again here closes a gateway that opened that late.
        if (c.Done()) {
          base::log::Dropped(dc->Stop(), "Live Mode: Discord stop");
          break;
        }
        // Only a bot held by another program is tried again. With any other owner the loop ends,
        // and the end task below closes the gateway later.
        if (dc->GatewayOwner() != "another_window") break;
        // Broadcast once for the whole time the bot is held, not again at each try two seconds
        // apart.
        if (!told_held) BroadcastStatus();
        told_held = true;
        if (c.WaitFor(kTakeOverRetry)) break;
      }
      BroadcastStatus();
    });
    // Waits for the context and then closes the gateway, since the loop above may have ended long
    // before. It also covers a caller's context that ends without StopGateway being called.
    tasks_.Spawn("discord-gateway-end", gateway, [this, dc](const base::Context& c) {
      c.Wait();
      base::log::Dropped(dc->Stop(), "Live Mode: Discord stop");
      BroadcastStatus();
    });
  }
}

void Controller::PollTelegram(const base::Context& ctx) {
  std::shared_ptr<TelegramMessenger> tg;
  {
    std::unique_lock lock(mu_);
    // Start and StartGateway may both ask for polling. The flag is tested and set under one lock
    // before the task is spawned, so only one of them starts it and the bot is not polled twice.
    if (!tg_ || telegram_polling_) return;
    telegram_polling_ = true;
    tg = tg_;
  }
  tasks_.Spawn("telegram-polling", ctx, [this, tg](const base::Context& c) {
    tg->Start(c);
    // Ended with its context, or taken over by another poller: a later Enable polls anew.
    {
      std::unique_lock lock(mu_);
      telegram_polling_ = false;
    }
    BroadcastStatus();
  });
}

// The bot calls this when its owner changes. The status is broadcast at each change, but the chats
// are told only when the owner becomes "conflict".
void Controller::TelegramOwnerChanged() {
  std::shared_ptr<TelegramMessenger> tg;
  {
    std::shared_lock lock(mu_);
    tg = tg_;
  }
  BroadcastStatus();
  if (!tg) return;
  const std::string owner = tg->Owner();
  std::set<int64_t> chats;
  {
    std::unique_lock lock(mu_);
    // A first "conflict" sets the flag and tells the chats; a repeated one returns here. Once this
    // program owns the bot again the flag is cleared, so a later loss is told anew.
    if (owner == "this_window") told_taken_ = false;
    if (owner != "conflict" || told_taken_) return;
    told_taken_ = true;
    // Copied into a set, so the configured chat is told once even if it is also among the served
    // ones.
    chats = served_chats_;
    if (chat_id_ != 0) chats.insert(chat_id_);
  }
  // Once, in every chat this program served: another program answers there now.
  log::Printf("Live Mode: another poller took the Telegram bot over: {}", tg->StatusError());
  for (int64_t chat : chats) {
    tasks_.Spawn("bot-taken", base::Context::Background(), [tg, chat](const base::Context& c) {
      base::log::Dropped(tg->SendMessage(c, chat, detail::BotTakenText()), "Live Mode: bot taken over");
    });
  }
}

void Controller::StopGateway() {
  base::CancelFunc cancel;
  std::shared_ptr<DiscordMessenger> dc;
  {
    std::unique_lock lock(mu_);
    // Disable and the listener's end task may both come here. The first takes the cancel function
    // and clears the flag under the lock, and a later call returns before it could call an empty
    // one.
    if (!gateway_started_) return;
    cancel = std::move(gateway_cancel_);
    gateway_cancel_ = {};
    gateway_started_ = false;
    dc = dc_;
  }
  // Called without the lock, because it wakes tasks that broadcast the status and so need mu_.
  // Those tasks also stop the Discord bot, so its Stop has to bear being called more than once.
  cancel();
  if (dc) {
    if (auto st = dc->Stop(); !st) log::Printf("Discord bot stop error: {}", st.error().message());
  }
}

// Starts the listener for as long as ctx lasts; a second call does nothing, and neither does one
// without a bot. The context is kept in root_ for StartGateway. Live mode need not be enabled for
// the listener to run.
void Controller::Start(const base::Context& ctx) {
  {
    std::unique_lock lock(mu_);
    if (listener_started_ || (!tg_ && !dc_)) return;
    listener_started_ = true;
    root_ = ctx;
  }
  // What a program that is gone left under way is taken now, before any text of this
  // one can run a session's queue, and told on a task of its own.
  std::vector<RunRecord> interrupted = runs_->TakeInterrupted();
  {
    std::unique_lock lock(mu_);
    for (const RunRecord& r : interrupted) {
      // Only a queued text with an id can still sit in an agent's queue. A run that was under way
      // has nothing to take out and is only told about.
      if (r.Queued && !r.QueuedID.empty()) stale_queued_.emplace_back(r.SessionID, r.QueuedID);
    }
  }
  // Does nothing while no agent is set. SetAgent calls it as well, so the old texts are removed
  // whichever of the two comes first.
  DropStaleQueued();
  tasks_.Spawn("listener", ctx, [this](const base::Context& c) { ListenForMessages(c); });
  if (!interrupted.empty()) {
    tasks_.Spawn("interrupted-runs", ctx, [this, runs = std::move(interrupted)](const base::Context& c) {
      TellInterruptedRuns(c, runs);
    });
  }
  // Begins polling before any Enable. A later StartGateway then finds the polling flag set and
  // leaves this poller in place.
  if (answer_while_disabled_) PollTelegram(ctx);
  // Closes the gateway when the listener's context ends, even if Enable was given a different
  // context that is still live.
  tasks_.Spawn("listener-end", ctx, [this](const base::Context& c) {
    c.Wait();
    StopGateway();
    BroadcastStatus();
  });
}

void Controller::TellInterruptedRuns(const base::Context& ctx, const std::vector<RunRecord>& runs) {
  std::shared_ptr<TelegramMessenger> tg;
  std::shared_ptr<DiscordMessenger> dc;
  {
    std::shared_lock lock(mu_);
    tg = tg_;
    dc = dc_;
  }
  // In the order they were recorded: the run under way, then what was queued behind it.
  for (const RunRecord& run : runs) {
    const std::string text = run.Queued ? detail::NotRunText(run.Text) : detail::InterruptedRunText(run.Text);
    log::Printf("Live Mode: telling {} that {} of session {} was {}", state::Key(run.Target),
                run.Queued ? "a queued text" : "the run", run.SessionID, run.Queued ? "not run" : "interrupted");
    // A record whose bot is not configured, or that names no chat or channel, is logged above but
    // cannot be told. On Discord the thread is preferred to its channel.
    if (run.Platform == "telegram" && tg && run.Target.ChatID != 0) {
      base::log::Dropped(tg->SendMessage(ctx, run.Target.ChatID, text), "Live Mode: interrupted run");
    } else if (run.Platform == "discord" && dc) {
      const std::string& reply = run.Target.ThreadID.empty() ? run.Target.ChannelID : run.Target.ThreadID;
      if (!reply.empty()) base::log::Dropped(dc->SendMessage(ctx, reply, text), "Live Mode: interrupted run");
    }
  }
}

void Controller::DropStaleQueued() {
  agent::ChatPort* agent = Agent();
  // The list is left as it is without an agent, so the texts wait for the call that SetAgent
  // makes.
  if (!agent) return;
  std::vector<std::pair<std::string, std::string>> stale;
  {
    std::unique_lock lock(mu_);
    // Swapped out under the lock, so two calls at once cannot both work on the same entries, and
    // the deletions run without holding mu_.
    stale.swap(stale_queued_);
  }
  for (const auto& [session, id] : stale) {
    if (agent->GetSessions().Queue().DeleteQueuedMessage(session, id)) {
      log::Printf("Live Mode: queued text {} of session {} was named as not run and taken out of the queue", id,
                  session);
    }
  }
}

// Moves entries from the bots' queues to their handlers until the context ends. The bots are
// copied once at the start and used for the whole loop.
void Controller::ListenForMessages(const base::Context& ctx) {
  std::shared_ptr<TelegramMessenger> tg;
  std::shared_ptr<DiscordMessenger> dc;
  {
    std::shared_lock lock(mu_);
    tg = tg_;
    dc = dc_;
  }
  // One signal watches all the queues, so the loop can sleep on a single wait whichever bot an
  // entry comes from.
  auto signal = std::make_shared<Signal>();
  if (tg) {
    tg->Responses().Watch(signal);
    tg->Callbacks().Watch(signal);
  }
  if (dc) {
    dc->Responses().Watch(signal);
    dc->Callbacks().Watch(signal);
  }
  // When several queues hold entries, one is taken at random, so no messenger starves
  // another.
  std::minstd_rand pick(std::random_device{}());
  while (!ctx.Done()) {
    // Read before the queue sizes. An entry that arrives after its queue was found empty then
    // changes the count from the one passed to Wait, and the loop does not sleep through it.
    const uint64_t seen = signal->Count();
    enum Kind { kDiscordCallback, kDiscordMessage, kTelegramCallback, kTelegramMessage };
    std::vector<Kind> ready;
    if (dc && dc->Callbacks().Size() > 0) ready.push_back(kDiscordCallback);
    if (dc && dc->Responses().Size() > 0) ready.push_back(kDiscordMessage);
    if (tg && tg->Callbacks().Size() > 0) ready.push_back(kTelegramCallback);
    if (tg && tg->Responses().Size() > 0) ready.push_back(kTelegramMessage);
    if (ready.empty()) {
      // A false result ends the listener. Otherwise the loop starts over, reads the count again
      // and looks at each queue afresh.
      if (!signal->Wait(ctx, seen)) return;
      continue;
    }
    // The list is not empty here, so the remainder is defined. With a Discord and a Telegram
    // message ready, a draw of 7 gives 7 % 2 = 1 and takes the Telegram one.
    switch (ready[pick() % ready.size()]) {
      case kDiscordCallback:
        // Presses are handled on this loop itself, one after another, so a handler that takes long
        // holds up the other queues. Messages get tasks of their own.
        if (auto ev = dc->Callbacks().TryPop()) HandleDiscordCallback(ctx, *ev);
        break;
      case kDiscordMessage:
        if (auto msg = dc->Responses().TryPop()) {
          // The ticket is taken on the loop, not in the task, because tasks may begin in any order
          // while the loop sees the messages as they were queued.
          auto ticket = intake_.Take(state::Key(state::MessengerTarget{.Platform = "discord",
                                                                       .GuildID = msg->GuildID,
                                                                       .ChannelID = msg->ChannelID,
                                                                       .ThreadID = msg->ThreadID,
                                                                       .UserID = msg->UserID}));
          tasks_.Spawn("discord-message", ctx,
                       [this, m = std::move(*msg), t = std::move(ticket)](const base::Context& c) mutable {
                         // The ticket is moved on into the handler, which thereby decides when the
                         // next message may enter; the lambda is mutable for that move. If Wait
                         // returns false, the message is not handled.
                         if (t.Wait(c)) HandleDiscordMessage(c, m, std::move(t));
                       });
        }
        break;
      case kTelegramCallback:
        if (auto ev = tg->Callbacks().TryPop()) HandleTelegramCallback(ctx, *ev);
        break;
      case kTelegramMessage:
        if (auto msg = tg->Responses().TryPop()) {
          // A chat's texts enter the road in the order they came, each on a task of its own.
          auto ticket = intake_.Take(fmt::format("telegram:chat:{}", msg->ChatID));
          // Two texts of chat 42 share the key "telegram:chat:42" and enter one after the other,
          // while a text of chat 43 has a key of its own and does not wait for them.
          tasks_.Spawn("telegram-message", ctx,
                       [this, m = std::move(*msg), t = std::move(ticket)](const base::Context& c) mutable {
                         if (t.Wait(c)) HandleTelegramMessage(c, m, std::move(t));
                       });
        }
        break;
    }
  }
}

}  // namespace quorvane::livemode
