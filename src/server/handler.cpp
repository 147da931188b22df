#include "server/handler.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/log.hpp"
#include "host/host.hpp"
#include "livemode/controller.hpp"
#include "server/batch_requests.hpp"
#include "server/chat_requests.hpp"
#include "server/extension_requests.hpp"
#include "server/index_requests.hpp"
#include "server/live_requests.hpp"
#include "server/requests.hpp"
#include "server/safety_requests.hpp"
#include "server/settings_requests.hpp"

namespace quorvane::server {

RPCMessage Reply(const RPCMessage& req, std::string type, const base::Json& payload) {
  RPCMessage m;
  m.ID = req.ID;
  m.Type = std::move(type);
  m.Payload = protocol::EncodeRPC(payload);
  return m;
}

RPCMessage PlainFailure(const RPCMessage& req, std::string error) {
  RPCMessage m;
  m.ID = req.ID;
  m.Error = std::move(error);
  return m;
}

RPCMessage ResponseFailure(const RPCMessage& req, std::string error) {
  RPCMessage m = PlainFailure(req, std::move(error));
  m.Type = "response";
  return m;
}

// ------------------------------------------------------------------ shared pieces

void RouteTable::Add(std::string_view type, Route route) {
  auto [it, added] = routes_.emplace(std::string(type), std::move(route));
  if (!added) base::log::Warnf("request type {} registered twice; the first route stays", type);
}

const Route* RouteTable::Find(std::string_view type) const {
  auto it = routes_.find(type);
  return it == routes_.end() ? nullptr : &it->second;
}

std::string RequestBasis::Workspace() const {
  if (!workspace.empty()) return workspace;
  if (host) return host->GetCWD();
  if (auto agent = agents ? agents->CurrentAgent() : nullptr) return agent->Ports().workspace;
  return {};
}

std::shared_ptr<Agent> AgentOrAnswer(AgentAccess& agents, const RPCMessage& msg, ResponseWriter& w,
                                     std::string_view prefix) {
  auto agent = agents.LazyInitAgent();
  if (!agent) {
    w.Send(PlainFailure(msg, std::string(prefix) + agent.error().message()));
    return nullptr;
  }
  return *agent;
}

bool BusySessions::TryMark(const std::string& session_id, const std::string& run_id) {
  std::unique_lock lock(mu_);
  return runs_.try_emplace(session_id, run_id).second;
}

void BusySessions::Set(const std::string& session_id, const std::string& run_id, bool active) {
  std::unique_lock lock(mu_);
  if (active) {
    runs_[session_id] = run_id;
  } else {
    runs_.erase(session_id);
  }
}

bool BusySessions::IsActive(const std::string& session_id) const {
  std::shared_lock lock(mu_);
  return runs_.contains(session_id);
}

bool BusySessions::Any() const {
  std::shared_lock lock(mu_);
  return !runs_.empty();
}

// ------------------------------------------------------------------ the handler

Handler::Handler(base::Context root, AgentFactory factory, provider::ProviderConfig provider,
                 config::ProvidersManager* providers)
    : basis_(std::make_unique<RequestBasis>(RequestBasis{.root = std::move(root), .agents = this})),
      factory_(std::move(factory)),
      settings_(std::make_unique<SettingsRequests>(*basis_, busy_, std::move(provider), providers)),
      safety_(std::make_unique<SafetyRequests>(*basis_)),
      indexes_(std::make_unique<IndexRequests>(*basis_, *settings_)),
      extensions_(std::make_unique<ExtensionRequests>(*basis_)),
      live_(std::make_unique<LiveRequests>(*basis_, *settings_)),
      batch_(std::make_unique<BatchRequests>(*basis_, *safety_)),
      chat_(std::make_unique<ChatRequests>(*basis_, *settings_, busy_)),
      routes_(std::make_unique<RouteTable>()) {
  settings_->SetLiveRequests(live_.get());
  chat_->Register(*routes_);
  settings_->Register(*routes_);
  safety_->Register(*routes_);
  indexes_->Register(*routes_);
  extensions_->Register(*routes_);
  batch_->Register(*routes_);
  live_->Register(*routes_);
}

Handler::~Handler() {
  // Background answers end first; then the batch workers, which run on the agent; then
  // live mode, detached from the agent; then the agent, whose event listener records
  // into the families.
  StopBackground();
  batch_->StopRunner();
  live_->Detach();
  std::lock_guard lock(init_mu_);
  agent_.store(nullptr);
}

void Handler::SetCommandEventLog(std::filesystem::path path) { chat_->SetCommandEventLog(std::move(path)); }
void Handler::SetSessionStore(SessionStore* store) { chat_->SetSessionStore(store); }
void Handler::SetSettingsStore(config::Store* settings) {
  basis_->settings = settings;
  settings_->SettingsStoreSet();
}
config::Store* Handler::SettingsStore() const { return basis_->settings; }
void Handler::SetWorkspace(std::string dir) { basis_->workspace = std::move(dir); }
void Handler::SetOnBatchEvent(BatchEventSink sink) { batch_->SetOnBatchEvent(std::move(sink)); }
void Handler::SetAgentConfig(std::shared_ptr<agent::Config> config) { settings_->SetAgentConfig(std::move(config)); }
void Handler::SetHost(std::shared_ptr<host::Host> host) { basis_->host = std::move(host); }
void Handler::SetExtensions(std::shared_ptr<mcp::Hub> hub, std::shared_ptr<workflow::Manager> workflows) {
  extensions_->SetExtensions(std::move(hub), std::move(workflows));
}
void Handler::SetLiveMode(const livemode::Config& config, livemode::MessengerFactory* messengers,
                          std::shared_ptr<livemode::Controller> controller) {
  live_->SetLiveMode(config, messengers, std::move(controller));
}
void Handler::SetLiveModeDaemon(bool daemon) { live_->SetDaemon(daemon); }
void Handler::StartLiveMode(bool enable) { live_->Start(enable); }
void Handler::SetLiveModeEventWriter(ResponseWriter* writer) { live_->SetEventWriter(writer); }
livemode::Status Handler::GetLiveModeStatus() { return live_->Status(); }
provider::ProviderConfig Handler::Provider() const { return settings_->Provider(); }

void Handler::StopBackground() {
  indexes_->StopBackground();
  extensions_->StopBackground();
}

void Handler::ConnectionClosed(const ResponseWriter& writer) { live_->ConnectionClosed(writer); }

void Handler::HandleMessage(const RPCMessage& msg, ResponseWriter& writer) {
  if (const Route* route = routes_->Find(msg.Type)) return (*route)(msg, writer);
  // Request families not served by this build answer as unknown.
  base::log::Printf("[Handler] Unknown message type: {} (id={})", msg.Type, msg.ID.text);
  if (msg.ID.text == "\"\"") return;
  writer.Send(ResponseFailure(msg, fmt::format("Unknown message type: {}", msg.Type)));
}

void Handler::RecordProviderEvent(const std::string& type, const base::Json& payload) {
  settings_->RecordProviderEvent(type, payload);
}

void Handler::HandleAgentEvent(const std::string& type, const base::Json& payload) {
  RecordProviderEvent(type, payload);
  if (on_event_) on_event_(type, payload);
}

base::Result<std::shared_ptr<Agent>> Handler::LazyInitAgent() {
  if (auto made = agent_.load()) return made;
  // One creation at a time; the requests that only read the agent never wait for it.
  std::lock_guard lock(init_mu_);
  if (auto made = agent_.load()) return made;
  if (!factory_) return base::Fail("no agent factory");
  settings_->RefreshProviderFromSettings();
  const provider::ProviderConfig made_with = settings_->Provider();
  base::log::Printf("Initializing agent controller with provider {} ({})", made_with.Provider, made_with.Model);
  auto made = factory_();
  if (!made) return base::Fail(made.error());
  if (!*made) return base::Fail("agent factory returned no agent");
  agent_.store(*made);
  settings_->AgentMade(made_with);
  live_->Connect(**made);
  extensions_->AgentMade(**made);
  return *made;
}

std::shared_ptr<Agent> Handler::CurrentAgent() const { return agent_.load(); }

}  // namespace quorvane::server
