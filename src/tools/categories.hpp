// What each tool is to the approval gate, the consent step, the batch-worker rules and
// the modes (one row of traits per tool), the planning and progress tool definitions,
// and the pattern that keeps file edits out of sed, awk and perl. All made once, on
// first use, and never changed.
//
// A row describes the tool this program answers under that name. A call that the
// dispatch sends elsewhere (an MCP server's tool of the same name) is not described by
// it: who dispatches the call decides which row applies (NativeExecutor::DispatchCategory).
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "safeguard/approval.hpp"
#include "tools/definition.hpp"

namespace quorvane::tools {

enum class ToolCategory { kRead, kWrite, kExecute, kMeta, kBrowser, kMcp };

// "read", "write", "execute", "meta", "browser", "mcp".
std::string_view ToString(ToolCategory c);

// What a call of the tool runs, the text the approval judges.
enum class ToolPayload {
  kNone,           // nothing of its arguments runs
  kCommand,        // a shell command line, the argument "command"
  kScript,         // a Python script, the argument "script", run by python3
  kTerminalInput,  // text typed into a running terminal, the argument "text"
};

// The program that runs a script of kScript.
inline constexpr std::string_view kPythonProgram = "python3";
// The program a terminal runs when its call names none.
inline constexpr std::string_view kDefaultTerminalProgram = "/bin/sh";

// One tool's traits.
struct ToolTraits {
  std::string_view name;
  ToolCategory category = ToolCategory::kMcp;
  // What the approval settings see: reads, edits, deletions, commands, the browser,
  // MCP, or the loop's own tools that run unasked.
  safeguard::ApprovalKind approval = safeguard::ApprovalKind::kMcp;
  ToolPayload payload = ToolPayload::kNone;
};

// The fixed table of 67 rows in its documented order. Lookups match the whole name
// exactly, letter case included.
const std::vector<ToolTraits>& ToolTraitsTable();
// The row of a name, or nullptr when the table lacks it.
const ToolTraits* FindToolTraits(std::string_view tool);

// The same table as names and categories.
const std::vector<std::pair<std::string_view, ToolCategory>>& ToolCategoryTable();
// The table's category, or nullopt when the table lacks the name.
std::optional<ToolCategory> FindToolCategory(std::string_view tool);
// The table's category, kMcp when the table lacks the name.
ToolCategory CategoryOf(std::string_view tool);

// What the approval settings see of a call of the category: the row's kind when the row
// applies (`traits` of the same category), else the category's own (kMcp for kMcp).
safeguard::ApprovalKind ApprovalKindOf(ToolCategory category, const ToolTraits* traits);

// The argument that holds the payload: "command", "script", "text"; empty for kNone.
std::string_view PayloadKey(ToolPayload payload);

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
