// The controller's turn loop: the services one run needs, built once with the
// controller, and the default chat hook that runs a prompt over them.
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "agent/controller.hpp"
#include "agent/turn_loop.hpp"
#include "tools/categories.hpp"
#include "tools/workspace_path.hpp"

namespace quorvane::agent {

namespace {

// The auto-approval settings of the controller's configuration, read and edited under
// the controller's lock.
class ConfigAutoApproval : public gate::AutoApprovalSource {
 public:
  ConfigAutoApproval(std::shared_ptr<Config> cfg, std::shared_mutex* mu) : cfg_(std::move(cfg)), mu_(mu) {}

  std::optional<config::AutoApprovalSettings> Get() const override {
    std::shared_lock lock(*mu_);
    return cfg_->AutoApproval;
  }

  void Update(const std::function<void(config::AutoApprovalSettings&)>& edit) override {
    std::unique_lock lock(*mu_);
    if (cfg_->AutoApproval) edit(*cfg_->AutoApproval);
  }

 private:
  std::shared_ptr<Config> cfg_;
  std::shared_mutex* mu_;
};


}  // namespace

void Controller::BuildTurnServices(const std::filesystem::path& global_dir) {
  usage_ = std::make_unique<provider::UsageTracker>(providers_manager_.get());
  lifecycle_ = std::make_unique<session::LifecycleRecorder>(global_dir / "events" / "tool_lifecycle.jsonl");
  executor_ = std::make_shared<tools::NativeExecutor>(ExtendExecutorDeps(tools::ExecutorDeps{.host = host_}));
  auto_approval_ = std::make_shared<ConfigAutoApproval>(config_, &mu_);

  gate::GateOptions opts;
  opts.workspace = cwd_;
  opts.category_of = [](std::string_view tool) { return tools::FindToolCategory(tool); };
  opts.resolve = [ws = cwd_](const std::string& path) -> base::Result<std::string> {
    auto r = tools::ResolveWorkspacePath(ws, path);
    if (!r) return base::Fail(r.error());
    return r->real;
  };
  opts.auto_approval = auto_approval_.get();
  opts.skill_scope = ExtensionSkillScope();
  gate_ = std::make_unique<gate::Gate>(std::move(opts));
  RegisterExtensionTools();

  view_ = std::make_unique<session::ChatView>(session::ChatViewOptions{
      .workspace = cwd_,
      .store = sessions_.get(),
      .host = host_,
  });
}

base::Status Controller::RunTurnLoop(const base::Context& ctx, const ChatRequest& req) {
  // Provider and model are read together, so a reload cannot pair one with the other's model.
  ResolvedProvider run = ResolveProviderForRequest(req.PlanMode);
  if (!run.Provider) return base::Fail("chat: no provider");

  // The run's own context: an abort of the run also ends a question it has put to
  // the user, which the loop's asker cannot see the loop's context for.
  auto cancellable = base::WithCancel(ctx);
  const base::Context run_ctx = cancellable.first;
  const base::CancelFunc run_cancel = cancellable.second;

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
  deps.executor = executor_.get();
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

  BindExtensions(deps, run_ctx);  // skills, workflows, workspace trust (controller_extensions.cpp)

  ChatCallback cb = req.OnUpdate ? req.OnUpdate : ChatCallback([](const ChatValue&) {});
  auto st = TurnLoop(std::move(deps))
                .Chat(run_ctx,
                      ChatRequestInput{
                          .SessionID = req.SessionID, .Content = req.Prompt, .PlanMode = req.PlanMode, .RunID = req.RunID},
                      cb);
  run_cancel();
  return st;
}

}  // namespace quorvane::agent
