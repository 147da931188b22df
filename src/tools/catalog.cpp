/*
 * Assembles the list of tools offered to the model: fixed built-in definitions, merged with those
 * of MCP servers and of registered tools. BuildCatalogue writes the built-ins down in groups, and
 * Catalogue keeps the one result for the life of the process. GetDefinitions copies the groups out
 * in order, puts the MCP tools and then the registered tools before the last group, and drops
 * names that something else already answers. HidesRegistered draws on the same catalogue, so a
 * tool added to a group also blocks a registered tool of that name.
 */
#include <unordered_set>

#include "base/json.hpp"
#include "base/log.hpp"
#include "tools/builtins.hpp"
#include "tools/categories.hpp"
#include "tools/executor.hpp"
#include "tools/schema_builder.hpp"

namespace quorvane::tools {

using schema::ArrayOf;
using schema::Make;
using schema::Object;
using schema::Prop;

namespace {

// The numbers are positions among the built-ins, 37 in total: 11 in head, restore, 14 in mid and
// 11 in tail. Without a safeguard manager there are 36 and mid starts at 12. `names` holds views
// of the definitions' own Name fields, so the groups must not change once it is filled.
struct BuiltinCatalogue {
  std::vector<ToolDefinition> head;  // 1 to 11
  ToolDefinition restore;            // 12, with a safeguard manager only
  std::vector<ToolDefinition> mid;   // 13 to 26
  std::vector<ToolDefinition> tail;  // 27 to 37
  std::unordered_set<std::string_view> names;
};

// The first list of a Make describes the arguments, the second names those a call must give.
// Arguments with a default or marked optional, such as limit and timeout_seconds, are left out of
// the second.
BuiltinCatalogue BuildCatalogue() {
  BuiltinCatalogue c;
  auto s = [](std::string_view desc = {}) { return Prop("string", desc); };
  auto lsp = [&](const char* name, const char* desc) {
    return ToolDefinition{name, desc,
                          Make({{"path", s("File path")},
                                {"line", Prop("integer", "Line number (1-indexed)")},
                                {"character", Prop("integer", "Character position (0-indexed)")}},
                               {"path", "line", "character"})};
  };

  // The order written here is the order of the returned list. A tool added to a group needs no
  // separate entry in `names`, which is filled from the groups below, but it shifts the positions
  // noted in BuiltinCatalogue.
  c.head = {
      {"list_dir", "List files in a directory",
       Make({{"path", s("Directory path (absolute or relative to cwd)")}}, {"path"})},
      {"read_file", "Read file content", Make({{"path", s("File path (absolute or relative to cwd)")}}, {"path"})},
      {"write_file",
       "ONLY for creating NEW files. ⚠️ CRITICAL: Do NOT use this to edit existing files! Use 'replace_file_content' "
       "instead. Using write_file on existing files DESTROYS diff history and prevents users from seeing changes.",
       Make({{"path", s("File path to write")},
             {"content", s("Content to write")},
             {"overwrite", Prop("boolean", "Set to true to overwrite existing file (WARNING: Destroys history).")}},
            {"path", "content"})},
      {"replace_file_content",
       "✅ REQUIRED tool for editing files. Replaces specific text with new content. Shows diff to user. ALWAYS use "
       "this instead of write_file for any existing file modifications.",
       Make({{"path", s("File path to edit")},
             {"TargetContent", s("The exact text chunk to verify and replace (must match exactly)")},
             {"ReplacementContent", s("The new content to write")}},
            {"path", "TargetContent", "ReplacementContent"})},
      {"execute_command", "Execute a shell command. Supports background execution.",
       Make({{"command", s("Command to execute")},
             {"background", Prop("boolean", "Whether to run the command in the background")},
             {"timeout_seconds", Prop("integer", "Optional timeout in seconds. Omit or use 0 for no timeout.")}},
            {"command"})},
      {"command_status", "Check the status of a background command or subagent worker",
       Make({{"id", s("Command ID returned by execute_command, or subagent worker ID with or without the agent- "
                      "prefix")}},
            {"id"})},
      {"command_stop", "Stop a running background command or persistent terminal session.",
       Make({{"id", s("Command ID returned by execute_command or terminal ID returned by start_terminal")},
             {"force", Prop("boolean", "Force kill immediately instead of graceful stop")}},
            {"id"})},
      {"switch_mode", "Switch the agent's operating mode (persona).",
       Make({{"mode", s("Mode slug to switch to (e.g., 'architect', 'code', 'test')")},
             {"handoff", Prop("boolean",
                              "If true, triggers 'Intelligent Handoff' (summarizes context to SPEC.md before "
                              "switching).")}},
            {"mode"})},
      {"update_todos",
       "Update the visible checklist for the current session. For complex work, keep 3-6 short milestones, mark one "
       "item current, and mark all items completed before the final answer.",
       Make({{"todos", ArrayOf(Object({{"text", s("Description of the task")},
                                       {"status", Prop("string", {}, {"pending", "current", "completed"})}},
                                      {"text", "status"}))}},
            {"todos"})},
      {"codebase_search",
       "Perform semantic search over the codebase using embeddings. Returns relevant code snippets.",
       Make({{"query", s("Natural language search query")},
             {"limit", Prop("integer", "Number of results to return (default: 5)")}},
            {"query"})},
      {"execute_python",
       "Execute a Python script. Use this to analyze files, perform math, or automate tasks instead of making multiple "
       "tool calls. Stdout/stderr are captured.",
       Make({{"script", s("The valid Python script to execute.")}}, {"script"})},
  };
  // Kept out of the groups because it is the one built-in whose presence depends on the executor:
  // GetDefinitions adds it between head and mid when there is a safeguard manager.
  c.restore = {"restore_checkpoint", "Restore the workspace to a previous checkpoint (Undo changes)",
               Make({{"hash", s("Commit hash to restore to. Use 'HEAD' for latest.")}}, {"hash"})};
  // The definition of task_boundary is copied from FindTaskToolDefinition, whose result is
  // dereferenced at once, so that lookup has to know the name.
  c.mid = {
      {"read_definitions", "Read code definitions (functions, structs) from a file. Currently supports .go files.",
       Make({{"path", s("File path to parse")}}, {"path"})},
      {"ask_user_choice", "Ask the user to choose from a list of options. Use this for clarification.",
       Make({{"question", s("The question to ask")}, {"choices", ArrayOf(Prop("string"))}}, {"question", "choices"})},
      {"submit_plan",
       "Submit a first-class implementation plan artifact for user review. Use this instead of write_file for "
       "requested plans, planning-mode output, implementation plans, or plan-of-work deliverables. This does not edit "
       "the user's workspace.",
       Make({{"title", s("Short plan title. Defaults to Implementation Plan.")},
             {"summary", s("One or two sentence summary shown in the plan card.")},
             {"content", s("Full markdown plan content.")},
             {"kind", s("Artifact kind. Use implementation_plan for implementation plans.")}},
            {"content"})},
      {"get_diagnostics", "Get diagnostics (errors/warnings) for a file from the IDE.",
       Make({{"path", s("File path to check")}}, {"path"})},
      lsp("get_definitions",
          "Get symbol definitions via LSP (Go to Definition). Preferred over read_definitions for precise lookups."),
      lsp("get_references", "Find all references to a symbol via LSP."),
      {"get_symbols", "Get all symbols (functions, classes, variables) in a file via LSP.",
       Make({{"path", s("File path")}}, {"path"})},
      lsp("get_implementations", "Find implementations of an interface or abstract method via LSP."),
      {"get_workflows", "Get list of available built-in and project workflow commands. Used for autocomplete.",
       Make({})},
      *FindTaskToolDefinition("task_boundary"),
      {"browser_open", "Open a URL in the browser", Make({{"url", s()}}, {"url"})},
      {"browser_screenshot", "Capture a screenshot of a URL", Make({{"url", s()}}, {"url"})},
      {"browser_click", "Click an element by selector", Make({{"url", s()}, {"selector", s()}}, {"url", "selector"})},
      {"browser_type", "Type text into an element",
       Make({{"url", s()}, {"selector", s()}, {"text", s()}}, {"url", "selector", "text"})},
  };
  // The schema of batch_edit demands path and type alone, because the other fields depend on the
  // type: a write uses content, a replace uses target_content and replacement_content. The doubled
  // backslash in send_input's example makes the model read a backslash and an n, not a line break.
  c.tail = {
      {"start_terminal",
       "Start a persistent terminal session (PTY). Use this for interactive commands or multiple commands in the same "
       "shell (retains env/alias).",
       Make({{"command", s("Command to start (e.g. /bin/zsh, python3, top). Default: /bin/sh")},
             {"cwd", s("Working directory")}})},
      {"send_input", "Send text input to a running terminal session.",
       Make({{"id", s("Terminal ID")}, {"text", s("Text to send (e.g. 'ls\\n')")}}, {"id", "text"})},
      {"read_terminal", "Read output from a terminal session.", Make({{"id", s("Terminal ID")}}, {"id"})},
      {"create_checkpoint", "Create a backup checkpoint of the entire workspace. Use before making risky changes.",
       Make({{"message", s("Reason for checkpoint")}}, {"message"})},
      {"remember", "Store a permanent fact or lesson learned in the project memory.",
       Make({{"key", s("Key/Topic (e.g. 'deploy_cmd')")}, {"value", s("Information to store")}}, {"key", "value"})},
      {"recall", "Search persistent memories by query.", Make({{"query", s("Search text")}}, {"query"})},
      {"web_search",
       "Search the web for information. Use this to find documentation, APIs, solutions to errors, or any external "
       "information needed.",
       Make({{"query", s("Search query")},
             {"max_results", Prop("integer", "Maximum number of results (1-10, default 5)")}},
            {"query"})},
      {"batch_edit",
       "Apply multiple file edits (write or search/replace) in a single atomic-like operation. This is efficient for "
       "large-scale changes.",
       Make({{"edits", ArrayOf(Object({{"path", s("File path")},
                                       {"type", Prop("string", "Type of edit", {"write", "replace"})},
                                       {"content", s("New content for type='write'")},
                                       {"target_content", s("Target content to find for type='replace'")},
                                       {"replacement_content", s("Replacement content for type='replace'")}},
                                      {"path", "type"}))}},
            {"edits"})},
      {"subagent",
       "Delegate a complex task to a background worker agent. The worker operates autonomously and reports back once "
       "finished. Use this for parallel research or large-scale implementation.",
       Make({{"prompt", s("The detailed instructions for the worker agent.")},
             {"description", s("Brief description of the task (for TUI).")},
             {"task_id", s("Optional: Link to a task ID from the Master Plan.")}},
            {"prompt"})},
      {"write_scratchpad",
       "Write or update a note in the shared scratchpad. Use this to share findings with other agents.",
       Make({{"name", s("The name of the note (e.g. 'research_findings').")},
             {"content", s("The content of the note.")}},
            {"name", "content"})},
      {"read_scratchpad", "Read all current notes from the shared scratchpad.",
       std::make_shared<const base::Json>(base::Json{{"type", "object"}})},
  };
  // Walks the groups by pointer and by reference, so that the views in `names` point at the stored
  // definitions and not at passing copies.
  for (const auto* group : {&c.head, &c.mid, &c.tail}) {
    for (const auto& d : *group) c.names.insert(d.Name);
  }
  // Entered whether or not a safeguard manager exists, so a registered tool called
  // restore_checkpoint stays hidden even where the built-in is not offered.
  c.names.insert(c.restore.Name);
  return c;
}

// Built on the first call; if several threads arrive together, one builds and the others wait. The
// result is const from then on, so it is read without a lock.
const BuiltinCatalogue& Catalogue() {
  static const BuiltinCatalogue c = BuildCatalogue();
  return c;
}

}  // namespace

// The catalogue has no definition for terminal_close, so a lookup in `names` alone would miss it.
bool detail::HidesRegistered(std::string_view name) {
  return name == "terminal_close" || Catalogue().names.count(name) > 0;
}

std::vector<ToolDefinition> NativeExecutor::GetDefinitions() const {
  const BuiltinCatalogue& c = Catalogue();
  // Loaded once for the whole call: a registration meanwhile replaces the registry, and a second
  // load could pair the `taken` of one with the `defs` of another.
  auto reg = registry_.load();
  std::shared_ptr<const std::vector<McpToolInfo>> mcp_list;
  if (deps_.mcp) mcp_list = deps_.mcp->GetTools();
  static const std::vector<McpToolInfo> kNone;
  // Refers into the list that mcp_list holds, which is why mcp_list is declared outside the if and
  // lives to the end of the method. Without an MCP source, or with a null list, the loop below
  // runs over the empty kNone.
  const std::vector<McpToolInfo>& mcp = mcp_list ? *mcp_list : kNone;

  std::vector<ToolDefinition> out;
  // An upper bound that counts restore and every MCP and registered tool, even those left out
  // below, so the vector does not grow again. With 2 MCP tools and 1 registered tool it reserves
  // 11 + 1 + 14 + 2 + 1 + 11 = 40.
  out.reserve(c.head.size() + 1 + c.mid.size() + mcp.size() + reg->defs.size() + c.tail.size());
  out.insert(out.end(), c.head.begin(), c.head.end());
  if (deps_.safeguard) out.push_back(c.restore);
  out.insert(out.end(), c.mid.begin(), c.mid.end());

  // An MCP tool is offered only when a call of its name reaches it: no built-in and no
  // registered tool of that name, and the first of several servers' tools of one name.
  detail::NameSet seen(mcp.size());
  for (const auto& t : mcp) {
    if (!IsValidToolName(t.Name)) {
      // The method is const, but warned_names_ persists between calls, so concurrent callers take
      // turns at it.
      std::lock_guard lock(warned_mu_);
      // The insert reports true for a new name alone, so a bad name is logged once however often
      // the list is rebuilt.
      if (warned_names_.insert(t.Name).second) {
        base::log::Warnf("[Tools] MCP tool name \"{}\" is not accepted by model providers; it is not offered",
                         t.Name);
      }
      continue;
    }
    const size_t hash = detail::NameSet::Hash(t.Name);
    // `taken` is asked first, so a name owned by a built-in or a registered tool does not enter
    // `seen`. If two servers both offer "search", the first Insert succeeds and the second returns
    // false, which skips that tool.
    if (reg->taken.Contains(t.Name, hash) || !seen.Insert(t.Name, hash)) continue;
    out.push_back(ToolDefinition{t.Name, t.Description, t.InputSchema});
  }
  // Registered tools are checked against the built-ins only; an MCP tool of the same name has
  // already given way to them above.
  for (const auto& d : reg->defs) {
    if (!detail::HidesRegistered(d.Name)) out.push_back(d);
  }
  out.insert(out.end(), c.tail.begin(), c.tail.end());
  return out;
}

}  // namespace quorvane::tools
