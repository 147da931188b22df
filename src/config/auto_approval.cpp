#include "config/auto_approval.hpp"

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
  if (change) change(settings_);
}

}  // namespace quorvane::config
