// Sub-agents: a second conversation run on behalf of a parent run, with no user in the
// loop. It gets a goal, a context text and a role, works through the ordinary turn loop
// in a session of its own, and ends when a reply carries "TASK_COMPLETE" (accepted only
// when the completion audit agrees, or fails to answer) or "TASK_FAILED", when its bound
// on Chat calls is used up, or when its context ends. The answer is a SubtaskResult as
// JSON text (tools/subtask_tools.hpp); a precondition that fails, or a Chat call that
// fails before any reply, is an error instead.
//
// The controller runs one with RunSubtask* (controller.hpp); RunSubagent is the run
// itself over what it needs of the controller, so a test can bind fakes:
//
//   agent::SubtaskSpec spec{.parent_session_id = "s1", .goal = "find the parser", .role = "researcher"};
//   auto text = agent::RunSubagent(ctx, sessions, services, spec, {.MaxTurns = 8});
//   // {"status":"success","summary":"src/parse.cpp"}
//
// Values the sub-agent's turn loop reports go to the parent run's sink on the context
// (chat.hpp): its assistant messages under the parent's session id (unless
// SuppressParentChatUpdates), its progress cards labelled with the role and the role's
// colour; everything else stays with the sub-agent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/audit/auditor.hpp"
#include "agent/chat.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace quorvane::agent {

class Sessions;

// What the sub-agent is asked to do.
struct SubtaskSpec {
  std::string parent_session_id;  // may be empty
  std::string goal;
  std::string context_text;
  std::string role;
  std::vector<std::string> preconditions;  // shell commands run before the first call
  std::string expected_outcome;            // may be empty
};

// A role's prompt (goal and context filled in), whether it forces read-only, and the
// colour of its forwarded progress. Roles are matched byte for byte.
struct SubagentRole {
  std::string prompt;
  bool read_only = false;
  std::string_view color;
};
SubagentRole RoleFor(std::string_view role, std::string_view goal, std::string_view context_text);

// The first request's content.
std::string SubtaskStartMessage(const SubtaskSpec& spec);

inline constexpr int64_t kDefaultSubtaskCalls = 15;
inline constexpr std::string_view kContinuePrompt =
    "Please continue working on the goal. If you are finished, output 'TASK_COMPLETE:' followed by a summary.";

// What one run needs of its controller.
class SubagentServices {
 public:
  virtual ~SubagentServices() = default;
  // One run of the turn loop.
  [[nodiscard]] virtual base::Status Chat(const base::Context& ctx, const ChatRequestInput& request,
                                          const ChatCallback& callback) = 0;
  // The completion audit; an error counts as approval.
  [[nodiscard]] virtual base::Result<audit::AuditResult> AuditCompletion(const base::Context& ctx,
                                                                         const std::string& goal,
                                                                         const std::string& summary) = 0;
  // Runs one precondition: ok, or why it failed ("not approved", "exit status 1", ...);
  // a line the sandbox may have kept from passing fails with safeguard::kCouldNotCheckCode
  // ("could not check in the sandbox: <reason>").
  [[nodiscard]] virtual base::Status RunPrecondition(const base::Context& ctx, const std::string& session_id,
                                                     const std::string& command) = 0;
};

// One sub-agent run in `sessions`.
[[nodiscard]] base::Result<std::string> RunSubagent(const base::Context& ctx, Sessions& sessions,
                                                    SubagentServices& services, const SubtaskSpec& spec,
                                                    SubtaskRunOptions options);

}  // namespace quorvane::agent
