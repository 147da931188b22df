/*
 * Keeps each session's automatic approvals within a count and a spending limit. Allows asks
 * without counting, so whoever grants an approval must call Record after it; Reset opens a new
 * window. The limits are read from the policy on each Allows and Record, so a changed setting
 * applies to the window already running.
 */
#include "agent/gate/budget.hpp"

namespace quorvane::agent::gate {
namespace {

std::optional<config::AutoApprovalSettings> Limits(const safeguard::ApprovalPolicy* policy) {
  if (!policy) return std::nullopt;
  auto s = policy->Settings().Get();
  if (s.max_requests <= 0 && s.max_cost_usd <= 0) return std::nullopt;
  return s;
}

}  // namespace

AutoApprovalBudget::AutoApprovalBudget(const safeguard::ApprovalPolicy* policy, SessionCost cost)
    : policy_(policy), cost_(std::move(cost)) {}

double AutoApprovalBudget::Cost(const std::string& session_id) const {
  if (session_id.empty() || !cost_) return 0;
  return cost_(session_id);
}

bool AutoApprovalBudget::Allows(const std::string& session_id) {
  auto s = Limits(policy_);
  if (!s) return true;
  std::lock_guard lock(mu_);
  Window& w = windows_[session_id];
  if (s->max_requests > 0 && w.requests >= s->max_requests) return false;
  if (s->max_cost_usd > 0 && !session_id.empty()) {
    double cost = Cost(session_id);
    // The base is taken at the first look under a cost limit, so earlier spending is free: with a
    // base of 1.50 and a limit of 2, approvals stop once the session's cost reaches 3.50.
    if (w.cost_base == 0) w.cost_base = cost;
    // A hair of tolerance: summed prices rarely land on the limit exactly.
    if (cost - w.cost_base >= s->max_cost_usd - 1e-9) return false;
  }
  return true;
}

void AutoApprovalBudget::Record(const std::string& session_id) {
  auto s = Limits(policy_);
  if (!s) return;
  std::lock_guard lock(mu_);
  Window& w = windows_[session_id];
  ++w.requests;
  if (s->max_cost_usd > 0 && w.cost_base == 0 && !session_id.empty()) w.cost_base = Cost(session_id);
}

void AutoApprovalBudget::Reset(const std::string& session_id) {
  std::lock_guard lock(mu_);
  Window& w = windows_[session_id];
  w.requests = 0;
  w.cost_base = Cost(session_id);
}

}  // namespace quorvane::agent::gate
