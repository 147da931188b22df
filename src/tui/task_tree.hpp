// The agent's work as a tree: a task-tree history block grows from the run's progress
// records (Model::UpdateBlockTaskTree), one node per task and one child per reported
// step, and is drawn row by row with branch glyphs, status marks, the worker agent's
// badge and, while the run goes on, a "Working..." line.
//
//   kit::Block rows = RenderTaskTree(block.TaskTree, "", block.IsActive, model.Spinner);
//
// Nodes named after the tools that show a whole block of output ("run_command",
// "view_file", ...) are drawn in the block form, every other node inline; the two
// differ only in their marks and in how the name is coloured.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/events.hpp"
#include "tui/kit/block.hpp"
#include "tui/kit/widgets.hpp"

namespace quorvane::tui {

struct TaskNode {
  std::string ID;
  std::string ParentID;  // not set by the UI
  std::string Name;      // the text shown; also picks the row's form
  std::string Status;    // "running", "done" or "failed"
  std::vector<std::shared_ptr<TaskNode>> Children;
  std::string Meta;    // not set by the UI
  std::string Result;  // not set by the UI
  bool Expanded = false;
  int Depth = 0;  // 0 for a task, 1 for a step
  std::string AgentName;
  std::string AgentColor;
  // The session's checklist as the task's last progress record gave it (update_todos),
  // drawn under the task's row.
  std::vector<protocol::Todo> Todos;
};

// The checklist's rows, each with `prefix` in front: "[x]" completed, "[>]" current,
// "[-]" cancelled, "[ ]" pending.
kit::Block RenderChecklist(const std::vector<protocol::Todo>& todos, std::string_view prefix);

// How a record that closes its task (the run's end events "completed", "error" and
// "stopped", or a finished record that is no longer active) leaves it: "done" or
// "failed"; nullopt for a record that does not close it.
std::optional<std::string_view> ClosingStatus(const protocol::TaskProgress& p);
// How a background worker's end record (worker_completed, worker_failed,
// mission_timed_out) leaves its task: "done" or "failed"; nullopt for any other record.
std::optional<std::string_view> WorkerEnd(const protocol::TaskProgress& p);

// "block" for the tools whose output is a block of its own, "inline" for every other name.
std::string DetectToolType(std::string_view name);

// The nodes' rows under `prefix`; children only of expanded nodes. In an active tree
// whose last node has finished without children, a working line follows it.
kit::Block RenderTaskTree(const std::vector<std::shared_ptr<TaskNode>>& nodes, std::string_view prefix, bool active,
                          const kit::Spinner& spinner);
// One row: prefix, branch, status mark, the agent's badge and the name.
kit::Block RenderInlineTool(const TaskNode& node, std::string_view prefix, std::string_view branch,
                            const kit::Spinner& spinner);
kit::Block RenderBlockTool(const TaskNode& node, std::string_view prefix, std::string_view branch,
                           const kit::Spinner& spinner);

}  // namespace quorvane::tui
