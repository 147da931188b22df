// Live-mode control (live_requests.hpp).
#include "server/live_requests.hpp"

#include <fmt/format.h>

#include "agent/session/chat_view.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "config/settings.hpp"
#include "host/host.hpp"
#include "livemode/controller.hpp"
#include "server/payload.hpp"
#include "server/requests.hpp"
#include "server/settings_requests.hpp"
#include "whisper/transcriber.hpp"

namespace quorvane::server {

using base::Json;

// Switches live mode on and off for clients and keeps one controller tied to the configuration,
// the current agent and the event stream. The controller is made on demand by EnsureLocked, then
// wired, connected to the agent's chat port and started; its callbacks come back here and leave
// through SendEvent. Making, replacing and connecting it happen under live_mu_, while the
// configuration has config_mu_, which may be taken inside live_mu_ but not the other way round. A
// controller that is let go is released after live_mu_ is unlocked, because its tasks may need
// that lock to finish.
LiveRequests::LiveRequests(const RequestBasis& basis, SettingsRequests& settings)
    : basis_(basis), settings_(settings) {}

// The callbacks set by WireCallbacks hold this object's address, so the controller is let go
// before the members they use are destroyed.
LiveRequests::~LiveRequests() { Detach(); }

void LiveRequests::Register(RouteTable& routes) {
  routes.Add("set_live_mode", this, &LiveRequests::HandleSetLiveMode);
  routes.Add("set_remote_session_start", this, &LiveRequests::HandleSetRemoteStart);
  routes.Add("get_live_mode_status", this, &LiveRequests::HandleGetLiveStatus);
  routes.Add("audio_start", this, &LiveRequests::HandleAudioStart);
  routes.Add("audio_chunk", this, &LiveRequests::HandleAudioChunk);
  routes.Add("audio_stop", this, &LiveRequests::HandleAudioStop);
}

// Only stores what it is given. The controller gets its callbacks and is started later, by
// SetEventWriter or by the first EnsureLocked.
void LiveRequests::SetLiveMode(const livemode::Config& config, livemode::MessengerFactory* messengers,
                               std::shared_ptr<livemode::Controller> controller) {
  {
    // This lock ends before live_mu_ is taken below; holding both here would reverse the order
    // used by Start and Restart and could deadlock.
    std::lock_guard lock(config_mu_);
    config_ = std::make_unique<livemode::Config>(config);
  }
  messengers_ = messengers;
  std::lock_guard lock(live_mu_);
  live_.store(std::move(controller));
}

// The flag is kept as well as passed on, so that AttachLocked can give it to a controller made
// later.
void LiveRequests::SetDaemon(bool daemon) {
  daemon_.store(daemon);
  if (auto live = live_.load()) live->SetDaemon(daemon);
}

// Wires and starts a controller that is already there; one made later gets both in AttachLocked.
void LiveRequests::SetEventWriter(ResponseWriter* writer) {
  events_.store(writer);
  if (auto live = live_.load()) {
    WireCallbacks(*live);
    live->Start(basis_.root);
  }
}

// The writer is looked up for each event, so a new one takes effect without wiring the callbacks
// again. With no writer the event goes to the host, and with neither it is dropped.
void LiveRequests::SendEvent(const RPCMessage& msg) {
  if (auto* w = events_.load()) {
    w->Send(msg);
  } else if (basis_.host) {
    basis_.host->SendMessage(msg);
  }
}

void LiveRequests::WireCallbacks(livemode::Controller& live) {
  auto event = [this](const char* type, Json payload) {
    RPCMessage m;
    m.Type = type;
    m.Payload = protocol::EncodeRPC(payload);
    SendEvent(m);
  };
  live.SetOnStatusUpdate([event](const livemode::Status& s) { event("live_mode_status", livemode::ToJson(s)); });
  live.SetOnActivity([event](const livemode::HalvoActivity& a) {
    event("halvo_activity",
          detail::Sorted({{"stage", a.Stage}, {"source", a.Source}, {"username", a.Username}, {"preview", a.Preview}}));
  });
  live.SetOnChatUpdate([event](const agent::ChatUpdate& u) {
    // An update without a message has nothing to show and sends no event.
    if (!u.Message) return;
    event("chat_update", detail::Sorted({{"message", agent::session::ToJson(*u.Message)}}));
  });
  // A messenger text that comes before any client request makes the agent as that
  // request would have.
  live.SetAgentSource([this]() -> base::Result<agent::ChatPort*> {
    // This callback may make the agent and then takes live_mu_ in Connect. A thread that held
    // live_mu_ while waiting for the controller's tasks would therefore deadlock.
    auto agent = settings_.AgentForRun();
    if (!agent) return base::Fail(agent.error());
    agent::ChatPort* chat = (*agent)->Ports().chat;
    if (!chat) return base::Fail("the agent cannot take messenger texts");
    // Connected both ways when it was made; again here, for an agent made before live mode.
    Connect(**agent);
    return chat;
  });
}

// Does nothing when no token is configured. With `enable` false the controller is still made,
// connected and started, but not enabled.
void LiveRequests::Start(bool enable) {
  std::shared_ptr<livemode::Controller> live;
  {
    std::lock_guard lock(live_mu_);
    if (!Configured()) return;
    auto made = EnsureLocked();
    if (!made) {
      base::log::Printf("Live mode unavailable: {}", made.error());
      return;
    }
    live = *made;
  }
  // Runs after the lock is released; the local pointer keeps the controller alive even if another
  // thread replaces it meanwhile.
  if (enable) live->Enable(basis_.root);
}

void LiveRequests::Connect(Agent& agent) {
  // Under the lock, so a controller being replaced is never connected after its
  // successor.
  std::lock_guard lock(live_mu_);
  ConnectLocked(agent);
}

// The caller holds live_mu_. Links both directions or neither: without a controller or a chat port
// nothing is changed.
void LiveRequests::ConnectLocked(Agent& agent) {
  auto live = live_.load();
  agent::ChatPort* chat = agent.Ports().chat;
  if (!live || !chat) return;
  chat->SetLiveMode(live);
  live->SetAgent(chat);
}

// Called with live_mu_ held. The source is cleared along with the agent, so the controller has no
// way left to ask this object for another one.
void LiveRequests::DetachFromAgent(livemode::Controller& live) {
  if (auto agent = basis_.agents->CurrentAgent()) {
    if (agent::ChatPort* chat = agent->Ports().chat) chat->SetLiveMode(nullptr);
  }
  live.SetAgent(nullptr);
  live.SetAgentSource(nullptr);
}

void LiveRequests::Detach() {
  std::shared_ptr<livemode::Controller> live;
  {
    std::lock_guard lock(live_mu_);
    // Taking the pointer out in one step means a second Detach finds null and does nothing, and
    // later readers of live_ see no controller.
    live = live_.exchange(nullptr);
    if (live) DetachFromAgent(*live);
  }
  // Its tasks are joined outside the lock: a text may be making the agent.
  live.reset();
}

// The caller holds live_mu_. The order matters: ConnectLocked reads live_, so the controller is
// stored first, and the daemon flag, callbacks and agent are in place before it starts.
void LiveRequests::AttachLocked(std::shared_ptr<livemode::Controller> live) {
  live_.store(live);
  live->SetDaemon(daemon_.load());
  WireCallbacks(*live);
  if (auto agent = basis_.agents->CurrentAgent()) ConnectLocked(*agent);
  live->Start(basis_.root);
}

// The caller holds live_mu_. An existing controller is wired and started again and returned as it
// is, without applying configuration edits made since. If making one fails, live_ stays null and
// the next call tries again.
base::Result<std::shared_ptr<livemode::Controller>> LiveRequests::EnsureLocked() {
  if (auto live = live_.load()) {
    WireCallbacks(*live);
    live->Start(basis_.root);
    return live;
  }
  // Copied so that config_mu_ is free again while the controller is made.
  livemode::Config copy;
  {
    std::lock_guard lock(config_mu_);
    if (!config_) config_ = std::make_unique<livemode::Config>();
    copy = *config_;
  }
  auto agent = basis_.agents->CurrentAgent();
  // May be null when no agent exists yet; the agent source set by WireCallbacks supplies one when
  // it is needed.
  agent::ChatPort* chat = agent ? agent->Ports().chat : nullptr;
  auto made = livemode::New(copy, chat, {.messengers = messengers_, .answer_while_disabled = true});
  if (!made) return base::Fail(made.error());
  AttachLocked(*made);
  return *made;
}

// The caller holds live_mu_ and must release it before destroying `retired`. If the edit removed
// both tokens, the old controller goes, none replaces it and the result is Ok.
base::Status LiveRequests::RecreateLocked(bool reenable, std::shared_ptr<livemode::Controller>& retired) {
  if (auto old = live_.exchange(nullptr)) {
    old->Disable(basis_.root);
    // Detached both ways before it goes, so it never outlives what it points at.
    DetachFromAgent(*old);
    // Destroyed by the caller once the lock is released: its tasks, joined then, may be
    // waiting to make the agent.
    retired = std::move(old);
  }
  if (!Configured()) return base::Ok();
  auto live = EnsureLocked();
  if (!live) return base::Fail(live.error());
  if (!reenable) return base::Ok();
  // Enabling does not fail: a bot that cannot connect reports it in its channel.
  (*live)->Enable(basis_.root);
  return base::Ok();
}

base::Status LiveRequests::Restart(bool reenable) {
  std::shared_ptr<livemode::Controller> retired;
  base::Status st = base::Ok();
  {
    std::lock_guard lock(live_mu_);
    st = RecreateLocked(reenable, retired);
  }
  retired.reset();
  return st;
}

// Tells whether live mode is enabled now, false when there is no controller. Without a chat id the
// controller keeps the one it has.
bool LiveRequests::Saving(std::optional<int64_t> chat_id) {
  {
    std::lock_guard lock(config_mu_);
    if (!config_) config_ = std::make_unique<livemode::Config>();
  }
  auto live = live_.load();
  if (live && chat_id) live->SetChatID(*chat_id);
  return live && live->GetStatus().Enabled;
}

// `edit` runs under config_mu_, so it must not call methods here that take that lock, such as
// Status or Configured. EnsureLocked builds from a copy, so a controller it made sees the edit
// only after Restart.
void LiveRequests::EditConfig(const std::function<void(livemode::Config&)>& edit) {
  std::lock_guard lock(config_mu_);
  if (!config_) config_ = std::make_unique<livemode::Config>();
  edit(*config_);
}

// Unlike Configured, this creates no configuration; with none set the answer is false.
bool LiveRequests::Available() {
  std::lock_guard lock(config_mu_);
  return config_ && (!config_->TelegramToken.empty() || !config_->DiscordToken.empty());
}

// The next EnsureTranscriber builds one from the settings of that moment. A transcription under
// way holds its own pointer and keeps its transcriber.
void LiveRequests::DropTranscriber() {
  std::lock_guard lock(transcriber_mu_);
  transcriber_.reset();
}

bool LiveRequests::Configured() {
  std::lock_guard lock(config_mu_);
  if (!config_) config_ = std::make_unique<livemode::Config>();
  return !detail::Blank(config_->TelegramToken) || !detail::Blank(config_->DiscordToken);
}

// A controller reports for itself. Without one the status is put together from the saved settings,
// overridden by the configuration where that has a value: a saved chat id of 42 stays with a
// configured 0 and becomes 7 with a configured 7.
livemode::Status LiveRequests::Status() {
  if (auto live = live_.load()) return live->GetStatus();
  std::string telegram_token, discord_token, application_id;
  int64_t chat_id = 0;
  bool remote = false;
  if (basis_.settings) {
    const auto lm = basis_.settings->Get().live_mode;
    telegram_token = lm.telegram_token;
    chat_id = lm.telegram_chat_id;
    discord_token = lm.discord_token;
    application_id = lm.discord_application_id;
    remote = lm.allow_remote_session_start;
  }
  {
    std::lock_guard lock(config_mu_);
    if (config_) {
      const auto& c = *config_;
      if (!c.TelegramToken.empty()) telegram_token = c.TelegramToken;
      if (c.TelegramChatID != 0) chat_id = c.TelegramChatID;
      if (!c.DiscordToken.empty()) discord_token = c.DiscordToken;
      if (!c.DiscordApplicationID.empty()) application_id = c.DiscordApplicationID;
      // Taken without a test, since a bool has no empty value: saved true and configured false
      // give false.
      remote = c.AllowRemoteSessionStart;
    }
  }
  livemode::Status s;
  s.AllowRemoteSessionStart = remote;
  s.Channels["telegram"] = {.Configured = !detail::Blank(telegram_token) || chat_id != 0, .Label = "Telegram"};
  s.Channels["discord"] = {.Configured = !detail::Blank(discord_token) || !detail::Blank(application_id),
                           .Label = "Discord"};
  return s;
}

namespace {

// The same type as the status event sent by WireCallbacks, but tied to the request it answers.
RPCMessage StatusReply(const RPCMessage& msg, const Json& payload) { return Reply(msg, "live_mode_status", payload); }

// The payload's `enabled`; nullopt after answering a payload that does not decode.
std::optional<bool> EnabledOrAnswer(const RPCMessage& msg, ResponseWriter& w) {
  auto obj = detail::PayloadObject(msg);
  bool enabled = false;
  base::Status st = obj ? detail::ReadBool(*obj, "enabled", enabled) : base::Status(base::Fail(obj.error()));
  if (!st) {
    w.Send(PlainFailure(msg, st.error().message()));
    return std::nullopt;
  }
  return enabled;
}

}  // namespace

void LiveRequests::HandleSetLiveMode(const RPCMessage& msg, ResponseWriter& w) {
  auto enabled = EnabledOrAnswer(msg, w);
  if (!enabled) return;
  // The empty failure is a placeholder that EnsureLocked's result replaces. It is declared outside
  // the block so that the lock is released before Enable or Disable runs.
  base::Result<std::shared_ptr<livemode::Controller>> live = base::Fail("");
  {
    std::lock_guard lock(live_mu_);
    live = EnsureLocked();
  }
  // A controller that cannot be made is reported as a status with enabled false and the error
  // text, not as a plain failure.
  if (!live) {
    w.Send(StatusReply(msg, detail::Sorted({{"enabled", false}, {"error", live.error().message()}})));
    return;
  }
  // A bot that cannot connect reports it in its channel of the status.
  const livemode::Status status = *enabled ? (*live)->Enable(basis_.root) : (*live)->Disable(basis_.root);
  w.Send(StatusReply(msg, livemode::ToJson(status)));
}

void LiveRequests::HandleGetLiveStatus(const RPCMessage& msg, ResponseWriter& w) {
  w.Send(StatusReply(msg, livemode::ToJson(Status())));
}

void LiveRequests::HandleSetRemoteStart(const RPCMessage& msg, ResponseWriter& w) {
  auto enabled = EnabledOrAnswer(msg, w);
  if (!enabled) return;
  {
    std::lock_guard lock(config_mu_);
    if (config_) config_->AllowRemoteSessionStart = *enabled;
  }
  if (basis_.settings) {
    if (auto saved =
            basis_.settings->Update([&](config::Settings& s) { s.live_mode.allow_remote_session_start = *enabled; });
        !saved) {
      w.Send(PlainFailure(msg, saved.error().message()));
      return;
    }
  }
  // Reached only when the save succeeded or there are no settings to save to. It comes before
  // Status(), which asks the controller first, so the answer is read after the change.
  if (auto live = live_.load()) live->SetAllowRemoteSessionStart(*enabled);
  w.Send(StatusReply(msg, livemode::ToJson(Status())));
}

}  // namespace quorvane::server
