/*
 * Keeps one approval record behind a mutex and translates between mode words, modes and the
 * switches in that record. A caller parses a word into a mode and applies it to a record, inside
 * Update when the record is the shared one, so that no other thread's change falls between reading
 * and writing.
 */
#include "config/auto_approval.hpp"

#include <string>

#include "base/text.hpp"

namespace quorvane::config {

AutoApprovalSettings AutoApprovalHolder::Get() const {
  std::lock_guard lock(mu_);
  return settings_;
}

void AutoApprovalHolder::Set(const AutoApprovalSettings& s) {
  std::lock_guard lock(mu_);
  settings_ = s;
}

void AutoApprovalHolder::Update(const std::function<void(AutoApprovalSettings&)>& change) {
  std::lock_guard lock(mu_);
  // An empty function is skipped, since calling it would throw. The callback runs with the
  // non-recursive mutex held.
  if (change) change(settings_);
}

void ApplyApprovalModeSwitches(AutoApprovalSettings& a, ApprovalMode mode) {
  switch (mode) {
    case ApprovalMode::kAsk:
      a.enabled = false;
      // A lower mode must not leave what an earlier "full" approved: the terminal UI
      // turns the master switch on again at its next start.
      a.edit_files = false;
      // Reading files and safe commands keep their values here; the cleared master switch is what
      // turns the mode to asking.
      a.execute_all_commands = false;
      a.use_mcp = false;
      break;
    case ApprovalMode::kAuto:
      a.enabled = true;
      a.read_files = true;
      a.execute_safe_commands = true;
      a.execute_all_commands = false;
      break;
    case ApprovalMode::kFull:
      a.enabled = true;
      a.read_files = true;
      a.edit_files = true;
      a.execute_safe_commands = true;
      a.execute_all_commands = true;
      a.use_mcp = true;
      break;
  }
}

std::string_view ApprovalModeName(ApprovalMode mode) {
  switch (mode) {
    case ApprovalMode::kAuto:
      return "auto";
    case ApprovalMode::kFull:
      return "full";
    case ApprovalMode::kAsk:
      break;
  }
  return "ask";
}

std::optional<ApprovalMode> ParseApprovalModeWord(std::string_view word) {
  std::string w = base::ToLower(base::TrimSpace(word));
  if (w == "ask" || w == "manual" || w == "default") return ApprovalMode::kAsk;
  if (w == "auto" || w == "safe") return ApprovalMode::kAuto;
  if (w == "full" || w == "danger" || w == "dangerous") return ApprovalMode::kFull;
  return std::nullopt;
}

ApprovalMode NormalizeApprovalModeName(std::string_view word) {
  std::string w = base::ToLower(base::TrimSpace(word));
  if (w == "auto" || w == "safe") return ApprovalMode::kAuto;
  // "full-access" is accepted here only; ParseApprovalModeWord returns nullopt for it.
  if (w == "full" || w == "danger" || w == "dangerous" || w == "full-access") return ApprovalMode::kFull;
  return ApprovalMode::kAsk;
}

}  // namespace quorvane::config
