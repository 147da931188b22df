// The tools of a controller's runs: the native executor, the approval gate built with
// everything it decides by (the user's persistent rules, the project's command rules,
// the active mode, the auto-approval settings within a budget priced by the usage
// tracker, the call descriptions of the chat view), and the workspace's dynamic hooks
// and quality check.
//
// The gate is the one authority over approval and mode: the tools offered to the model
// are the ones the active mode admits by the gate's rule, a call the mode refuses is
// refused before any question, and the executor's consent applies the gate's decision.
// Both take their rules and questions from the one approval policy of the workspace
// services (safeguard/approval.hpp).
// After a call that succeeded, the path a read_file, write_file or view_file call named
// is recorded in the session's tracker, and a write tool's call saves an automatic
// checkpoint when the context settings say so.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/checkpoint_facade.hpp"
#include "agent/config.hpp"
#include "agent/gate/budget.hpp"
#include "agent/gate/gate.hpp"
#include "agent/run_services.hpp"
#include "provider/usage.hpp"
#include "tools/executor.hpp"

namespace quorvane::agent {

class Sessions;
struct WorkspaceServices;
namespace session {
class ChatView;
}

struct ToolRunnerInputs {
  std::string workspace;
  std::shared_ptr<Config> config;                   // the context settings
  std::shared_ptr<tools::NativeExecutor> executor;  // required
  WorkspaceServices* services = nullptr;            // modes, safeguard, hooks, quality check; required
  Sessions* sessions = nullptr;                     // the sessions' file trackers; required
  CheckpointManager* checkpoints = nullptr;         // absent: no automatic checkpoints
  provider::UsageTracker* usage = nullptr;          // prices the budget; absent: no cost limit applies
  const session::ChatView* view = nullptr;          // describes calls in questions and refusals
  gate::SkillScopeCheck skill_scope;                // the active skill's scope; empty: none
};

class ToolRunner : public RunTools, public RunChecks {
 public:
  explicit ToolRunner(ToolRunnerInputs in);

  tools::NativeExecutor& Executor() { return *in_.executor; }
  const gate::Gate& Gate() const { return *gate_; }

  // --- RunTools
  std::vector<tools::ToolDefinition> Offered(const modes::Mode& mode) override;
  [[nodiscard]] base::Result<gate::BatchDecision> DecideBatch(const gate::GateSession& session, bool plan_mode,
                                                              const std::vector<gate::ToolCall>& calls,
                                                              const gate::BatchCallbacks& callbacks) override;
  [[nodiscard]] base::Result<ToolCallOutput> Execute(const base::Context& ctx,
                                                     const tools::PreparedCall& call) override;
  bool SentToServer(std::string_view tool) override { return gate_->SentToServer(tool); }
  void AwaitCheckpointSetUp() override;
  std::optional<base::Result<int>> AskInMessenger(const base::Context& run_ctx, const std::string& question,
                                                  size_t choices) override;

  // --- RunChecks
  HookOutcome TriggerHooks(const base::Context& ctx, HookEvent event, const base::Json& payload) override;
  [[nodiscard]] base::Result<QualityCheckResult> QualityCheck(const base::Context& ctx) override;

 private:
  ToolRunnerInputs in_;
  std::unique_ptr<gate::AutoApprovalBudget> budget_;
  std::unique_ptr<gate::Gate> gate_;
};

}  // namespace quorvane::agent
