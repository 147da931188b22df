// The agent of one workspace: the main model provider, the sessions, the run-abort
// registry, the checkpoint facade and the small operations every run mode uses.
//
//   auto cfg = std::make_shared<agent::Config>();
//   cfg->Provider = {.Provider = "anthropic", .APIKey = key, .Model = "claude-sonnet-4-6"};
//   auto c = agent::NewController(cfg);          // "create provider: unknown provider: foo"
//   auto s = (*c)->CreateSession();
//
// Chat runs the turn loop over the controller's own tool executor, approval gate,
// usage tracker, lifecycle log and chat view unless a test binds another hook. The
// per-workspace services (modes, rules, safeguard, memories, quality check, hooks,
// workspace trust, trackers, code graph and workspace index) feed the loop's tool
// filter, prompt, context window, checks and hooks (services.hpp). The MCP hub, skills,
// workflows and workflow hooks are wired in controller_extensions.cpp; scratchpad,
// plans, swarm, auditor and injections are not wired yet and their hooks stay empty.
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
#include <utility>
#include <vector>

#include "agent/chat.hpp"
#include "agent/checkpoint_facade.hpp"
#include "agent/help_agent.hpp"
#include "agent/mcp_broadcaster.hpp"
#include "agent/services.hpp"
#include "agent/gate/gate.hpp"
#include "agent/session/chat_view.hpp"
#include "agent/session/emitter.hpp"
#include "agent/session/lifecycle.hpp"
#include "agent/session/session.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "base/task_group.hpp"
#include "config/providers.hpp"
#include "config/settings.hpp"
#include "git/manager.hpp"
#include "host/host.hpp"
#include "provider/factory.hpp"
#include "protocol/events.hpp"
#include "provider/provider.hpp"
#include "provider/usage.hpp"
#include "tools/executor.hpp"
// --- extensions: MCP, skills, workflows, hooks (controller_extensions.cpp)
#include "mcp/hub.hpp"
#include "safeguard/workspace_trust.hpp"
#include "skills/skill.hpp"
#include "workflow/engine.hpp"
#include "workflow/hooks.hpp"
#include "workflow/workflow.hpp"
// --- end of extensions

namespace quorvane::agent {

struct SwarmConfig {
  int64_t MaxWorkers = 0;
};

// The agent configuration a run mode builds once and shares with every controller.
// The controller keeps the caller's record and writes only `Provider`.
struct Config {
  provider::ProviderConfig Provider;
  std::optional<provider::ProviderConfig> EmbeddingProvider;  // an empty provider id counts as absent
  std::string SystemPrompt;
  int64_t MaxTokens = 0;
  double Temperature = 0;
  double TopP = 0;
  int64_t ContextWindow = 0;
  bool EnableCodeIndex = false;
  config::ContextSettings Context;
  std::optional<config::AutoApprovalSettings> AutoApproval;
  config::ModeModelSettings ModeModels;
  config::TerminalSettings Terminal;
  config::ToolsSettings Tools;
  SwarmConfig Swarm;
  std::string CustomInstructions;
};

// Shared services a caller hands over; any may be empty.
struct ControllerDeps {
  std::shared_ptr<host::Host> Host;
  std::shared_ptr<config::ProvidersManager> Providers;
  // Where the built-in provider addresses point (tests, private deployments).
  config::ServiceAddresses Addresses;
  // The product folder (sessions, checkpoints); empty: paths::GetGlobalDir().
  std::string GlobalDir;
  // The MCP hub's status, broadcast to event listeners when it changes.
  std::shared_ptr<McpStatusSource> McpHub;
  std::chrono::milliseconds McpStatusTick{10000};
  // Shared per-workspace services; absent ones are built for the workspace.
  std::shared_ptr<modes::Manager> Modes;
  std::shared_ptr<rules::Manager> Rules;
  // The code graph; without one no graph is built or shown.
  std::shared_ptr<codegraph::Service> Codegraph;
  // The workspace index refresh period.
  std::chrono::milliseconds WorkspaceIndexPeriod{300000};

  // --- extensions (controller_extensions.cpp); MakeRunModeServices builds the first three.
  // The run mode's MCP hub, its tools offered to the model; absent: no servers (the MCP
  // tools still answer). Also the status source when McpHub is empty.
  std::shared_ptr<mcp::Hub> Mcp;
  // The run mode's workflow manager; absent: one for the workspace, nothing loaded.
  std::shared_ptr<workflow::Manager> Workflows;
  // The workspace hooks (on_session_created fires for every new session); absent: a hook
  // manager for the workspace with nothing loaded.
  std::shared_ptr<workflow::HookManager> Hooks;
  // The folder of the global skills; empty: the product folder's "skills".
  std::string SkillsDir;
  // --- end of extensions
};

// What a run resolved: the provider that serves it and the settings describing it.
struct ResolvedProvider {
  std::shared_ptr<provider::Provider> Provider;
  provider::ProviderConfig Config;
};

class Controller {
 public:
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // --- accessors
  const std::shared_ptr<host::Host>& GetHost() const { return host_; }
  const std::string& GetCWD() const { return cwd_; }
  session::SessionManager& Sessions() { return *sessions_; }
  CheckpointManager& Checkpoints() { return *checkpoints_; }
  const std::shared_ptr<Config>& GetConfig() const { return config_; }
  const std::shared_ptr<config::ProvidersManager>& GetProvidersManager() const { return providers_manager_; }
  const HelpAgent& GetHelpAgent() const { return help_agent_; }
  // Every later controller event reaches the listener.
  void SubscribeEvents(session::EventListener listener) { events_.Subscribe(std::move(listener)); }

  // --- provider selection
  // The main provider and its settings, read together.
  ResolvedProvider MainProvider() const;
  // The provider for one run: the mode's model when per-mode models apply and can be
  // built, else the main provider. Never fails; each skip is one log line.
  ResolvedProvider ResolveProviderForRequest(bool plan_mode) const;
  // Replaces the main provider; a provider that cannot be built changes nothing.
  [[nodiscard]] base::Status ReloadProvider(const provider::ProviderConfig& cfg);
  // The "/model" command with its argument: the model list for an empty one, else a
  // switch of the main provider to "provider:model"; the answer text either way.
  std::string ModelCommand(const std::string& argument);

  // --- turn loop services
  tools::NativeExecutor& ToolExecutor() { return *executor_; }
  const gate::Gate& ApprovalGate() const { return *gate_; }
  provider::UsageTracker& Usage() { return *usage_; }
  session::LifecycleRecorder& Lifecycle() { return *lifecycle_; }
  const session::ChatView& View() const { return *view_; }
  // The per-workspace services (services.hpp).
  WorkspaceServices& Services() { return *services_; }
  // The session's file tracker, or null when the store has no such session ("default"
  // is made on first use).
  std::shared_ptr<SessionFiles> GetFileTracker(const std::string& session_id);
  // The workspace index: "disabled" until its first rebuild.
  protocol::WorkspaceIndexStatus GetWorkspaceIndexStatus() const { return services_->workspace_index->Status(); }
  [[nodiscard]] base::Status RebuildWorkspaceIndex(const base::Context& ctx) {
    return services_->workspace_index->Rebuild(ctx);
  }
  const std::shared_ptr<index::Indexer>& GetIndexer() const { return services_->indexer; }
  // Questions of the tools go to the messenger while live mode is on; null ends that.
  void SetLiveMode(std::shared_ptr<tools::LiveModeProvider> p) { executor_->SetLiveMode(std::move(p)); }

  // --- runs
  // One run of the turn loop; every value it reports goes to `callback` (may be empty).
  [[nodiscard]] base::Status Chat(const base::Context& ctx, const ChatRequestInput& request,
                                  const ChatCallback& callback = {});

  // --- sessions facade: sessions handed out save themselves when their messages change
  session::SessionPtr CreateSession();
  session::SessionPtr CreateSessionWithID(const std::string& id);
  session::SessionPtr GetSession(const std::string& id);
  std::vector<session::SessionPtr> ListSessions() const;
  void SaveAllSessions();
  void SaveSession(const std::string& id);
  session::SessionPtr HydrateSession(const std::string& id, std::vector<protocol::Message> messages);
  // {"session_id", "messages", "todos"}; an empty id means "default".
  base::Json GetSessionSnapshot(const std::string& id);
  void DeleteSession(const std::string& id);
  void ClearSession(const std::string& id);
  // Binds only ids that can name a session file; others are logged and ignored.
  void SetMainSessionID(const std::string& id);
  std::string MainSessionID() const;
  // Fired for every session CreateSession / CreateSessionWithID hands out.
  void SetOnSessionCreated(std::function<void(const std::string&)> hook);

  // --- run-abort registry
  // Registers a run's cancel function; the returned token unregisters exactly this run.
  uint64_t RegisterAbortCancel(const std::string& session_id, const std::string& run_id, base::CancelFunc cancel);
  // Removes only the entries that still hold this run's registration.
  void UnregisterAbortCancel(const std::string& session_id, const std::string& run_id, uint64_t token);
  static std::string AbortRunKey(std::string_view session_id, std::string_view run_id);
  void AbortCurrentSession();
  bool AbortSession(const std::string& session_id);
  bool AbortRun(const std::string& session_id, const std::string& run_id);
  // Called after every abort that cancelled something (and by AbortCurrentSession
  // always): the swarm's AbortAll once it exists.
  void SetOnAbortAll(std::function<void()> hook);

  // --- extensions (controller_extensions.cpp): MCP hub, skills, workflows, hooks
  const std::shared_ptr<mcp::Hub>& GetMcpHub() const { return ext_mcp_; }
  const std::shared_ptr<skills::Manager>& GetSkillsManager() const { return ext_skills_; }
  const std::shared_ptr<workflow::Manager>& GetWorkflowManager() const { return ext_workflows_; }
  const std::shared_ptr<workflow::HookManager>& GetHookManager() const { return ext_hooks_; }
  // The workspace's trust record (hooks, workflow spans, project MCP servers).
  const safeguard::WorkspaceTrust& GetWorkspaceTrust() const { return *ext_trust_; }
  // --- end of extensions

  // --- context status and manual compaction (context_status.cpp)
  // The fill level of a session's window; unknown or empty ids give an empty history.
  protocol::ContextStatus GetContextStatus(const std::string& session_id);
  // Summarises the older history; every outcome is told by the status and the event.
  std::pair<protocol::ContextStatus, std::optional<protocol::ContextCompactionEvent>> CompactContextNow(
      const base::Context& ctx, const std::string& session_id);
  // Keeps a copy as the session's last compaction; events without a session id are ignored.
  void RememberContextCompaction(const protocol::ContextCompactionEvent& ev);
  std::optional<protocol::ContextCompactionEvent> LastCompactionForSession(const std::string& session_id) const;
  // The settings every context policy follows: the configuration's block with defaults.
  config::ContextSettings EffectiveContextSettings() const;
  int64_t ContextWindow() const;

  // --- facade services
  // The git context block of the system prompt (empty outside a work tree).
  std::string GetGitContext(const base::Context& ctx = base::Context::Background()) const;
  const git::Manager& GetGitManager() const { return *git_manager_; }
  // A commit message for a diff from the main provider; "empty diff" sends nothing.
  [[nodiscard]] base::Result<std::string> GenerateCommitMessage(const base::Context& ctx, const std::string& diff);

 private:
  friend base::Result<std::unique_ptr<Controller>> NewController(std::shared_ptr<Config>, ControllerDeps);
  Controller() = default;
  void AttachAutoSave(const session::SessionPtr& s);
  void FireSessionCreated(const std::string& id);
  void AbortSwarm();
  // Builds the turn loop's services; called once by NewController.
  void BuildTurnServices(const std::filesystem::path& global_dir);
  // Starts the workspace index refresh and the code-graph build; called once by NewController.
  void StartBackgroundTasks(std::chrono::milliseconds index_period);
  // One run through the turn loop over the controller's services.
  [[nodiscard]] base::Status RunTurnLoop(const base::Context& ctx, const ChatRequestInput& req,
                                         const ChatCallback& callback);

  // --- extensions (controller_extensions.cpp)
  // Takes the run mode's hub, workflow and hook managers (or makes the defaults) and
  // loads the skills; before BuildTurnServices.
  void AttachExtensions(ControllerDeps& deps, const std::filesystem::path& global_dir);
  // The executor's MCP source and workflow catalogue added to `deps`.
  tools::ExecutorDeps ExtendExecutorDeps(tools::ExecutorDeps deps) const;
  // The gate's check of the session's active skill scope.
  gate::SkillScopeCheck ExtensionSkillScope() const;
  // Registers the MCP tools and the skill tools, in the catalogue's order.
  void RegisterExtensionTools();
  // The run's skill, workflow and trust steps; `deps.ask` must be bound first.
  void BindExtensions(TurnLoopDeps& deps, const base::Context& run_ctx) const;
  // The skills part of a turn's system prompt; empty without a skills manager.
  std::function<std::string(const std::string& prompt, const std::vector<std::string>& read)> SkillsPromptSource()
      const;
  // Fires the workspace's on_session_created hooks.
  void FireExtensionSessionCreated(const std::string& id) const;
  // --- end of extensions

  mutable std::shared_mutex mu_;  // provider_, config_->Provider, default_model_
  std::shared_ptr<provider::Provider> provider_;
  std::string default_model_;
  std::shared_ptr<Config> config_;
  config::ServiceAddresses addresses_;
  std::shared_ptr<config::ProvidersManager> providers_manager_;
  std::shared_ptr<host::Host> host_;
  std::string cwd_;
  std::unique_ptr<session::SessionManager> sessions_;
  std::unique_ptr<CheckpointManager> checkpoints_;
  std::unique_ptr<git::Manager> git_manager_;
  HelpAgent help_agent_;

  // The turn loop's services, built once; the gate reads the settings adapter, so the
  // adapter is declared first and outlives it.
  std::unique_ptr<provider::UsageTracker> usage_;
  std::unique_ptr<session::LifecycleRecorder> lifecycle_;
  std::shared_ptr<tools::NativeExecutor> executor_;
  std::shared_ptr<gate::AutoApprovalSource> auto_approval_;
  std::unique_ptr<gate::AutoApprovalBudget> budget_;
  std::unique_ptr<gate::Gate> gate_;
  std::unique_ptr<session::ChatView> view_;
  std::unique_ptr<WorkspaceServices> services_;
  std::shared_ptr<RecordingExecutor> recording_executor_;

  mutable std::mutex hooks_mu_;
  std::function<void(const std::string&)> on_session_created_;
  std::function<void()> on_abort_all_;
  std::string main_session_id_;

  protocol::ContextStatus StatusFromReport(const std::string& session_id, const std::string& run_id,
                                           protocol::ContextBuildReport report, bool condensed, bool truncated,
                                           double cost);
  mutable std::shared_mutex context_status_mu_;
  std::map<std::string, protocol::ContextCompactionEvent> last_compaction_;

  session::EventEmitter events_;
  std::shared_ptr<McpStatusSource> mcp_hub_;

  struct AbortEntry {
    uint64_t token = 0;
    base::CancelFunc cancel;
  };
  std::mutex abort_mu_;
  uint64_t next_abort_token_ = 0;
  std::optional<AbortEntry> abort_current_;
  std::map<std::string, AbortEntry> abort_sessions_;
  std::map<std::string, AbortEntry> abort_runs_;

  // --- extensions (controller_extensions.cpp)
  std::shared_ptr<mcp::Hub> ext_mcp_;
  std::shared_ptr<skills::Manager> ext_skills_;
  std::shared_ptr<workflow::Manager> ext_workflows_;
  std::shared_ptr<workflow::HookManager> ext_hooks_;
  std::unique_ptr<safeguard::WorkspaceTrust> ext_trust_;
  std::unique_ptr<workflow::AgentExecutor> ext_agent_;
  std::unique_ptr<workflow::CommandExecutor> ext_commands_;
  std::unique_ptr<workflow::Engine> ext_engine_;
  std::filesystem::path ext_global_dir_;
  // --- end of extensions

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
