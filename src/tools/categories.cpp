/*
 * Answers, for a tool's name, its category, the kind of approval a call needs and the argument
 * that holds the text to run. The traits table is the single source: the name-to-category list and
 * the hash index are built from it on first use, and lookups by name go through the index. A name
 * without a row ends up as an MCP tool, so a new built-in tool needs a row of its own. Separately,
 * the code builds the definitions of the planning tools once and recognises command lines that
 * edit files through sed, awk or perl.
 */
#include "tools/categories.hpp"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <re2/re2.h>

#include "base/json.hpp"
#include "tools/schema_builder.hpp"

namespace quorvane::tools {

using schema::ArrayOf;
using schema::Make;
using schema::Prop;

std::string_view ToString(ToolCategory c) {
  switch (c) {
    case ToolCategory::kRead:
      return "read";
    case ToolCategory::kWrite:
      return "write";
    case ToolCategory::kExecute:
      return "execute";
    case ToolCategory::kMeta:
      return "meta";
    case ToolCategory::kBrowser:
      return "browser";
    case ToolCategory::kMcp:
      return "mcp";
  }
  // Reached only by a value outside the enum, such as one cast from an integer; it gets the same
  // name as kMcp, the category CategoryOf gives to unknown tools.
  return "mcp";
}

namespace {

// The settings' kind of a category's tools.
safeguard::ApprovalKind KindOfCategory(ToolCategory c) {
  using A = safeguard::ApprovalKind;
  // Several kinds carry other names than their category: kWrite gives kEdit, kExecute gives
  // kCommand and kMeta gives kFree. Deletion has no category of its own, so kDelete can't come
  // from here and must be set in a row.
  switch (c) {
    case ToolCategory::kMeta:
      return A::kFree;
    case ToolCategory::kRead:
      return A::kRead;
    case ToolCategory::kWrite:
      return A::kEdit;
    case ToolCategory::kExecute:
      return A::kCommand;
    case ToolCategory::kBrowser:
      return A::kBrowser;
    case ToolCategory::kMcp:
      return A::kMcp;
  }
  // A value outside the enum gets kAsk, not kFree, so an unknown category does not fall among the
  // tools that run unasked.
  return A::kAsk;
}

// A row takes its approval kind from its category unless one is passed: list_dir gives only kRead
// and gets A::kRead, while delete_file is kWrite but passes kDelete and keeps that. The name is
// held as a view, so it must be a literal or other text that outlives the table.
ToolTraits Row(std::string_view name, ToolCategory c, ToolPayload payload = ToolPayload::kNone,
               std::optional<safeguard::ApprovalKind> kind = std::nullopt) {
  return ToolTraits{.name = name, .category = c, .approval = kind.value_or(KindOfCategory(c)), .payload = payload};
}

}  // namespace

const std::vector<ToolTraits>& ToolTraitsTable() {
  using C = ToolCategory;
  using P = ToolPayload;
  using A = safeguard::ApprovalKind;
  // Built on the first call, which the language makes once even when threads race, and const from
  // then on. TraitsIndex keeps pointers to these elements, so the vector must never grow or be
  // replaced after it is built.
  static const std::vector<ToolTraits> table = {
      Row("list_dir", C::kRead),
      Row("read_file", C::kRead),
      Row("read_definitions", C::kRead),
      Row("codebase_search", C::kRead),
      Row("grep_search", C::kRead),
      Row("find_by_name", C::kRead),
      Row("view_file", C::kRead),
      Row("view_file_outline", C::kRead),
      Row("view_code_item", C::kRead),
      Row("get_diagnostics", C::kRead),
      Row("get_definitions", C::kRead),
      // The other language-server questions read as get_definitions does; without a row
      // they would be asked about as an MCP server's tools.
      Row("get_references", C::kRead),
      Row("get_symbols", C::kRead),
      Row("get_implementations", C::kRead),
      Row("lsp_goto_definition", C::kRead),
      Row("lsp_hover", C::kRead),
      Row("lsp_references", C::kRead),
      Row("lsp_completions", C::kRead),
      Row("command_status", C::kRead),
      Row("read_terminal", C::kRead),
      Row("get_workflows", C::kRead),
      Row("get_context_stats", C::kRead),
      Row("web_search", C::kRead),
      Row("list_available_skills", C::kRead),
      Row("retrieve_context_original", C::kRead),
      Row("graph_status", C::kRead),
      Row("graph_explore", C::kRead),
      Row("route_lookup", C::kRead),
      Row("dependency_trace", C::kRead),
      Row("symbol_impact", C::kRead),
      Row("research_doctor", C::kRead),
      Row("document_parse", C::kRead),
      Row("write_file", C::kWrite),
      Row("write_to_file", C::kWrite),
      Row("replace_file_content", C::kWrite),
      Row("replace_in_file", C::kWrite),
      Row("apply_diff", C::kWrite),
      Row("delete_file", C::kWrite, P::kNone, A::kDelete),
      Row("move_file", C::kWrite),
      Row("create_directory", C::kWrite),
      Row("batch_edit", C::kWrite),
      Row("execute_command", C::kExecute, P::kCommand),
      Row("run_command", C::kExecute, P::kCommand),
      Row("execute_python", C::kExecute, P::kScript),
      Row("start_terminal", C::kExecute, P::kCommand),
      Row("send_input", C::kExecute, P::kTerminalInput),
      Row("command_stop", C::kExecute),
      Row("terminal_close", C::kExecute),
      Row("task_boundary", C::kMeta),
      Row("update_todos", C::kMeta),
      Row("update_plan", C::kMeta),
      Row("list_tasks", C::kMeta),
      Row("create_task", C::kMeta),
      Row("next_task", C::kMeta),
      Row("complete_task", C::kMeta),
      Row("add_subtask", C::kMeta),
      Row("switch_mode", C::kMeta),
      Row("ask_user_choice", C::kMeta),
      Row("submit_plan", C::kMeta),
      Row("start_swarm", C::kMeta),
      Row("subagent", C::kMeta),
      Row("write_scratchpad", C::kMeta),
      Row("read_scratchpad", C::kMeta),
      Row("invoke_skill", C::kMeta),
      Row("browser_open", C::kBrowser),
      Row("browser_click", C::kBrowser),
      Row("browser_type", C::kBrowser),
      Row("browser_screenshot", C::kBrowser),
      Row("browser_navigate", C::kBrowser),
      Row("restore_checkpoint", C::kWrite),
  };
  return table;
}

const std::vector<std::pair<std::string_view, ToolCategory>>& ToolCategoryTable() {
  // Copied from the traits in the same order, so a category is changed in one place only and both
  // tables agree.
  static const auto table = [] {
    std::vector<std::pair<std::string_view, ToolCategory>> v;
    for (const auto& t : ToolTraitsTable()) v.emplace_back(t.name, t.category);
    return v;
  }();
  return table;
}

namespace {

// Maps a name to the address of its row. Keys and pointers both refer to the static traits table
// and its literals, complete before the first entry is made and not changed later, so neither can
// dangle.
const std::unordered_map<std::string_view, const ToolTraits*>& TraitsIndex() {
  static const auto index = [] {
    std::unordered_map<std::string_view, const ToolTraits*> m;
    // emplace leaves an existing key alone: if two rows shared a name, the first would be found
    // and the second would only show in the tables.
    for (const auto& t : ToolTraitsTable()) m.emplace(t.name, &t);
    return m;
  }();
  return index;
}

// Runs once, from TaskToolDefinitions. In each schema the first list describes the arguments and
// the second names those a call has to give, so an argument described as optional belongs in the
// first list only.
std::vector<ToolDefinition> BuildTaskTools() {
  auto strings = [] { return Prop("string"); };
  std::vector<ToolDefinition> v;
  v.push_back({"create_task", "Create a new task in the Master Plan with title, description, priority, and dependencies.",
               Make({{"title", Prop("string", "Title of the task")},
                     {"description", Prop("string", "Detailed description of the task")},
                     {"priority", Prop("integer", "Priority (0=low, 1=medium, 2=high, 3=critical)")},
                     {"dependencies", ArrayOf(strings(), "IDs of tasks that block this one")},
                     {"preconditions",
                      ArrayOf(strings(),
                              "Commands or checks that must pass before starting (e.g., 'ls file.go', 'go test')")},
                     {"expected_outcome",
                      Prop("string",
                           "A specific semantic anchor or result that the Auditor will verify (e.g., 'Test pass', "
                           "'File created')")}},
                    {"title", "priority"})});
  v.push_back({"next_task", "Get the next unblocked, highest-priority task to work on.", Make({})});
  v.push_back({"complete_task", "Mark a task as completed and set its result output summary.",
               Make({{"task_id", Prop("string", "ID of the task to complete")},
                     {"output", Prop("string", "Summary of the work done and results achieved")}},
                    {"task_id", "output"})});
  v.push_back({"list_tasks", "List all tasks in the plan, optionally filtered by status or column.",
               Make({{"filter", Prop("string", "Optional status or column filter (e.g., 'backlog', 'done')")}})});
  v.push_back({"add_subtask", "Add a smaller subtask step to an existing major task.",
               Make({{"task_id", Prop("string", "ID of the parent task")},
                     {"title", Prop("string", "Title of the subtask")}},
                    {"task_id", "title"})});
  v.push_back({"delete_task", "Remove a task from the plan entirely. Use this if a goal is no longer relevant.",
               Make({{"task_id", Prop("string", "ID of the task to delete")}}, {"task_id"})});
  v.push_back({"update_task", "Update the title, description, or priority of an existing task.",
               Make({{"task_id", Prop("string", "ID of the task to update")},
                     {"title", Prop("string", "New title for the task (optional)")},
                     {"description", Prop("string", "New description for the task (optional)")},
                     {"priority", Prop("integer", "New priority (optional)")},
                     {"preconditions", ArrayOf(strings(), "New preconditions (optional)")},
                     {"expected_outcome", Prop("string", "New expected outcome (optional)")}},
                    {"task_id"})});
  v.push_back({"task_boundary",
               "Update the current task state (Mode, Name, Status, Summary). This tool controls the UI progress card "
               "and synchronizes the agent's internal state with the user's view.",
               Make({{"TaskName", Prop("string", "Name of the current major task (e.g., 'Implementing Auth')")},
                     {"Mode", Prop("string", "The current phase of work", {"PLANNING", "EXECUTION", "VERIFICATION"})},
                     {"TaskSummary", Prop("string", "Concise summary of what has been accomplished so far")},
                     {"TaskStatus", Prop("string", "What you are about to do next (displayed as active status)")},
                     {"PredictedTaskSize", Prop("integer", "Estimated remaining tool calls for this task")}},
                    {"TaskName", "Mode", "TaskSummary", "TaskStatus", "PredictedTaskSize"})});
  v.push_back({"update_plan",
               "Update the status of a task in the Master Plan. Use this to mark tasks as 'active' or 'done', and set "
               "dependencies.",
               Make({{"task_id", Prop("string", "The ID of the task to update (e.g. '1', '2')")},
                     {"status", Prop("string", "The new status of the task", {"pending", "active", "done", "failed"})},
                     {"dependencies",
                      ArrayOf(strings(), "List of task IDs that must complete before this task starts.")}},
                    {"task_id", "status"})});
  v.push_back(
      {"start_swarm",
       "REQUIRED: Activate Swarm Mode. Use THIS TOOL to actually spawn background sub-agents. If the Master Plan has "
       "runnable tasks, this starts workers for them in parallel; otherwise it starts a default multi-agent "
       "project-analysis swarm.",
       Make({{"confirm", Prop("boolean", "Set to true to confirm swarm activation.")},
             {"goal", Prop("string", "Optional concise user goal for the swarm when no runnable Master Plan tasks exist.")},
             {"min_workers", Prop("integer", "Optional minimum number of specialized workers to launch for deep analysis.")},
             {"depth", Prop("string",
                            "Optional swarm depth. Default is fast: one bounded read-only worker. Deep queues multiple "
                            "workers and may run longer.",
                            {"fast", "deep"})}},
            {"confirm"})});
  return v;
}

}  // namespace

// The hash and the comparison use the characters, not the address, so `tool` may be a view of any
// text and need not outlive the call. The pointer returned leads into the static table and must
// not be freed.
const ToolTraits* FindToolTraits(std::string_view tool) {
  const auto& index = TraitsIndex();
  auto it = index.find(tool);
  return it == index.end() ? nullptr : it->second;
}

std::optional<ToolCategory> FindToolCategory(std::string_view tool) {
  const ToolTraits* t = FindToolTraits(tool);
  // nullopt keeps a name without a row apart from a row whose category is kMcp; CategoryOf gives
  // that distinction up.
  if (!t) return std::nullopt;
  return t->category;
}

safeguard::ApprovalKind ApprovalKindOf(ToolCategory category, const ToolTraits* traits) {
  // The row's own kind counts only if the call was dispatched to the tool the row describes. With
  // the delete_file row, category kWrite gives kDelete; category kMcp, for a server's tool of that
  // name, does not match kWrite and gives kMcp. A null row, too, falls back to the category.
  if (traits && traits->category == category) return traits->approval;
  return KindOfCategory(category);
}

std::string_view PayloadKey(ToolPayload payload) {
  switch (payload) {
    case ToolPayload::kCommand:
      return "command";
    case ToolPayload::kScript:
      return "script";
    case ToolPayload::kTerminalInput:
      return "text";
    // Listed without a default, so that a compiler can point here when a payload kind is added;
    // kNone goes on to the empty view below, which callers have to test before using it as a key.
    case ToolPayload::kNone:
      break;
  }
  return {};
}

ToolCategory CategoryOf(std::string_view tool) { return FindToolCategory(tool).value_or(ToolCategory::kMcp); }

const std::vector<ToolDefinition>& TaskToolDefinitions() {
  static const std::vector<ToolDefinition> defs = BuildTaskTools();
  return defs;
}

const ToolDefinition* FindTaskToolDefinition(std::string_view name) {
  for (const auto& d : TaskToolDefinitions()) {
    if (d.Name == name) return &d;
  }
  return nullptr;
}

// Expects the line already trimmed, since the pattern starts at the first character. "sed s/a/b/
// in.txt > out.txt" matches: after ">" and a blank comes "out.". "awk '{print $1}' in.txt | sort"
// does not, because no word with a dot follows the "|".
bool IsScriptedFileEdit(std::string_view command) {
  static const re2::RE2 pattern(R"((?i)^(sed|awk|perl)\s+.*[>|]\s*\S+\.)");
  return re2::RE2::PartialMatch(re2::StringPiece(command.data(), command.size()), pattern);
}

}  // namespace quorvane::tools
