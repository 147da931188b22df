// The skill tools (list_available_skills, invoke_skill) and the workflow catalogue that
// get_workflows lists.
#pragma once

#include <memory>

#include "skills/skill.hpp"
#include "tools/definition.hpp"
#include "tools/services.hpp"
#include "workflow/workflow.hpp"

namespace quorvane::tools {

// Headers of the skills that fit a hint.
class ListSkillsTool : public DynamicTool {
 public:
  explicit ListSkillsTool(std::shared_ptr<skills::Manager> manager) : manager_(std::move(manager)) {}
  ToolDefinition Definition() const override;
  [[nodiscard]] base::Result<std::string> Execute(const base::Context& ctx, const base::RawJson& args) override;

 private:
  std::shared_ptr<skills::Manager> manager_;
};

// One skill's full instructions; the skill's tools become the session's scope.
class InvokeSkillTool : public DynamicTool {
 public:
  explicit InvokeSkillTool(std::shared_ptr<skills::Manager> manager) : manager_(std::move(manager)) {}
  ToolDefinition Definition() const override;
  [[nodiscard]] base::Result<std::string> Execute(const base::Context& ctx, const base::RawJson& args) override;

 private:
  std::shared_ptr<skills::Manager> manager_;
};

// The workflow manager as the executor's catalogue: reloads, then lists compactly.
class WorkflowManagerCatalog : public WorkflowCatalog {
 public:
  explicit WorkflowManagerCatalog(std::shared_ptr<workflow::Manager> manager) : manager_(std::move(manager)) {}
  [[nodiscard]] base::Result<base::RawJson> ReloadAndList() override;

 private:
  std::shared_ptr<workflow::Manager> manager_;
};

}  // namespace quorvane::tools
