// The tools that hand work to the agent core: start_subtask runs a sub-agent on a goal
// (the executor's SubtaskExecutor, set once the controller is built) and store_lesson
// keeps a lesson in the agent's long-term memory. SubtaskResult is the record a
// sub-agent run answers with, as the model and the batch coordinator read it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tools/definition.hpp"
#include "tools/services.hpp"

namespace quorvane::tools {

class NativeExecutor;

// The outcome of one sub-agent run.
struct SubtaskResult {
  std::string Status;                  // "status": "success", "failed" or "timeout"
  std::string Summary;                 // "summary", left out when empty
  std::string Error;                   // "error", left out when empty
  std::vector<std::string> Artifacts;  // "artifacts", left out when empty
  std::string RecoveryHint;            // "recovery_hint", left out when empty
  bool operator==(const SubtaskResult&) const = default;
};

// Compact JSON, keys in the order of the fields, with <, > and & inside texts written
// as \u003c, \u003e and \u0026.
std::string SubtaskResultText(const SubtaskResult& r);

// start_subtask: the sub-agent's result text from the executor's SubtaskExecutor, with
// the session of the calling run as its parent.
class SubtaskTool : public DynamicTool {
 public:
  explicit SubtaskTool(const NativeExecutor* executor) : executor_(executor) {}
  ToolDefinition Definition() const override;
  [[nodiscard]] base::Result<std::string> Execute(const base::Context& ctx, const base::RawJson& args) override;

 private:
  const NativeExecutor* executor_;
};

// store_lesson: a category and its content through the controller's store function.
class IntelligenceTool : public DynamicTool {
 public:
  using StoreFn = std::function<base::Status(const std::string& category, const std::string& content)>;
  explicit IntelligenceTool(StoreFn store) : store_(std::move(store)) {}
  ToolDefinition Definition() const override;
  [[nodiscard]] base::Result<std::string> Execute(const base::Context& ctx, const base::RawJson& args) override;

 private:
  StoreFn store_;
};

}  // namespace quorvane::tools
