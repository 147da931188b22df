// The task tools the model edits its plan with: create_task, next_task, complete_task,
// list_tasks, add_subtask, delete_task and update_task. Each is a tool object the
// controller registers with the tool executor; a call works on the plan of the session
// named on its context (the main plan when it names none).
//
// Arguments are one JSON object read into the tool's fields (keys in any letter case,
// unknown keys ignored); malformed JSON or a value of the wrong type fails with
// "invalid arguments: ..." (list_tasks goes on without a filter instead). Plan errors
// pass through with the plan's own texts. create_task announces "task_started" and
// complete_task "task_finished" on the event emitter.
//
//   for (auto& t : plan::NewTaskTools({.plans = &plans, .events = &events,
//                                      .provider = main, .model = "gpt-4o"}))
//     if (auto st = executor.RegisterTool(std::move(t)); !st) ...
//
// update_plan is answered by the turn loop and by its tool object alike, through
// DecodePlanUpdate and ApplyPlanUpdate below, so both give the model the same texts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/plan/plan_manager.hpp"
#include "provider/provider.hpp"
#include "tools/definition.hpp"

namespace quorvane::agent::session {
class EventEmitter;
}

namespace quorvane::agent::plan {

struct TaskToolDeps {
  PlanManager* plans = nullptr;              // required
  session::EventEmitter* events = nullptr;   // absent: no task events
  // complete_task's summaries of outputs longer than 500 bytes; absent: none.
  std::shared_ptr<provider::Provider> provider;
  std::string model;
};

// The seven tools in the order they are registered.
std::vector<std::shared_ptr<tools::DynamicTool>> NewTaskTools(const TaskToolDeps& deps);

// The arguments of update_plan.
struct PlanUpdate {
  std::string task_id;
  std::string status;
  std::vector<std::string> dependencies;
};
// "failed to decode update_plan arguments: ..." for text that is no JSON object or holds
// a value of the wrong type.
[[nodiscard]] base::Result<PlanUpdate> DecodePlanUpdate(const base::RawJson& args);
// Sets the task's status in the plan of `session_id` (the main plan when it is empty),
// then its dependencies when some are given. The answer, failures included:
// "Updated task 1 -> active. Set dependencies: [2 3]." or
// "Failed to update plan status: task ID '9' not found (Failed to set deps: ...)".
std::string ApplyPlanUpdate(PlanManager& plans, const std::string& session_id, const PlanUpdate& update);

}  // namespace quorvane::agent::plan
