// The request handler's agent, bound to the agent controller of one workspace, and
// the factory the run modes hand to the handler.
//
//   server::Handler* self = nullptr;
//   server::Handler handler(root, server::ControllerAgentFactory(self, {.config = cfg, .deps = deps}),
//                           fields, providers);
//   self = &handler;   // before the first request
//
// The factory reads the handler's provider fields each time it is called, so the
// credentials the handler settled before the first run are the ones the controller uses.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/controller.hpp"
#include "agent/session/queue.hpp"
#include "server/disk_sessions.hpp"
#include "server/handler.hpp"

namespace quorvane::server {

class ControllerAgent : public Agent {
 public:
  explicit ControllerAgent(std::unique_ptr<agent::Controller> controller);
  ~ControllerAgent() override;

  agent::Controller& Controller() { return *controller_; }

  base::Status Chat(const base::Context& ctx, const ChatInput& in, const ChatEventSink& sink) override;
  base::Result<QueuedMessage> Enqueue(const ChatInput& in, bool steer) override;
  std::vector<QueuedMessage> DrainQueuedMessages(const std::string& session_id) override;
  bool AbortRun(const std::string& session_id, const std::string& run_id) override;
  bool AbortSession(const std::string& session_id) override;
  void AbortCurrentSession() override;
  base::Json GetState(const std::string& session_id) override;
  base::Status SetColumn(const std::string& task_id, const std::string& column) override;

 private:
  std::unique_ptr<agent::Controller> controller_;
  agent::session::MessageQueue queue_;
};

// The wire events of one run value: up to three for a chat update ("chat_update",
// "context_status", "usage_update", in that order), one for every other kind.
void SendChatValue(const agent::ChatValue& value, const ChatEventSink& sink);

struct ControllerAgentOptions {
  std::shared_ptr<agent::Config> config;  // shared with every controller the factory makes
  agent::ControllerDeps deps;
  // Every controller event (type, session id, payload object), after the handler has
  // recorded the provider's; the run modes push them to their clients.
  std::function<void(const std::string& type, const std::string& session_id, const base::Json& payload)> on_event;
};

// Makes the controller with the provider fields of the handler `handler` points to when
// the factory runs (the handler is made with the factory, so it is bound afterwards).
// The pointer variable and the handler must outlive the agents made.
AgentFactory ControllerAgentFactory(Handler* const& handler, ControllerAgentOptions opts);

// The sessions of a workspace: the controller's once the handler has one, the files on
// disk before.
class WorkspaceSessions : public SessionStore {
 public:
  // `storage_dir` is the folder the controller keeps its sessions in.
  WorkspaceSessions(const Handler& handler, std::filesystem::path storage_dir);

  base::Result<base::Json> ListSessions() override;
  base::Status DeleteSession(const std::string& session_id) override;

 private:
  const Handler& handler_;
  std::mutex mu_;
  DiskSessions disk_;
};

}  // namespace quorvane::server
