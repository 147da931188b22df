// The daemon request handler: one per daemon or sidecar process. Every front end passes
// each incoming envelope to HandleMessage with the writer its answers and events go to.
//
// The handler reaches the agent through the narrow Agent interface below; the run mode
// binds it to the agent controller. The controller is made on the first request that
// needs it, by the factory the handler was given.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/chat.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "base/task_group.hpp"
#include "base/time.hpp"
#include "config/providers.hpp"
#include "config/settings.hpp"
#include "protocol/checkpoint_records.hpp"
#include "protocol/events.hpp"
#include "protocol/records.hpp"
#include "provider/factory.hpp"

namespace quorvane::batch {
class Manager;
class Runner;
}  // namespace quorvane::batch
namespace quorvane::checkpoints {
class CheckpointService;
}  // namespace quorvane::checkpoints
namespace quorvane::agent {
class Controller;
struct Config;
}  // namespace quorvane::agent
namespace quorvane::host {
class Host;
}
namespace quorvane::livemode {
class Controller;
struct Config;
struct Status;
class MessengerFactory;
}  // namespace quorvane::livemode
namespace quorvane::mcp {
class Hub;
}
namespace quorvane::skills {
class Manager;
}
namespace quorvane::whisper {
class Transcriber;
}
namespace quorvane::workflow {
class Manager;
}

namespace quorvane::server {

using protocol::RPCMessage;

// Where a request's answers and the events of its run go. Send may be called from
// several tasks at once and cannot fail: a writer whose peer is gone drops the message.
// A writer owned by a shared_ptr can also take answers sent after its request returned
// (a background refresh holds it); one that is not is answered before the request
// returns.
class ResponseWriter : public std::enable_shared_from_this<ResponseWriter> {
 public:
  virtual ~ResponseWriter() = default;
  virtual void Send(const RPCMessage& msg) = 0;
};

// A chat event ready for the wire: its type and payload. Events without payload are
// dropped by whoever makes them.
using ChatEventSink = std::function<void(const std::string& type, const base::Json& payload)>;

// How a sub-agent run is bounded and confined (Agent::RunSubtaskInDir).
using agent::SubtaskRunOptions;

// What the handler needs of the agent controller.
class Agent {
 public:
  virtual ~Agent() = default;
  // Runs one prompt to its end; the run's events go to `sink`, from any task.
  [[nodiscard]] virtual base::Status Chat(const base::Context& ctx, const agent::ChatRequestInput& request,
                                          const ChatEventSink& sink) = 0;
  // Queue (or steer) a message for a busy session: the record as stored; an error when
  // the agent refuses it.
  [[nodiscard]] virtual base::Result<protocol::QueuedMessage> Enqueue(const agent::ChatRequestInput& request,
                                                                      bool steer) = 0;
  // Empties the session's queue, steer messages first.
  virtual std::vector<protocol::QueuedMessage> DrainQueuedMessages(const std::string& session_id) = 0;
  virtual bool AbortRun(const std::string& session_id, const std::string& run_id) = 0;
  virtual bool AbortSession(const std::string& session_id) = 0;
  virtual void AbortCurrentSession() = 0;
  // The session's chat view ("state" payload).
  virtual base::Json GetState(const std::string& session_id) = 0;
  // Sets a task's board column (and the matching status). Errors, whose text is the
  // answer: "plan manager not initialized" without a plan manager, "task %s not found"
  // for an unknown task.
  [[nodiscard]] virtual base::Status SetColumn(const std::string& task_id, const std::string& column) = 0;
  // Replaces the model client with one for `provider` (the user's provider settings
  // changed while the daemon runs).
  [[nodiscard]] virtual base::Status ReloadProvider(const provider::ProviderConfig& provider) = 0;

  // --- sessions --------------------------------------------------------------------
  // Every session id below arrives as the handler settled it: blank ids are replaced by
  // "default" where the request says so, and passed on unchanged elsewhere.

  // With a non-blank id: the session of that id, made when missing (an existing one
  // keeps its to-dos and queue as they are); with a blank id: a new session with a fresh
  // id. Either way it then becomes the main session (whose plan the plan manager
  // serves). Returns the session's wire record, without its messages: id, to-dos,
  // message queue, sandbox fields, total cost, plan flags, creation time. An error's
  // text is the answer.
  [[nodiscard]] virtual base::Result<base::Json> CreateSession(const std::string& session_id) = 0;
  // The sessions (in memory and on disk), newest first, as a list of the same records.
  [[nodiscard]] virtual base::Result<base::Json> ListSessions() = 0;
  // Removes the session from memory and its file from disk. Fails when the file is
  // still there afterwards; a session that never existed is no failure.
  [[nodiscard]] virtual base::Status DeleteSession(const std::string& session_id) = 0;
  // Replaces the session's history by `messages` (the session is made when missing)
  // and saves it.
  [[nodiscard]] virtual base::Status HydrateSession(const std::string& session_id,
                                                    std::vector<protocol::Message> messages) = 0;
  // The object {"messages": [...], "session_id": ..., "todos": [...]} (keys in this
  // order) of the session; an unknown session gives empty lists.
  [[nodiscard]] virtual base::Result<base::Json> GetSessionSnapshot(const std::string& session_id) = 0;
  // The session's usage snapshot record (the usage tracker's wire form).
  virtual base::Json GetUsage(const std::string& session_id) = 0;

  // --- context ---------------------------------------------------------------------
  // The fill level of the session's context window; an unknown or blank id gives the
  // status of an empty history.
  virtual protocol::ContextStatus GetContextStatus(const std::string& session_id) = 0;
  struct Compaction {
    protocol::ContextStatus status;                       // after the compaction
    std::optional<protocol::ContextCompactionEvent> event;  // none when nothing was done
  };
  // Compacts the session's context now (a model call, run to its end on `ctx`). A
  // compaction that ran and failed is reported in `event` ("context_compaction_failed");
  // an error is for a request that could not be served at all, its text the answer.
  [[nodiscard]] virtual base::Result<Compaction> CompactContextNow(const base::Context& ctx,
                                                                   const std::string& session_id) = 0;

  // --- queue -----------------------------------------------------------------------
  // Sets the text (and the update time) of the queued message and saves the session;
  // nullopt when the session or message is unknown or the id or text is blank.
  virtual std::optional<protocol::QueuedMessage> UpdateQueuedMessage(const std::string& session_id,
                                                                     const std::string& message_id,
                                                                     const std::string& content) = 0;
  // Removes the queued message and saves the session; false when it was not queued.
  virtual bool DeleteQueuedMessage(const std::string& session_id, const std::string& message_id) = 0;

  // --- logs and plans --------------------------------------------------------------
  // The last `limit` events of the tool lifecycle log, oldest first (all for limit <= 0);
  // nullopt when the agent keeps no lifecycle log or its file does not exist. An error
  // (an unreadable file, an over-long line) is the answer's text.
  [[nodiscard]] virtual base::Result<std::optional<std::vector<protocol::ToolLifecycleEvent>>>
  ReplayToolLifecycleEvents(int64_t limit) = 0;
  // A copy of the plan manager's tasks as a list of task records; [] without a plan
  // manager or without tasks.
  virtual base::Json GetTasks() = 0;
  // Records the user's decision on a plan artifact. Returns the normalised decision:
  // "implement", "revise" or "save". Errors, whose text is the answer: "session_id is
  // required for plan decision", "session %s not found", "unknown plan decision %q".
  [[nodiscard]] virtual base::Result<std::string> HandlePlanDecision(const std::string& session_id,
                                                                     const std::string& artifact_id,
                                                                     const std::string& path,
                                                                     const std::string& decision) = 0;

  // --- sub-agents ------------------------------------------------------------------
  // Runs a sub-agent with `goal`, `context_text` and `role` to its end, in `dir` when
  // that is another folder than the agent's own (files and commands stay there, while
  // questions still reach the user). Returns its final text, the JSON object
  // {"status", "summary", "error", "recovery_hint"} with status "success", "failed" or
  // "timeout"; an error when the run could not be made or a call failed. Ends soon after `ctx` ends.
  // Called from several tasks at once. An agent without sub-agents refuses.
  [[nodiscard]] virtual base::Result<std::string> RunSubtaskInDir(const base::Context& /*ctx*/,
                                                                  const std::string& /*parent_session_id*/,
                                                                  const std::string& /*goal*/,
                                                                  const std::string& /*context_text*/,
                                                                  const std::string& /*role*/,
                                                                  const std::string& /*dir*/,
                                                                  const SubtaskRunOptions& /*options*/) {
    return base::Fail("sub-agent runs are not available");
  }

  // The agent controller behind this agent, for the requests that reach its services
  // (permissions, skills, indexes, live mode); null for an agent without one.
  virtual agent::Controller* AgentController() { return nullptr; }
};

// The saved sessions, for list and delete before an agent exists (a fresh daemon lists
// what is on disk); once it exists the agent answers them.
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // The sessions, newest first, as wire records.
  [[nodiscard]] virtual base::Result<base::Json> ListSessions() = 0;
  [[nodiscard]] virtual base::Status DeleteSession(const std::string& session_id) = 0;
};

// Makes the agent; called under the handler's creation lock, retried after a failure.
using AgentFactory = std::function<base::Result<std::shared_ptr<Agent>>()>;

// Where batch events go (the run modes send them to clients as "batch_event").
using BatchEventSink = std::function<void(const protocol::BatchEvent&)>;

class BatchWorkerExecutor;

class Handler {
 public:
  // `providers` may be null; it must outlive the handler.
  Handler(base::Context root, AgentFactory factory, provider::ProviderConfig provider = {},
          config::ProvidersManager* providers = nullptr);
  // Destroys the agent before anything its event listener records into.
  ~Handler();

  // Where the command event log of the workspace is; without one no events are read.
  void SetCommandEventLog(std::filesystem::path path) { command_log_ = std::move(path); }
  // The sessions on disk, for list and delete (may stay unset; must outlive the handler).
  void SetSessionStore(SessionStore* store) { sessions_ = store; }
  // The settings store (may stay unset; must outlive the handler). When set, each attempt
  // to make the agent first copies the settings' `api_keys` into the providers manager's
  // user keys (a blank key removes one) and takes provider, model and the resolved key
  // from the settings into the provider fields; base URL, API type and credential mode
  // stay as they are. The factory then reads them through Provider().
  //
  // A chat message first looks at the settings file: when it changed since it was last
  // read (another process saved a key, `quorvane run --model ...`), it is read again,
  // the provider fields are taken from it as above (with the catalogue's address when
  // the provider changed) and the agent's model client is rebuilt. An agent made later
  // takes the other settings too; one already made takes them at the daemon's next
  // start, which the log says.
  void SetSettingsStore(config::Store* settings);
  // The settings store, or null (the agent factory reads the rest of the settings).
  config::Store* SettingsStore() const { return settings_; }
  // The workspace of batch runs and of the handler's own checkpoints (the host's working
  // folder). Set before the first request; without one those requests fail.
  void SetWorkspace(std::string dir) { workspace_ = std::move(dir); }
  // Where the batch runner's events go; may be set or replaced at any time, and an event
  // that finds none set is dropped. Called from the runner's tasks, several at once.
  void SetOnBatchEvent(BatchEventSink sink);

  // The agent's provider record as it stands (the agent factory reads it).
  provider::ProviderConfig Provider() const;

  // Serves one request; returns when it is fully served (a chat message after its run
  // and the runs of the messages queued for its session meanwhile).
  void HandleMessage(const RPCMessage& msg, ResponseWriter& writer);

  // Provider health from one agent event (type and payload).
  void RecordProviderEvent(const std::string& type, const base::Json& payload);
  // Where every agent event goes after it has been recorded for provider health (the run
  // mode writes them to its clients). Set before the first request; may stay unset.
  void SetOnEvent(ChatEventSink on_event) { on_event_ = std::move(on_event); }
  // The one listener of the agent's event emitter: records provider health, then passes
  // the event to the OnEvent sink. Called from any task.
  void HandleAgentEvent(const std::string& type, const base::Json& payload);

  // Makes sure the agent exists. Creations take turns; a request that only reads the
  // agent (CurrentAgent) never waits for one.
  [[nodiscard]] base::Result<std::shared_ptr<Agent>> LazyInitAgent();
  // The agent when made, else null; never blocks.
  std::shared_ptr<Agent> CurrentAgent() const;

  bool IsSessionActive(const std::string& session_id) const;

  // --- the services of the other request families (set before the first request;
  // each may stay unset, and the requests that need it say so)

  // The process-wide agent configuration that save_settings writes (besides the
  // provider fields above); shared with the agent factory.
  void SetAgentConfig(std::shared_ptr<agent::Config> config);
  // The run mode's host: live-mode events go to it when no live-mode writer is set, and
  // its working folder stands in for the workspace (project permission rules,
  // marketplace installs) when none was set.
  void SetHost(std::shared_ptr<host::Host> host);
  // The MCP hub (probe, registry, marketplace reloads) and the workflow manager.
  void SetExtensions(std::shared_ptr<mcp::Hub> hub, std::shared_ptr<workflow::Manager> workflows);
  // Live mode: the configuration (from the settings' live_mode section), the factory
  // of the bots, and the controller the run mode made at start (may be null).
  void SetLiveMode(const livemode::Config& config, livemode::MessengerFactory* messengers,
                   std::shared_ptr<livemode::Controller> controller = nullptr);
  // Whether live mode runs inside the daemon (its status says so).
  void SetLiveModeDaemon(bool daemon);
  // At the run mode's start, with a bot token configured: makes the live-mode
  // controller (its Telegram bot answers from now on, with the disabled text while live
  // mode is off) and, with `enable`, switches live mode on. A controller that cannot be
  // made is logged and the process goes on without it.
  void StartLiveMode(bool enable);
  // Where live mode's status, activity and chat updates go (every client); wires the
  // controller, when there is one, and starts its listener. Must outlive the handler.
  void SetLiveModeEventWriter(ResponseWriter* writer);
  // The live-mode status: the controller's, or one built from the settings.
  livemode::Status GetLiveModeStatus();
  // Ends the answers still being prepared after their request returned (the run mode
  // calls it before the writers they hold go); the handler's destruction does too.
  void StopBackground();
  // A client connection ended: what the handler kept for it (its audio) goes, and a
  // transcription it is waiting for is stopped. Called when the client leaves and
  // again when its last request has returned.
  void ConnectionClosed(const ResponseWriter& writer);

 private:
  static const std::map<std::string_view, void (Handler::*)(const RPCMessage&, ResponseWriter&)>& Routes();
  void HandleChat(const RPCMessage& msg, ResponseWriter& w);
  void HandleAbort(const RPCMessage& msg, ResponseWriter& w);
  void HandleHealth(const RPCMessage& msg, ResponseWriter& w);
  void HandleGetState(const RPCMessage& msg, ResponseWriter& w);
  void HandleSetColumn(const RPCMessage& msg, ResponseWriter& w);
  void HandleCommandEvents(const RPCMessage& msg, ResponseWriter& w);
  void HandleListSessions(const RPCMessage& msg, ResponseWriter& w);
  void HandleDeleteSession(const RPCMessage& msg, ResponseWriter& w);
  void HandleGetUsage(const RPCMessage& msg, ResponseWriter& w);
  void HandleCreateSession(const RPCMessage& msg, ResponseWriter& w);
  void HandleHydrateSession(const RPCMessage& msg, ResponseWriter& w);
  void HandleSessionSnapshot(const RPCMessage& msg, ResponseWriter& w);
  void HandleContextStatus(const RPCMessage& msg, ResponseWriter& w);
  void HandleCompactContext(const RPCMessage& msg, ResponseWriter& w);
  void HandleUpdateQueued(const RPCMessage& msg, ResponseWriter& w);
  void HandleDeleteQueued(const RPCMessage& msg, ResponseWriter& w);
  void HandleToolLifecycle(const RPCMessage& msg, ResponseWriter& w);
  void HandleGetTasks(const RPCMessage& msg, ResponseWriter& w);
  void HandlePlanDecision(const RPCMessage& msg, ResponseWriter& w);
  // Batch runs (handler_batch.cpp).
  void HandleBatchRunList(const RPCMessage& msg, ResponseWriter& w);
  void HandleBatchRunCreate(const RPCMessage& msg, ResponseWriter& w);
  void HandleBatchRunStart(const RPCMessage& msg, ResponseWriter& w);
  void HandleBatchRunAbort(const RPCMessage& msg, ResponseWriter& w);
  void HandleBatchRunCleanup(const RPCMessage& msg, ResponseWriter& w);
  void HandleBatchWorkerDiff(const RPCMessage& msg, ResponseWriter& w);
  void HandleBatchWorkerApply(const RPCMessage& msg, ResponseWriter& w);
  void HandleBatchWorkerRetry(const RPCMessage& msg, ResponseWriter& w);
  void HandleBatchWorkerArtifacts(const RPCMessage& msg, ResponseWriter& w);
  // The batch manager, made on first use; a failed creation stores nothing.
  [[nodiscard]] base::Result<batch::Manager*> EnsureBatchManager();
  // The manager, the agent (made when missing), then the runner over both.
  [[nodiscard]] base::Result<batch::Runner*> EnsureBatchRunner();
  // The handler's own checkpoint service of the workspace, made and initialised on
  // first use (again when it reports itself not initialised).
  [[nodiscard]] base::Result<std::shared_ptr<checkpoints::CheckpointService>> EnsureCheckpointService();
  // Cancels the batch runner's workers and waits for them; called before the agent goes.
  void StopBatchRunner();
  // Settings and providers (handler_settings.cpp).
  void HandleGetSettings(const RPCMessage& msg, ResponseWriter& w);
  void HandleSaveSettings(const RPCMessage& msg, ResponseWriter& w);
  void HandleGetModels(const RPCMessage& msg, ResponseWriter& w);
  void HandleValidateKey(const RPCMessage& msg, ResponseWriter& w);
  void HandleVornToken(const RPCMessage& msg, ResponseWriter& w);
  config::ProvidersManager& EnsureProviders();
  // Permissions, checkpoints and indexes (handler_safety.cpp).
  void HandleGetPermissions(const RPCMessage& msg, ResponseWriter& w);
  void HandleAddPermission(const RPCMessage& msg, ResponseWriter& w);
  void HandleRemovePermission(const RPCMessage& msg, ResponseWriter& w);
  void HandleClearAudit(const RPCMessage& msg, ResponseWriter& w);
  void HandleCheckpointList(const RPCMessage& msg, ResponseWriter& w);
  void HandleCheckpointRestore(const RPCMessage& msg, ResponseWriter& w);
  void HandleCheckpointPreview(const RPCMessage& msg, ResponseWriter& w);
  void HandleCheckpointPatch(const RPCMessage& msg, ResponseWriter& w);
  void HandleReindex(const RPCMessage& msg, ResponseWriter& w);
  void HandleIndexStatus(const RPCMessage& msg, ResponseWriter& w);
  // The workspace set, else the host's working folder, else the agent's; empty without.
  std::string Workspace() const;
  // Live mode (handler_livemode.cpp).
  void HandleSetLiveMode(const RPCMessage& msg, ResponseWriter& w);
  void HandleSetRemoteStart(const RPCMessage& msg, ResponseWriter& w);
  void HandleGetLiveStatus(const RPCMessage& msg, ResponseWriter& w);
  bool LiveModeConfigured();
  void SendLiveModeEvent(const RPCMessage& msg);
  void WireLiveModeCallbacks(livemode::Controller& live);
  void AttachLiveModeLocked(std::shared_ptr<livemode::Controller> live);
  [[nodiscard]] base::Result<std::shared_ptr<livemode::Controller>> EnsureLiveModeLocked();
  // The old controller goes into `retired`, for the caller to drop after the lock.
  [[nodiscard]] base::Status RecreateLiveModeLocked(bool reenable, std::shared_ptr<livemode::Controller>& retired);
  // Connects the live-mode controller and the agent both ways (when both exist).
  void ConnectLiveMode(const std::shared_ptr<livemode::Controller>& live, Agent* agent);
  base::Context LiveContext() const { return root_; }
  // Skills, marketplace, MCP and workflows (handler_extensions.cpp).
  void HandleGetSkills(const RPCMessage& msg, ResponseWriter& w);
  void HandleRescanSkills(const RPCMessage& msg, ResponseWriter& w);
  void HandleSetSkillEnabled(const RPCMessage& msg, ResponseWriter& w);
  void HandleCreateSkill(const RPCMessage& msg, ResponseWriter& w);
  void HandleDeleteSkill(const RPCMessage& msg, ResponseWriter& w);
  void HandleGetCatalog(const RPCMessage& msg, ResponseWriter& w);
  void HandleRefreshCatalog(const RPCMessage& msg, ResponseWriter& w);
  void HandleInstallItem(const RPCMessage& msg, ResponseWriter& w);
  void HandleRemoveItem(const RPCMessage& msg, ResponseWriter& w);
  void HandleInstalledMetadata(const RPCMessage& msg, ResponseWriter& w);
  void HandleProbeMcp(const RPCMessage& msg, ResponseWriter& w);
  void HandleGetRegistry(const RPCMessage& msg, ResponseWriter& w);
  void HandleRefreshRegistry(const RPCMessage& msg, ResponseWriter& w);
  void HandleGetWorkflows(const RPCMessage& msg, ResponseWriter& w);
  void SyncSkillSettings(agent::Controller& c);
  // The agent's skills manager (the agent made when missing, kept in `keep`), with the
  // settings' overrides applied; null after answering the failure.
  skills::Manager* SkillsOrAnswer(const RPCMessage& msg, ResponseWriter& w, std::shared_ptr<Agent>& keep);
  // After a marketplace change: the MCP hub reads its settings again, the skills reload.
  [[nodiscard]] base::Status ReloadMarketplaceCapabilities();
  // Answers an install or a removal with `done` once the capabilities are reloaded.
  void AnswerMarketplaceChange(const RPCMessage& msg, ResponseWriter& w, const base::Json& done);
  // Webview audio (handler_audio.cpp).
  void HandleAudioStart(const RPCMessage& msg, ResponseWriter& w);
  void HandleAudioChunk(const RPCMessage& msg, ResponseWriter& w);
  void HandleAudioStop(const RPCMessage& msg, ResponseWriter& w);
  // A connection's recording: the pieces as they came (never joined, so the recording
  // is held once), and their total size.
  struct Recording {
    std::vector<std::string> pieces;
    size_t size = 0;
  };
  base::Json TranscribeWebviewAudio(const base::Context& ctx, const Recording& audio);
  [[nodiscard]] base::Result<std::shared_ptr<whisper::Transcriber>> EnsureTranscriber();
  // The agent, made when missing; after a failed creation the failure (plain, with the
  // creation error's text after `prefix`) has been answered and null is returned.
  std::shared_ptr<Agent> AgentOrAnswer(const RPCMessage& msg, ResponseWriter& w, std::string_view prefix = {});
  // Takes provider, model and key from the settings store, when there is one.
  void RefreshProviderFromSettings();
  // Reads the settings file again when it changed on disk since it was last read, and
  // then refreshes the provider fields.
  void ReloadChangedSettings();
  // Rebuilds the agent's model client when the provider fields differ from those it was
  // made or last reloaded with; the failure text otherwise.
  std::optional<std::string> SyncAgentProvider(Agent& agent);
  // Settles credential mode, API type and key before a run; the failure text otherwise.
  std::optional<std::string> CheckCredentials();
  // Marks the session active unless it already is; false when it was busy.
  bool TryMarkSession(const std::string& session_id, const std::string& run_id);
  void SetSessionActive(const std::string& session_id, const std::string& run_id, bool active);

  base::Context root_;
  AgentFactory factory_;
  // Guards provider_: requests that write it may run at once. Never held across a
  // call into the agent.
  mutable std::mutex config_mu_;
  provider::ProviderConfig provider_;
  config::ProvidersManager* providers_ = nullptr;
  std::filesystem::path command_log_;
  SessionStore* sessions_ = nullptr;
  config::Store* settings_ = nullptr;
  // The settings file as last read (modification time, size), and the provider fields
  // the agent's model client was made with.
  std::mutex settings_mu_;
  std::optional<std::pair<std::filesystem::file_time_type, uintmax_t>> settings_seen_;
  std::optional<provider::ProviderConfig> agent_provider_;
  ChatEventSink on_event_;
  std::chrono::steady_clock::time_point started_at_;

  mutable std::mutex init_mu_;  // serialises creations of the agent
  std::atomic<std::shared_ptr<Agent>> agent_;

  mutable std::shared_mutex health_mu_;
  bool active_chat_ = false;
  int64_t last_request_at_ = 0;
  int64_t last_success_at_ = 0;
  std::string last_error_;
  std::string last_category_;
  int64_t last_latency_ms_ = 0;

  // Taken around queueing for a busy session and around a run's final empty drain with
  // its unmarking; never held across a run.
  std::mutex queue_mu_;
  mutable std::shared_mutex active_runs_mu_;
  std::map<std::string, std::string> active_runs_;

  std::string workspace_;
  // Guards the creation of the batch manager and the runner; never held while the
  // agent is made or while they work.
  std::mutex batch_mu_;
  std::unique_ptr<batch::Manager> batch_;
  std::unique_ptr<BatchWorkerExecutor> batch_executor_;
  std::unique_ptr<batch::Runner> batch_runner_;
  // Guards the creation of the checkpoint service (its first snapshot may take a while).
  std::mutex checkpoint_mu_;
  std::shared_ptr<checkpoints::CheckpointService> checkpoint_;
  std::mutex batch_event_mu_;
  BatchEventSink on_batch_event_;

  // The services of the other families. config_mu_ also guards the agent
  // configuration's fields, the live-mode configuration and the user keys the
  // requests write; live mode is made from a copy.
  std::shared_ptr<agent::Config> config_;
  std::shared_ptr<host::Host> host_;
  std::shared_ptr<mcp::Hub> mcp_;
  std::shared_ptr<workflow::Manager> workflows_;
  std::mutex providers_mu_;  // the manager made on demand when none was given
  std::unique_ptr<config::ProvidersManager> own_providers_;

  std::unique_ptr<livemode::Config> live_config_;
  livemode::MessengerFactory* messengers_ = nullptr;
  std::atomic<std::shared_ptr<livemode::Controller>> live_;  // replaced under init_mu_
  std::atomic<ResponseWriter*> live_events_{nullptr};
  std::atomic<bool> live_daemon_{false};

  // One recording per connection, keyed by the connection's writer.
  std::mutex audio_mu_;
  std::map<const ResponseWriter*, Recording> audio_;
  std::map<const ResponseWriter*, base::CancelFunc> transcribing_;  // the connection's running stop
  std::mutex transcriber_mu_;
  std::shared_ptr<whisper::Transcriber> transcriber_;

  // Answers sent after their request returned (registry refresh, reindex); last, so
  // these tasks end before anything they use goes.
  std::unique_ptr<base::TaskGroup> background_;
};

// The reply forms: success with the request's id, a plain failure (type ""), and a
// failure of type "response".
RPCMessage Reply(const RPCMessage& req, std::string type, const base::Json& payload);
RPCMessage PlainFailure(const RPCMessage& req, std::string error);
RPCMessage ResponseFailure(const RPCMessage& req, std::string error);

}  // namespace quorvane::server
