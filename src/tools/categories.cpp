#include "tools/categories.hpp"

#include <memory>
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
  return "mcp";
}

const std::vector<std::pair<std::string_view, ToolCategory>>& ToolCategoryTable() {
  using C = ToolCategory;
  static const std::vector<std::pair<std::string_view, ToolCategory>> table = {
      {"list_dir", C::kRead},
      {"read_file", C::kRead},
      {"read_definitions", C::kRead},
      {"codebase_search", C::kRead},
      {"grep_search", C::kRead},
      {"find_by_name", C::kRead},
      {"view_file", C::kRead},
      {"view_file_outline", C::kRead},
      {"view_code_item", C::kRead},
      {"get_diagnostics", C::kRead},
      {"get_definitions", C::kRead},
      {"lsp_goto_definition", C::kRead},
      {"lsp_hover", C::kRead},
      {"lsp_references", C::kRead},
      {"lsp_completions", C::kRead},
      {"command_status", C::kRead},
      {"read_terminal", C::kRead},
      {"get_workflows", C::kRead},
      {"get_context_stats", C::kRead},
      {"web_search", C::kRead},
      {"list_available_skills", C::kRead},
      {"retrieve_context_original", C::kRead},
      {"graph_status", C::kRead},
      {"graph_explore", C::kRead},
      {"route_lookup", C::kRead},
      {"dependency_trace", C::kRead},
      {"symbol_impact", C::kRead},
      {"research_doctor", C::kRead},
      {"document_parse", C::kRead},
      {"write_file", C::kWrite},
      {"write_to_file", C::kWrite},
      {"replace_file_content", C::kWrite},
      {"replace_in_file", C::kWrite},
      {"apply_diff", C::kWrite},
      {"delete_file", C::kWrite},
      {"move_file", C::kWrite},
      {"create_directory", C::kWrite},
      {"batch_edit", C::kWrite},
      {"execute_command", C::kExecute},
      {"run_command", C::kExecute},
      {"execute_python", C::kExecute},
      {"start_terminal", C::kExecute},
      {"send_input", C::kExecute},
      {"command_stop", C::kExecute},
      {"terminal_close", C::kExecute},
      {"task_boundary", C::kMeta},
      {"update_todos", C::kMeta},
      {"update_plan", C::kMeta},
      {"list_tasks", C::kMeta},
      {"create_task", C::kMeta},
      {"next_task", C::kMeta},
      {"complete_task", C::kMeta},
      {"add_subtask", C::kMeta},
      {"switch_mode", C::kMeta},
      {"ask_user_choice", C::kMeta},
      {"submit_plan", C::kMeta},
      {"start_swarm", C::kMeta},
      {"subagent", C::kMeta},
      {"write_scratchpad", C::kMeta},
      {"read_scratchpad", C::kMeta},
      {"invoke_skill", C::kMeta},
      {"browser_open", C::kBrowser},
      {"browser_click", C::kBrowser},
      {"browser_type", C::kBrowser},
      {"browser_screenshot", C::kBrowser},
      {"browser_navigate", C::kBrowser},
      {"restore_checkpoint", C::kWrite},
  };
  return table;
}

namespace {

const std::unordered_map<std::string_view, ToolCategory>& CategoryIndex() {
  static const auto index = [] {
    std::unordered_map<std::string_view, ToolCategory> m;
    for (const auto& [name, cat] : ToolCategoryTable()) m.emplace(name, cat);
    return m;
  }();
  return index;
}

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

std::optional<ToolCategory> FindToolCategory(std::string_view tool) {
  const auto& index = CategoryIndex();
  auto it = index.find(tool);
  if (it == index.end()) return std::nullopt;
  return it->second;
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

bool IsScriptedFileEdit(std::string_view command) {
  static const re2::RE2 pattern(R"((?i)^(sed|awk|perl)\s+.*[>|]\s*\S+\.)");
  return re2::RE2::PartialMatch(re2::StringPiece(command.data(), command.size()), pattern);
}

}  // namespace quorvane::tools
