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

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/controller.hpp"
#include "agent/session/queue.hpp"
#include "server/handler.hpp"

namespace quorvane::server {

struct ControllerAgentOptions {
  std::shared_ptr<agent::Config> config;  // shared with every controller the factory makes
  agent::ControllerDeps deps;
};

class ControllerAgent : public Agent {
 public:
  // Sub-agents in other folders run on child controllers the controller makes itself.
  explicit ControllerAgent(std::unique_ptr<agent::Controller> controller);
  ~ControllerAgent() override;

  base::Status Chat(const base::Context& ctx, const agent::ChatRequestInput& request,
                    const ChatEventSink& sink) override;
  base::Result<protocol::QueuedMessage> Enqueue(const agent::ChatRequestInput& request, bool steer) override;
  void RunQueued(const std::string& session_id, const agent::session::QueuedRun& run,
                 const agent::session::QueuedFailure& failed, const agent::session::DrainEnd& end) override;
  bool HasQueuedMessages(const std::string& session_id) override;
  bool AbortRun(const std::string& session_id, const std::string& run_id) override;
  bool AbortSession(const std::string& session_id) override;
  void AbortCurrentSession() override;
  base::Json GetState(const std::string& session_id) override;
  base::Status SetColumn(const std::string& session_id, const std::string& task_id,
                         const std::string& column) override;
  base::Status ReloadProvider(const provider::ProviderConfig& provider) override;

  base::Result<base::Json> CreateSession(const std::string& session_id) override;
  base::Result<base::Json> ListSessions() override;
  base::Status DeleteSession(const std::string& session_id) override;
  base::Status HydrateSession(const std::string& session_id, std::vector<protocol::Message> messages) override;
  base::Result<base::Json> GetSessionSnapshot(const std::string& session_id) override;
  base::Json GetUsage(const std::string& session_id) override;
  protocol::ContextStatus GetContextStatus(const std::string& session_id) override;
  base::Result<Compaction> CompactContextNow(const base::Context& ctx, const std::string& session_id) override;
  std::optional<protocol::QueuedMessage> UpdateQueuedMessage(const std::string& session_id,
                                                             const std::string& message_id,
                                                             const std::string& content) override;
  bool DeleteQueuedMessage(const std::string& session_id, const std::string& message_id) override;
  base::Result<std::optional<std::vector<protocol::ToolLifecycleEvent>>> ReplayToolLifecycleEvents(
      int64_t limit) override;
  base::Json GetTasks() override;
  base::Result<std::string> HandlePlanDecision(const std::string& session_id, const std::string& artifact_id,
                                               const std::string& path, const std::string& decision) override;
  base::Result<std::string> RunSubtaskInDir(const base::Context& ctx, const std::string& parent_session_id,
                                            const std::string& goal, const std::string& context_text,
                                            const std::string& role, const std::string& dir,
                                            const SubtaskRunOptions& options) override;
  agent::Ports Ports() override { return controller_->GetPorts(); }

 private:
  std::unique_ptr<agent::Controller> controller_;
  agent::session::MessageQueue queue_;
};

// Makes the controller with the provider fields of the handler `handler` points to when
// the factory runs (the handler is made with the factory, so it is bound afterwards);
// every controller event goes to the handler's HandleAgentEvent.
// The pointer variable and the handler must outlive the agents made.
AgentFactory ControllerAgentFactory(Handler* const& handler, ControllerAgentOptions opts);

}  // namespace quorvane::server
