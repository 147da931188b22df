// The built-in tool names of the dispatch and who answers each (internal).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tools/executor.hpp"

namespace quorvane::tools {

// The registered tool objects; replaced whole by each registration.
struct NativeExecutor::Registry {
  std::vector<ToolDefinition> defs;  // registration order
  std::unordered_map<std::string, std::pair<size_t, std::shared_ptr<DynamicTool>>> by_name;
};

}  // namespace quorvane::tools

namespace quorvane::tools::detail {

struct Builtin {
  NativeExecutor::BuiltinHandler handler = nullptr;  // nullptr: not available in this build
  std::string_view fixed;                            // a fixed answer instead of a handler
};

// nullptr for a name that is no built-in.
const Builtin* FindBuiltin(std::string_view name);

// Whether a registered tool of this name would be hidden by a built-in: the catalogue's
// built-in names and the dispatch's other name of command_stop.
bool HidesRegistered(std::string_view name);

}  // namespace quorvane::tools::detail
