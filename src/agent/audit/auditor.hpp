// The shadow auditor: a short second opinion of the model on the agent's own work. Each
// audit is one non-streamed request with a fixed system prompt and a user message that
// states the case; the trimmed reply is read for a verdict word.
//
//   AuditAction      an applied edit or shell command against the run's goal (the
//                    executor's ActionAuditor; the turn loop at the end of a batch and
//                    replace_file_content ask it)
//   AuditCompletion  a sub-agent's final summary against its goal ("COMPLETED")
//   AuditPlan        a proposed plan against its mission ("APPROVED" anywhere)
//
// A provider failure is returned as the audit's error with no verdict; every caller
// treats it as no objection. The provider and model are swapped together (SetProvider,
// a provider reload): an audit uses the old pair or the new one, never a mix.
//
//   auto a = std::make_shared<agent::audit::ShadowAuditor>(provider, "gpt-4o");
//   auto v = a->AuditCompletion(ctx, "add tests", "added 3 tests");   // {Approved, Feedback}
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "provider/provider.hpp"
#include "tools/services.hpp"

namespace quorvane::agent::audit {

// The verdict of a completion or plan audit.
struct AuditResult {
  bool Approved = false;
  std::string Feedback;  // empty when approved
  bool operator==(const AuditResult&) const = default;
};

inline constexpr int64_t kActionMaxTokens = 300;
inline constexpr int64_t kReviewMaxTokens = 500;

// The case texts the user message carries.
std::string ActionCase(std::string_view goal, std::string_view tool, std::string_view args, std::string_view result,
                       std::string_view expected);
std::string CompletionCase(std::string_view goal, std::string_view summary);
std::string PlanCase(std::string_view mission, std::string_view plan);

// The verdicts on a trimmed reply.
AuditResult ActionVerdict(std::string_view reply);
AuditResult CompletionVerdict(std::string_view reply);
AuditResult PlanVerdict(std::string_view reply);

class ShadowAuditor : public tools::ActionAuditor {
 public:
  ShadowAuditor(std::shared_ptr<provider::Provider> provider, std::string model);

  // Replaces provider and model as one pair.
  void SetProvider(std::shared_ptr<provider::Provider> provider, std::string model);

  [[nodiscard]] base::Result<tools::AuditVerdict> AuditAction(const base::Context& ctx, const std::string& goal,
                                                              const std::string& tool, const base::RawJson& args,
                                                              const std::string& result,
                                                              const std::string& expectation) override;
  [[nodiscard]] base::Result<AuditResult> AuditCompletion(const base::Context& ctx, const std::string& goal,
                                                          const std::string& summary);
  [[nodiscard]] base::Result<AuditResult> AuditPlan(const base::Context& ctx, const std::string& mission,
                                                    const std::string& plan);

 private:
  struct Pair {
    std::shared_ptr<provider::Provider> provider;
    std::string model;
  };
  Pair Current() const;
  // The trimmed reply of one audit request.
  [[nodiscard]] base::Result<std::string> Ask(const base::Context& ctx, std::string_view system, std::string user,
                                              int64_t max_tokens);

  mutable std::mutex mu_;
  Pair pair_;
};

}  // namespace quorvane::agent::audit
