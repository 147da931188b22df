// The built-in tool names of the dispatch and who answers each (internal).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tools/executor.hpp"

namespace quorvane::tools {

namespace detail {

// A set of names for the catalogue's per-turn checks: open addressing over views, one
// hash per name shared by every lookup, no allocation per name.
class NameSet {
 public:
  explicit NameSet(size_t expected = 0);
  static size_t Hash(std::string_view s) { return std::hash<std::string_view>{}(s); }
  bool Contains(std::string_view s, size_t hash) const;
  // False when the name was there already.
  bool Insert(std::string_view s, size_t hash);
  bool Insert(std::string_view s) { return Insert(s, Hash(s)); }

 private:
  struct Slot {
    size_t hash = 0;
    std::string_view key;
    bool used = false;
  };
  void Grow();
  std::vector<Slot> slots_;
  size_t size_ = 0;
};

}  // namespace detail

// The registered tool objects; replaced whole by each registration.
struct NativeExecutor::Registry {
  std::vector<ToolDefinition> defs;  // registration order
  std::unordered_map<std::string, std::pair<size_t, std::shared_ptr<DynamicTool>>> by_name;
  // Names an MCP tool cannot take: the built-ins and the registered tools. The views
  // point into static tables and into `by_name`'s keys.
  detail::NameSet taken;
};

}  // namespace quorvane::tools

namespace quorvane::tools::detail {

struct Builtin {
  NativeExecutor::BuiltinHandler handler = nullptr;  // nullptr: not available in this build
  std::string_view fixed;                            // a fixed answer instead of a handler
  // A handler that asks consent, given the call as the gate judged it (instead of `handler`).
  NativeExecutor::PreparedHandler prepared = nullptr;
};

// nullptr for a name that is no built-in.
const Builtin* FindBuiltin(std::string_view name);

// Whether a registered tool of this name would be hidden by a built-in: the catalogue's
// built-in names and the dispatch's other name of command_stop.
bool HidesRegistered(std::string_view name);

// Every name the dispatch answers itself, and the catalogue's built-in names.
const std::vector<std::string_view>& BuiltinNames();

}  // namespace quorvane::tools::detail
