// The approval gate that every tool call of the model passes before it runs.
//
// In a fixed order it decides if a call is refused (batch-worker sandbox, the active
// skill's scope, plan mode, the active agent mode, a persistent deny rule), runs
// without asking (persistent allow rules, the tool's category, the auto-approval
// settings within their budget), or is put to the user. DecideBatch takes the calls of
// one assistant reply and gives back whether they run, and the results of the ones
// that don't.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/gate/budget.hpp"
#include "agent/gate/sandbox.hpp"
#include "base/error.hpp"
#include "modes/modes.hpp"
#include "protocol/records.hpp"
#include "safeguard/approval.hpp"
#include "safeguard/permission_store.hpp"
#include "safeguard/project_permissions.hpp"
#include "tools/executor.hpp"

namespace quorvane::agent::gate {

// One tool call of an assistant reply.
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // raw JSON as the model sent it
};

// What the gate reads of a session.
struct GateSession {
  std::string id;
  BatchWorker worker;  // BatchWorkerID empty: not a batch-worker session
  // The run's channel; a sub-agent's run ("subtask") starts no agent of its own.
  std::string via;
  // The mode the session's run works in as the batch is decided (its own: another
  // session's run never changes it); none: every tool is admitted.
  std::optional<modes::Mode> mode;
};

// The active skill's refusal of a tool, or nullopt when the skill admits it (or no
// skill is active).
struct SkillRefusal {
  std::string skill;
  std::vector<std::string> allowed_tools;
};
using SkillScopeCheck =
    std::function<std::optional<SkillRefusal>(const std::string& session_id, std::string_view tool)>;

struct GateOptions {
  std::string workspace;            // project of permission checks; root of the outside test
  // The project stored rules are looked up under when it is not the workspace (a swarm
  // worker's copy keeps the rules of the workspace it was made from).
  std::string rules_project;
  CategoryLookup category_of;       // the tool catalogue's categories
  PathResolver resolve;             // the executor's path resolver; empty: lexical tests only
  safeguard::PermissionStore* store = nullptr;  // absent: every decision is unknown
  // The project's command rules; nullopt when the project has no permissions file.
  std::function<std::optional<safeguard::CommandRules>()> command_rules;
  SkillScopeCheck skill_scope;      // empty: no skill refuses anything
  // What the rules refuse of a call before it may be asked about (the executor's ignore
  // file, mode and project rules; tools::NativeExecutor::RefusedByRules), judged in the
  // mode of the calling session's run, with the refusal; empty: nothing is refused here.
  std::function<base::Status(const ToolCall&, const tools::CallTargets&, const modes::Mode&)> refused_by_rules;
  // The approval policy: the auto-approval settings and their rules, the question; absent:
  // every switch off.
  safeguard::ApprovalPolicy* approval = nullptr;
  AutoApprovalBudget* budget = nullptr;         // absent: no budget limit
  // Where commands run, for the safe-commands switch (the executor's file checks);
  // absent: a command line is judged by its text alone.
  const safeguard::CommandWorkspace* command_workspace = nullptr;
  // One-line description of a call for questions and refusals; it shows no secret of
  // the arguments (protocol::RedactToolArguments). Empty: the name and the masked
  // arguments.
  std::function<std::string(const ToolCall&)> describe;
};

enum class BatchOutcome {
  kRun,      // every call runs
  kRefused,  // some call was refused; nothing runs
  kDenied,   // the user said no; nothing runs
};

struct BatchDecision {
  BatchOutcome outcome = BatchOutcome::kRun;
  // For kRun: how each call was approved, in call order (the consent path of the
  // executor applies it instead of deciding again).
  std::vector<tools::GateApproval> approvals;
  // For kRun: the one parse of each call that was judged, in call order.
  std::vector<tools::CallTargets> targets;
  // For kRefused and kDenied: the user message to add to the session (fresh id), whose
  // tool results are the refusals in call order.
  protocol::Message results;
};

// The host's multiple-choice question: the index of the chosen entry.
using Asker = std::function<base::Result<int>(const std::string& session_id, const std::string& question,
                                              const std::vector<std::string>& choices)>;

struct BatchCallbacks {
  Asker ask;
  std::function<void(std::string_view)> progress;   // the run's progress reporter
  std::function<void(std::string_view)> set_title;  // the terminal title
};

inline constexpr std::string_view kUserDeniedText = "User denied execution of this tool.";

class Gate {
 public:
  explicit Gate(GateOptions options);

  ToolCategory Category(std::string_view tool) const;

  // Ok when the call may proceed, else the refusal text as the error.
  [[nodiscard]] base::Status ValidateToolUse(const GateSession* session, std::string_view tool,
                                             std::string_view arguments, bool plan_mode) const;

  // "deny", "allow" or "unknown" by the user's persistent rules. `parsed`, when given,
  // is the call's one parse (ParseCall), which the decision then reads instead of the
  // raw arguments.
  safeguard::PermissionDecision PersistentDecision(const GateSession* session, ToolCategory category,
                                                   const ToolCall& call,
                                                   const tools::CallTargets* parsed = nullptr) const;
  std::vector<std::vector<safeguard::PermissionCheck>> PermissionCheckGroups(
      const GateSession* session, ToolCategory category, const ToolCall& call,
      const tools::CallTargets* parsed = nullptr) const;
  static std::vector<std::string> PermissionTargets(ToolCategory category, const ToolCall& call,
                                                    const tools::CallTargets* parsed = nullptr);

  // True when a file the call names lies outside the workspace.
  bool TargetsExternal(std::string_view arguments) const;
  bool TargetsExternal(const std::vector<std::string>& files) const;
  // True when one of the files holds the agent's own limits (safeguard::IsGuardedPath),
  // as named or with links followed.
  bool TargetsGuarded(const std::vector<std::string>& files) const;

  // True when the call runs without asking; an approval made by the settings is
  // counted in the session's budget.
  bool IsToolAutoApproved(const GateSession* session, bool plan_mode, const ToolCall& call) const;
  // The same with the reason: nullopt when the user must be asked.
  std::optional<tools::GateApproval> AutoApproval(const GateSession* session, bool plan_mode,
                                                  const ToolCall& call) const;
  // The same over the call's one parse.
  std::optional<tools::GateApproval> AutoApproval(const GateSession* session, bool plan_mode, const ToolCall& call,
                                                  const tools::CallTargets& parsed) const;

  // Does the mode admit the tool (ModeAllowsTool with its category). The tools offered
  // to a run's model are the ones its mode admits.
  bool ModeAdmits(std::string_view tool, const modes::Mode& mode) const;

  // True when a call of the tool goes to an MCP server though a built-in tool bears its
  // name: questions and the timeline name it as the server's (DescribeServerCall).
  bool SentToServer(std::string_view tool) const;

  // Appends one audit entry through the permission store (failures are ignored).
  void Audit(const GateSession* session, const ToolCall& call, std::string_view decision, std::string_view source,
             std::string_view reason) const;

  // The whole procedure for the calls of one reply. Fails only when the user could not
  // be asked: "approval failed: <cause>".
  [[nodiscard]] base::Result<BatchDecision> DecideBatch(const GateSession* session, bool plan_mode,
                                                        const std::vector<ToolCall>& calls,
                                                        const BatchCallbacks& callbacks) const;

 private:
  // Where a call runs: the workspace itself, a folder inside it, or one outside (or one
  // that cannot be resolved).
  enum class Folder { kWorkspace, kInside, kOutside };
  Folder FolderOf(const std::string& folder) const;
  std::string Describe(const ToolCall& call) const;
  bool BudgetAllows(const GateSession* session) const;
  void Record(const GateSession* session) const;

  GateOptions o_;
};

// How a question and the timeline name a call that goes to an MCP server under a
// built-in tool's name: "MCP server tool `grep_search` {...}", secrets redacted.
std::string DescribeServerCall(std::string_view tool, std::string_view arguments);

// Does the mode admit the tool: a group of the mode (or "always") names it; the mode's
// "mcp" group admits an unnamed tool of the mcp category; else a group admits its
// category ("read": read and meta, "edit": write, "command": execute, "browser",
// "mcp").
bool ModeAllowsTool(std::string_view tool, ToolCategory category, const modes::Mode& mode);

// The tools after which the turn loop checkpoints, checks and reviews.
bool IsWriteTool(std::string_view tool);
// Picks the commands the action auditor reviews; it never approves anything.
bool IsReadOnlyCommand(std::string_view command);
// "planning", "execution", "verification" or "code" for a mode's display name.
std::string NormalizeModeName(std::string_view name);

}  // namespace quorvane::agent::gate
