// The workspace-graph tools: graph_status, graph_explore, route_lookup,
// dependency_trace and symbol_impact. They answer from the in-memory workspace index
// (file records with language, size, imports and definition counts) so that the model
// can find its way through the code without reading whole files.
//
// One type serves all five names; the controller makes one instance per name over its
// one index manager and registers each with the executor:
//
//   for (auto name : kWorkspaceGraphToolNames)
//     exec.RegisterTool(std::make_shared<WorkspaceGraphTool>(std::string(name), index));
//
// Every answer is JSON with two-space indentation; the objects built here list their
// keys in alphabetical order, the index's records keep their own field order, and an
// empty list is []. Graph answers are hints: each carries a note telling the model to
// read the live file before editing. The tools keep no state; the manager hands out
// copies taken under its own lock, so calls may run beside an index refresh.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "index/workspace.hpp"
#include "tools/definition.hpp"

namespace quorvane::tools {

// In the order the controller registers them.
inline constexpr std::array<std::string_view, 5> kWorkspaceGraphToolNames = {
    "graph_status", "graph_explore", "route_lookup", "dependency_trace", "symbol_impact"};

class WorkspaceGraphTool : public DynamicTool {
 public:
  // `manager` absent: every call fails "workspace graph is not initialized".
  WorkspaceGraphTool(std::string name, std::shared_ptr<index::WorkspaceIndexManager> manager)
      : NameValue(std::move(name)), Manager(std::move(manager)) {}

  ToolDefinition Definition() const override;
  [[nodiscard]] base::Result<std::string> Execute(const base::Context& ctx, const base::RawJson& args) override;

  const std::string NameValue;  // which of the five names this instance serves
  const std::shared_ptr<index::WorkspaceIndexManager> Manager;
};

}  // namespace quorvane::tools
