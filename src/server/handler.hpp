// The daemon request handler: one per daemon or sidecar process. Every front end passes
// each incoming envelope to HandleMessage with the writer its answers and events go to.
//
// The handler reaches the agent through the narrow Agent interface below; the run mode
// binds it to the agent controller. The controller is made on the first request that
// needs it, by the factory the handler was given.
#pragma once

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
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "base/time.hpp"
#include "config/providers.hpp"
#include "protocol/records.hpp"

namespace quorvane::server {

using protocol::RPCMessage;

// Where a request's answers and the events of its run go. Send may be called from
// several tasks at once; the handler ignores its result.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual base::Status Send(const RPCMessage& msg) = 0;
};

// One prompt for the agent's turn loop.
struct ChatInput {
  std::string session_id;
  std::string run_id;
  std::string content;
  std::string via;
  bool plan_mode = false;
  base::RawJson context_files;  // the request's list of attachments (empty when none)
};

// A message waiting in a session's queue, as the agent stored it.
struct QueuedMessage {
  std::string session_id;
  std::string run_id;
  std::string message_id;
  std::string content;
  std::string via;
  base::RawJson context_files;
  base::RawJson record;  // the whole stored record, as sent back to the client
};

// A chat event ready for the wire: its type and payload. Events without payload are
// dropped by whoever makes them.
using ChatEventSink = std::function<void(const std::string& type, const base::Json& payload)>;

// What the handler needs of the agent controller.
class Agent {
 public:
  virtual ~Agent() = default;
  // Runs one prompt to its end; the run's events go to `sink`, from any task.
  [[nodiscard]] virtual base::Status Chat(const base::Context& ctx, const ChatInput& in,
                                          const ChatEventSink& sink) = 0;
  // Queue (or steer) a message for a busy session; an error when the agent refuses it.
  [[nodiscard]] virtual base::Result<QueuedMessage> Enqueue(const ChatInput& in, bool steer) = 0;
  // Empties the session's queue, steer messages first.
  virtual std::vector<QueuedMessage> DrainQueuedMessages(const std::string& session_id) = 0;
  virtual bool AbortRun(const std::string& session_id, const std::string& run_id) = 0;
  virtual bool AbortSession(const std::string& session_id) = 0;
  virtual void AbortCurrentSession() = 0;
  // The session's chat view ("state" payload).
  virtual base::Json GetState(const std::string& session_id) = 0;
  // Sets a task's board column; an error when the plan manager is missing or the task
  // unknown.
  [[nodiscard]] virtual base::Status SetColumn(const std::string& task_id, const std::string& column) = 0;
};

// The saved sessions, reachable without an agent (a fresh daemon lists what is on disk).
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // The sessions, newest first, as wire records.
  [[nodiscard]] virtual base::Result<base::Json> ListSessions() = 0;
  [[nodiscard]] virtual base::Status DeleteSession(const std::string& session_id) = 0;
};

// Makes the agent; called under the handler's creation lock, retried after a failure.
using AgentFactory = std::function<base::Result<std::shared_ptr<Agent>>()>;

// The provider fields of the agent configuration that the handler reads and writes.
struct ProviderFields {
  std::string provider;
  std::string model;
  std::string api_key;
  std::string credential_mode;
  std::string api_type;
  std::string base_url;
};

class Handler {
 public:
  // `providers` may be null; it must outlive the handler.
  Handler(base::Context root, AgentFactory factory, ProviderFields provider = {},
          config::ProvidersManager* providers = nullptr);

  // Where the command event log of the workspace is; without one no events are read.
  void SetCommandEventLog(std::filesystem::path path) { command_log_ = std::move(path); }
  // The sessions on disk, for list and delete (may stay unset; must outlive the handler).
  void SetSessionStore(SessionStore* store) { sessions_ = store; }

  // The provider fields as they stand (the agent factory reads them).
  ProviderFields Provider() const;

  // Serves one request; returns when it is fully served (a chat message after its run
  // and the runs of the messages queued for its session meanwhile).
  void HandleMessage(const RPCMessage& msg, ResponseWriter& writer);

  // Provider health from one agent event (type and payload).
  void RecordProviderEvent(const std::string& type, const base::Json& payload);

  // Makes sure the agent exists.
  [[nodiscard]] base::Result<std::shared_ptr<Agent>> LazyInitAgent();
  // The agent when made, else null.
  std::shared_ptr<Agent> CurrentAgent() const;

  bool IsSessionActive(const std::string& session_id) const;

 private:
  void HandleChat(const RPCMessage& msg, ResponseWriter& w);
  void HandleAbort(const RPCMessage& msg, ResponseWriter& w);
  void HandleHealth(const RPCMessage& msg, ResponseWriter& w);
  void HandleGetState(const RPCMessage& msg, ResponseWriter& w);
  void HandleSetColumn(const RPCMessage& msg, ResponseWriter& w);
  void HandleCommandEvents(const RPCMessage& msg, ResponseWriter& w);
  void HandleListSessions(const RPCMessage& msg, ResponseWriter& w);
  void HandleDeleteSession(const RPCMessage& msg, ResponseWriter& w);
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
  ProviderFields provider_;
  config::ProvidersManager* providers_ = nullptr;
  std::filesystem::path command_log_;
  SessionStore* sessions_ = nullptr;
  std::chrono::steady_clock::time_point started_at_;

  mutable std::mutex init_mu_;
  std::shared_ptr<Agent> agent_;

  mutable std::shared_mutex health_mu_;
  bool active_chat_ = false;
  int64_t last_request_at_ = 0;
  int64_t last_success_at_ = 0;
  std::string last_error_;
  std::string last_category_;
  int64_t last_latency_ms_ = 0;

  mutable std::shared_mutex active_runs_mu_;
  std::map<std::string, std::string> active_runs_;
};

// The reply forms: success with the request's id, a plain failure (type ""), and a
// failure of type "response".
RPCMessage Reply(const RPCMessage& req, std::string type, const base::Json& payload);
RPCMessage PlainFailure(const RPCMessage& req, std::string error);
RPCMessage ResponseFailure(const RPCMessage& req, std::string error);

}  // namespace quorvane::server
