// The kinds of tools the approval rules work with, the planning and progress tool
// definitions, and the pattern that keeps file edits out of sed, awk and perl.
// All made once, on first use, and never changed.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/definition.hpp"

namespace quorvane::tools {

enum class ToolCategory { kRead, kWrite, kExecute, kMeta, kBrowser, kMcp };

// "read", "write", "execute", "meta", "browser", "mcp".
std::string_view ToString(ToolCategory c);

// The fixed table of 67 names in its documented order. Lookups match the whole name
// exactly, letter case included.
const std::vector<std::pair<std::string_view, ToolCategory>>& ToolCategoryTable();
// The table's category, or nullopt when the table lacks the name.
std::optional<ToolCategory> FindToolCategory(std::string_view tool);
// The table's category, kMcp when the table lacks the name.
ToolCategory CategoryOf(std::string_view tool);

// The ten planning and progress tools: create_task, next_task, complete_task,
// list_tasks, add_subtask, delete_task, update_task, task_boundary, update_plan,
// start_swarm. The agent core's tool objects return these unchanged as their
// definitions; the catalogue lists task_boundary from here.
const std::vector<ToolDefinition>& TaskToolDefinitions();
// One of the ten by name; nullptr for any other name.
const ToolDefinition* FindTaskToolDefinition(std::string_view name);

// True when a trimmed command line edits a file through sed, awk or perl: one of them,
// white space, then later ">" or "|" and, after optional white space, a word holding a
// dot. Letter case is ignored.
bool IsScriptedFileEdit(std::string_view command);

}  // namespace quorvane::tools
