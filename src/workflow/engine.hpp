// Running a workflow: agent steps one after another, parallel steps side by side,
// variables and command spans substituted into each step's prompt.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "workflow/workflow.hpp"

namespace quorvane::workflow {

// Runs one prompt as a complete agent run and returns the text the agent produced.
// Called from several tasks at once for a parallel step.
class AgentExecutor {
 public:
  virtual ~AgentExecutor() = default;
  [[nodiscard]] virtual base::Result<std::string> Execute(const base::Context& ctx, const std::string& prompt) = 0;
};

// Runs one command line to its end and returns its output.
class CommandExecutor {
 public:
  virtual ~CommandExecutor() = default;
  [[nodiscard]] virtual base::Result<std::string> Execute(const base::Context& ctx, const std::string& command) = 0;
};

// Whether a workflow's command spans may run: workflows from the workspace run
// commands only when the workspace's trust record approves their file.
enum class CommandTrust { kTrusted, kUntrusted };

struct StepResult {
  std::string step_id;
  std::string output;  // the output, or the error's text
  std::string status;  // "success" or "failed"
  std::string context;
};

struct ExecutionContext {
  std::string workflow_id;
  std::map<std::string, std::string> variables;
  std::vector<StepResult> history;
};
base::Json ToJson(const ExecutionContext& c);

struct RunOutcome {
  ExecutionContext record;
  std::optional<base::Error> error;
};

class Engine {
 public:
  explicit Engine(AgentExecutor& executor, CommandExecutor* commands = nullptr)
      : executor_(executor), commands_(commands) {}

  RunOutcome Execute(const base::Context& ctx, const WorkflowDefinition& def,
                     std::map<std::string, std::string> variables, CommandTrust trust) const;
  // The same for a loaded workflow.
  RunOutcome Execute(const base::Context& ctx, const Workflow& wf, std::map<std::string, std::string> variables,
                     CommandTrust trust) const;

  // The prompt of one action: command spans replaced by their output (when allowed),
  // then "{{name}}" placeholders by the variables, in one pass.
  [[nodiscard]] base::Result<std::string> Interpolate(const base::Context& ctx, const std::string& action,
                                                      const std::map<std::string, std::string>& variables,
                                                      bool allow_commands, CommandTrust trust) const;

 private:
  [[nodiscard]] base::Result<std::string> RunStep(const base::Context& ctx, const WorkflowStep& step,
                                                  const std::map<std::string, std::string>& vars,
                                                  CommandTrust trust) const;
  [[nodiscard]] base::Result<std::string> RunParallel(const base::Context& ctx, const WorkflowStep& step,
                                                      const std::map<std::string, std::string>& vars,
                                                      CommandTrust trust) const;

  AgentExecutor& executor_;
  CommandExecutor* commands_;
};

}  // namespace quorvane::workflow
