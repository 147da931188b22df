// The agent of one workspace. The controller builds the workspace's services once and
// hands out owners with one job each:
//
//   GetSessions()           the sessions: auto-save, snapshots, the main session, the
//                           creation listeners (sessions.hpp)
//   GetAborts()             the run-abort registry (aborts.hpp)
//   GetProviderSelection()  the main provider, per-mode models, reloads, "/model"
//                           (provider_selection.hpp)
//   GetExtensions()         MCP hub, skills, workflows, hook scripts, workspace trust
//                           (controller_extensions.hpp)
//   GetContextReporter()    the context window's status and manual compaction
//                           (context_status.hpp)
//   GetPlanning()           the per-session task plans, the shared scratchpad, plan
//                           decisions and the hand-over (planning.hpp)
//
// Front ends (the daemon's requests, live mode, the terminal UI) reach it through the
// narrow ports of GetPorts() (ports.hpp): the controller is their chat port.
//
// A model hands a goal to a sub-agent with RunSubtask* (subagent.hpp): it runs in a
// session of its own on this controller, or, in another folder, on a child controller
// over a scoped host that shares this one's sessions, plans, notes and vector stores
// and is destroyed, joined, when the run ends.
//
// Chat runs the turn loop over the interfaces of run_services.hpp, which these owners
// and the tool runner (tool_runner.hpp) implement.
//
//   auto cfg = std::make_shared<agent::Config>();
//   cfg->Provider = {.Provider = "anthropic", .APIKey = key, .Model = "claude-sonnet-4-6"};
//   auto c = agent::NewController(cfg);          // "create provider: unknown provider: foo"
//   auto s = (*c)->GetSessions().CreateSession();
//   auto st = (*c)->Chat(ctx, {.SessionID = s->ID(), .Content = "fix the test"}, callback);
#pragma once

#include <chrono>
#include <cstddef>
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

#include "agent/aborts.hpp"
#include "agent/audit/auditor.hpp"
#include "agent/chat.hpp"
#include "agent/checkpoint_facade.hpp"
#include "agent/config.hpp"
#include "agent/context_status.hpp"
#include "agent/controller_extensions.hpp"
#include "agent/file_watcher.hpp"
#include "agent/help_agent.hpp"
#include "agent/mcp_broadcaster.hpp"
#include "agent/planning.hpp"
#include "agent/ports.hpp"
#include "agent/prompt_builder.hpp"
#include "agent/provider_selection.hpp"
#include "agent/services.hpp"
#include "agent/session/chat_view.hpp"
#include "agent/session/emitter.hpp"
#include "agent/session/lifecycle.hpp"
#include "agent/sessions.hpp"
#include "agent/subagent.hpp"
#include "agent/swarm.hpp"
#include "agent/swarm_tools.hpp"
#include "agent/swarm_workspace.hpp"
#include "agent/tool_runner.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/task_group.hpp"
#include "config/providers.hpp"
#include "context/handoff/handoff.hpp"
#include "git/manager.hpp"
#include "host/host.hpp"
#include "provider/usage.hpp"
#include "tools/executor.hpp"

namespace quorvane::agent {

// Shared services a caller hands over; any may be empty.
struct ControllerDeps {
  std::shared_ptr<host::Host> Host;
  std::shared_ptr<config::ProvidersManager> Providers;
  // Where the built-in provider addresses point (tests, private deployments).
  config::ServiceAddresses Addresses;
  // The product folder (sessions, checkpoints); empty: paths::GetGlobalDir().
  std::string GlobalDir;
  // The MCP hub's status, broadcast to event listeners when it changes; empty: the
  // status of `Mcp`.
  std::shared_ptr<McpStatusSource> McpStatus;
  std::chrono::milliseconds McpStatusTick{10000};
  // Shared per-workspace services; absent ones are built for the workspace.
  std::shared_ptr<modes::Manager> Modes;
  std::shared_ptr<rules::Manager> Rules;
  // The code graph; without one no graph is built or shown.
  std::shared_ptr<codegraph::Service> Codegraph;
  // The workspace index refresh period.
  std::chrono::milliseconds WorkspaceIndexPeriod{300000};
  // The run mode's MCP hub, workflow manager and workspace hook scripts
  // (MakeRunModeServices builds them); absent ones are made for the workspace.
  std::shared_ptr<mcp::Hub> Mcp;
  std::shared_ptr<workflow::Manager> Workflows;
  std::shared_ptr<workflow::HookManager> Hooks;
  // The folder of the global skills; empty: the product folder's "skills".
  std::string SkillsDir;
  // The file watcher's settings; absent: no watcher. An empty workspace is the
  // controller's, absent hooks its dynamic hooks; it runs with the background tasks.
  std::optional<FileWatcherOptions> Watcher;
  // The session store; absent: one over the product folder's "sessions". A run mode
  // that serves sessions before the agent exists (the daemon) makes it and shares it, so
  // one store holds that folder.
  std::shared_ptr<Sessions> SharedSessions;
  // A sub-agent's controller in a folder of its own shares the planning and the sessions
  // with the controller that built it, which outlives it, and starts no background task
  // (NewChildController).
  std::shared_ptr<Planning> SharedPlanning;
  std::shared_ptr<index::VectorStore> IndexStore;
  std::shared_ptr<index::VectorStore> LearningsStore;
  // The parent's approval policy, so a sub-agent decides by the settings of the moment.
  std::shared_ptr<safeguard::ApprovalPolicy> SharedApproval;
  // The folder whose project permissions file the controller's checks apply (a worker's
  // copy of the workspace keeps the rules of the workspace); empty: its own.
  std::string PermissionsProject;
  // The parent's tool lifecycle log: one recorder, and one committer, per log file.
  std::shared_ptr<session::LifecycleRecorder> SharedLifecycle;
  bool NoBackgroundTasks = false;
};

class Controller : public ChatPort {
 public:
  ~Controller() override;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // --- the owners
  Sessions& GetSessions() override { return *sessions_; }
  RunAborts& GetAborts() override { return aborts_; }
  ProviderSelection& GetProviderSelection() { return *providers_; }
  Extensions& GetExtensions() { return *extensions_; }
  ContextReporter& GetContextReporter() { return *context_; }
  Planning& GetPlanning() { return *planning_; }
  // The background workers of the `subagent` tool (and start_swarm); every abort of a
  // run also ends them all.
  SwarmOrchestrator& Swarm() { return *swarm_; }

  // --- runs
  // One run of the turn loop; every value it reports goes to `callback` (may be empty).
  [[nodiscard]] base::Status Chat(const base::Context& ctx, const ChatRequestInput& request,
                                  const ChatCallback& callback = {}) override;

  // The slug of the mode the session's next run starts in ("code" for a session that
  // never switched).
  std::string SessionMode(const std::string& session_id) const;
  // Puts the session in a mode for its next run; "mode <slug> not found".
  [[nodiscard]] base::Status SetSessionMode(const std::string& session_id, const std::string& slug);

  // --- sub-agents (subagent.hpp); each blocks until the sub-agent ends and answers a
  // SubtaskResult as JSON text. The parent session may be empty.
  [[nodiscard]] base::Result<std::string> RunSubtask(const base::Context& ctx, const std::string& parent_session_id,
                                                     const std::string& goal, const std::string& context_text,
                                                     const std::string& role,
                                                     const std::vector<std::string>& preconditions,
                                                     const std::string& expected_outcome);
  [[nodiscard]] base::Result<std::string> RunSubtaskWithOptions(
      const base::Context& ctx, const std::string& parent_session_id, const std::string& goal,
      const std::string& context_text, const std::string& role, const std::vector<std::string>& preconditions,
      const std::string& expected_outcome, SubtaskRunOptions options);
  // In another folder: a child controller over a scoped host in `dir` runs it (an empty
  // dir, or this controller's own as a text, runs it here). An empty AllowedRoot becomes
  // the folder. "failed to create child controller: ..." when it cannot be built.
  [[nodiscard]] base::Result<std::string> RunSubtaskInDir(const base::Context& ctx,
                                                          const std::string& parent_session_id,
                                                          const std::string& goal, const std::string& context_text,
                                                          const std::string& role, const std::string& dir,
                                                          const std::vector<std::string>& preconditions,
                                                          const std::string& expected_outcome);
  [[nodiscard]] base::Result<std::string> RunSubtaskInDirWithOptions(
      const base::Context& ctx, const std::string& parent_session_id, const std::string& goal,
      const std::string& context_text, const std::string& role, const std::string& dir,
      const std::vector<std::string>& preconditions, const std::string& expected_outcome, SubtaskRunOptions options);
  // store_lesson's store: the lesson under its category in the learnings memory.
  [[nodiscard]] base::Status StoreLesson(const std::string& category, const std::string& content);

  // --- services of the workspace
  const std::string& GetCWD() const { return cwd_; }
  WorkspaceServices& Services() { return *services_; }
  tools::NativeExecutor& ToolExecutor() { return *executor_; }
  provider::UsageTracker& Usage() { return *usage_; }
  session::LifecycleRecorder& Lifecycle() { return *lifecycle_; }
  const session::ChatView& View() const { return *view_; }
  CheckpointManager& Checkpoints() { return *checkpoints_; }
  const HelpAgent& GetHelpAgent() const { return help_agent_; }
  // Every later controller event reaches the listener.
  void SubscribeEvents(session::EventListener listener) override { events_.Subscribe(std::move(listener)); }
  void Subscribe(session::EventListener listener) { SubscribeEvents(std::move(listener)); }

  // --- the project memory; without one the writes answer "project memory is not
  // available" and GetMemory is empty
  std::string GetMemory() const;
  [[nodiscard]] base::Status AddMemory(const std::string& text);
  [[nodiscard]] base::Status ClearMemory();
  // "name (event)" for every hook in the workspace's hook files as they stand, enabled
  // or not, in load order.
  std::vector<std::string> GetActiveHooks();
  // Asks the model for an overview of the workspace and keeps it in the project memory
  // under "project_summary".
  [[nodiscard]] base::Result<std::string> InitProject(const base::Context& ctx);

  std::shared_ptr<config::ProvidersManager> GetProvidersManager() { return providers_->Providers(); }
  // Null when it could not be made.
  safeguard::Manager* GetSafeguard() { return services_->safeguard.get(); }

  // --- checkpoints of the workspace (Checkpoints() holds the rest)
  [[nodiscard]] base::Result<std::string> SaveCheckpoint(const std::string& message,
                                                         const std::vector<std::string>& files = {}) {
    return checkpoints_->Save(message, files);
  }
  [[nodiscard]] base::Result<std::vector<Checkpoint>> ListCheckpoints() { return checkpoints_->List(); }
  [[nodiscard]] base::Status RestoreCheckpoint(const std::string& hash) { return checkpoints_->Restore(hash); }

  // --- progress of tasks run outside the turn loop (workers of a swarm)
  void SetOnTaskProgress(std::function<void(const protocol::TaskProgress&)> callback);
  // Hands the report to the callback, with the context's run id when it has none; the
  // callback runs under a shared lock and must not call SetOnTaskProgress.
  void ReportTaskProgress(const base::Context& ctx, const protocol::TaskProgress& progress);
  // Chat messages of tasks that outlived their run (a worker's after its parent's run
  // ended), by the same route; the same rules.
  void SetOnChatUpdate(std::function<void(const ChatUpdate&)> callback);
  void ReportChatUpdate(const ChatUpdate& update);
  // The session's file tracker, or null when the store has no such session ("default"
  // is made on first use).
  std::shared_ptr<SessionFiles> GetFileTracker(const std::string& session_id);
  // The workspace index: "disabled" until its first rebuild.
  protocol::WorkspaceIndexStatus GetWorkspaceIndexStatus() const { return services_->workspace_index->Status(); }
  [[nodiscard]] base::Status RebuildWorkspaceIndex(const base::Context& ctx) {
    return services_->workspace_index->Rebuild(ctx);
  }
  // Questions of the tools go to the messenger while live mode is on; null ends that.
  void SetLiveMode(std::shared_ptr<tools::LiveModeProvider> p) override { executor_->SetLiveMode(std::move(p)); }
  std::string PlanContext(const std::string& session_id) override {
    auto plan = planning_->Plans().ForSession(session_id);
    return plan ? (*plan)->GenerateContext() : std::string();
  }
  // The narrow ports front ends reach this controller through (ports.hpp).
  Ports GetPorts();
  // A commit message for a diff from the main provider; "empty diff" sends nothing.
  [[nodiscard]] base::Result<std::string> GenerateCommitMessage(const base::Context& ctx, const std::string& diff);

 private:
  friend base::Result<std::unique_ptr<Controller>> NewController(std::shared_ptr<Config>, ControllerDeps);
  class Observer;
  class WorkflowAgent;
  class SubagentPort;
  class SwarmPort;
  Controller();
  // The steps of NewController, in order: what follows the main provider (the semantic
  // index, the auditor, the hand-off); the executor and its extensions; the swarm, task,
  // skill and context tools; the narrow interfaces of the runs.
  void FollowMainProvider(const std::shared_ptr<provider::Provider>& main);
  void BuildExecutor(const ControllerDeps& deps);
  void RegisterWorkTools(const std::shared_ptr<provider::Provider>& main);
  void BuildRunServices();
  // Starts the workspace index refresh, the semantic indexing, the code-graph build and
  // the MCP status broadcaster; called once by NewController.
  void StartBackgroundTasks(const ControllerDeps& deps);

  std::shared_ptr<Config> config_;
  std::shared_ptr<host::Host> host_;
  std::string cwd_;
  HelpAgent help_agent_;
  RunAborts aborts_;
  session::EventEmitter events_;
  std::unique_ptr<git::Manager> git_manager_;
  std::shared_ptr<Sessions> sessions_;
  std::optional<size_t> sessions_listener_;  // its listener on a store it does not own alone
  std::unique_ptr<ProviderSelection> providers_;
  std::shared_ptr<audit::ShadowAuditor> auditor_;
  // switch_mode's hand-off into the workspace's SPEC.md, over the main provider.
  std::unique_ptr<context::handoff::Service> handoff_;
  std::unique_ptr<WorkspaceServices> services_;
  std::unique_ptr<WorkspacePorts> workspace_ports_;  // over services_
  std::unique_ptr<CheckpointManager> checkpoints_;
  std::unique_ptr<provider::UsageTracker> usage_;
  std::shared_ptr<session::LifecycleRecorder> lifecycle_;
  std::unique_ptr<session::ChatView> view_;
  std::unique_ptr<workflow::AgentExecutor> workflow_agent_;
  std::unique_ptr<Extensions> extensions_;
  // After what a hand-over uses (so its tasks end before that goes), before what uses it.
  std::shared_ptr<Planning> planning_;
  std::shared_ptr<tools::NativeExecutor> executor_;
  std::unique_ptr<ToolRunner> tools_;
  std::unique_ptr<ContextReporter> context_;
  std::unique_ptr<PromptBuilder> prompt_;
  std::unique_ptr<Observer> observer_;
  std::shared_ptr<McpStatusSource> mcp_status_;
  std::shared_ptr<SubagentPort> subagents_;
  // Kept for a sub-agent's child controller.
  ControllerDeps deps_;
  mutable std::shared_mutex progress_mu_;
  std::function<void(const protocol::TaskProgress&)> on_task_progress_;
  std::function<void(const ChatUpdate&)> on_chat_update_;
  // The mode each session's last run ended in (switch_mode, task_boundary); a session
  // not named here runs in the first built-in mode. Each run starts with its own copy.
  mutable std::mutex session_modes_mu_;
  std::map<std::string, std::string, std::less<>> session_modes_;
  // Runs in progress per session, and the workers' outcomes waiting for them to end:
  // an outcome goes into the session's history between runs, never in the middle of a
  // run's tool calls and their results.
  std::mutex outcomes_mu_;
  std::map<std::string, int, std::less<>> runs_in_progress_;
  std::map<std::string, std::vector<std::string>, std::less<>> pending_outcomes_;
  void RecordWorkerOutcome(const std::string& session_id, const std::string& notification);
  void AppendOutcomes(const std::string& session_id, const std::vector<std::string>& notifications);

  // The swarm's workers run sub-agents on all of the above; the orchestrator goes (its
  // workers cancelled and joined) before any of it.
  std::unique_ptr<WorkerWorkspaces> worker_folders_;
  std::unique_ptr<SwarmPort> swarm_port_;
  std::unique_ptr<SessionPlans> swarm_plans_;
  std::shared_ptr<SwarmOrchestrator> swarm_;

  std::unique_ptr<FileWatcher> watcher_;
  // Background tasks; last, so they are cancelled and joined before anything they use goes.
  base::TaskGroup tasks_{"controller"};
};

// Builds the controller; the only failure is a main provider that cannot be built
// ("create provider: ...").
[[nodiscard]] base::Result<std::unique_ptr<Controller>> NewController(std::shared_ptr<Config> cfg,
                                                                      ControllerDeps deps = {});

// True for "gemini" and "openai" (trimmed, any case): such a chat provider also embeds.
bool ProviderSupportsDefaultEmbeddings(std::string_view name);
// The first `limit` code points followed by "... (truncated)" when the text is longer.
std::string TruncateString(std::string_view text, size_t limit);

}  // namespace quorvane::agent
