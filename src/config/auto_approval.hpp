// The auto-approval record shared in memory by the agent configuration, the safeguard
// manager, the approval gate and the tools' consent path.
//
// Readers take a copy of the whole record under the holder's lock, so a reader never
// sees half of a change; writers change it in one locked step. Nothing here is saved:
// the settings store owns the file.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "config/settings.hpp"

namespace quorvane::config {

class AutoApprovalHolder {
 public:
  AutoApprovalHolder() = default;
  explicit AutoApprovalHolder(AutoApprovalSettings initial) : settings_(std::move(initial)) {}
  AutoApprovalHolder(const AutoApprovalHolder&) = delete;
  AutoApprovalHolder& operator=(const AutoApprovalHolder&) = delete;

  AutoApprovalSettings Get() const;
  void Set(const AutoApprovalSettings& s);
  // Runs `change` on the held record under the lock; it must not call the holder.
  void Update(const std::function<void(AutoApprovalSettings&)>& change);

 private:
  mutable std::mutex mu_;
  AutoApprovalSettings settings_;
};

// The three approval modes and the one table of switches each sets; every switch the
// table does not name keeps its value:
//   ask   enabled off; edits, "run every command" and MCP off
//   auto  enabled, read files and safe commands on; "run every command" off
//   full  enabled, read, edit, safe and every command, MCP on
enum class ApprovalMode { kAsk, kAuto, kFull };
void ApplyApprovalModeSwitches(AutoApprovalSettings& a, ApprovalMode mode);
std::string_view ApprovalModeName(ApprovalMode mode);  // "ask", "auto", "full"

// The command line's words (trimmed, any case): ask, manual, default; auto, safe; full,
// danger, dangerous. nullopt for any other word, which changes nothing there.
std::optional<ApprovalMode> ParseApprovalModeWord(std::string_view word);
// The terminal UI's words (trimmed, any case): auto, safe; full, danger, dangerous,
// full-access; every other word, the empty one included, means ask.
ApprovalMode NormalizeApprovalModeName(std::string_view word);

inline std::shared_ptr<AutoApprovalHolder> NewAutoApprovalHolder(AutoApprovalSettings initial = {}) {
  return std::make_shared<AutoApprovalHolder>(std::move(initial));
}

}  // namespace quorvane::config
