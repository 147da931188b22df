// What one tool call acts on, read once from its raw JSON arguments: the files it names
// and what it runs. The approval gate, the executor's callers, the automatic checkpoints
// and the timeline read this one parse, so none of them judges a call by an argument
// the tool never reads, nor misses one the tool does read.
//
// Keys are matched as the tools decode their arguments (tools/args.hpp): the key as
// spelt, else the same key in any letter case. Paths are gathered generously (every
// key a file tool might read, in every letter case), so a judgement over them errs on
// the side of asking; what runs is exactly the one value the tool decodes.
//
//   auto t = ParseCallTargets(FindToolTraits("execute_python"),
//                             R"({"script":"print(1)","command":"ls"})");
//   t.runs;                                          // "print(1)"
//   RulesCommandLine(t.payload, t.runs);             // "python3"
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/categories.hpp"

namespace quorvane::tools {

struct CallTargets {
  // Every file the call names, in order of first appearance, without repeats:
  // "path", "TargetFile", "AbsolutePath", "file_path" and the "files" list (trimmed and
  // cleaned; one that holds ".." is kept as written), then "DirectoryPath", "targetFile", "old_path", "new_path" and the path
  // keys of each "edits" object (trimmed only), then the values of every key that
  // differs from one of these only by letter case (trimmed and cleaned).
  std::vector<std::string> paths;
  ToolPayload payload = ToolPayload::kNone;
  // What the call runs: the payload argument's text as the tool decodes it; empty when
  // the argument is absent or no string (the tool then runs nothing of it).
  std::string runs;
  // The folder it runs in as the tool decodes it (start_terminal's "cwd"); empty for
  // the workspace. The executor runs in this folder and no other.
  std::string folder;
};

// The parse of a call of the tool the row describes; without a row (an MCP server's
// tool, a name the table lacks) only the paths. Arguments that are not a JSON object
// name nothing and run nothing.
CallTargets ParseCallTargets(const ToolTraits* traits, std::string_view arguments);

// The paths alone.
std::vector<std::string> CallPaths(std::string_view arguments);

// The command line the project's command rules judge for a payload: the command line
// or the terminal input as it is, the program "python3" for a script; empty for none.
std::string_view RulesCommandLine(ToolPayload payload, std::string_view runs);

// The argument that names the folder a call of the tool runs in ("cwd" of
// start_terminal); empty for a tool that runs in the workspace.
std::string_view FolderKey(std::string_view tool);

// A payload no list of safe commands can vouch for: a script or terminal input.
bool IsOpaquePayload(ToolPayload payload);

}  // namespace quorvane::tools
