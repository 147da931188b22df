// How much the auto-approval settings may approve between two manual approvals: a
// number of automatic approvals and an amount of a session's estimated spending.
#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "safeguard/approval.hpp"

namespace quorvane::agent::gate {

// A session's estimated cost in US dollars so far (0 for a session with no usage).
using SessionCost = std::function<double(const std::string& session_id)>;

// Each session has a window of its own: its count of automatic approvals and the cost
// at which the window began (0: not yet taken). An empty session id stands for calls
// made without a session, whose cost is never read.
class AutoApprovalBudget {
 public:
  // `policy` holds the limits (max_requests, max_cost_usd); absent: no limits.
  AutoApprovalBudget(const safeguard::ApprovalPolicy* policy, SessionCost cost);

  // True when one more automatic approval fits the session's window.
  bool Allows(const std::string& session_id);
  // Counts one automatic approval.
  void Record(const std::string& session_id);
  // Starts a new window: count 0, base the session's current cost.
  void Reset(const std::string& session_id);

 private:
  struct Window {
    int64_t requests = 0;
    double cost_base = 0;
  };
  double Cost(const std::string& session_id) const;

  const safeguard::ApprovalPolicy* policy_;
  SessionCost cost_;
  std::mutex mu_;
  std::map<std::string, Window> windows_;
};

}  // namespace quorvane::agent::gate
