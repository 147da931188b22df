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

inline std::shared_ptr<AutoApprovalHolder> NewAutoApprovalHolder(AutoApprovalSettings initial = {}) {
  return std::make_shared<AutoApprovalHolder>(std::move(initial));
}

}  // namespace quorvane::config
