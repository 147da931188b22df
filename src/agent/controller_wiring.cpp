// The controller's turn loop: the services one run needs, built once with the
// controller, and the default chat hook that runs a prompt over them.
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <variant>

#include "../memory/memory.hpp"  // the project memory, not agent/memory
#include "agent/context_status.hpp"
#include "agent/controller.hpp"
#include "base/json.hpp"
#include "agent/session/memory.hpp"
#include "agent/turn_loop.hpp"
#include "base/log.hpp"
#include "context/condense.hpp"
#include "context/window.hpp"
#include "tools/categories.hpp"
#include "tools/document_tools.hpp"
#include "tools/graph_tools.hpp"
#include "tools/workspace_path.hpp"

namespace quorvane::agent {

namespace {

// The auto-approval settings of the controller's configuration, kept in step with the
// holder the safeguard manager and the executor's consent read: an answer that widens
// them (here or at the consent question) reaches every check, and a change the caller
// makes to the configuration's record is taken over at the next read.
class ConfigAutoApproval : public gate::AutoApprovalSource {
 public:
  ConfigAutoApproval(std::shared_ptr<Config> cfg, std::shared_mutex* mu,
                     std::shared_ptr<config::AutoApprovalHolder> holder)
      : cfg_(std::move(cfg)), mu_(mu), holder_(std::move(holder)) {
    std::unique_lock lock(*mu_);
    seen_ = cfg_->AutoApproval;
  }

  std::optional<config::AutoApprovalSettings> Get() const override {
    std::unique_lock lock(*mu_);
    if (!holder_) return cfg_->AutoApproval;
    TakeCallersChange();
    if (!cfg_->AutoApproval) return std::nullopt;
    return holder_->Get();
  }

  void Update(const std::function<void(config::AutoApprovalSettings&)>& edit) override {
    std::unique_lock lock(*mu_);
    if (!holder_) {
      if (cfg_->AutoApproval) edit(*cfg_->AutoApproval);
      return;
    }
    TakeCallersChange();
    if (!cfg_->AutoApproval) return;
    holder_->Update(edit);
    cfg_->AutoApproval = holder_->Get();
    seen_ = cfg_->AutoApproval;
  }

 private:
  // Under mu_.
  void TakeCallersChange() const {
    if (cfg_->AutoApproval == seen_) return;
    holder_->Set(cfg_->AutoApproval.value_or(config::AutoApprovalSettings{}));
    seen_ = cfg_->AutoApproval;
  }

  std::shared_ptr<Config> cfg_;
  std::shared_mutex* mu_;
  std::shared_ptr<config::AutoApprovalHolder> holder_;
  mutable std::optional<config::AutoApprovalSettings> seen_;
};

// What one run's turns hand from the window manager to the prompt builder.
struct TurnContextState {
  std::mutex mu;
  std::optional<context::ContextResult> last;
};

}  // namespace

void Controller::BuildTurnServices(const std::filesystem::path& global_dir) {
  usage_ = std::make_unique<provider::UsageTracker>(providers_manager_.get());
  lifecycle_ = std::make_unique<session::LifecycleRecorder>(global_dir / "events" / "tool_lifecycle.jsonl");
  executor_ = std::make_shared<tools::NativeExecutor>(
      ExtendExecutorDeps(tools::ExecutorDeps{.host = host_,
                                             .modes = services_->modes,
                                             .safeguard = services_->safeguard,
                                             .indexer = std::make_shared<SemanticSearch>(services_->indexer),
                                             .memory = services_->project_memory}));
  executor_->SetSessionProvider(std::make_shared<SessionTrackers>(sessions_.get()));
  recording_executor_ = std::make_shared<RecordingExecutor>(executor_, sessions_.get(), checkpoints_.get(), [this] {
    auto eff = EffectiveContextSettings();
    return eff.enable_checkpoints && eff.checkpoint_on_writes;
  });
  auto_approval_ = std::make_shared<ConfigAutoApproval>(config_, &mu_, services_->auto_approval);
  view_ = std::make_unique<session::ChatView>(session::ChatViewOptions{
      .workspace = cwd_,
      .store = sessions_.get(),
      .host = host_,
  });
  // The budget prices a session by the usage tracker's estimate.
  budget_ = std::make_unique<gate::AutoApprovalBudget>(auto_approval_.get(),
                                                       [usage = usage_.get()](const std::string& session_id) {
                                                         return usage->GetSessionUsage(session_id).EstimatedCostUSD;
                                                       });

  // The gate is the one authority over approval and mode: the user's persistent rules,
  // the project's command rules, the active mode, the settings within their budget.
  gate::GateOptions opts;
  opts.workspace = cwd_;
  opts.category_of = [](std::string_view tool) { return tools::FindToolCategory(tool); };
  opts.resolve = [ws = cwd_](const std::string& path) -> base::Result<std::string> {
    auto r = tools::ResolveWorkspacePath(ws, path);
    if (!r) return base::Fail(r.error());
    return r->real;
  };
  std::shared_ptr<safeguard::Manager> safeguard = services_->safeguard;
  opts.store = safeguard ? safeguard->Store() : nullptr;
  opts.command_rules = [safeguard]() -> std::optional<safeguard::CommandRules> {
    if (!safeguard || !safeguard->Permissions()) return std::nullopt;
    return safeguard->Permissions()->Commands;
  };
  opts.active_mode = [modes = services_->modes] { return modes->GetActiveMode(); };
  opts.auto_approval = auto_approval_.get();
  opts.budget = budget_.get();
  opts.skill_scope = ExtensionSkillScope();
  opts.describe = [view = view_.get()](const gate::ToolCall& call) {
    return view->FormatToolCall(call.name, call.arguments);
  };
  gate_ = std::make_unique<gate::Gate>(std::move(opts));
  RegisterExtensionTools();

  // The context-original, workspace-graph, research and document tools, in this order.
  std::vector<std::shared_ptr<tools::DynamicTool>> context_tools = {
      std::make_shared<tools::RetrieveContextOriginalTool>()};
  for (auto name : tools::kWorkspaceGraphToolNames) {
    context_tools.push_back(std::make_shared<tools::WorkspaceGraphTool>(std::string(name), services_->workspace_index));
  }
  context_tools.push_back(std::make_shared<tools::ResearchDoctorTool>());
  context_tools.push_back(std::make_shared<tools::DocumentParseTool>(cwd_, executor_.get()));
  for (auto& t : context_tools) {
    if (auto st = executor_->RegisterTool(std::move(t)); !st) {
      base::log::Warnf("Failed to register a context tool: {}", st.error().message());
    }
  }
}

base::Status Controller::RunTurnLoop(const base::Context& ctx, const ChatRequestInput& req,
                                     const ChatCallback& callback) {
  // Provider and model are read together, so a reload cannot pair one with the other's model.
  ResolvedProvider run = ResolveProviderForRequest(req.PlanMode);
  if (!run.Provider) return base::Fail("chat: no provider");

  // The run's own context: an abort of the run also ends a question it has put to
  // the user, which the loop's asker cannot see the loop's context for.
  auto cancellable = base::WithCancel(ctx);
  const base::Context run_ctx = cancellable.first;
  const base::CancelFunc run_cancel = cancellable.second;

  // Every value of the run reaches the caller; a compaction event is completed with the
  // session's files and open commands, remembered, and its summary kept in the session
  // memory first.
  const ChatCallback user = callback ? callback : ChatCallback([](const ChatValue&) {});
  const ChatCallback cb = [this, user](const ChatValue& v) {
    const auto* ev = std::get_if<protocol::ContextCompactionEvent>(&v);
    if (!ev) return user(v);
    protocol::ContextCompactionEvent full = *ev;
    auto s = sessions_->GetSession(full.SessionID);
    if (auto files = SessionFilesOf(s); files && full.PreservedItems.empty()) {
      full.PreservedItems = files->Files().GetRecentFiles(20);
    }
    if (s && full.ActiveCommands.empty()) {
      full.ActiveCommands = context::ExtractActiveCommandBlocks(s->StateHandler().GetMessages());
    }
    RememberContextCompaction(full);
    if (!full.Summary.empty()) {
      if (auto st = session::AppendSessionMemory(cwd_, full.SessionID, full.RunID, full.Event, full.Summary); !st) {
        base::log::Debugf("session memory: {}", st.error().message());
      }
    }
    user(ChatValue(std::move(full)));
  };

  WorkspaceServices* svc = services_.get();
  auto turn_state = std::make_shared<TurnContextState>();

  TurnLoopDeps deps;
  deps.provider = run.Provider.get();
  deps.provider_name = run.Config.Provider;
  deps.model = run.Config.Model;
  deps.max_tokens = config_->MaxTokens;
  deps.temperature = config_->Temperature;
  deps.top_p = config_->TopP;
  deps.system_prompt = config_->SystemPrompt;
  deps.custom_instructions = config_->CustomInstructions;
  deps.sessions = sessions_.get();
  deps.executor = recording_executor_.get();
  deps.gate = gate_.get();
  deps.ask = [this, &run_ctx](const std::string& session_id, const std::string& question,
                              const std::vector<std::string>& choices) {
    return host_->AskUserChoice(run_ctx, session_id, question, choices);
  };
  deps.lifecycle = lifecycle_.get();
  deps.view = view_.get();
  deps.usage = usage_.get();
  deps.register_abort = [this, run_cancel](const std::string& session_id, const std::string& run_id,
                                           std::function<void()> cancel) -> std::function<void()> {
    auto both = [run_cancel, cancel = std::move(cancel)] {
      cancel();
      run_cancel();
    };
    uint64_t token = RegisterAbortCancel(session_id, run_id, base::CancelFunc(std::move(both)));
    return [this, session_id, run_id, token] { UnregisterAbortCancel(session_id, run_id, token); };
  };

  // The active mode: the tools offered (those the gate admits), the slug reported, and
  // the mode switch.
  deps.tool_allowed = [gate = gate_.get()](const std::string& tool) { return gate->ModeAdmits(tool); };
  deps.active_mode_slug = [svc] { return svc->modes->GetActiveMode().Slug; };
  deps.set_mode = [svc](const std::string& slug) {
    if (auto st = svc->modes->SetMode(slug); !st) base::log::Printf("mode switch: {}", st.error().message());
  };

  // Hooks, workspace trust and the quality check.
  deps.hooks = [svc](const base::Context& c, const std::string& event, const base::Json& payload) -> HookOutcome {
    auto r = svc->hooks->TriggerHooks(c, event, payload);
    if (!r) return HookOutcome{.error = r.error()};
    return HookOutcome{.warning = *r};
  };
  deps.trust = svc->trust.get();
  deps.repository_programs = [svc] { return svc->RepositoryPrograms(); };
  deps.quality_check = [svc](const base::Context& c) -> base::Result<QualityCheckResult> {
    auto r = svc->qc->RunCheck(c);
    return QualityCheckResult{.Success = r.Success, .Output = std::move(r.Output), .Command = std::move(r.Command)};
  };
  deps.append_session_memory = [ws = cwd_](const std::string& session_id, const std::string& run_id,
                                           const std::string& source, const std::string& text) -> base::Status {
    return session::AppendSessionMemory(ws, session_id, run_id, source, text);
  };

  deps.model_command = [this](const std::string& argument) { return ModelCommand(argument); };

  // The context window: a window manager per turn over the effective settings, whose
  // condensation asks the run's own provider and model.
  deps.manage_context = [this, run, turn_state](const base::Context& c, const std::vector<protocol::Message>& messages,
                                                const std::string& system_prompt) -> base::Result<ManagedContext> {
    const int64_t window = ContextWindow();
    base::log::Printf("[Agent] Starting context management. Limit: {}, WindowSize: {}, Msgs: {}, Provider: {}", window,
                      config_->ContextWindow, messages.size(), run.Config.Provider);
    auto settings = std::make_shared<context::ContextSettings>(WindowSettings(EffectiveContextSettings()));
    auto wm = context::NewWindowManagerWithSettings(window, settings,
                                                    std::make_shared<CondenseAdapter>(run.Provider, run.Config.Model));
    auto r = wm.ManageContext(c, messages, system_prompt);
    ManagedContext out{.messages = r.Messages,
                       .system_prompt = r.SystemPrompt,
                       .condensed = r.WasCondensed,
                       .truncated = r.WasTruncated,
                       .summary = r.Summary,
                       .tokens_before = r.TokensBefore,
                       .tokens_used = r.TokensUsed,
                       .token_max = r.TokensMax,
                       .percentage = r.Percentage};
    std::lock_guard lock(turn_state->mu);
    turn_state->last = std::move(r);
    return out;
  };

  // The turn's system prompt over the workspace's services, then the turn's context
  // status for the caller.
  deps.build_system_prompt = [this, svc, turn_state, cb](const base::Context& c, const PromptInputs& in) {
    PromptSources src{.workspace = cwd_,
                      .config_prompt = config_->SystemPrompt,
                      .modes = svc->modes.get(),
                      .project_memory = svc->project_memory.get(),
                      .learnings = svc->learnings.get(),
                      .rules = svc->rules.get(),
                      .codegraph = svc->codegraph.get(),
                      .environment = svc->environment.get(),
                      .help = &help_agent_,
                      .git_context = [this, &c] { return GetGitContext(c); },
                      .skills = SkillsPromptSource()};
    std::optional<context::ContextResult> last;
    {
      std::lock_guard lock(turn_state->mu);
      last = turn_state->last;
    }
    auto files = GetFileTracker(in.session_id);
    std::string prompt = AssembleSystemPrompt(c, src, in, files.get(), last ? last->Summary : std::string());
    if (last) {
      auto s = sessions_->GetSession(in.session_id);
      double cost = s ? s->Fields().TotalCost : 0;
      auto status =
          StatusFromReport(in.session_id, in.run_id, last->Report, last->WasCondensed, last->WasTruncated, cost);
      status.TokensUsed = last->TokensUsed;
      status.TokensMax = last->TokensMax;
      status.Percentage = last->Percentage;
      status.Summary = last->Summary;
      cb(ChatUpdate{.SessionID = in.session_id, .RunID = in.run_id, .ContextStatus = std::move(status)});
    }
    return prompt;
  };

  // Provider request steps reach every event listener (the daemon's provider health);
  // artifacts live below the workspace. Files are tracked and checkpointed by the
  // recording executor, so the loop's own trackers stay unset.
  deps.emit_event = [this](const std::string& type, const std::string& session_id, const base::Json& payload) {
    if (auto t = session::ParseEventType(type)) events_.Emit(session::MakeEvent(*t, session_id, payload));
  };
  deps.process_dir = cwd_;

  BindExtensions(deps, run_ctx);  // skills, workflows, workspace trust (controller_extensions.cpp)

  auto st = TurnLoop(std::move(deps)).Chat(run_ctx, req, cb);
  run_cancel();
  return st;
}

}  // namespace quorvane::agent
