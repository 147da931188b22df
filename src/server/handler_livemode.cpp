// Live-mode control: the handler owns the live-mode controller, relays its events to
// the clients and serves set_live_mode, get_live_mode_status, set_remote_session_start.
#include <fmt/format.h>

#include "agent/controller.hpp"
#include "agent/session/chat_view.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "host/host.hpp"
#include "livemode/controller.hpp"
#include "server/handler.hpp"
#include "server/payload.hpp"

namespace quorvane::server {

using base::Json;

void Handler::SetLiveMode(const livemode::Config& config, livemode::MessengerFactory* messengers,
                          std::shared_ptr<livemode::Controller> controller) {
  {
    // Each mutex is held by itself here. Elsewhere config_mu_ is taken while init_mu_ is held, so
    // taking init_mu_ inside this block could deadlock.
    std::lock_guard lock(config_mu_);
    live_config_ = std::make_unique<livemode::Config>(config);
  }
  messengers_ = messengers;
  std::lock_guard lock(init_mu_);
  // The controller is only stored. Its callbacks are wired and it is started later, by
  // SetLiveModeEventWriter or EnsureLiveModeLocked.
  live_.store(std::move(controller));
}

void Handler::SetLiveModeDaemon(bool daemon) {
  // The flag is remembered even with no controller, because AttachLiveModeLocked passes it to one
  // made later.
  live_daemon_.store(daemon);
  if (auto live = live_.load()) live->SetDaemon(daemon);
}

void Handler::SetLiveModeEventWriter(ResponseWriter* writer) {
  // The writer is stored before the controller starts, so events raised by the start already reach
  // it. It is kept as a bare pointer and must stay valid until another one, or null, replaces it.
  live_events_.store(writer);
  if (auto live = live_.load()) {
    WireLiveModeCallbacks(*live);
    live->Start(LiveContext());
  }
}

void Handler::SendLiveModeEvent(const RPCMessage& msg) {
  // The writer is looked up for each event, so a replaced one takes effect at once. Without a
  // writer the event goes to the host, and without a host it is dropped.
  if (auto* w = live_events_.load()) {
    w->Send(msg);
  } else if (host_) {
    host_->SendMessage(msg);
  }
}

// The callbacks hold `this`, so the handler must outlive the controller's use of them. Each gets
// its own copy of `event`, which builds a message with only type and payload set, as it answers no
// request.
void Handler::WireLiveModeCallbacks(livemode::Controller& live) {
  auto event = [this](const char* type, Json payload) {
    RPCMessage m;
    m.Type = type;
    m.Payload = protocol::EncodeRPC(payload);
    SendLiveModeEvent(m);
  };
  live.SetOnStatusUpdate([event](const livemode::Status& s) { event("live_mode_status", livemode::ToJson(s)); });
  live.SetOnActivity([event](const livemode::HalvoActivity& a) {
    event("halvo_activity", detail::Sorted({{"stage", a.Stage},
                                            {"source", a.Source},
                                            {"username", a.Username},
                                            {"preview", a.Preview}}));
  });
  live.SetOnChatUpdate([event](const agent::ChatUpdate& u) {
    // An update without a message has nothing to show here. The payload carries the message alone,
    // without the run_id, session_id and usage that PushChatUpdate adds.
    if (!u.Message) return;
    event("chat_update", detail::Sorted({{"message", agent::session::ToJson(*u.Message)}}));
  });
  // A messenger text that comes before any client request makes the agent as that
  // request would have.
  live.SetAgentSource([this]() -> base::Result<agent::Controller*> {
    // Settings are reloaded first so that credentials saved since the last request count in the
    // check after it. Each step needs the one before, and the first failure ends the attempt with
    // its reason.
    ReloadChangedSettings();
    if (auto failure = CheckCredentials()) return base::Fail(*failure);
    auto agent = LazyInitAgent();
    if (!agent) return base::Fail(fmt::format("Failed to initialize AI provider: {}", agent.error()));
    if (auto failure = SyncAgentProvider(**agent)) return base::Fail(*failure);
    agent::Controller* c = (*agent)->AgentController();
    if (!c) return base::Fail("the agent cannot take messenger texts");
    // Connected both ways when it was made; again here, for an agent made before live mode.
    ConnectLiveMode(live_.load(), agent->get());
    return c;
  });
}

// Without a bot token this returns quietly and makes nothing. Otherwise the controller is made and
// started under init_mu_, and a copy of the pointer is taken out so that enabling, if asked for,
// happens after the lock is released.
void Handler::StartLiveMode(bool enable) {
  std::shared_ptr<livemode::Controller> live;
  {
    std::lock_guard lock(init_mu_);
    if (!LiveModeConfigured()) return;
    auto made = EnsureLiveModeLocked();
    if (!made) {
      base::log::Printf("Live mode unavailable: {}", made.error());
      return;
    }
    live = *made;
  }
  if (enable) live->Enable(LiveContext());
}

// Sets both directions or neither, and so can be called when one side does not exist yet; whoever
// makes the other side calls it again.
void Handler::ConnectLiveMode(const std::shared_ptr<livemode::Controller>& live, Agent* agent) {
  agent::Controller* c = agent ? agent->AgentController() : nullptr;
  if (!live || !c) return;
  c->SetLiveMode(live);
  live->SetAgent(c);
}

// The caller must hold init_mu_. The daemon flag, callbacks and agent are set before Start, so a
// controller never starts without its events being relayed.
void Handler::AttachLiveModeLocked(std::shared_ptr<livemode::Controller> live) {
  live_.store(live);
  live->SetDaemon(live_daemon_.load());
  WireLiveModeCallbacks(*live);
  ConnectLiveMode(live, CurrentAgent().get());
  live->Start(LiveContext());
}

// The caller must hold init_mu_, which stops two requests from each making a controller. One that
// exists is wired again, started and returned with the configuration it was made with; new
// configuration takes effect only through RecreateLiveModeLocked.
base::Result<std::shared_ptr<livemode::Controller>> Handler::EnsureLiveModeLocked() {
  if (auto live = live_.load()) {
    WireLiveModeCallbacks(*live);
    live->Start(LiveContext());
    return live;
  }
  livemode::Config copy;
  {
    std::lock_guard lock(config_mu_);
    if (!live_config_) live_config_ = std::make_unique<livemode::Config>();
    // Copied so that config_mu_ is free again before the controller is built.
    copy = *live_config_;
  }
  auto agent = CurrentAgent();
  agent::Controller* c = agent ? agent->AgentController() : nullptr;
  auto made = livemode::New(copy, c, {.messengers = messengers_, .answer_while_disabled = true});
  if (!made) return base::Fail(made.error());
  AttachLiveModeLocked(*made);
  return *made;
}

base::Status Handler::RecreateLiveModeLocked(bool reenable, std::shared_ptr<livemode::Controller>& retired) {
  // The exchange empties live_ in one step, so EnsureLiveModeLocked below makes a new controller
  // instead of returning the old one. If there was none, `retired` is left untouched.
  if (auto old = live_.exchange(nullptr)) {
    old->Disable(LiveContext());
    // Detached both ways before it goes, so it never outlives what it points at.
    if (auto agent = CurrentAgent(); agent && agent->AgentController()) agent->AgentController()->SetLiveMode(nullptr);
    old->SetAgent(nullptr);
    old->SetAgentSource(nullptr);
    // Destroyed by the caller once the lock is released: its tasks, joined then, may be
    // waiting for the lock to make the agent.
    retired = std::move(old);
  }
  // With the last token removed this is a success that leaves no controller, and GetLiveModeStatus
  // then answers from the settings.
  if (!LiveModeConfigured()) return base::Ok();
  auto live = EnsureLiveModeLocked();
  if (!live) return base::Fail(live.error());
  if (!reenable) return base::Ok();
  // Enabling does not fail: a bot that cannot connect reports it in its channel.
  (*live)->Enable(LiveContext());
  return base::Ok();
}

bool Handler::LiveModeConfigured() {
  std::lock_guard lock(config_mu_);
  if (!live_config_) live_config_ = std::make_unique<livemode::Config>();
  // One token is enough, and one made only of blanks does not count. A chat or application id
  // alone is not enough to start a bot, though GetLiveModeStatus reports its channel as
  // configured.
  return !detail::Blank(live_config_->TelegramToken) || !detail::Blank(live_config_->DiscordToken);
}

livemode::Status Handler::GetLiveModeStatus() {
  if (auto live = live_.load()) return live->GetStatus();
  std::string telegram_token, discord_token, application_id;
  int64_t chat_id = 0;
  bool remote = false;
  if (settings_) {
    const auto lm = settings_->Get().live_mode;
    telegram_token = lm.telegram_token;
    chat_id = lm.telegram_chat_id;
    discord_token = lm.discord_token;
    application_id = lm.discord_application_id;
    remote = lm.allow_remote_session_start;
  }
  {
    std::lock_guard lock(config_mu_);
    if (live_config_) {
      const auto& c = *live_config_;
      // Values set in the handler's configuration win over the settings, while empty or zero ones
      // let the settings through: a chat id of 42 in the settings and 0 here stays 42. The remote
      // flag has no unset state, so it is taken over whatever it is.
      if (!c.TelegramToken.empty()) telegram_token = c.TelegramToken;
      if (c.TelegramChatID != 0) chat_id = c.TelegramChatID;
      if (!c.DiscordToken.empty()) discord_token = c.DiscordToken;
      if (!c.DiscordApplicationID.empty()) application_id = c.DiscordApplicationID;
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

RPCMessage StatusReply(const RPCMessage& msg, const Json& payload) { return Reply(msg, "live_mode_status", payload); }

}  // namespace

void Handler::HandleSetLiveMode(const RPCMessage& msg, ResponseWriter& w) {
  auto obj = detail::PayloadObject(msg);
  bool enabled = false;
  base::Status st = obj ? detail::ReadBool(*obj, "enabled", enabled) : base::Status(base::Fail(obj.error()));
  if (!st) {
    w.Send(PlainFailure(msg, st.error().message()));
    return;
  }
  // Starts as a failure only because the variable has to exist outside the locked block, which
  // replaces it. Switching the bots on or off then runs without init_mu_.
  base::Result<std::shared_ptr<livemode::Controller>> live = base::Fail("");
  {
    std::lock_guard lock(init_mu_);
    live = EnsureLiveModeLocked();
  }
  if (!live) {
    // A controller that cannot be made is reported as a live_mode_status with `enabled` false, so
    // clients handle it like other status replies; a bad payload above gets a plain failure.
    w.Send(StatusReply(msg, detail::Sorted({{"enabled", false}, {"error", live.error().message()}})));
    return;
  }
  // A bot that cannot connect reports it in its channel of the status.
  const livemode::Status status = enabled ? (*live)->Enable(LiveContext()) : (*live)->Disable(LiveContext());
  w.Send(StatusReply(msg, livemode::ToJson(status)));
}

void Handler::HandleGetLiveStatus(const RPCMessage& msg, ResponseWriter& w) {
  w.Send(StatusReply(msg, livemode::ToJson(GetLiveModeStatus())));
}

void Handler::HandleSetRemoteStart(const RPCMessage& msg, ResponseWriter& w) {
  auto obj = detail::PayloadObject(msg);
  bool enabled = false;
  base::Status st = obj ? detail::ReadBool(*obj, "enabled", enabled) : base::Status(base::Fail(obj.error()));
  if (!st) {
    w.Send(PlainFailure(msg, st.error().message()));
    return;
  }
  {
    std::lock_guard lock(config_mu_);
    // The flag lives in up to three places: this configuration, used for a controller made later,
    // the saved settings, and the running controller. All three are updated so that the status
    // sent at the end agrees with them.
    if (live_config_) live_config_->AllowRemoteSessionStart = enabled;
  }
  if (settings_) {
    if (auto saved = settings_->Update([&](config::Settings& s) { s.live_mode.allow_remote_session_start = enabled; });
        !saved) {
      w.Send(PlainFailure(msg, saved.error().message()));
      return;
    }
  }
  if (auto live = live_.load()) live->SetAllowRemoteSessionStart(enabled);
  w.Send(StatusReply(msg, livemode::ToJson(GetLiveModeStatus())));
}

}  // namespace quorvane::server
