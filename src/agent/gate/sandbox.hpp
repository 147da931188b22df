// Tool categories, the files a tool call names, and the rules that confine a batch
// worker's session to its worktree.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "protocol/records.hpp"
#include "tools/call_targets.hpp"
#include "tools/categories.hpp"

namespace quorvane::agent::gate {

// What a tool does, as the gate, the batch-worker rules and the modes see it. A tool
// that the catalogue does not list (MCP servers' tools among them) is kMcp.
// The tool catalogue's categories.
using tools::ToolCategory;

// The catalogue's category of a tool name, or nullopt when the catalogue lacks it.
using CategoryLookup = std::function<std::optional<ToolCategory>(std::string_view tool)>;

// The category of `tool` by `lookup`; kMcp when the lookup is empty or lacks the name.
ToolCategory CategoryOf(const CategoryLookup& lookup, std::string_view tool);

// The file system's view of an absolute path with every symbolic link followed, as the
// tool executor resolves it before touching the file.
// The containment tests compare these, so a link inside the root that points out is
// outside. The path it gets is the call's text joined to the root, its ".." kept: the
// resolver (the kernel) decides where "lnk/../x" leads.
using PathResolver = std::function<base::Result<std::string>(const std::string& path)>;

// The paths a tool call's raw JSON arguments name (tools::CallPaths): in order of
// first appearance, without repeats, "path", "TargetFile", "AbsolutePath", "file_path"
// and the "files" list (trimmed and cleaned), then "DirectoryPath", "targetFile",
// "old_path", "new_path" and the path keys of each "edits" object (trimmed only), then
// the same keys in other letter cases, which the tools read too. Arguments that are not
// a JSON object name nothing.
std::vector<std::string> AffectedFiles(std::string_view arguments);

// Lexical containment: the path (relative ones joined to the root) lies inside the
// root and, when the scope list is not empty, equals or lies below one of its entries
// ("" and "." admit the whole root). An empty path is allowed.
bool PathAllowed(std::string_view root, const std::vector<std::string>& scope, std::string_view path);

// PathAllowed, and, when `resolve` is given, the same test on the resolved root and
// path. A path the resolver cannot resolve is not allowed.
bool PathContained(const PathResolver& resolve, std::string_view root, const std::vector<std::string>& scope,
                   std::string_view path);

// May a batch worker run this shell command: no dangerous substitution, none of the
// refused fragments, then a safe read-only command, else no shell operators and one
// of the known test/build/lint invocations.
bool BatchWorkerCommandAllowed(std::string_view command);

// "lint", "test", "build", "check", "verify", "typecheck" (trimmed, any case).
bool BatchSafeScript(std::string_view name);

// Where a path leads against a root: its forms relative to the root, lexical and (with
// `resolve`) with links followed, for each form that lies inside; the absolute form of
// each one that lies outside. A form the resolver cannot give is left out.
struct PathForms {
  std::vector<std::string> inside;
  std::vector<std::string> outside;
};
PathForms RootForms(const PathResolver& resolve, std::string_view root, std::string_view path);

// The one parse of a call as the gate reads it (tools::ParseCallTargets), by the row of
// traits that describes it: none for a call of another category than its row's (an
// MCP server's tool bearing a built-in's name); an execute tool the table lacks runs
// its "command".
tools::CallTargets ParseCall(ToolCategory category, std::string_view tool, std::string_view arguments);

// The first non-empty of the keys' values (strings as they are, other values in their
// JSON form, trimmed); empty when none or when the arguments are no JSON object.
std::string FirstStringArgument(std::string_view arguments, const std::vector<std::string_view>& keys);

// The confinement of one batch-worker session (scope paths relative to its root).
using BatchWorker = protocol::SandboxSpec;

// Ok when the worker may make the call, else the refusal text as the error.
[[nodiscard]] base::Status ValidateBatchWorkerTool(const BatchWorker& worker, std::string_view tool,
                                                   std::string_view arguments, ToolCategory category,
                                                   const PathResolver& resolve);

// True when the worker's call runs without asking: it passes the sandbox and is a
// read or meta call, or a write or command with isolated auto-approval on.
bool IsBatchWorkerToolAutoApproved(const BatchWorker& worker, std::string_view tool, std::string_view arguments,
                                   ToolCategory category, const PathResolver& resolve);

}  // namespace quorvane::agent::gate
