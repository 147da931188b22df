// A sub-agent run over the controller's chat entry: a session of its own (the one the
// options name, or a new one), the role's prompt, then chat calls until a reply
// carries "TASK_COMPLETE" or "TASK_FAILED", the call bound is used up, or the context
// ends. In another folder than the controller's, the run happens in a child controller
// made for that folder over a scoped host (files and commands there, questions to the
// parent's host), which is destroyed, its tasks joined, when the run ends.
//
// ControllerAgent serves Agent::RunSubtaskInDir with it.
#pragma once

#include <string>

#include "agent/controller.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "server/handler.hpp"

namespace quorvane::server {

// The prompt a sub-agent's session starts with: "batch-worker" has its own, any other
// role the general one; both take the goal and the context text.
std::string SubtaskRolePrompt(const std::string& role, const std::string& goal, const std::string& context_text);

struct SubtaskRun {
  const base::Context& ctx;
  std::string parent_session_id;
  std::string goal;
  std::string context_text;
  std::string role;
  std::string dir;
  SubtaskRunOptions options;
};

// Runs the sub-agent in `parent`, or in a child controller built from `config` and
// `deps` when `run.dir` is another folder. The final text as Agent::RunSubtaskInDir
// returns it; errors: "failed to create child controller: ...", "subtask error on turn
// N: ...".
[[nodiscard]] base::Result<std::string> RunSubtask(agent::Controller& parent, const agent::Config& config,
                                                   const agent::ControllerDeps& deps, const SubtaskRun& run);

}  // namespace quorvane::server
