/*
 * Assembles the agent for one workspace and runs chats, sub-agents and swarm workers on it.
 * NewController builds the parts in dependency order, since many hold raw pointers to earlier
 * ones, and then starts the background tasks. Chat gathers those parts into the services of one
 * TurnLoop and keeps, per session, the mode and the worker outcomes that wait for a run to end.
 * Small port classes give the observer, workflows, sub-agents and swarm narrow access to the
 * controller. A worker with a folder of its own gets a child controller that shares the parent's
 * sessions, plans and stores.
 */
#include "agent/controller.hpp"

#include <filesystem>
#include <mutex>
#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <system_error>
#include <variant>

#include "memory/memory.hpp"
#include "agent/plan/task_tools.hpp"
#include "agent/learnings/learnings.hpp"
#include "agent/session/memory.hpp"
#include "agent/swarm_tools.hpp"
#include "agent/turn_loop.hpp"
#include "base/digest.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "context/fragments.hpp"
#include "host/native_host.hpp"
#include "host/scoped_host.hpp"
#include "protocol/context_values.hpp"
#include "paths/paths.hpp"
#include "protocol/context_values.hpp"
#include "safeguard/sandbox.hpp"
#include "terminal/terminal.hpp"
#include "tools/document_tools.hpp"
#include "tools/graph_tools.hpp"
#include "tools/subtask_tools.hpp"

namespace quorvane::agent {

namespace {

// The context-original, workspace-graph, research and document tools, in this order,
// after the extension tools.
void RegisterContextTools(tools::NativeExecutor& executor, const std::filesystem::path& cwd,
                          const std::shared_ptr<index::WorkspaceIndexManager>& workspace_index) {
  std::vector<std::shared_ptr<tools::DynamicTool>> context_tools = {
      std::make_shared<tools::RetrieveContextOriginalTool>()};
  for (auto name : tools::kWorkspaceGraphToolNames) {
    context_tools.push_back(std::make_shared<tools::WorkspaceGraphTool>(std::string(name), workspace_index));
  }
  context_tools.push_back(std::make_shared<tools::ResearchDoctorTool>());
  context_tools.push_back(std::make_shared<tools::DocumentParseTool>(cwd.string(), &executor));
  for (auto& t : context_tools) {
    // A refused tool costs a warning and nothing more: the loop goes on, and the controller is
    // built with the tools that did register.
    if (auto st = executor.RegisterTool(std::move(t)); !st) {
      base::log::Warnf("Failed to register a context tool: {}", st.error().message());
    }
  }
}

}  // namespace

namespace {

constexpr std::string_view kCommitInstruction =
    "You are a professional software engineer. Generate a concise, conventional commit message for the "
    "following git diff. Output ONLY the message, no extra text.";

// The vector indexes' embedder: a separate embedding provider, else the main provider
// when it embeds, else none.
std::shared_ptr<index::Embedder> ChooseEmbedder(const Config& cfg, const std::shared_ptr<provider::Provider>& main,
                                                const config::ServiceAddresses& addresses) {
  const auto& ep = cfg.EmbeddingProvider;
  if (ep && !ep->Provider.empty()) {
    auto built = provider::NewProvider(*ep, addresses);
    if (!built) {
      base::log::Printf("Warning: Failed to create embedding provider: {}. Semantic vector index disabled.",
                        built.error().message());
      // No fallback to the main provider here: the user named a separate one, so its failure turns
      // the vector index off instead of filling it with another model's vectors.
      return nullptr;
    }
    base::log::Printf("Using separate embedding provider: {}", ep->Provider);
    // The label carries the model as well as the provider, as in "p/m", so two models of one
    // provider get different labels; the main provider's embedder below is labelled by its name
    // alone.
    return std::make_shared<ProviderEmbedder>(std::shared_ptr<provider::Provider>(std::move(*built)),
                                              ep->Provider + "/" + ep->Model);
  }
  if (ProviderSupportsDefaultEmbeddings(main->Name())) return std::make_shared<ProviderEmbedder>(main, main->Name());
  base::log::Printf(
      "Semantic vector index disabled: provider {} has no configured embedding model. Local workspace map remains "
      "enabled.",
      main->Name());
  return nullptr;
}

}  // namespace

bool ProviderSupportsDefaultEmbeddings(std::string_view name) {
  // The name is trimmed and lower-cased before the comparison, so " OpenAI " matches. For any
  // other name the answer is false, and a main provider of that name gets no embedder.
  auto n = base::ToLower(base::TrimSpace(name));
  return n == "gemini" || n == "openai";
}

// Limits by UTF-8 characters, not bytes, so that the cut falls between two characters. With
// "héllo" and a limit of 2, "h" and the two-byte "é" are counted, and the "l" at byte 3 finds the
// count at the limit: the result is "hé... (truncated)". A text of exactly the limit comes back
// whole, because the cut waits for one character more.
std::string TruncateString(std::string_view text, size_t limit) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (count == limit) return std::string(text.substr(0, i)) + "... (truncated)";
    ++count;
  }
  return std::string(text);
}

// ---------------------------------------------------------------- the run observer

// The terminal title, the controller's event listeners for provider request steps and
// vetoes, and a compaction completed with the session's files and open commands, remembered and
// kept in the session memory.
class Controller::Observer : public RunObserver {
 public:
  explicit Observer(Controller& c) : c_(c) {}

  void SetTitle(std::string_view state) override { terminal::SetTerminalTitle(state); }

  void ProviderEvent(const std::string& session_id, const provider::ProviderNetworkEvent& e) override {
    // An event whose type has no counterpart among the session's event types is dropped without a
    // word.
    if (auto t = session::ParseEventType(e.Type)) c_.events_.Emit(session::MakeEvent(*t, session_id, e.Payload()));
  }

  void Vetoed(const std::string& session_id, const std::string& error) override {
    c_.events_.Emit(session::MakeEvent(session::EventType::kVetoed, session_id, base::Json{{"error", error}}));
  }

  // Fills in the files and commands only where the event came without them; `ev` is the caller's
  // own record, so the caller sees the additions too.
  void Compacted(protocol::ContextCompactionEvent& ev) override {
    auto s = c_.sessions_->GetSession(ev.SessionID);
    if (auto files = SessionFilesOf(s); files && ev.PreservedItems.empty()) {
      ev.PreservedItems = files->Files().GetRecentFiles(20);
    }
    if (s && ev.ActiveCommands.empty())
      ev.ActiveCommands = context::ExtractActiveCommandBlocks(s->StateHandler().GetMessages());
    // Only after the gaps are filled, because the reporter keeps a copy.
    c_.context_->Remember(ev);
    if (!ev.Summary.empty()) {
      base::log::Dropped(session::AppendSessionMemory(c_.cwd_, ev.SessionID, ev.RunID, ev.Event, ev.Summary),
                         "session memory");
    }
  }

 private:
  Controller& c_;
};

// A workflow's agent step: a new session (which fires on_session_created) and one run
// of the prompt on it. The answer is the final text of each assistant message, in the
// order the messages first appeared: a streamed message is reported many times as it
// grows, and only its last text counts.
class Controller::WorkflowAgent : public workflow::AgentExecutor {
 public:
  explicit WorkflowAgent(Controller& c) : c_(c) {}

  base::Result<std::string> Execute(const base::Context& ctx, const std::string& prompt) override {
    auto s = c_.sessions_->CreateSession();
    // The lock keeps the two containers consistent should updates arrive on more than one thread.
    std::mutex mu;
    std::vector<std::string> order;
    std::map<std::string, std::string> text;
    auto on_update = [&](const ChatValue& v) {
      const auto* u = std::get_if<ChatUpdate>(&v);
      if (!u || !u->Message || u->Message->Role != "assistant" || u->Message->Content.empty()) return;
      std::lock_guard lock(mu);
      auto [it, added] = text.try_emplace(u->Message->ID);
      // The id enters the order once, at its first text, while the text is overwritten each time:
      // "He" and "Hello" under id 1, then "Bye" under id 2, give "HelloBye".
      if (added) order.push_back(u->Message->ID);
      it->second = u->Message->Content;
    };
    auto st = c_.Chat(AsWorkflowStep(ctx),
                      ChatRequestInput{.SessionID = s->ID(), .Content = prompt, .Via = "workflow_engine"}, on_update);
    // A failed run answers with its error alone; text collected before the failure is left out.
    if (!st) return base::Fail(st.error());
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& id : order) out += text[id];
    return out;
  }

 private:
  Controller& c_;
};

// What a sub-agent run reads of its controller, and the executor's sub-task runner.
class Controller::SubagentPort : public SubagentServices, public tools::SubtaskExecutor {
 public:
  explicit SubagentPort(Controller& c) : c_(c) {}

  base::Status Chat(const base::Context& ctx, const ChatRequestInput& request, const ChatCallback& callback) override {
    return c_.Chat(ctx, request, callback);
  }

  base::Result<audit::AuditResult> AuditCompletion(const base::Context& ctx, const std::string& goal,
                                                   const std::string& summary) override {
    return c_.auditor_->AuditCompletion(ctx, goal, summary);
  }

  // The model wrote the command: it runs only with the approval an execute_command call
  // of the same line would need (the project's rules, the stored rules, the settings,
  // the user). It runs in the foreground for at most two minutes, and only a zero exit
  // status passes.
  base::Status RunPrecondition(const base::Context& ctx, const std::string& session_id,
                               const std::string& command) override {
    // The session id travels in the context, so the approval and the command both run under the
    // session that asked.
    base::Context run_ctx = protocol::WithSessionID(ctx, session_id);
    // The command may change the workspace, so the first checkpoint commit has to be finished
    // before it starts.
    c_.checkpoints_->AwaitSetUp();
    bool confined = false;
    // `confined` comes back telling whether the sandbox holds the command. It decides below
    // whether a failure means the check failed or could not be made.
    auto approved = c_.executor_->ApproveCommand(run_ctx, command, &confined);
    if (!approved) return base::Fail(base::Error::Wrap("not approved", approved.error()));
    auto r = c_.host_->ExecuteCommand(run_ctx, command, {.timeouts = {kPreconditionSeconds}, .confine = *approved});
    if (!r) {
      // A confined line the sandbox kept from running was not checked.
      if (confined && r.error().message().starts_with("sandbox")) {
        return base::Fail(base::Error::WithCode(std::string(safeguard::kCouldNotCheckCode),
                                                fmt::format("{}: {}", safeguard::kCouldNotCheck, r.error().message())));
      }
      return base::Fail(r.error());
    }
    // Tested before the exit code, so that a timeout is reported as one whatever code the stopped
    // command left.
    if (r->Status == host::CommandLabel::kTimeout) {
      return base::Fail(fmt::format("timed out after {} s", kPreconditionSeconds));
    }
    // A cancelled run is reported as the context's error: the command's exit status then says
    // nothing about the precondition.
    if (ctx.Done()) return base::Fail(*ctx.Err());
    const bool failed = r->ExitCode != 0 || r->Status != host::CommandLabel::kCompleted;
    if (confined && failed) {
      // A confined command can fail because of the sandbox and not because the condition is false.
      // When the executor finds such a cause, the answer carries the could-not-check code, which
      // lets the caller tell it from an exit status that failed the check.
      if (auto why = c_.executor_->SandboxCauseOf(command, r->Output, r->ExitCode)) {
        return base::Fail(base::Error::WithCode(std::string(safeguard::kCouldNotCheckCode),
                                                fmt::format("{}: {}", safeguard::kCouldNotCheck, *why)));
      }
    }
    if (r->ExitCode != 0) return base::Fail(fmt::format("exit status {}", r->ExitCode));
    // Reached with exit code 0 only, so a command that did not complete is refused by the name of
    // its label.
    if (r->Status != host::CommandLabel::kCompleted) return base::Fail(std::string(host::ToString(r->Status)));
    return base::Ok();
  }

  base::Result<std::string> RunSubtask(const base::Context& ctx, const std::string& parent_session_id,
                                       const std::string& goal, const std::string& context_text,
                                       const std::string& role, const std::vector<std::string>& preconditions,
                                       const std::string& expected_outcome) override {
    return c_.RunSubtask(ctx, parent_session_id, goal, context_text, role, preconditions, expected_outcome);
  }

 private:
  static constexpr int kPreconditionSeconds = 120;
  Controller& c_;
};

// What the swarm's workers use of their controller: sub-agent runs in the folder made
// for each worker, and the progress callback.
class Controller::SwarmPort : public SwarmRunner {
 public:
  SwarmPort(Controller& c, const WorkerWorkspaces& folders) : c_(c), folders_(folders) {}

  base::Result<std::string> RunSubtaskInDir(const base::Context& ctx, const SubtaskSpec& spec, const std::string& dir,
                                            SubtaskRunOptions options) override {
    return c_.RunSubtaskInDirWithOptions(ctx, spec.parent_session_id, spec.goal, spec.context_text, spec.role, dir,
                                         spec.preconditions, spec.expected_outcome, std::move(options));
  }
  void ReportTaskProgress(const base::Context& ctx, const protocol::TaskProgress& progress) override {
    c_.ReportTaskProgress(ctx, progress);
  }
  void ReportChatUpdate(const ChatUpdate& update) override { c_.ReportChatUpdate(update); }
  void RecordOutcome(const std::string& parent_session_id, const std::string& notification) override {
    c_.RecordWorkerOutcome(parent_session_id, notification);
  }
  WorkerFolder PrepareWorkspace(const base::Context& ctx, const std::string& worker_id) override {
    return folders_.Prepare(ctx, worker_id);
  }
  std::string ReleaseWorkspace(const std::string& worker_id, const WorkerFolder& folder) override {
    return folders_.Release(worker_id, folder);
  }

 private:
  Controller& c_;
  const WorkerWorkspaces& folders_;
};

// ---------------------------------------------------------------- construction

Controller::Controller() = default;

// Hands out raw pointers into the controller's parts, so the ports are good only while the
// controller lives. Safety and indexes are two faces of one object, workspace_ports_.
Ports Controller::GetPorts() {
  return Ports{.chat = this,
               .safety = workspace_ports_.get(),
               .indexes = workspace_ports_.get(),
               .planning = planning_.get(),
               .context = context_.get(),
               .checkpoints = checkpoints_.get(),
               .usage = usage_.get(),
               .skills = extensions_->Skills().get(),
               .providers = GetProvidersManager(),
               .workspace = cwd_};
}

Controller::~Controller() {
  // The listener holds a raw pointer to this controller's extensions, and the sessions may be
  // shared and live on, so it has to be taken off before the extensions go.
  if (sessions_listener_) sessions_->Forget(*sessions_listener_);
  // The workers run on everything else here: they end first, whoever else holds the
  // orchestrator.
  if (executor_) executor_->SetSwarmProvider(nullptr);
  // The executor has let go of its share just above, so this frees the orchestrator unless someone
  // else still holds it.
  swarm_.reset();
}

base::Result<std::unique_ptr<Controller>> NewController(std::shared_ptr<Config> cfg, ControllerDeps deps) {
  if (!cfg) cfg = std::make_shared<Config>();
  // The provider comes first: without one there is no controller, and a failure here returns
  // before anything else has been built.
  auto p = provider::NewProvider(cfg->Provider, deps.Addresses);
  if (!p) return base::Fail(base::Error::Wrap("create provider", p.error()));
  std::shared_ptr<provider::Provider> main(std::move(*p));

  std::unique_ptr<Controller> c(new Controller());
  Controller& ctl = *c;
  ctl.config_ = cfg;
  // Copied before the calls below move modes, rules and code graph out of `deps`:
  // RunSubtaskInDirWithOptions starts each worker's dependencies from this copy.
  ctl.deps_ = deps;
  std::error_code ec;
  // This form reports a file-system error through `ec` instead of throwing; if the process folder
  // cannot be read, the host gets an empty path.
  std::string process_cwd = std::filesystem::current_path(ec).string();
  if (ec) process_cwd.clear();
  ctl.host_ = deps.Host ? deps.Host : host::NewNativeHost(process_cwd);
  ctl.cwd_ = ctl.host_->GetCWD();
  const std::filesystem::path global =
      deps.GlobalDir.empty() ? paths::GetGlobalDir() : std::filesystem::path(deps.GlobalDir);

  ctl.git_manager_ = std::make_unique<git::Manager>(ctl.cwd_);
  // Shared planning is what marks a sub-agent's controller. Such a controller sets its checkpoints
  // up in the background, adds no session listener and leaves the read filter of the shared code
  // graph alone.
  const bool child = deps.SharedPlanning != nullptr;
  ctl.sessions_ =
      deps.SharedSessions ? deps.SharedSessions : std::make_shared<Sessions>(global / "sessions", SessionFilesFactory());
  ctl.providers_ = std::make_unique<ProviderSelection>(cfg, main, deps.Providers, deps.Addresses);
  // A sub-agent's controller sets its checkpoint repository up beside its first model
  // request (and beside the shadow repository's set-up below); whatever may change the
  // workspace waits for it. Building the controller writes nothing into the workspace,
  // so the first commit holds the same files either way.
  if (child) {
    ctl.checkpoints_ = std::make_unique<CheckpointManager>(ctl.cwd_, (global / "checkpoints").string(),
                                                           CheckpointManager::SetUp::kInBackground);
  }
  ctl.services_ = BuildWorkspaceServices(ServiceInputs{.workspace = ctl.cwd_,
                                                       .config = cfg,
                                                       .modes = std::move(deps.Modes),
                                                       .rules = std::move(deps.Rules),
                                                       .codegraph = std::move(deps.Codegraph),
                                                       .global_dir = global,
                                                       .embedder = ChooseEmbedder(*cfg, main, deps.Addresses),
                                                       .index_store = deps.IndexStore,
                                                       .learnings_store = deps.LearningsStore,
                                                       .approval = deps.SharedApproval,
                                                       .permissions_project = deps.PermissionsProject});
  ctl.workspace_ports_ = std::make_unique<WorkspacePorts>(*ctl.services_);
  ctl.FollowMainProvider(main);
  // A controller that is no child waits here until the repository is set up, before its
  // extensions, tools and background tasks exist.
  if (!ctl.checkpoints_) {
    ctl.checkpoints_ = std::make_unique<CheckpointManager>(ctl.cwd_, (global / "checkpoints").string());
  }
  ctl.usage_ = std::make_unique<provider::UsageTracker>(deps.Providers.get());
  ctl.lifecycle_ = deps.SharedLifecycle ? deps.SharedLifecycle
                                         : std::make_shared<session::LifecycleRecorder>(global / "events" /
                                                                                        "tool_lifecycle.jsonl");
  ctl.view_ = std::make_unique<session::ChatView>(session::ChatViewOptions{
      .workspace = ctl.cwd_, .store = &ctl.sessions_->Store(), .host = ctl.host_, .process_dir = ctl.cwd_});

  // Made before the extensions, which take a raw pointer to it for their workflows' agent steps.
  ctl.workflow_agent_ = std::make_unique<Controller::WorkflowAgent>(ctl);
  ctl.extensions_ = std::make_unique<Extensions>(ExtensionInputs{.workspace = ctl.cwd_,
                                                                 .global_dir = global,
                                                                 .host = ctl.host_,
                                                                 .mcp = deps.Mcp,
                                                                 .workflows = deps.Workflows,
                                                                 .hooks = deps.Hooks,
                                                                 .skills_dir = deps.SkillsDir,
                                                                 .trust = ctl.services_->trust.get(),
                                                                 .services = ctl.services_.get(),
                                                                 .agent = ctl.workflow_agent_.get()});
  // A child's sessions are its parent's, whose listeners already hear of them.
  if (!child) {
    // The returned handle is kept for the destructor, which needs it to remove the listener.
    ctl.sessions_listener_ =
        ctl.sessions_->OnCreated([ext = ctl.extensions_.get()](const std::string& id) { ext->SessionCreated(id); });
  }
  // The code graph is the caller's, shared with sub-agents: its owner's rules judge it.
  if (!child && ctl.services_->codegraph) ctl.services_->codegraph->SetReadFilter(ctl.services_->may_read);
  // BuildExecutor makes the executor and the planning, RegisterWorkTools registers tools that use
  // both, and BuildRunServices passes both on, so the three calls keep this order.
  ctl.BuildExecutor(deps);
  ctl.RegisterWorkTools(main);
  ctl.BuildRunServices();
  // RunSubtaskInDirWithOptions asks for this: its child starts no watcher, index or status task of
  // its own.
  if (deps.NoBackgroundTasks) return c;
  ctl.mcp_status_ = deps.McpStatus ? deps.McpStatus : ctl.extensions_->McpStatus();
  ctl.StartBackgroundTasks(deps);
  return c;
}

void Controller::FollowMainProvider(const std::shared_ptr<provider::Provider>& main) {
  // Without a separate embedding provider the semantic index follows the main provider.
  providers_->OnReload([indexer = services_->indexer, cfg = config_](const ResolvedProvider& next) {
    const auto& ep = cfg->EmbeddingProvider;
    // A configured embedding provider stays in charge of the index, so a switch of the main
    // provider leaves it alone.
    if (!indexer || (ep && !ep->Provider.empty())) return;
    std::shared_ptr<index::Embedder> embedder;
    if (ProviderSupportsDefaultEmbeddings(next.provider->Name())) {
      embedder = std::make_shared<ProviderEmbedder>(next.provider, next.provider->Name());
    }
    // A main provider that cannot embed by default hands over null, which replaces the old
    // provider's embedder instead of leaving it in use.
    indexer->SetProvider(std::move(embedder));
  });
  // The auditor follows the main provider: provider and model change as one pair.
  auditor_ = std::make_shared<audit::ShadowAuditor>(main, config_->Provider.Model);
  providers_->OnReload([auditor = auditor_](const ResolvedProvider& next) {
    auditor->SetProvider(next.provider, next.record.Model);
  });
  // The hand-off asks the main provider of the moment, as a manual compaction does.
  handoff_ = std::make_unique<context::handoff::Service>(
      [providers = providers_.get()](const base::Context& ctx, const std::string& prompt) {
        // Read once per call, so that provider and model belong to the same selection even if the
        // user switches in between.
        auto main = providers->Main();
        if (!main.provider) return base::Result<std::string>(base::Fail("no provider for the hand-off"));
        return CondenseAdapter(main.provider, main.record.Model).Summarize(ctx, prompt);
      });
}

void Controller::BuildExecutor(const ControllerDeps& deps) {
  executor_ = std::make_shared<tools::NativeExecutor>(extensions_->ExtendExecutorDeps(
      tools::ExecutorDeps{.host = host_,
                          .safeguard = services_->safeguard,
                          .indexer = std::make_shared<SemanticSearch>(services_->indexer),
                          .memory = services_->project_memory,
                          .read_rules = services_->read_rules}));
  executor_->SetSessionProvider(std::make_shared<SessionTrackers>(&sessions_->Store()));
  // start_subtask first of the controller's tools; it runs once the port is set below.
  if (auto st = executor_->RegisterTool(std::make_shared<tools::SubtaskTool>(executor_.get())); !st) {
    base::log::Warnf("Failed to register the sub-task tool: {}", st.error().message());
  }
  extensions_->RegisterMcpTools(*executor_);
  executor_->SetAuditor(auditor_);
  // A child uses its parent's planning, so its sub-agents work on the same plans. A planning made
  // here gets pointers to this controller's sessions, providers, host and events, which have to
  // outlive it.
  planning_ = deps.SharedPlanning ? deps.SharedPlanning
                                  : std::make_shared<Planning>(PlanningInputs{.workspace = cwd_,
                                                                              .sessions = sessions_.get(),
                                                                              .providers = providers_.get(),
                                                                              .host = host_.get(),
                                                                              .events = &events_});
}

void Controller::RegisterWorkTools(const std::shared_ptr<provider::Provider>& main) {
  // The swarm's workers report into their parent session's plan; start_swarm and
  // update_plan come just before the task tools.
  worker_folders_ = std::make_unique<WorkerWorkspaces>(*git_manager_, cwd_);
  // Folders, port and plans come before the orchestrator: the port refers to the folders, and the
  // orchestrator to the port and the plans.
  swarm_port_ = std::make_unique<Controller::SwarmPort>(*this, *worker_folders_);
  swarm_plans_ = std::make_unique<SessionPlans>(planning_->Plans());
  swarm_ = std::make_shared<SwarmOrchestrator>(
      *swarm_port_, swarm_plans_.get(),
      ChooseWorkerLimit(config_->Swarm.MaxWorkers, config_->Provider.Provider, config_->Provider.Model));
  executor_->SetSwarmProvider(swarm_);
  // A weak pointer, so that the abort list does not keep the orchestrator alive past the
  // destructor's reset; an abort that comes after it finds nothing to do.
  aborts_.OnAbortAll([swarm = std::weak_ptr<SwarmOrchestrator>(swarm_)] {
    if (auto s = swarm.lock()) s->AbortAll();
  });
  for (auto& t : NewSwarmTools(swarm_.get(), &planning_->Plans())) {
    if (auto st = executor_->RegisterTool(std::move(t)); !st) {
      base::log::Warnf("Failed to register a swarm tool: {}", st.error().message());
    }
  }
  // complete_task summarises with the provider and model of this moment.
  for (auto& t : plan::NewTaskTools(
           {.plans = &planning_->Plans(), .events = &events_, .provider = main, .model = config_->Provider.Model})) {
    if (auto st = executor_->RegisterTool(std::move(t)); !st) {
      base::log::Warnf("Failed to register a task tool: {}", st.error().message());
    }
  }
  extensions_->RegisterSkillTools(*executor_);
  RegisterContextTools(*executor_, cwd_, services_->workspace_index);
}

void Controller::BuildRunServices() {
  tools_ = std::make_unique<ToolRunner>(ToolRunnerInputs{.workspace = cwd_,
                                                         .config = config_,
                                                         .executor = executor_,
                                                         .services = services_.get(),
                                                         .sessions = sessions_.get(),
                                                         .checkpoints = checkpoints_.get(),
                                                         .usage = usage_.get(),
                                                         .view = view_.get(),
                                                         .skill_scope = extensions_->SkillScope()});
  context_ = std::make_unique<ContextReporter>(ContextReporterInputs{.workspace = cwd_,
                                                                     .config = config_,
                                                                     .sessions = sessions_.get(),
                                                                     .checkpoints = checkpoints_.get(),
                                                                     .providers = providers_.get()});
  prompt_ = std::make_unique<PromptBuilder>(PromptBuilderInputs{.workspace = cwd_,
                                                                .config = config_,
                                                                .services = services_.get(),
                                                                .help = &help_agent_,
                                                                .git = git_manager_.get(),
                                                                .extensions = extensions_.get(),
                                                                .sessions = sessions_.get(),
                                                                .context = context_.get(),
                                                                .planning = planning_.get()});
  observer_ = std::make_unique<Controller::Observer>(*this);
  subagents_ = std::make_shared<Controller::SubagentPort>(*this);
  // From here on start_subtask can run: the tool was registered in BuildExecutor, before a port
  // existed to carry it out.
  executor_->SetSubtaskExecutor(subagents_);
  // The tool calls back into StoreLesson through `this`, so the controller has to be there for as
  // long as the tool can run.
  if (auto st = executor_->RegisterTool(std::make_shared<tools::IntelligenceTool>(
          [this](const std::string& category, const std::string& content) { return StoreLesson(category, content); }));
      !st) {
    base::log::Warnf("Failed to register the lesson tool: {}", st.error().message());
  }
}

void Controller::StartBackgroundTasks(const ControllerDeps& deps) {
  if (deps.Watcher) {
    // A copy, so that the missing folder and hooks can be filled in without touching the caller's
    // options.
    FileWatcherOptions o = *deps.Watcher;
    if (o.workspace.empty()) o.workspace = cwd_;
    if (!o.hooks) o.hooks = ProjectChangeHooks(services_->hooks.get());
    watcher_ = std::make_unique<FileWatcher>(std::move(o));
    watcher_->Start(tasks_.context());
  }
  // Either switch is enough for the workspace index, while the semantic index below needs
  // EnableCodeIndex and the code graph needs workspace_index_enabled.
  const bool index_on = config_->Context.workspace_index_enabled || config_->EnableCodeIndex;
  if (index_on && services_->workspace_index) {
    services_->workspace_index->Start(tasks_.context(), deps.WorkspaceIndexPeriod);
  }
  // Without an embedder there are no vectors to make, so the branch after this one only logs that
  // the semantic indexing is skipped.
  if (config_->EnableCodeIndex && services_->embedder) {
    auto indexer = services_->indexer;
    tasks_.Spawn("semantic-index", [indexer](const base::Context& ctx) {
      if (auto st = indexer->IndexAll(ctx); !st) base::log::Printf("Background indexing failed: {}", st.error().message());
    });
  } else if (config_->EnableCodeIndex) {
    base::log::Printf("Skipping semantic background indexing: no embedding provider configured.");
  }
  if (config_->Context.workspace_index_enabled && services_->codegraph) {
    auto graph = services_->codegraph;
    std::string root = cwd_;
    tasks_.Spawn("code-graph", [graph, root](const base::Context& ctx) {
      base::log::Printf("Building code graph...");
      auto start = std::chrono::steady_clock::now();
      // A failed rebuild ends the task, so ranks are not computed over a graph that may be
      // incomplete.
      if (auto st = graph->Rebuild(ctx, root); !st) {
        base::log::Printf("Code graph rebuild failed: {}", st.error().message());
        return;
      }
      base::log::Printf("Code graph built in {} (files: {})",
                        base::FormatDuration(std::chrono::steady_clock::now() - start), graph->GetAllFiles().size());
      base::log::Printf("Computing PageRank...");
      start = std::chrono::steady_clock::now();
      // Needs the finished graph, so it follows the rebuild; the clock is restarted to time it by
      // itself.
      graph->CalculatePageRank();
      base::log::Printf("PageRank computed in {}", base::FormatDuration(std::chrono::steady_clock::now() - start));
    });
  }
  if (mcp_status_) {
    auto tick = deps.McpStatusTick;
    tasks_.Spawn("mcp-status", [this, tick](const base::Context& ctx) {
      McpBroadcaster b([this](const base::Json& payload) {
        events_.Emit(session::MakeEvent(session::EventType::kMcpHubStatus, "", payload));
      });
      while (!ctx.WaitFor(tick)) b.Tick(mcp_status_.get());
    });
  }
}

// ---------------------------------------------------------------- runs

base::Status Controller::Chat(const base::Context& ctx, const ChatRequestInput& request, const ChatCallback& callback) {
  // Gathered anew for each run because the mode in it belongs to the run; the rest are the
  // controller's long-lived parts. The tool runner appears twice, as the tools and as the checks,
  // and so do the extensions, as trust and commands.
  RunServices services{.sessions = sessions_.get(),
                       .models = providers_.get(),
                       .tools = tools_.get(),
                       .checks = tools_.get(),
                       .prompt = prompt_.get(),
                       .observer = observer_.get(),
                       .trust = extensions_.get(),
                       .commands = extensions_.get(),
                       .plans = planning_.get(),
                       .aborts = &aborts_,
                       .usage = usage_.get(),
                       .lifecycle = lifecycle_.get(),
                       .view = view_.get(),
                       .host = host_.get(),
                       .auditor = auditor_.get(),
                       .workers = swarm_.get(),
                       .handoff = {.service = handoff_.get(), .folder = cwd_}};
  // A mode belongs to the session that chose it: the run carries its own, starting as
  // its session's, and whatever mode it ends in is that session's from then on. A
  // sub-agent or batch worker starts in the mode of the run that handed it the work, and
  // its switches stay its own.
  const bool own_run = request.Via != "subtask" && request.Via != "batch_worker";
  std::string slug;
  // A run started by a workflow or by the user is its own and takes its session's mode. One with
  // Via "subtask" or "batch_worker" takes the mode found in the context; when the context has
  // none, it falls back to its session's too.
  if (auto handing = modes::ActiveModeOf(ctx); handing && !own_run) {
    slug = handing->Slug();
  } else {
    slug = SessionMode(request.SessionID);
  }
  services.mode = std::make_shared<modes::ActiveMode>(services_->modes, slug);
  // Counted, not flagged, because runs of one session can overlap. The count goes up before the
  // run starts, so an outcome that arrives during it is held back.
  if (own_run) {
    std::lock_guard lock(outcomes_mu_);
    ++runs_in_progress_[request.SessionID];
  }
  auto st = TurnLoop(services).Chat(ctx, request, callback);
  // Stored whether the run succeeded or failed. After overlapping runs, the one that ends last
  // decides.
  if (own_run) {
    std::lock_guard lock(session_modes_mu_);
    session_modes_[request.SessionID] = services.mode->Slug();
  }
  if (own_run) {
    std::vector<std::string> waiting;
    {
      std::lock_guard lock(outcomes_mu_);
      // Only the last run to end releases the held outcomes: with two runs under way the first
      // brings the count to 1 and leaves them, the second brings it to 0, drops the entry and
      // takes them.
      if (--runs_in_progress_[request.SessionID] == 0) {
        // The entry has to go, not stay at 0: RecordWorkerOutcome asks only whether the session
        // has one, and would go on queueing with no run under way.
        runs_in_progress_.erase(request.SessionID);
        if (auto it = pending_outcomes_.find(request.SessionID); it != pending_outcomes_.end()) {
          waiting = std::move(it->second);
          pending_outcomes_.erase(it);
        }
      }
    }
    AppendOutcomes(request.SessionID, waiting);
  }
  return st;
}

std::string Controller::SessionMode(const std::string& session_id) const {
  std::lock_guard lock(session_modes_mu_);
  auto it = session_modes_.find(session_id);
  // A session with no stored mode starts in the first built-in one.
  return it != session_modes_.end() ? it->second : modes::BuiltinModes().front().Slug;
}

base::Status Controller::SetSessionMode(const std::string& session_id, const std::string& slug) {
  // Unknown modes are refused before the map is touched. A Chat already under way carries its own
  // mode object and is not changed by this.
  if (!services_->modes->Has(slug)) return base::Fail(base::Errorf("mode {} not found", slug));
  std::lock_guard lock(session_modes_mu_);
  session_modes_[session_id] = slug;
  return base::Ok();
}

void Controller::RecordWorkerOutcome(const std::string& session_id, const std::string& notification) {
  {
    std::lock_guard lock(outcomes_mu_);
    // While a run of the session is under way the note is queued, so that it does not land in the
    // history in the middle of the run. Chat appends the queue when the last run ends, in order of
    // arrival.
    if (runs_in_progress_.contains(session_id)) {
      pending_outcomes_[session_id].push_back(notification);
      return;
    }
  }
  AppendOutcomes(session_id, {notification});
}

void Controller::AppendOutcomes(const std::string& session_id, const std::vector<std::string>& notifications) {
  if (notifications.empty() || session_id.empty()) return;
  auto session = sessions_->Store().GetSession(session_id);
  // The session may have been removed while its worker ran; the outcomes are then counted in the
  // log and dropped.
  if (!session) {
    base::log::Printf("[Swarm] Session {} is gone; {} worker outcome(s) not recorded", session_id,
                      notifications.size());
    return;
  }
  for (const auto& n : notifications) {
    // Recorded as a user message, so that it stands in the history as input to the model; each
    // gets an id of its own.
    session->StateHandler().AddMessage(protocol::Message{.ID = base::NewUUID(), .Role = "user", .Content = n});
  }
}

// ---------------------------------------------------------------- sub-agents

base::Result<std::string> Controller::RunSubtask(const base::Context& ctx, const std::string& parent_session_id,
                                                 const std::string& goal, const std::string& context_text,
                                                 const std::string& role, const std::vector<std::string>& preconditions,
                                                 const std::string& expected_outcome) {
  return RunSubtaskWithOptions(ctx, parent_session_id, goal, context_text, role, preconditions, expected_outcome, {});
}

base::Result<std::string> Controller::RunSubtaskWithOptions(const base::Context& ctx,
                                                            const std::string& parent_session_id,
                                                            const std::string& goal, const std::string& context_text,
                                                            const std::string& role,
                                                            const std::vector<std::string>& preconditions,
                                                            const std::string& expected_outcome,
                                                            SubtaskRunOptions options) {
  SubtaskSpec spec{.parent_session_id = parent_session_id,
                   .goal = goal,
                   .context_text = context_text,
                   .role = role,
                   .preconditions = preconditions,
                   .expected_outcome = expected_outcome};
  // The sub-agent works in the parent's session store and through subagents_, whose Chat leads
  // back to this controller's Chat.
  return RunSubagent(ctx, *sessions_, *subagents_, spec, std::move(options));
}

base::Result<std::string> Controller::RunSubtaskInDir(const base::Context& ctx, const std::string& parent_session_id,
                                                      const std::string& goal, const std::string& context_text,
                                                      const std::string& role, const std::string& dir,
                                                      const std::vector<std::string>& preconditions,
                                                      const std::string& expected_outcome) {
  return RunSubtaskInDirWithOptions(ctx, parent_session_id, goal, context_text, role, dir, preconditions,
                                    expected_outcome, {});
}

base::Result<std::string> Controller::RunSubtaskInDirWithOptions(
    const base::Context& ctx, const std::string& parent_session_id, const std::string& goal,
    const std::string& context_text, const std::string& role, const std::string& dir,
    const std::vector<std::string>& preconditions, const std::string& expected_outcome, SubtaskRunOptions options) {
  // No folder, or this controller's own, needs no isolation: the run stays here, and no child is
  // built.
  if (dir.empty() || dir == cwd_) {
    return RunSubtaskWithOptions(ctx, parent_session_id, goal, context_text, role, preconditions, expected_outcome,
                                 std::move(options));
  }
  base::log::Printf("[Controller] Creating isolated worker controller for dir: {}", dir);
  // Files and commands in the folder; questions, approvals and editor requests reach
  // this controller's user. The sessions, plans, notes and vector stores are this
  // controller's, so one copy of each has one writer's lock.
  ControllerDeps d = deps_;
  d.Host = host::NewScopedHost(host_, dir);
  d.Modes = services_->modes;
  d.Rules = services_->rules;
  d.Codegraph = services_->codegraph;
  d.Mcp = extensions_->Mcp();
  d.Workflows = extensions_->Workflows();
  d.Hooks = extensions_->Hooks();
  d.McpStatus = nullptr;
  d.SharedSessions = sessions_;
  // This is also what makes NewController treat the new controller as a child.
  d.SharedPlanning = planning_;
  d.IndexStore = services_->index_store;
  d.LearningsStore = services_->learnings_store;
  d.SharedApproval = services_->approval;
  // The worker's folder is judged by the workspace's own project rules.
  d.PermissionsProject = deps_.PermissionsProject.empty() ? cwd_ : deps_.PermissionsProject;
  d.SharedLifecycle = lifecycle_;
  d.NoBackgroundTasks = true;
  // The configuration is shared, not copied, so the worker runs with the same provider and
  // settings.
  auto child = NewController(config_, std::move(d));
  if (!child) return base::Fail(base::Error::Wrap("failed to create child controller", child.error()));
  // When the caller names no root, the allowed root becomes the worker's folder; a root already
  // given is kept.
  if (options.Sandbox.AllowedRoot.empty()) options.Sandbox.AllowedRoot = dir;
  // The child serves this run only; it is destroyed (its tasks joined) on return.
  return (*child)->RunSubtaskWithOptions(ctx, parent_session_id, goal, context_text, role, preconditions,
                                         expected_outcome, std::move(options));
}

base::Status Controller::StoreLesson(const std::string& category, const std::string& content) {
  return services_->learnings->Store(learnings::Learning{.Key = category,
                                                      .Value = content,
                                                      .Source = "user_store_tool",
                                                      .Timestamp = base::UnixSeconds()});
}

// ---------------------------------------------------------------- facade services

std::shared_ptr<SessionFiles> Controller::GetFileTracker(const std::string& session_id) {
  return SessionFilesOf(sessions_->Store().GetSession(session_id));
}

std::string Controller::GetMemory() const {
  // No project memory gives an empty text here, while AddMemory and ClearMemory answer with an
  // error, because the caller must learn that nothing was written.
  return services_->project_memory ? services_->project_memory->GetSystemPromptPart() : std::string();
}

base::Status Controller::AddMemory(const std::string& text) {
  if (!services_->project_memory) return base::Fail("project memory is not available");
  return services_->project_memory->AddLegacy(text);
}

base::Status Controller::ClearMemory() {
  if (!services_->project_memory) return base::Fail("project memory is not available");
  return services_->project_memory->Clear();
}

std::vector<std::string> Controller::GetActiveHooks() {
  std::vector<std::string> out;
  if (!services_->hooks) return out;
  // Loads before it lists; a failed load is logged, and the list then shows whatever hooks are
  // loaded.
  base::log::Dropped(services_->hooks->LoadHooks(), "dynamic hooks");
  for (const auto& h : services_->hooks->LoadedHooks()) out.push_back(fmt::format("{} ({})", h.Name, h.Event));
  return out;
}

base::Result<std::string> Controller::InitProject(const base::Context& ctx) {
  std::string workspace = services_->environment ? services_->environment->GetCwd() : cwd_;
  // Qualified, because inside this method the bare name finds the method itself and not the free
  // function. The prompt runs through the workflow agent, so it gets a session of its own, and the
  // values are stored through the project memory.
  return agent::InitProject(
      workspace, [&](const std::string& prompt) { return workflow_agent_->Execute(ctx, prompt); },
      [&](const std::string& key, const std::string& value) -> base::Status {
        if (!services_->project_memory) return base::Fail("project memory is not available");
        return services_->project_memory->Set(key, value);
      },
      services_->read_refused);
}

void Controller::SetOnTaskProgress(std::function<void(const protocol::TaskProgress&)> callback) {
  // Waits for callbacks under way, which hold the lock as readers, so the old callback is not
  // running once this returns.
  std::unique_lock lock(progress_mu_);
  on_task_progress_ = std::move(callback);
}

void Controller::ReportTaskProgress(const base::Context& ctx, const protocol::TaskProgress& progress) {
  std::shared_lock lock(progress_mu_);
  if (!on_task_progress_) return;
  // A copy, so that the run id can be filled from the context when the worker left it empty; the
  // caller's record stays as it was.
  protocol::TaskProgress copy = progress;
  if (copy.RunID.empty()) copy.RunID = protocol::RunIDFrom(ctx);
  // Called with the reader lock held: several reports may be delivered at once, and the callback
  // must not call SetOnTaskProgress or SetOnChatUpdate, which need the same lock alone.
  on_task_progress_(copy);
}

void Controller::SetOnChatUpdate(std::function<void(const ChatUpdate&)> callback) {
  std::unique_lock lock(progress_mu_);
  on_chat_update_ = std::move(callback);
}

void Controller::ReportChatUpdate(const ChatUpdate& update) {
  std::shared_lock lock(progress_mu_);
  // Under the same lock as the progress callback, and with the same rule: it must not replace
  // either callback from within.
  if (on_chat_update_) on_chat_update_(update);
}

base::Result<std::string> Controller::GenerateCommitMessage(const base::Context& ctx, const std::string& diff) {
  // Refused before the model is asked, since there is nothing to describe.
  if (diff.empty()) return base::Fail("empty diff");
  // Provider and model are taken as one pair. The request holds just the instruction and the diff,
  // with no session and no tools, so it leaves no trace in a conversation.
  auto main = providers_->Main();
  provider::ChatRequest req;
  req.Model = main.record.Model;
  req.Messages.push_back({.Role = "system", .Content = std::string(kCommitInstruction)});
  req.Messages.push_back({.Role = "user", .Content = "Diff:\n" + diff});
  auto r = main.provider->Chat(ctx, req);
  if (!r) return base::Fail(r.error());
  // The message is trimmed, so line breaks around the reply do not end up in the commit.
  return std::string(base::TrimSpace(r->Content));
}

}  // namespace quorvane::agent
