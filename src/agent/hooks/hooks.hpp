// Dynamic hooks: a project's own checks on the agent's work, in YAML or Markdown files
// under ".quorvane/hooks".
//
// A hook fires on an event ("TaskCreated", "PreToolUse", "PostToolUse",
// "TaskCompleted", "FileChanged" or "all"), optionally narrowed to tools, and warns,
// blocks, or runs a script that decides. The files are read again on every trigger.
// Scripts are repository code: they run only in a trusted workspace and only as
// approved; otherwise they are skipped with a warning while declarative hooks apply. A
// script skipped because the workspace is not trusted is named in the trigger's text
// ("Hook '<name>' skipped: workspace not trusted").
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "safeguard/workspace_trust.hpp"

namespace quorvane::agent::hooks {

struct Condition {
  std::string Field;     // "field": "command" or "file_path"
  std::string Operator;  // "operator": "contains", else a regular-expression search
  std::string Pattern;   // "pattern"
  bool operator==(const Condition&) const = default;
};

struct DynamicHookConfig {
  std::string Name;                   // "name"
  bool Enabled = false;               // "enabled"
  std::string Event;                  // "event"
  std::string Action;                 // "action": "block" or "warn"
  std::string Matcher;                // "matcher": a tool name or group
  std::string Pattern;                // "pattern": searched in an execute_command's command
  std::vector<Condition> Conditions;  // "conditions"
  std::string Message;                // "message"
  std::string Script;                 // "script": program run on the event
  bool operator==(const DynamicHookConfig&) const = default;
};

inline constexpr std::string_view kHooksDir = ".quorvane/hooks";
inline constexpr std::chrono::milliseconds kScriptTimeout{30000};

struct Options {
  // A script still running after this is stopped (with its process group).
  std::chrono::milliseconds script_timeout = kScriptTimeout;
  // The workspace's trust record; the product folder's when absent.
  std::optional<safeguard::WorkspaceTrust> trust;
};

class DynamicHookManager {
 public:
  explicit DynamicHookManager(std::filesystem::path workspace, Options options = {});

  const std::filesystem::path& Workspace() const { return workspace_; }

  // Reads the hook folder again. A missing folder keeps the list; a folder that cannot
  // be listed is an error and keeps the list; a file that cannot be read or parsed is
  // logged and skipped.
  [[nodiscard]] base::Status LoadHooks();
  // The enabled hooks of the last load.
  std::vector<DynamicHookConfig> ListHooks() const;
  // Every hook of the last load, disabled ones included, in load order.
  std::vector<DynamicHookConfig> LoadedHooks() const;
  // The warnings of the hooks that fit (joined with "\n", empty when none), or the
  // error of the first hook or script that blocks. `before_script`, when given, is
  // called before each script starts.
  [[nodiscard]] base::Result<std::string> TriggerHooks(const base::Context& ctx, std::string_view event,
                                                       const base::Json& input,
                                                       const std::function<void()>& before_script = {});
  // TriggerHooks("PreToolUse") with "tool" set in a copy of the input.
  [[nodiscard]] base::Result<std::string> CheckPreToolUse(const base::Context& ctx, std::string_view tool,
                                                          const base::Json& input);

 private:
  [[nodiscard]] base::Result<std::string> RunScript(const base::Context& ctx, std::string_view event,
                                                    const base::Json& input, const DynamicHookConfig& hook) const;

  std::filesystem::path workspace_;
  std::chrono::milliseconds script_timeout_;
  safeguard::WorkspaceTrust trust_;
  mutable std::mutex mu_;
  std::vector<DynamicHookConfig> hooks_;
  std::vector<DynamicHookConfig> loaded_;
};

// Whether the hook listens to the event and its matcher fits the input's tool.
bool EventMatches(std::string_view event, const base::Json& input, const DynamicHookConfig& hook);
// Whether the hook's pattern or conditions hold for the input.
bool EvaluateConditions(const base::Json& input, const DynamicHookConfig& hook);

}  // namespace quorvane::agent::hooks
