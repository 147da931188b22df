// Shared helpers of the gate tests: a category table for the tools the tests call, an
// approval policy over settings of its own and a resolver that follows symbolic links.
#pragma once
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "agent/gate/budget.hpp"
#include "agent/gate/sandbox.hpp"

namespace quorvane::agent::gate::testing {

inline CategoryLookup TestCategories() {
  return [](std::string_view tool) -> std::optional<ToolCategory> {
    static const std::map<std::string, ToolCategory, std::less<>> table = {
        {"read_file", ToolCategory::kRead},          {"list_dir", ToolCategory::kRead},
        {"grep_search", ToolCategory::kRead},        {"write_file", ToolCategory::kWrite},
        {"write_to_file", ToolCategory::kWrite},     {"replace_file_content", ToolCategory::kWrite},
        {"delete_file", ToolCategory::kWrite},       {"move_file", ToolCategory::kWrite},
        {"batch_edit", ToolCategory::kWrite},        {"execute_command", ToolCategory::kExecute},
        {"run_command", ToolCategory::kExecute},     {"execute_python", ToolCategory::kExecute},
        {"start_terminal", ToolCategory::kExecute},  {"send_input", ToolCategory::kExecute},
        {"command_stop", ToolCategory::kExecute},    {"terminal_close", ToolCategory::kExecute},
        {"browser_open", ToolCategory::kBrowser},    {"browser_click", ToolCategory::kBrowser},
        {"update_todos", ToolCategory::kMeta},       {"task_boundary", ToolCategory::kMeta},
        {"subagent", ToolCategory::kMeta},           {"start_swarm", ToolCategory::kMeta},
        {"ask_user_choice", ToolCategory::kMeta},
    };
    auto it = table.find(tool);
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
}

// The approval policy over a settings record of its own, read and changed as the tests
// need.
class LockedSettings : public safeguard::ApprovalPolicy {
 public:
  LockedSettings() : ApprovalPolicy(config::NewAutoApprovalHolder()) {}
  std::optional<config::AutoApprovalSettings> Get() const { return Settings().Get(); }
  void Update(const std::function<void(config::AutoApprovalSettings&)>& edit) { Settings().Update(edit); }
};

inline PathResolver FollowLinks() {
  return [](const std::string& path) -> base::Result<std::string> {
    std::error_code ec;
    auto p = std::filesystem::weakly_canonical(path, ec);
    if (ec) return base::Fail(ec.message());
    return p.string();
  };
}

}  // namespace quorvane::agent::gate::testing
