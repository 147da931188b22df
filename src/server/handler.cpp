/*
 * Serves the daemon's RPC requests: the message type picks a method from one table, and that
 * method decodes the payload, calls the agent or a store and sends a reply carrying the request's
 * id. The agent is made on first need under a lock; requests that only read state use the existing
 * agent or answer without one. A chat message first passes the settings reload, the credential
 * check, agent creation and the provider sync, then either marks its session busy and runs, or
 * joins the queue of the run already there. The provider configuration, the settings file stamp,
 * the busy sessions and the health figures are guarded by separate mutexes. Teardown has a fixed
 * order, because background tasks, batch workers and live mode can still be using the agent.
 */
#include "server/handler.hpp"

#include <cmath>
#include <utility>

#include "agent/provider_selection.hpp"
#include "base/json.hpp"
#include "batch/manager.hpp"
#include "batch/runner.hpp"
#include "checkpoints/service.hpp"
#include "server/batch_executor.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "keepawake/keepawake.hpp"
#include "server/command_events.hpp"
#include "server/payload.hpp"
#include "agent/controller.hpp"
#include "checkpoints/service.hpp"
#include "livemode/controller.hpp"
#include "mcp/hub.hpp"
#include "whisper/transcriber.hpp"
#include "workflow/workflow.hpp"
#include "host/host.hpp"

namespace quorvane::server {
namespace {

using base::Json;

using detail::Blank;
using detail::LooseText;
using detail::PayloadObject;
using detail::ReadBool;
using detail::ReadText;
using detail::Sorted;

// The payload of a chat message, read strictly; an attached file that does not decode
// is dropped with a warning.
struct ChatPayload {
  agent::ChatRequestInput request;
  // Kept outside the request because it only matters when the session is busy: HandleChat then
  // turns it into the steer flag of Enqueue.
  std::string delivery;
};

base::Result<ChatPayload> DecodeChat(const RPCMessage& msg) {
  auto obj = PayloadObject(msg);
  if (!obj) return base::Fail(obj.error());
  ChatPayload p;
  agent::ChatRequestInput& r = p.request;
  // The whole list is evaluated before the loop looks at a status, so a bad content does not stop
  // the later fields from being read. The error returned is the first one in list order.
  for (auto st : {ReadText(*obj, "content", r.Content), ReadText(*obj, "session_id", r.SessionID),
                  ReadText(*obj, "via", r.Via), ReadText(*obj, "run_id", r.RunID),
                  ReadText(*obj, "delivery", p.delivery), ReadBool(*obj, "plan_mode", r.PlanMode)}) {
    if (!st) return base::Fail(st.error());
  }
  // A missing or null context_files means no attachments. Another type that is not an array fails
  // the whole message, unlike a single bad item inside the array, which costs only that item.
  if (const Json* f = base::json::Find(*obj, "context_files", true); f && !f->is_null()) {
    if (!f->is_array()) return base::Fail("payload.context_files: expected array");
    for (const auto& item : *f) {
      // A fresh reader for each item keeps one item's error from spoiling the next: with three
      // files and a malformed second one, the first and third are still attached.
      base::json::Reader reader("context_files");
      protocol::ContextFileAttachment file;
      reader.Document(item, file);
      if (reader.ok()) {
        r.ContextFiles.push_back(std::move(file));
      } else {
        base::log::Warnf("dropping a context file that does not decode: {}", reader.status().error());
      }
    }
  }
  // A client's prompt is text a person typed; one relayed from a messenger was typed
  // remotely.
  r.TypedByUser = true;
  // Derived from via, so it has to come after the field reads above.
  r.TypedRemotely = agent::IsRemoteVia(r.Via);
  return p;
}

// A number from a JSON value, or nullopt; fractions are cut off.
std::optional<int64_t> WholeNumber(const Json& payload, std::string_view key) {
  const Json* v = base::json::Find(payload, key);
  if (!v || !v->is_number()) return std::nullopt;
  if (v->is_number_float()) {
    double d = v->get<double>();
    // NaN and infinity have no integer value, and casting them would be undefined behaviour. A
    // finite 250.8 becomes 250 and -2.7 becomes -2, since trunc cuts towards zero.
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<int64_t>(std::trunc(d));
  }
  return v->get<int64_t>();
}

// Payload records of the requests that decode strictly.
struct HydratePayload {
  std::string session_id;
  std::vector<protocol::Message> messages;
};
// Nothing here calls the Read overloads directly; the decoding templates find them by argument
// type, so the name and the parameter order must stay as they are.
void Read(base::json::Reader& r, const Json& j, HydratePayload& v) {
  r.Field(j, "session_id", v.session_id);
  r.Field(j, "messages", v.messages);
}

// Shared by the update and the delete of a queued message; the delete ignores content.
struct QueuedEditPayload {
  std::string session_id;
  std::string message_id;
  std::string content;
};
void Read(base::json::Reader& r, const Json& j, QueuedEditPayload& v) {
  r.Field(j, "session_id", v.session_id);
  r.Field(j, "message_id", v.message_id);
  r.Field(j, "content", v.content);
}

struct PlanDecisionPayload {
  std::string session_id;
  std::string artifact_id;
  std::string path;
  // The client's own wording. The agent returns a normalized form, and that one goes into the
  // reply.
  std::string decision;
};
void Read(base::json::Reader& r, const Json& j, PlanDecisionPayload& v) {
  r.Field(j, "session_id", v.session_id);
  r.Field(j, "artifact_id", v.artifact_id);
  r.Field(j, "path", v.path);
  r.Field(j, "decision", v.decision);
}

// Strict counterpart of LooseSessionID and LooseLimit: a bad payload comes back as an error for
// the caller to send, rather than as an empty value or zero.
template <typename T>
base::Result<T> DecodePayload(const RPCMessage& msg) {
  return protocol::Decode<T>(msg.Payload.text, "payload");
}

// The payload's session id where decoding failures are ignored; empty when unreadable.
std::string LooseSessionID(const RPCMessage& msg) {
  auto obj = PayloadObject(msg);
  return obj ? LooseText(*obj, "session_id") : std::string();
}

// Gives requests without a session id one shared session, the same "default" that HandleChat falls
// back to. Callers that treat an empty id differently, such as HandleContextStatus, must not use
// it.
std::string OrDefault(std::string session_id) { return session_id.empty() ? "default" : session_id; }

// An integer `limit` of the payload; 0 when missing, unreadable or not an integer.
int64_t LooseLimit(const RPCMessage& msg) {
  auto obj = PayloadObject(msg);
  if (!obj) return 0;
  const Json* l = base::json::Find(*obj, "limit", true);
  // The test is on the JSON type, not the value: 20 gives 20, while 20.0 and "20" both give 0,
  // just like a missing limit.
  return l && l->is_number_integer() ? l->get<int64_t>() : 0;
}

}  // namespace

// Copying the id is what lets a client match the answer to its request. Events streamed during a
// chat are built by hand instead, because they carry no id.
RPCMessage Reply(const RPCMessage& req, std::string type, const Json& payload) {
  RPCMessage m;
  m.ID = req.ID;
  m.Type = std::move(type);
  m.Payload = protocol::EncodeRPC(payload);
  return m;
}

// Sets no type, so the client has to recognise the failure by its id and error text.
// ResponseFailure is the variant for callers that also need the type "response".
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

// The task group is built from the member root_, since the parameter has been moved from by then.
// Members are initialised in the order the class declares them, so root_ must stay declared before
// background_.
Handler::Handler(base::Context root, AgentFactory factory, provider::ProviderConfig provider,
                 config::ProvidersManager* providers)
    : root_(std::move(root)),
      factory_(std::move(factory)),
      provider_(std::move(provider)),
      providers_(providers),
      started_at_(std::chrono::steady_clock::now()),
      background_(std::make_unique<base::TaskGroup>("handler background", root_)) {}

// Uses the same mutex as provider_, so a change of configuration and a read of the provider cannot
// overlap.
void Handler::SetAgentConfig(std::shared_ptr<agent::Config> config) {
  std::lock_guard lock(config_mu_);
  config_ = std::move(config);
}

void Handler::SetHost(std::shared_ptr<host::Host> host) { host_ = std::move(host); }

void Handler::SetExtensions(std::shared_ptr<mcp::Hub> hub, std::shared_ptr<workflow::Manager> workflows) {
  mcp_ = std::move(hub);
  workflows_ = std::move(workflows);
}

void Handler::StopBackground() {
  // Cancel has to come before Join; the other way round, Join would wait for tasks that have not
  // been told to end.
  background_->Cancel();
  background_->Join();
}

// Both maps are keyed by the writer's address, so the caller must pass the very object that was
// used for the audio requests. The audio_ entry is erased, while a transcribing_ entry has its
// stored function called and stays in the map.
void Handler::ConnectionClosed(const ResponseWriter& writer) {
  std::lock_guard lock(audio_mu_);
  audio_.erase(&writer);
  if (auto it = transcribing_.find(&writer); it != transcribing_.end()) it->second();
}

// Returns a copy, so callers can log it, compare it or hand it on without holding config_mu_.
provider::ProviderConfig Handler::Provider() const {
  std::lock_guard lock(config_mu_);
  return provider_;
}

// Returns nullopt when a chat may go ahead, otherwise the text to show the user. It is more than a
// test: under the lock it also writes the credential mode, API type and key it resolves back into
// provider_, where later readers pick them up.
std::optional<std::string> Handler::CheckCredentials() {
  std::lock_guard lock(config_mu_);
  auto& p = provider_;
  auto creds = agent::ResolveProviderCredentials(providers_, p.Provider, p.Model, p.APIKey);
  // The resolved mode replaces the current one only when a providers manager exists and knows the
  // model; otherwise the mode set earlier still decides the checks below.
  if (providers_ && creds.model_found) {
    p.CredentialMode = creds.credential_mode;
    if (!creds.api_type.empty()) p.APIType = creds.api_type;
  }
  const std::string& mode = p.CredentialMode;
  // A provider that takes no credentials must not carry a key left over from another one, so it is
  // cleared even if the model check below then fails.
  if (mode == "none") p.APIKey.clear();
  if (!creds.model_found) {
    return fmt::format("Selected model {}/{} is not available. Choose another model in Settings.", p.Provider, p.Model);
  }
  if (mode == "none") return std::nullopt;
  // A key already present wins; the resolved one only fills a gap. With an empty key and a
  // resolved key the latter is stored, and the next test then lets the chat through.
  if (p.APIKey.empty() && !creds.api_key.empty()) {
    p.APIKey = creds.api_key;
    base::log::Printf("[Handler] Resolved missing API key for {} from ProvidersManager", p.Provider);
  }
  if (!p.APIKey.empty()) return std::nullopt;
  if (mode == "vorn_account" || creds.requires_account) {
    // An account model without a key is a failure with a way out, never a silent one.
    return fmt::format("Vorn Account sign-in required for {}/{}. Run `quorvane login`.", p.Provider, p.Model);
  }
  return fmt::format("API key required for {}. Open Settings → Models and add a provider API key.", p.Provider);
}

// The requests this build serves, by type.
const std::map<std::string_view, void (Handler::*)(const RPCMessage&, ResponseWriter&)>& Handler::Routes() {
  // Built once, on the first call, and only read afterwards, so lookups need no lock. The keys are
  // views of string literals, which live as long as the program; a key made from a temporary
  // string would dangle.
  static const std::map<std::string_view, void (Handler::*)(const RPCMessage&, ResponseWriter&)> kRoutes = {
      {"chat_message", &Handler::HandleChat},
      {"abort_chat", &Handler::HandleAbort},
      {"health_check", &Handler::HandleHealth},
      {"get_state", &Handler::HandleGetState},
      {"set_column", &Handler::HandleSetColumn},
      {"get_command_events", &Handler::HandleCommandEvents},
      {"list_sessions", &Handler::HandleListSessions},
      {"delete_session", &Handler::HandleDeleteSession},
      {"create_session", &Handler::HandleCreateSession},
      {"get_usage", &Handler::HandleGetUsage},
      {"hydrate_session", &Handler::HandleHydrateSession},
      {"get_session_snapshot", &Handler::HandleSessionSnapshot},
      {"get_context_status", &Handler::HandleContextStatus},
      {"compact_context_now", &Handler::HandleCompactContext},
      {"update_queued_message", &Handler::HandleUpdateQueued},
      {"delete_queued_message", &Handler::HandleDeleteQueued},
      {"get_tool_lifecycle_events", &Handler::HandleToolLifecycle},
      {"get_tasks", &Handler::HandleGetTasks},
      {"plan_decision", &Handler::HandlePlanDecision},
      {"batch_run_list", &Handler::HandleBatchRunList},
      {"batch_run_create", &Handler::HandleBatchRunCreate},
      {"batch_run_start", &Handler::HandleBatchRunStart},
      {"batch_run_abort", &Handler::HandleBatchRunAbort},
      {"batch_run_cleanup", &Handler::HandleBatchRunCleanup},
      {"batch_worker_diff", &Handler::HandleBatchWorkerDiff},
      {"batch_worker_apply", &Handler::HandleBatchWorkerApply},
      {"batch_worker_retry", &Handler::HandleBatchWorkerRetry},
      {"batch_worker_artifacts", &Handler::HandleBatchWorkerArtifacts},
      {"get_settings", &Handler::HandleGetSettings},
      {"save_settings", &Handler::HandleSaveSettings},
      {"get_models", &Handler::HandleGetModels},
      {"validate_provider_key", &Handler::HandleValidateKey},
      {"set_vorn_access_token", &Handler::HandleVornToken},
      {"get_permissions", &Handler::HandleGetPermissions},
      {"add_permission_rule", &Handler::HandleAddPermission},
      {"remove_permission_rule", &Handler::HandleRemovePermission},
      {"clear_permission_audit", &Handler::HandleClearAudit},
      {"checkpoint_list", &Handler::HandleCheckpointList},
      {"checkpoint_restore", &Handler::HandleCheckpointRestore},
      {"checkpoint_preview_restore", &Handler::HandleCheckpointPreview},
      {"checkpoint_create_patch", &Handler::HandleCheckpointPatch},
      {"reindex_project", &Handler::HandleReindex},
      {"get_index_status", &Handler::HandleIndexStatus},
      {"set_live_mode", &Handler::HandleSetLiveMode},
      {"set_remote_session_start", &Handler::HandleSetRemoteStart},
      {"get_live_mode_status", &Handler::HandleGetLiveStatus},
      {"get_skills", &Handler::HandleGetSkills},
      {"rescan_skills", &Handler::HandleRescanSkills},
      {"set_skill_enabled", &Handler::HandleSetSkillEnabled},
      {"create_project_skill", &Handler::HandleCreateSkill},
      {"delete_project_skill", &Handler::HandleDeleteSkill},
      {"get_marketplace_catalog", &Handler::HandleGetCatalog},
      {"refresh_marketplace_catalog", &Handler::HandleRefreshCatalog},
      {"install_marketplace_item", &Handler::HandleInstallItem},
      {"remove_marketplace_item", &Handler::HandleRemoveItem},
      {"get_marketplace_installed_metadata", &Handler::HandleInstalledMetadata},
      {"probe_mcp_server", &Handler::HandleProbeMcp},
      {"get_mcp_registry", &Handler::HandleGetRegistry},
      {"refresh_mcp_registry", &Handler::HandleRefreshRegistry},
      {"get_workflows", &Handler::HandleGetWorkflows},
      {"audio_start", &Handler::HandleAudioStart},
      {"audio_chunk", &Handler::HandleAudioChunk},
      {"audio_stop", &Handler::HandleAudioStop},
  };
  return kRoutes;
}

void Handler::HandleMessage(const RPCMessage& msg, ResponseWriter& writer) {
  if (auto it = Routes().find(msg.Type); it != Routes().end()) return (this->*(it->second))(msg, writer);
  // Request families not served by this build answer as unknown.
  base::log::Printf("[Handler] Unknown message type: {} (id={})", msg.Type, msg.ID.text);
  // The id is held as raw JSON text, so an empty string id is two quote characters. Such a message
  // is logged but gets no answer, as the sender could not match one.
  if (msg.ID.text == "\"\"") return;
  writer.Send(ResponseFailure(msg, fmt::format("Unknown message type: {}", msg.Type)));
}

void Handler::RefreshProviderFromSettings() {
  if (!settings_) return;
  // The settings are copied before config_mu_ is taken, so the store is not called under that
  // lock.
  const config::Settings s = settings_->Get();
  std::lock_guard lock(config_mu_);
  if (providers_) {
    // The keys must reach the manager before the resolution below, which may fall back to the user
    // keys held there.
    for (const auto& [id, key] : s.provider.api_keys) providers_->SetUserKey(id, key);
  }
  // The settings' key, else its api_keys entry, else the user key, else the catalogue's.
  auto creds = agent::ResolveProviderCredentials(providers_, s.provider.provider, s.provider.model, s.provider.api_key,
                                                 s.provider.api_keys);
  // Only provider, model and key change here. The base URL is updated by ReloadChangedSettings,
  // and the credential mode and API type by CheckCredentials.
  provider_.Provider = s.provider.provider;
  provider_.Model = s.provider.model;
  provider_.APIKey = creds.api_key;
}

namespace {

// The file's modification time and size; nullopt when it cannot be looked at.
std::optional<std::pair<std::filesystem::file_time_type, uintmax_t>> FileStamp(const std::filesystem::path& p) {
  // The error_code overloads report a missing or unreadable file through ec instead of throwing.
  // Size is part of the stamp because two writes can share one modification time: a file growing
  // from 100 to 120 bytes is still seen as changed.
  std::error_code ec;
  auto mtime = std::filesystem::last_write_time(p, ec);
  if (ec) return std::nullopt;
  auto size = std::filesystem::file_size(p, ec);
  if (ec) return std::nullopt;
  return std::make_pair(mtime, size);
}

}  // namespace

void Handler::SetSettingsStore(config::Store* settings) {
  settings_ = settings;
  std::lock_guard lock(settings_mu_);
  // Stamping the file now means the first chat reloads only if the file changes after this point.
  // Without a store the stamp is cleared.
  settings_seen_ = settings ? FileStamp(settings->Path()) : std::nullopt;
}

// Called at the start of a chat, so an edit of the settings file takes effect with the next
// message and needs no file watcher. The usual case costs one stamp comparison.
void Handler::ReloadChangedSettings() {
  if (!settings_) return;
  const config::Settings before = settings_->Get();
  {
    std::lock_guard lock(settings_mu_);
    // Taken before Load on purpose: if the file is written again while it is being loaded, the
    // remembered stamp is the older one, and the next chat reloads instead of missing that write.
    auto stamp = FileStamp(settings_->Path());
    // A file that has vanished or cannot be examined counts as unchanged, so the settings in
    // memory stay in force.
    if (!stamp || stamp == settings_seen_) return;
    // On failure settings_seen_ keeps its old value, so the next chat tries again; a half-written
    // file is picked up once it is complete.
    if (auto st = settings_->Load(); !st) {
      base::log::Warnf("settings.json changed but cannot be read ({}); the daemon keeps the settings it has",
                       st.error().message());
      return;
    }
    settings_seen_ = stamp;
  }
  const config::Settings after = settings_->Get();
  base::log::Printf("[Handler] settings.json changed: provider, model and keys are read again");
  // Runs after settings_mu_ has been released, because it takes config_mu_; the two are not held
  // together in this class's settings code.
  RefreshProviderFromSettings();
  // The base URL belongs to the provider, so switching only the model leaves the current URL
  // alone.
  if (providers_ && after.provider.provider != before.provider.provider) {
    std::lock_guard lock(config_mu_);
    provider_.BaseURL = providers_->GetBaseURL(provider_.Provider);
  }
  // An agent already made keeps the rest of what it was made with; one made later takes
  // the settings as they stand then.
  config::Settings same_provider = after;
  // With the old provider section put into the new settings, a remaining difference must lie
  // elsewhere. Changing only the model makes both JSON forms equal and gives no warning; changing
  // another section as well does.
  same_provider.provider = before.provider;
  if (CurrentAgent() && config::SettingsToJson(same_provider) != config::SettingsToJson(before)) {
    base::log::Warnf("settings.json changed beyond provider, model and keys; restart the daemon "
                     "(`quorvane daemon stop`, then `quorvane daemon start`) for the rest to take effect");
  }
}

// Brings an existing agent in line with the current provider configuration. The result is nullopt
// when nothing had to change or the rebuild worked, otherwise the error text for the client.
std::optional<std::string> Handler::SyncAgentProvider(Agent& agent) {
  // Copied before settings_mu_ is locked, so config_mu_ is not taken while that one is held.
  const provider::ProviderConfig now = Provider();
  std::lock_guard lock(settings_mu_);
  if (agent_provider_ && *agent_provider_ == now) return std::nullopt;
  if (auto st = agent.ReloadProvider(now); !st) {
    return fmt::format("Failed to initialize AI provider: {}", st.error().message());
  }
  base::log::Printf("[Handler] model client rebuilt for {} ({})", now.Provider, now.Model);
  // Recorded only after a successful rebuild. After a failure the old value still differs from the
  // current configuration, so the next chat tries the rebuild again.
  agent_provider_ = now;
  return std::nullopt;
}

Handler::~Handler() {
  // Background answers end first; then live mode, detached from the agent; then the
  // agent, whose event listener records into the state below.
  StopBackground();
  // Batch workers run on the agent: they are stopped and waited for before it goes.
  StopBatchRunner();
  std::shared_ptr<livemode::Controller> live;
  {
    std::lock_guard lock(init_mu_);
    // Exchanged under init_mu_, so a LazyInitAgent running at the same time cannot connect this
    // controller to a new agent once it has been taken out.
    live = live_.exchange(nullptr);
    if (live) {
      if (auto agent = agent_.load(); agent && agent->AgentController()) agent->AgentController()->SetLiveMode(nullptr);
      // The link is cut in both directions: the agent's controller forgets live mode above, and
      // live mode loses its agent here and its means of getting one below. Leaving one in place
      // would let a late task reach an agent that is being torn down.
      live->SetAgent(nullptr);
      live->SetAgentSource(nullptr);
    }
  }
  // Its tasks are joined outside the lock: a text may be making the agent.
  live.reset();
  std::lock_guard lock(init_mu_);
  agent_.store(nullptr);
}

// The way to an agent for requests that cannot do without one. The first check takes no lock, so
// once the agent exists a call costs a single atomic load.
base::Result<std::shared_ptr<Agent>> Handler::LazyInitAgent() {
  if (auto made = agent_.load()) return made;
  // One creation at a time; the requests that only read the agent never wait for it.
  std::lock_guard lock(init_mu_);
  // Checked again under the lock: of two requests that both found no agent, the second waits for
  // the first and must then take its agent rather than make another.
  if (auto made = agent_.load()) return made;
  if (!factory_) return base::Fail("no agent factory");
  RefreshProviderFromSettings();
  {
    provider::ProviderConfig pv = Provider();
    base::log::Printf("Initializing agent controller with provider {} ({})", pv.Provider, pv.Model);
  }
  // Copied before the factory runs. If the configuration changes while the agent is being made,
  // the recorded value is the older one, and SyncAgentProvider sees the difference and rebuilds
  // the client.
  const provider::ProviderConfig made_with = Provider();
  auto made = factory_();
  if (!made) return base::Fail(made.error());
  // A factory can succeed and still hand back a null pointer. Callers dereference a successful
  // result without a test, so null has to become an error here.
  if (!*made) return base::Fail("agent factory returned no agent");
  agent_.store(*made);
  {
    std::lock_guard lock(settings_mu_);
    agent_provider_ = made_with;
  }
  // An agent without a controller skips live mode and the skill settings but is still a valid
  // result.
  if (auto* controller = (*made)->AgentController()) {
    ConnectLiveMode(live_.load(), made->get());
    SyncSkillSettings(*controller);
  }
  return *made;
}

// Never makes an agent: null means none exists yet, and callers must handle that.
std::shared_ptr<Agent> Handler::CurrentAgent() const { return agent_.load(); }

bool Handler::IsSessionActive(const std::string& session_id) const {
  std::shared_lock lock(active_runs_mu_);
  return active_runs_.contains(session_id);
}

// Tests and marks under one exclusive lock, so of two callers for the same idle session exactly
// one gets true. On false the map is untouched and the running run's id stays in place.
bool Handler::TryMarkSession(const std::string& session_id, const std::string& run_id) {
  size_t count = 0;
  {
    std::unique_lock lock(active_runs_mu_);
    if (active_runs_.contains(session_id)) return false;
    active_runs_[session_id] = run_id;
    count = active_runs_.size();
  }
  // The count was copied out so that active_runs_mu_ is already released here; the two locks are
  // not nested.
  std::unique_lock h(health_mu_);
  active_chat_ = count > 0;
  return true;
}

// Unlike TryMarkSession this overwrites an existing mark, which the drain loop needs to switch a
// busy session to the next run id. With two busy sessions, ending one leaves a count of 1 and
// active_chat_ stays true.
void Handler::SetSessionActive(const std::string& session_id, const std::string& run_id, bool active) {
  size_t count = 0;
  {
    std::unique_lock lock(active_runs_mu_);
    if (active) {
      active_runs_[session_id] = run_id;
    } else {
      active_runs_.erase(session_id);
    }
    count = active_runs_.size();
  }
  std::unique_lock h(health_mu_);
  active_chat_ = count > 0;
}

void Handler::HandleChat(const RPCMessage& msg, ResponseWriter& w) {
  std::string content;
  // A lenient read, for the log line only; the strict decoding that can reject the message comes
  // further down.
  if (auto obj = PayloadObject(msg)) content = LooseText(*obj, "content");
  base::log::Printf("Received chat message: {}", content);

  // Must come before the credential check, so that a key just written to the settings file already
  // counts for this message.
  ReloadChangedSettings();
  if (auto failure = CheckCredentials()) {
    w.Send(ResponseFailure(msg, *failure));
    return;
  }

  auto agent = LazyInitAgent();
  if (!agent) {
    w.Send(ResponseFailure(msg, fmt::format("Failed to initialize AI provider: {}", agent.error())));
    return;
  }
  // Needed for an agent made by an earlier request: the reload or the credential check above may
  // have changed the provider since then.
  if (auto failure = SyncAgentProvider(**agent)) {
    w.Send(ResponseFailure(msg, *failure));
    return;
  }
  auto decoded = DecodeChat(msg);
  if (!decoded) {
    w.Send(PlainFailure(msg, "Invalid payload: " + decoded.error().message()));
    return;
  }
  agent::ChatRequestInput request = std::move(decoded->request);
  if (request.SessionID.empty()) request.SessionID = "default";
  // A reference into request, not a copy. It is used until the method ends, so request must not be
  // moved from below this line.
  const std::string& session_id = request.SessionID;

  // The busy test and the marking are one step, so two messages for one idle session
  // give one run and one queued message.
  std::optional<base::Result<protocol::QueuedMessage>> queued;
  {
    // Queueing for a busy session and a run's last look at its queue exclude each other,
    // so a message is never queued after that look found nothing.
    std::lock_guard q(queue_mu_);
    if (!TryMarkSession(session_id, request.RunID)) {
      // The flag is true for "steer" in whatever letter case; other values, and an empty delivery,
      // give false.
      queued = (*agent)->Enqueue(request, base::ToLower(decoded->delivery) == "steer");
    }
  }
  // The optional tells whether the session was busy, the result inside it whether queueing worked.
  // An empty optional means this message now owns the session and must unmark it on the ways out
  // below.
  if (queued) {
    if (!*queued) {
      // Never a second run on a busy session.
      w.Send(ResponseFailure(msg, queued->error().message()));
      return;
    }
    w.Send(Reply(msg, "message_queued",
                 Sorted({{"session_id", Json(session_id)},
                         {"run_id", Json(request.RunID)},
                         {"message", protocol::ToJson(**queued)}})));
    return;
  }

  // Holds the writer by reference, so the sink must not outlive this call. The events carry no id,
  // since many of them can belong to one request.
  ChatEventSink sink = [&w](const std::string& type, const Json& payload) {
    RPCMessage ev;
    ev.Type = type;
    ev.Payload = protocol::EncodeRPC(payload);
    w.Send(ev);
  };

  // Started only once a run is certain, so a message that is merely queued does not keep the
  // machine awake. It covers the first run and the drain.
  auto guard = keepawake::Start();
  auto first = (*agent)->Chat(root_, request, sink);
  if (first) {
    // The session stays marked through the drain, and the drain repeats until the
    // queue stays empty, so a message queued meanwhile is not stranded. The session is
    // unmarked together with the look that finds the queue empty.
    while (true) {
      std::vector<protocol::QueuedMessage> drained;
      {
        // Held only for the look at the queue, not during the runs, so new messages can be queued
        // meanwhile. Say the first look yields B and C, and D arrives while B runs: the second
        // look yields D, the third finds nothing and unmarks the session.
        std::lock_guard q(queue_mu_);
        drained = (*agent)->DrainQueuedMessages(session_id);
        if (drained.empty()) {
          SetSessionActive(session_id, request.RunID, false);
          break;
        }
      }
      for (const auto& q : drained) {
        agent::ChatRequestInput next = agent::RequestFromQueued(q, session_id);
        // The session stays busy, but its entry moves to the queued message's own run id.
        SetSessionActive(session_id, next.RunID, true);
        auto st = (*agent)->Chat(root_, next, sink);
        // One failed queued message does not end the drain. Its sender was answered when it was
        // queued, so the failure goes out as an event with the message and run ids, and the
        // request that started the drain still ends with "done".
        if (!st) {
          RPCMessage ev;
          ev.Type = "queued_message_error";
          ev.Error = st.error().message();
          ev.Payload = protocol::EncodeRPC(Sorted({{"error", Json(ev.Error)},
                                                   {"message_id", Json(q.ID)},
                                                   {"run_id", Json(q.RunID)},
                                                   {"session_id", Json(next.SessionID)}}));
          w.Send(ev);
        }
      }
    }
  }
  guard.Stop();
  if (!first) SetSessionActive(session_id, request.RunID, false);  // the queue stays for a later run

  if (!first) {
    base::log::Printf("Chat error: {}", first.error());
    w.Send(ResponseFailure(msg, first.error().message()));
    return;
  }
  w.Send(Reply(msg, "response", Sorted({{"status", Json("done")}})));
}

void Handler::HandleAbort(const RPCMessage& msg, ResponseWriter& w) {
  base::log::Print("Received abort_chat request");
  std::string session_id, run_id;
  if (auto obj = PayloadObject(msg)) {
    session_id = LooseText(*obj, "session_id");
    run_id = LooseText(*obj, "run_id");
  }
  bool ok = false;
  if (auto agent = CurrentAgent()) {
    // Both ids abort one run, and a session id alone aborts that session. Without a session id,
    // even if a run id was given, the current session is aborted and success is reported with no
    // result to check. With no agent the answer is false.
    if (!session_id.empty() && !run_id.empty()) {
      ok = agent->AbortRun(session_id, run_id);
    } else if (!session_id.empty()) {
      ok = agent->AbortSession(session_id);
    } else {
      agent->AbortCurrentSession();
      ok = true;
    }
  }
  w.Send(Reply(msg, "aborted", Sorted({{"success", Json(ok)}})));
}

void Handler::RecordProviderEvent(const std::string& type, const Json& payload) {
  const bool succeeded = type == "provider_request_succeeded";
  // A retry counts as a failure here, so a health check shows the error while the provider is
  // still being tried again.
  const bool failed = type == "provider_request_failed" || type == "provider_request_retrying";
  std::unique_lock lock(health_mu_);
  if (type == "provider_request_started") {
    last_request_at_ = base::UnixMilli();
    return;
  }
  if (!succeeded && !failed) return;
  // The event's own time is preferred over the time of arrival: a timestamp of 1000 with a
  // latency_ms of 250.8 is stored as 1000 and 250.
  int64_t at = WholeNumber(payload, "timestamp").value_or(base::UnixMilli());
  last_request_at_ = at;
  last_latency_ms_ = WholeNumber(payload, "latency_ms").value_or(0);
  if (succeeded) {
    // A success clears the error and category, so what health reports there is newer than the last
    // success. A failure leaves last_success_at_ alone.
    last_success_at_ = at;
    last_error_.clear();
    last_category_.clear();
    return;
  }
  // An event without a text error keeps the previous one rather than blanking it; the category
  // below follows the same rule.
  if (const Json* e = base::json::Find(payload, "error"); e && e->is_string()) last_error_ = e->get<std::string>();
  if (const Json* c = base::json::Find(payload, "category"); c && c->is_string()) {
    last_category_ = c->get<std::string>();
  }
}

void Handler::HandleAgentEvent(const std::string& type, const Json& payload) {
  // Recorded before it is passed on, so a listener that asks for health already sees this event.
  RecordProviderEvent(type, payload);
  if (on_event_) on_event_(type, payload);
}

void Handler::HandleHealth(const RPCMessage& msg, ResponseWriter& w) {
  provider::ProviderConfig pv = Provider();
  // The keys in sorted order, as every payload of ours has them, added in that order:
  // health checks come often, and a map sorted afterwards cost more than the answer.
  Json m = Json::object();
  // Appends straight to the object's storage, which neither sorts nor looks for duplicates. A new
  // key must therefore be added once, at its alphabetical place.
  auto& members = m.get_ref<Json::object_t&>();
  // Twelve members are always present and providers_error is the optional thirteenth; raise the
  // number when adding a key.
  members.reserve(13);
  auto add = [&members](std::string_view key, Json value) { members.emplace_back(std::string(key), std::move(value)); };
  {
    // One lock around the whole group keeps the figures consistent, so a success time is not
    // paired with the error that this success cleared.
    std::shared_lock lock(health_mu_);
    add("active_chat", active_chat_);
    add("base_url", pv.BaseURL);
    add("last_provider_category", last_category_);
    add("last_provider_error", last_error_);
    add("last_provider_latency_ms", last_latency_ms_);
    add("last_provider_request_at", last_request_at_);
    add("last_provider_success_at", last_success_at_);
  }
  add("model", pv.Model);
  add("ok", true);
  add("provider", pv.Provider);
  // A providers.yaml that could not be used, while the built-in catalogue stands in.
  if (providers_ && !providers_->LoadError().empty()) add("providers_error", providers_->LoadError());
  add("timestamp", base::UnixMilli());
  // Measured on the steady clock, so a change of the system time moves timestamp but not the
  // uptime.
  add("uptime_ms", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - started_at_)
                                            .count()));
  w.Send(Reply(msg, "health_check", m));
}

void Handler::HandleGetState(const RPCMessage& msg, ResponseWriter& w) {
  std::string session_id;
  if (auto obj = PayloadObject(msg)) session_id = LooseText(*obj, "session_id");
  if (session_id.empty()) session_id = "default";
  auto agent = CurrentAgent();
  // Asking for state does not make an agent; before the first one exists the client gets an empty
  // state of the same kind.
  if (!agent) {
    w.Send(Reply(msg, "state", Sorted({{"liveModeEnabled", Json(false)}, {"messages", Json::array()}})));
    return;
  }
  w.Send(Reply(msg, "state", agent->GetState(session_id)));
}

void Handler::HandleSetColumn(const RPCMessage& msg, ResponseWriter& w) {
  auto obj = PayloadObject(msg);
  std::string task_id, column;
  // An unreadable payload and a bad field end in the same status, so one branch answers both. A
  // good status also proves that obj holds a value, which the next line relies on when it
  // dereferences it.
  base::Status st = obj ? ReadText(*obj, "taskId", task_id) : base::Status(base::Fail(obj.error()));
  if (st) st = ReadText(*obj, "column", column);
  if (!st) {
    w.Send(PlainFailure(msg, "Invalid payload: " + st.error().message()));
    return;
  }
  base::log::Printf("[Handler] Setting column for task {} to {}", task_id, column);
  auto agent = CurrentAgent();
  if (!agent) {
    w.Send(PlainFailure(msg, "agent not initialized"));
    return;
  }
  if (auto set = agent->SetColumn(task_id, column); !set) {
    w.Send(PlainFailure(msg, set.error().message()));
    return;
  }
  w.Send(Reply(msg, "response", Sorted({{"success", Json(true)}})));
}

void Handler::HandleCommandEvents(const RPCMessage& msg, ResponseWriter& w) {
  int64_t limit = 0;
  std::string session_id, run_id;
  if (auto obj = PayloadObject(msg)) {
    if (const Json* l = base::json::Find(*obj, "limit", true); l && l->is_number_integer()) limit = l->get<int64_t>();
    session_id = LooseText(*obj, "session_id");
    run_id = LooseText(*obj, "run_id");
  }
  Json events = Json::array();
  // Read from the log rather than from the agent, so past commands can be listed before an agent
  // exists. With no log path set the answer is an empty list, not an error.
  if (!command_log_.empty()) {
    auto got = ReplayCommandEvents(command_log_, limit, session_id, run_id);
    if (!got) {
      w.Send(PlainFailure(msg, got.error().message()));
      return;
    }
    for (const auto& e : *got) events.push_back(protocol::ToJson(e));
  }
  w.Send(Reply(msg, "command_events", Sorted({{"events", std::move(events)}})));
}

void Handler::HandleListSessions(const RPCMessage& msg, ResponseWriter& w) {
  Json sessions = Json::array();
  // The agent is asked first; the session store answers only while there is none, so sessions can
  // be listed without making an agent. With neither, the list is empty.
  if (auto agent = CurrentAgent()) {
    auto got = agent->ListSessions();
    if (!got) {
      w.Send(PlainFailure(msg, got.error().message()));
      return;
    }
    sessions = std::move(*got);
  } else if (sessions_) {
    auto got = sessions_->ListSessions();
    if (!got) {
      w.Send(PlainFailure(msg, got.error().message()));
      return;
    }
    sessions = std::move(*got);
  }
  w.Send(Reply(msg, "session_list", Sorted({{"sessions", std::move(sessions)}})));
}

void Handler::HandleDeleteSession(const RPCMessage& msg, ResponseWriter& w) {
  auto obj = PayloadObject(msg);
  std::string session_id;
  // Read strictly, unlike in most session requests: falling back to a default id here could delete
  // the wrong session.
  base::Status st = obj ? ReadText(*obj, "session_id", session_id) : base::Status(base::Fail(obj.error()));
  if (!st) {
    w.Send(PlainFailure(msg, st.error().message()));
    return;
  }
  // A session left on disk is never reported as deleted.
  if (auto agent = CurrentAgent()) {
    if (auto del = agent->DeleteSession(session_id); !del) {
      w.Send(PlainFailure(msg, del.error().message()));
      return;
    }
  } else if (sessions_) {
    if (auto del = sessions_->DeleteSession(session_id); !del) {
      w.Send(PlainFailure(msg, del.error().message()));
      return;
    }
  }
  // Built by hand because this answer has no payload, while Reply would encode one.
  RPCMessage m;
  m.ID = msg.ID;
  m.Type = "session_deleted";
  w.Send(m);
}

// A null return means the failure has already been sent, so the caller must simply return; sending
// again would answer one request twice. The prefix goes in front of the error text.
std::shared_ptr<Agent> Handler::AgentOrAnswer(const RPCMessage& msg, ResponseWriter& w, std::string_view prefix) {
  auto agent = LazyInitAgent();
  if (!agent) {
    w.Send(PlainFailure(msg, std::string(prefix) + agent.error().message()));
    return nullptr;
  }
  return *agent;
}

void Handler::HandleGetUsage(const RPCMessage& msg, ResponseWriter& w) {
  std::string session_id = OrDefault(LooseSessionID(msg));
  auto agent = CurrentAgent();
  // Without an agent there is no usage to report, so the answer has only the session id, and its
  // missing figures tell the client so.
  if (!agent) {
    w.Send(Reply(msg, "response", Sorted({{"sessionId", Json(session_id)}})));
    return;
  }
  w.Send(Reply(msg, "response", agent->GetUsage(session_id)));
}

void Handler::HandleCreateSession(const RPCMessage& msg, ResponseWriter& w) {
  auto agent = AgentOrAnswer(msg, w);
  if (!agent) return;
  // The id goes through as it came, even when empty; "default" is not filled in, because that
  // would turn a request for a new session into one for the shared session.
  auto made = agent->CreateSession(LooseSessionID(msg));
  if (!made) {
    w.Send(PlainFailure(msg, made.error().message()));
    return;
  }
  w.Send(Reply(msg, "session_created", *made));
}

void Handler::HandleHydrateSession(const RPCMessage& msg, ResponseWriter& w) {
  // Decoded before the agent is asked for, so a malformed request does not cause one to be made.
  auto p = DecodePayload<HydratePayload>(msg);
  if (!p) {
    w.Send(PlainFailure(msg, "Invalid payload: " + p.error().message()));
    return;
  }
  auto agent = AgentOrAnswer(msg, w);
  if (!agent) return;
  // The messages are moved into the call, so p->messages must not be used afterwards.
  if (auto st = agent->HydrateSession(p->session_id, std::move(p->messages)); !st) {
    w.Send(PlainFailure(msg, st.error().message()));
    return;
  }
  w.Send(Reply(msg, "session_hydrated", Sorted({{"success", Json(true)}})));
}

void Handler::HandleSessionSnapshot(const RPCMessage& msg, ResponseWriter& w) {
  std::string session_id = OrDefault(LooseSessionID(msg));
  auto agent = AgentOrAnswer(msg, w);
  if (!agent) return;
  auto snap = agent->GetSessionSnapshot(session_id);
  if (!snap) {
    w.Send(PlainFailure(msg, snap.error().message()));
    return;
  }
  w.Send(Reply(msg, "response", *snap));
}

void Handler::HandleContextStatus(const RPCMessage& msg, ResponseWriter& w) {
  std::string session_id = LooseSessionID(msg);  // no default: a blank id is an empty history
  auto agent = AgentOrAnswer(msg, w);
  if (!agent) return;
  w.Send(Reply(msg, "response", protocol::ToJson(agent->GetContextStatus(session_id))));
}

void Handler::HandleCompactContext(const RPCMessage& msg, ResponseWriter& w) {
  std::string session_id = LooseSessionID(msg);
  auto agent = AgentOrAnswer(msg, w);
  if (!agent) return;
  // Runs under the handler's root context, which is not tied to the connection that asked. As in
  // HandleContextStatus, a blank session id is passed on unchanged.
  auto done = agent->CompactContextNow(root_, session_id);
  if (!done) {
    w.Send(PlainFailure(msg, done.error().message()));
    return;
  }
  // Becomes JSON null when the compaction yields no event; the status is sent in both cases.
  Json event = done->event ? protocol::ToJson(*done->event) : Json();
  w.Send(Reply(msg, "response", Sorted({{"event", std::move(event)}, {"status", protocol::ToJson(done->status)}})));
}

void Handler::HandleUpdateQueued(const RPCMessage& msg, ResponseWriter& w) {
  auto agent = AgentOrAnswer(msg, w);
  if (!agent) return;
  auto p = DecodePayload<QueuedEditPayload>(msg);
  if (!p) {
    w.Send(PlainFailure(msg, "Invalid payload: " + p.error().message()));
    return;
  }
  std::string session_id = OrDefault(p->session_id);
  std::optional<protocol::QueuedMessage> updated;
  // A blank id or blank text never reaches the agent. These cases and an id the agent does not
  // find leave updated empty and share one answer.
  if (!Blank(p->message_id) && !Blank(p->content)) {
    updated = agent->UpdateQueuedMessage(session_id, p->message_id, p->content);
  }
  if (!updated) {
    w.Send(PlainFailure(msg, "queued message not found or invalid update"));
    return;
  }
  w.Send(Reply(msg, "queued_message_updated",
               Sorted({{"message", protocol::ToJson(*updated)}, {"session_id", Json(session_id)}})));
}

void Handler::HandleDeleteQueued(const RPCMessage& msg, ResponseWriter& w) {
  auto agent = AgentOrAnswer(msg, w);
  if (!agent) return;
  auto p = DecodePayload<QueuedEditPayload>(msg);
  if (!p) {
    w.Send(PlainFailure(msg, "Invalid payload: " + p.error().message()));
    return;
  }
  std::string session_id = OrDefault(p->session_id);
  // The blank test comes first, so the agent is asked to delete only when there is an id.
  if (Blank(p->message_id) || !agent->DeleteQueuedMessage(session_id, p->message_id)) {
    w.Send(PlainFailure(msg, "queued message not found"));
    return;
  }
  w.Send(Reply(msg, "queued_message_deleted",
               Sorted({{"delete_kind", Json("queued_message")},
                       {"message_id", Json(p->message_id)},
                       {"session_id", Json(session_id)}})));
}

void Handler::HandleToolLifecycle(const RPCMessage& msg, ResponseWriter& w) {
  auto agent = AgentOrAnswer(msg, w);
  if (!agent) return;
  auto got = agent->ReplayToolLifecycleEvents(LooseLimit(msg));
  if (!got) {
    w.Send(PlainFailure(msg, got.error().message()));
    return;
  }
  Json events;  // null: no lifecycle log
  // Success has two forms: no list at all is sent as null, while a log without entries is sent as
  // an empty array, so a client can tell them apart.
  if (*got) {
    events = Json::array();
    for (const auto& e : **got) events.push_back(protocol::ToJson(e));
  }
  w.Send(Reply(msg, "tool_lifecycle_events", Sorted({{"events", std::move(events)}})));
}

void Handler::HandleGetTasks(const RPCMessage& msg, ResponseWriter& w) {
  Json tasks = Json::array();
  if (auto agent = CurrentAgent()) {
    Json got = agent->GetTasks();
    // Something other than an array from the agent is replaced by the empty list, so a client can
    // loop over tasks without checking its type.
    if (got.is_array()) tasks = std::move(got);
  }
  w.Send(Reply(msg, "response", Sorted({{"tasks", std::move(tasks)}})));
}

void Handler::HandlePlanDecision(const RPCMessage& msg, ResponseWriter& w) {
  auto p = DecodePayload<PlanDecisionPayload>(msg);
  if (!p) {
    w.Send(PlainFailure(msg, "Invalid payload: " + p.error().message()));
    return;
  }
  auto agent = AgentOrAnswer(msg, w, "Failed to initialize AI provider: ");
  if (!agent) return;
  base::log::Printf(
      "[PlanDecision] received session_id={} artifact_id={} path={} decision={} webview_timeline_mutated=false",
      p->session_id, p->artifact_id, p->path, p->decision);
  // The ids and the path are passed on as decoded, with no default session. On success the result
  // is the normalized decision, which the log and the reply use instead of the client's wording.
  auto decided = agent->HandlePlanDecision(p->session_id, p->artifact_id, p->path, p->decision);
  if (!decided) {
    base::log::Printf(
        "[PlanDecision] failed session_id={} artifact_id={} decision={} error={} webview_timeline_mutated=false",
        p->session_id, p->artifact_id, p->decision, decided.error());
    w.Send(PlainFailure(msg, decided.error().message()));
    return;
  }
  base::log::Printf(
      "[PlanDecision] applied session_id={} artifact_id={} normalized_decision={} webview_timeline_mutated=false",
      p->session_id, p->artifact_id, *decided);
  // planApproved is true only when the normalized decision is exactly "implement". Other accepted
  // decisions still answer ok true, so ok alone does not mean the plan was approved.
  w.Send(Reply(msg, "plan_decision_result",
               Sorted({{"ok", Json(true)},
                       {"session_id", Json(p->session_id)},
                       {"artifact_id", Json(p->artifact_id)},
                       {"path", Json(p->path)},
                       {"decision", Json(*decided)},
                       {"planApproved", Json(*decided == "implement")}})));
}

}  // namespace quorvane::server
