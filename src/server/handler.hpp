// The daemon request handler: one per daemon or sidecar process. Every front end passes
// each incoming envelope to HandleMessage with the writer its answers and events go to.
//
// The requests are served by one owner per family, each with its own state and lock,
// which registers its routes in the handler's dispatch table (requests.hpp):
//
//   ChatRequests       chat, aborts, sessions, context, queue, plans (chat_requests.hpp)
//   SettingsRequests   settings, providers and models, provider health (settings_requests.hpp)
//   SafetyRequests     permission rules and their audit, checkpoints (safety_requests.hpp)
//   IndexRequests      the code indexes (index_requests.hpp)
//   ExtensionRequests  skills, marketplace, MCP, workflows (extension_requests.hpp)
//   BatchRequests      batch runs and their workers (batch_requests.hpp)
//   LiveRequests       live mode and webview audio (live_requests.hpp)
//
// The handler keeps what they share: the agent, the set of busy sessions and the queue
// lock. It reaches the agent through the narrow Agent interface below, and the agent's
// services only through its ports (agent/ports.hpp); the run mode binds it to the agent
// controller. The controller is made on the first request that needs it, by the factory
// the handler was given.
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
#include "agent/ports.hpp"
#include "agent/session/queue.hpp"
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
  // Runs the session's queue by the session's rule (agent::session::MessageQueue::
  // RunQueued): one message at a time, steer messages first, each group in arrival
  // order; a failed one goes to `failed` and the next still runs.
  virtual void RunQueued(const std::string& session_id, const agent::session::QueuedRun& run,
                         const agent::session::QueuedFailure& failed, const agent::session::DrainEnd& end) = 0;
  // Whether a message waits in the session's queue.
  virtual bool HasQueuedMessages(const std::string& session_id) = 0;
  virtual bool AbortRun(const std::string& session_id, const std::string& run_id) = 0;
  virtual bool AbortSession(const std::string& session_id) = 0;
  virtual void AbortCurrentSession() = 0;
  // The session's chat view ("state" payload).
  virtual base::Json GetState(const std::string& session_id) = 0;
  // Sets a task's board column (and the matching status). Errors, whose text is the
  // answer: "plan manager not initialized" without a plan manager, "task %s not found"
  // for an unknown task.
  // On the plan of `session_id`, or the main plan when it is empty; a session that does
  // not exist is refused.
  [[nodiscard]] virtual base::Status SetColumn(const std::string& session_id, const std::string& task_id,
                                               const std::string& column) = 0;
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

  // The agent's narrow ports (agent/ports.hpp) for the requests that reach its services
  // (permissions, skills, indexes, live mode); all null for an agent without them.
  virtual agent::Ports Ports() { return {}; }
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

// The agent as every request family reaches it.
class AgentAccess {
 public:
  virtual ~AgentAccess() = default;
  // Makes sure the agent exists. Creations take turns; a request that only reads the
  // agent (CurrentAgent) never waits for one.
  [[nodiscard]] virtual base::Result<std::shared_ptr<Agent>> LazyInitAgent() = 0;
  // The agent when made, else null; never blocks.
  virtual std::shared_ptr<Agent> CurrentAgent() const = 0;
};

// The sessions with a run, and the lock that orders queueing for a busy session against
// a run's last look at its queue (never held across a run).
class BusySessions {
 public:
  // Marks the session busy unless it already is; false when it was.
  bool TryMark(const std::string& session_id, const std::string& run_id);
  void Set(const std::string& session_id, const std::string& run_id, bool active);
  bool IsActive(const std::string& session_id) const;
  bool Any() const;
  std::mutex& QueueLock() { return queue_mu_; }

 private:
  std::mutex queue_mu_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> runs_;  // session id -> run id
};

struct RequestBasis;
class RouteTable;
class ChatRequests;
class SettingsRequests;
class SafetyRequests;
class IndexRequests;
class ExtensionRequests;
class BatchRequests;
class LiveRequests;

class Handler : public AgentAccess {
 public:
  // `providers` may be null; it must outlive the handler.
  Handler(base::Context root, AgentFactory factory, provider::ProviderConfig provider = {},
          config::ProvidersManager* providers = nullptr);
  // Destroys the agent before anything its event listener records into.
  ~Handler() override;

  // --- what the run mode sets before the first request (each may stay unset, and the
  // requests that need it say so)

  // Where the command event log of the workspace is; without one no events are read.
  void SetCommandEventLog(std::filesystem::path path);
  // The sessions on disk, for list and delete (may stay unset; must outlive the handler).
  void SetSessionStore(SessionStore* store);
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
  config::Store* SettingsStore() const;
  // The workspace of batch runs and of the handler's own checkpoints (the host's working
  // folder). Without one those requests fail.
  void SetWorkspace(std::string dir);
  // Where the batch runner's events go; may be set or replaced at any time, and an event
  // that finds none set is dropped. Called from the runner's tasks, several at once.
  void SetOnBatchEvent(BatchEventSink sink);
  // The process-wide agent configuration that save_settings writes (besides the
  // provider fields); shared with the agent factory.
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

  [[nodiscard]] base::Result<std::shared_ptr<Agent>> LazyInitAgent() override;
  std::shared_ptr<Agent> CurrentAgent() const override;
  bool IsSessionActive(const std::string& session_id) const { return busy_.IsActive(session_id); }

  // Ends the answers still being prepared after their request returned (the run mode
  // calls it before the writers they hold go); the handler's destruction does too.
  void StopBackground();
  // A client connection ended: what the handler kept for it (its audio) goes, and a
  // transcription it is waiting for is stopped. Called when the client leaves and
  // again when its last request has returned.
  void ConnectionClosed(const ResponseWriter& writer);

 private:
  std::unique_ptr<RequestBasis> basis_;
  AgentFactory factory_;
  mutable std::mutex init_mu_;  // serialises creations of the agent
  std::atomic<std::shared_ptr<Agent>> agent_;
  BusySessions busy_;
  ChatEventSink on_event_;

  // The request families, each made once with the handler; they reach each other only
  // through the calls their headers offer.
  std::unique_ptr<SettingsRequests> settings_;
  std::unique_ptr<SafetyRequests> safety_;
  std::unique_ptr<IndexRequests> indexes_;
  std::unique_ptr<ExtensionRequests> extensions_;
  std::unique_ptr<LiveRequests> live_;
  std::unique_ptr<BatchRequests> batch_;
  std::unique_ptr<ChatRequests> chat_;
  std::unique_ptr<RouteTable> routes_;
};

// The reply forms: success with the request's id, a plain failure (type ""), and a
// failure of type "response".
RPCMessage Reply(const RPCMessage& req, std::string type, const base::Json& payload);
RPCMessage PlainFailure(const RPCMessage& req, std::string error);
RPCMessage ResponseFailure(const RPCMessage& req, std::string error);

}  // namespace quorvane::server
