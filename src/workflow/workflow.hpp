// Workflows: named multi-step procedures started with a slash command, defined by the
// YAML front matter of a Markdown file (built in, or under .agent/workflows).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"

namespace quorvane::workflow {

namespace fs = std::filesystem;

struct WorkflowInput {
  std::string name;
  std::string description;
  bool required = false;
  bool operator==(const WorkflowInput&) const = default;
};

struct WorkflowStep {
  std::string id;
  std::string description;
  std::string action;  // the prompt; may hold variables and command spans
  std::string type;    // "agent" or "parallel"
  bool interactive = false;
  std::vector<WorkflowStep> parallel;
  int64_t timeout = 0;
  bool allow_command_injection = false;
  bool operator==(const WorkflowStep&) const = default;
};

struct WorkflowDefinition {
  std::string name, description, version, command, risk;
  std::vector<WorkflowInput> inputs;
  std::vector<WorkflowStep> steps;
  std::vector<std::string> verification;
  std::vector<std::string> forbidden_actions;
  std::vector<std::string> completion_criteria;
};

struct Workflow {
  std::string command;
  std::string description;
  std::string content;  // the whole file
  std::string version, name, risk;
  std::vector<WorkflowInput> inputs;
  std::vector<WorkflowStep> steps;
  std::vector<std::string> verification;
  std::vector<std::string> forbidden_actions;
  std::vector<std::string> completion_criteria;
  // Where it came from: empty for a built-in workflow, else the file.
  fs::path file;
  bool operator==(const Workflow&) const = default;
};

base::Json ToJson(const Workflow& w);
base::Json ToJson(const WorkflowStep& s);

// The built-in files: (file name, text), in name order.
const std::vector<std::pair<std::string, std::string_view>>& BundledWorkflowFiles();

// Parses and validates one workflow file; `file_name` gives the default command and
// the label of its error messages.
[[nodiscard]] base::Result<Workflow> ParseWorkflow(std::string_view file_name, std::string_view text);
// Checks a definition, giving blank step types the value "agent".
[[nodiscard]] base::Status ValidateDefinition(std::string_view label, WorkflowDefinition& def);

class Manager {
 public:
  explicit Manager(fs::path cwd);

  // Built-in workflows, then the workspace's .agent/workflows/*.md; a workspace file
  // that fails is skipped with a log line, a built-in one fails the load.
  [[nodiscard]] base::Status LoadWorkflows();
  std::vector<Workflow> GetWorkflows() const;
  std::optional<Workflow> GetWorkflow(const std::string& command) const;
  const fs::path& cwd() const { return cwd_; }

 private:
  fs::path cwd_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Workflow> workflows_;
};

}  // namespace quorvane::workflow
