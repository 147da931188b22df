/*
 * Has a model judge an action, a final summary or a plan, and turns its free-text reply into an
 * approval or feedback. Each audit takes the same path: a case function writes the user message,
 * Ask sends it under the matching system prompt, and a verdict function reads the trimmed reply. A
 * failed request leaves before the verdict step, and a reply without the approval word counts as
 * not approved. The only shared state is the provider and model pair, which Ask copies under the
 * mutex before each request.
 */
#include "agent/audit/auditor.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"

namespace quorvane::agent::audit {

namespace {

// The reply words are a contract with ActionVerdict, which wants 'APPROVED' at the very start and
// strips 'REJECTED:' from the feedback. Change them in both places. The note on diagnostics is
// there because a failing 'cargo check' is a finding, not a failed action.
constexpr std::string_view kActionPrompt =
    "You are a specialized Shadow Auditor Agent. Your ONLY job is to verify if an Execution Agent's action was "
    "successful and correct.\nCRITERIA:\n1. HALLUCINATION: Did the agent claim success while the output shows "
    "failure?\n2. DRIFT: Did the agent deviate from the specified goal?\n3. LOGIC: Is the code/result logically "
    "consistent with the arguments?\n4. EXPECTED OUTCOME: If a specific outcome is defined, did the result meet "
    "it?\n\nSPECIAL NOTE ON DIAGNOSTICS:\nIf the tool is a diagnostic command (e.g., 'cargo check', 'git status', "
    "'ls'), it is acceptable and expected for it to show errors, warnings, or empty sets. This is part of the agent's "
    "research process. ONLY reject if the agent ignores a catastrophic system error (e.g., 'Permission Denied', "
    "'Command not found') and continues as if nothing happened.\n\nIf everything is correct according to these "
    "criteria, output 'APPROVED'.\nIf there is a clear error or drift, output 'REJECTED:' followed by a detailed "
    "explanation (feedback) on how to fix it.";

// CompletionVerdict reads these two words. 'INCOMPLETE:' does not begin with 'COMPLETED', so a
// prefix test tells them apart.
constexpr std::string_view kCompletionPrompt =
    "You are a specialized Verification Agent. Your job is to ensure a sub-task is TRULY complete.\nAssess the final "
    "summary against the original goal.\nIf the goal is fully achieved, output 'COMPLETED'.\nIf there are missing "
    "requirements or bugs, output 'INCOMPLETE:' followed by what is missing.";

// PlanVerdict reads 'APPROVED' and 'FLAWED:', so a new wording here needs the same change there.
constexpr std::string_view kPlanPrompt =
    "You are a specialized Planning Auditor Agent. Your job is to detect high-level errors in an agent's proposed "
    "implementation plan.\nCHECK FOR:\n1. HALLUCINATED TOOLS: Does the plan rely on tools that don't exist?\n2. "
    "MISSING STEPS: Does the plan skip critical setup or verification steps?\n3. RISKY COMMANDS: Does the plan use "
    "dangerous commands (rm -rf, git push -f) without justification?\n4. SCOPE CREEP: Does the plan include tasks "
    "unrelated to the mission?\n\nIf the plan is sound, output 'APPROVED'.\nIf the plan has issues, output 'FLAWED:' "
    "followed by specific feedback.";

// The reply without one leading prefix, trimmed.
std::string Feedback(std::string_view reply, std::string_view prefix) {
  // "REJECTED: wrong file" becomes "wrong file". A reply that ignores the format is kept whole, so
  // its explanation still reaches the caller.
  if (base::StartsWith(reply, prefix)) reply.remove_prefix(prefix.size());
  return std::string(base::TrimSpace(reply));
}

}  // namespace

// All five parameters are string views, so swapped arguments compile without a warning. The texts
// go in uncut, and braces inside them are harmless because fmt reads only the format string for
// placeholders.
std::string ActionCase(std::string_view goal, std::string_view tool, std::string_view args, std::string_view result,
                       std::string_view expected) {
  std::string out = fmt::format("GOAL: {}\n", goal);
  // Without an expectation the line is left out, and the prompt's fourth criterion, which is
  // conditional, does not apply.
  if (!expected.empty()) out += fmt::format("EXPECTED OUTCOME: {}\n", expected);
  out += fmt::format("TOOL: {}\nARGS: {}\nRESULT: {}\n\nPlease audit this action. BE CONCISE.", tool, args, result);
  return out;
}

std::string CompletionCase(std::string_view goal, std::string_view summary) {
  return fmt::format("ORIGINAL GOAL: {}\nFINAL SUMMARY: {}\n\nIs this task truly finished?", goal, summary);
}

std::string PlanCase(std::string_view mission, std::string_view plan) {
  return fmt::format("MISSION: {}\nPROPOSED PLAN:\n{}\n\nIs this plan logically sound?", mission, plan);
}

// "APPROVED, looks fine" approves and drops the rest, while "The edit is APPROVED" does not
// approve and comes back whole as feedback.
AuditResult ActionVerdict(std::string_view reply) {
  if (base::StartsWith(reply, "APPROVED")) return {.Approved = true};
  return {.Approved = false, .Feedback = Feedback(reply, "REJECTED:")};
}

// An empty reply gives Approved false with empty Feedback, so callers have to test the flag and
// not the text.
AuditResult CompletionVerdict(std::string_view reply) {
  if (base::StartsWith(reply, "COMPLETED")) return {.Approved = true};
  return {.Approved = false, .Feedback = Feedback(reply, "INCOMPLETE:")};
}

// A lead-in is accepted here: "The plan is sound. APPROVED" passes, though ActionVerdict would
// turn the same reply down.
AuditResult PlanVerdict(std::string_view reply) {
  if (base::Contains(reply, "APPROVED")) return {.Approved = true};
  return {.Approved = false, .Feedback = Feedback(reply, "FLAWED:")};
}

ShadowAuditor::ShadowAuditor(std::shared_ptr<provider::Provider> provider, std::string model)
    : pair_{std::move(provider), std::move(model)} {}

void ShadowAuditor::SetProvider(std::shared_ptr<provider::Provider> provider, std::string model) {
  std::lock_guard lock(mu_);
  pair_ = Pair{std::move(provider), std::move(model)};
}

ShadowAuditor::Pair ShadowAuditor::Current() const {
  std::lock_guard lock(mu_);
  return pair_;
}

base::Result<std::string> ShadowAuditor::Ask(const base::Context& ctx, std::string_view system, std::string user,
                                             int64_t max_tokens) {
  // The copy frees the lock before the slow request, so SetProvider need not wait for it. Its
  // shared_ptr also keeps the old provider alive until Chat returns, even if it is replaced
  // meanwhile.
  Pair p = Current();
  if (!p.provider) return base::Fail("auditor has no provider");
  provider::ChatRequest req;
  req.Model = p.model;
  req.MaxTokens = max_tokens;
  req.Messages.push_back({.Role = "system", .Content = std::string(system)});
  req.Messages.push_back({.Role = "user", .Content = std::move(user)});
  auto r = p.provider->Chat(ctx, req);
  if (!r) return base::Fail(r.error());
  // The verdict functions test the first characters, so a leading line break left in place would
  // turn an approval into a rejection.
  return std::string(base::TrimSpace(r->Content));
}

base::Result<tools::AuditVerdict> ShadowAuditor::AuditAction(const base::Context& ctx, const std::string& goal,
                                                             const std::string& tool, const base::RawJson& args,
                                                             const std::string& result,
                                                             const std::string& expectation) {
  base::log::Printf("[ShadowAuditor] Auditing action in goal '{}': {}", goal, tool);
  auto reply = Ask(ctx, kActionPrompt, ActionCase(goal, tool, args.text, result, expectation), kActionMaxTokens);
  // The failure stays an error instead of becoming Approved false, so the caller can tell an
  // unanswered audit from a rejection.
  if (!reply) return base::Fail(reply.error());
  auto v = ActionVerdict(*reply);
  // The executor's interface has its own verdict type, so the two fields are carried over.
  return tools::AuditVerdict{.Approved = v.Approved, .Feedback = std::move(v.Feedback)};
}

base::Result<AuditResult> ShadowAuditor::AuditCompletion(const base::Context& ctx, const std::string& goal,
                                                         const std::string& summary) {
  base::log::Printf("[ShadowAuditor] Auditing completion for goal: {}", goal);
  auto reply = Ask(ctx, kCompletionPrompt, CompletionCase(goal, summary), kReviewMaxTokens);
  if (!reply) return base::Fail(reply.error());
  return CompletionVerdict(*reply);
}

base::Result<AuditResult> ShadowAuditor::AuditPlan(const base::Context& ctx, const std::string& mission,
                                                   const std::string& plan) {
  base::log::Printf("[ShadowAuditor] Auditing plan for mission: {}", mission);
  // The token limit bounds the feedback as well as the verdict word, so long explanations may
  // arrive cut off.
  auto reply = Ask(ctx, kPlanPrompt, PlanCase(mission, plan), kReviewMaxTokens);
  if (!reply) return base::Fail(reply.error());
  return PlanVerdict(*reply);
}

}  // namespace quorvane::agent::audit
