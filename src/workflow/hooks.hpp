// Workspace hooks: command lines from .agent/hooks.json run on sidecar start and
// shutdown and on every new session. They run only when the workspace's trust record
// approves the hooks file as it is.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/task_group.hpp"
#include "safeguard/workspace_trust.hpp"

namespace quorvane::workflow {

// The hooks file, relative to the workspace.
inline constexpr const char* kHooksFile = ".agent/hooks.json";

struct HookConfig {
  std::vector<std::string> on_start;
  std::vector<std::string> on_shutdown;
  std::vector<std::string> on_session_created;
};

class HookManager {
 public:
  struct Options {
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // the program's group is killed after it
    size_t output_limit = 64 * 1024;                               // bytes of output kept for the log
    std::optional<safeguard::WorkspaceTrust> trust;                // default: the product folder's record
  };
  explicit HookManager(std::filesystem::path cwd) : HookManager(std::move(cwd), Options{}) {}
  HookManager(std::filesystem::path cwd, Options options);
  // Stops running hook programs and joins their tasks.
  ~HookManager();

  [[nodiscard]] base::Status LoadHooks();
  // Runs the event's commands in the background, one after another.
  void Trigger(const std::string& event);
  // Waits until every triggered command has finished.
  void Wait();

  HookConfig Config() const;

 private:
  [[nodiscard]] base::Status RunCommand(const base::Context& ctx, const std::string& line) const;

  std::filesystem::path cwd_;
  Options options_;
  safeguard::WorkspaceTrust trust_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const HookConfig> config_ = std::make_shared<HookConfig>();
  std::optional<std::string> untrusted_;  // why the file may not run, when it may not
  bool warned_ = false;
  std::mutex tasks_mu_;
  base::TaskGroup tasks_{"hooks"};
};

}  // namespace quorvane::workflow
