// The tools the model drives the swarm with, and the swarm's view of the task plans.
//
// start_swarm queues background workers through the controller's orchestrator: one per
// runnable task of the calling session's plan (up to the concurrency limit), or, when
// the plan has none, a default analysis swarm of fixed roles ("fast": one bounded
// read-only worker; "deep": three to five workers). It answers at once; the workers
// report through task progress. update_plan sets a task's status and dependencies; the
// turn loop answers that name itself, so its tool object only exists to be offered, and
// gives the same answers when it is called.
//
// SessionPlans is the orchestrator's SwarmPlan over the plan manager: every call goes to
// the plan of the session it names, so a worker reports into its parent session's plan
// whatever plan is the main one by then. A session that has no plan or a task that is
// not found changes nothing (logged).
//
//   SessionPlans swarm_plans(plans);
//   SwarmOrchestrator swarm(runner, &swarm_plans, ChooseWorkerLimit(0, provider, model));
//   for (auto& t : NewSwarmTools(&swarm, &plans))     // start_swarm, update_plan
//     if (auto st = executor.RegisterTool(std::move(t)); !st) ...
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/plan/plan_manager.hpp"
#include "agent/swarm.hpp"
#include "tools/definition.hpp"

namespace quorvane::agent {

class SessionPlans final : public SwarmPlan {
 public:
  explicit SessionPlans(plan::PlanManager& plans) : plans_(plans) {}

  void SetColumn(const std::string& session_id, const std::string& task_id, const std::string& column) override;
  std::optional<TaskTerms> FindTask(const std::string& session_id, const std::string& task_id) override;
  void UpdateTaskStatus(const std::string& session_id, const std::string& task_id, const std::string& status) override;
  void CompleteTask(const std::string& session_id, const std::string& task_id, const std::string& output) override;
  std::vector<RunnableTask> GetRunnableTasks(const std::string& session_id) override;

 private:
  plan::PlanManager& plans_;
};

// start_swarm. `orchestrator` may be null: every call then fails.
class StartSwarmToolImpl final : public tools::DynamicTool {
 public:
  explicit StartSwarmToolImpl(SwarmOrchestrator* orchestrator) : orchestrator_(orchestrator) {}
  tools::ToolDefinition Definition() const override;
  // Parent session: the context's session id, or "default".
  [[nodiscard]] base::Result<std::string> Execute(const base::Context& ctx, const base::RawJson& args) override;

 private:
  SwarmOrchestrator* orchestrator_;
};

// update_plan on the plan of the context's session (the main plan without one).
class UpdatePlanToolImpl final : public tools::DynamicTool {
 public:
  explicit UpdatePlanToolImpl(plan::PlanManager* plans) : plans_(plans) {}
  tools::ToolDefinition Definition() const override;
  [[nodiscard]] base::Result<std::string> Execute(const base::Context& ctx, const base::RawJson& args) override;

 private:
  plan::PlanManager* plans_;
};

// start_swarm and update_plan, in the order they are registered.
std::vector<std::shared_ptr<tools::DynamicTool>> NewSwarmTools(SwarmOrchestrator* orchestrator,
                                                               plan::PlanManager* plans);

}  // namespace quorvane::agent
