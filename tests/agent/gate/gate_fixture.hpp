// Shared helpers of the gate tests: a category table for the tools the tests call, a
// locked auto-approval holder and a resolver that follows symbolic links.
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

// The settings record behind a mutex, as the configuration shares it.
class LockedSettings : public AutoApprovalSource {
 public:
  explicit LockedSettings(std::optional<config::AutoApprovalSettings> s = config::AutoApprovalSettings{})
      : s_(std::move(s)) {}
  std::optional<config::AutoApprovalSettings> Get() const override {
    std::lock_guard lock(mu_);
    return s_;
  }
  void Update(const std::function<void(config::AutoApprovalSettings&)>& edit) override {
    std::lock_guard lock(mu_);
    if (s_) edit(*s_);
  }

 private:
  mutable std::mutex mu_;
  std::optional<config::AutoApprovalSettings> s_;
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
