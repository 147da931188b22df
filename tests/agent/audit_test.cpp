// The shadow auditor: what each audit asks the model, how a reply becomes a verdict, and
// that a provider swap changes provider and model together.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/audit/auditor.hpp"
#include "support/scripted_provider.hpp"

namespace quorvane::agent::audit {
namespace {

provider::ChatResponse Reply(std::string text) { return {.ID = "a", .Content = std::move(text)}; }

TEST(ShadowAuditor, RepliesBecomeVerdictsExactlyAndCaseSensitively) {
  enum Kind { kAction, kCompletion, kPlan };
  struct Case {
    Kind kind;
    std::string reply;
    bool approved;
    std::string feedback;
  };
  const std::vector<Case> cases = {
      {kAction, "APPROVED.", true, ""},
      {kAction, "  APPROVED\n", true, ""},
      {kAction, "Approved", false, "Approved"},
      {kAction, "**APPROVED**", false, "**APPROVED**"},
      {kAction, "REJECTED: the file was not written", false, "the file was not written"},
      {kAction, "", false, ""},
      {kCompletion, "COMPLETED", true, ""},
      {kCompletion, "INCOMPLETE: tests are missing", false, "tests are missing"},
      {kCompletion, "INCOMPLETE", false, "INCOMPLETE"},
      {kCompletion, "It is done. COMPLETED", false, "It is done. COMPLETED"},
      {kPlan, "NOT APPROVED", true, ""},
      {kPlan, "Looks fine: APPROVED", true, ""},
      {kPlan, "FLAWED: no verification step", false, "no verification step"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto p = std::make_shared<test::ScriptedProvider>();
    p->AddReply(Reply(c.reply));
    ShadowAuditor a(p, "m");
    AuditResult got;
    auto ctx = base::Context::Background();
    if (c.kind == kAction) {
      auto v = a.AuditAction(ctx, "g", "write_file", base::RawJson{"{}"}, "ok", "");
      ASSERT_TRUE(v);
      got = {v->Approved, v->Feedback};
    } else if (c.kind == kCompletion) {
      got = *a.AuditCompletion(ctx, "g", "s");
    } else {
      got = *a.AuditPlan(ctx, "g", "p");
    }
    EXPECT_EQ(got, (AuditResult{c.approved, c.feedback}));
  }
}

TEST(ShadowAuditor, EachAuditSendsItsPromptCaseAndTokenLimit) {
  auto p = std::make_shared<test::ScriptedProvider>();
  for (int i = 0; i < 4; ++i) p->AddReply(Reply("APPROVED"));
  ShadowAuditor a(p, "audit-model");
  auto ctx = base::Context::Background();
  ASSERT_TRUE(a.AuditAction(ctx, "fix login", "execute_command", base::RawJson{R"({"command":"make"})"}, "built",
                            "tests pass"));
  ASSERT_TRUE(a.AuditAction(ctx, "fix login", "write_file", base::RawJson{"{}"}, "written", ""));
  ASSERT_TRUE(a.AuditCompletion(ctx, "fix login", "fixed it"));
  ASSERT_TRUE(a.AuditPlan(ctx, "ship", "1. build\n2. test"));
  auto reqs = p->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  struct Want {
    int64_t max_tokens;
    std::string system_start;
    std::string user;
  };
  const Want want[] = {
      {300, "You are a specialized Shadow Auditor Agent.",
       "GOAL: fix login\nEXPECTED OUTCOME: tests pass\nTOOL: execute_command\nARGS: {\"command\":\"make\"}\nRESULT: "
       "built\n\nPlease audit this action. BE CONCISE."},
      {300, "You are a specialized Shadow Auditor Agent.",
       "GOAL: fix login\nTOOL: write_file\nARGS: {}\nRESULT: written\n\nPlease audit this action. BE CONCISE."},
      {500, "You are a specialized Verification Agent.",
       "ORIGINAL GOAL: fix login\nFINAL SUMMARY: fixed it\n\nIs this task truly finished?"},
      {500, "You are a specialized Planning Auditor Agent.",
       "MISSION: ship\nPROPOSED PLAN:\n1. build\n2. test\n\nIs this plan logically sound?"},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reqs[i].Model, "audit-model");
    EXPECT_EQ(reqs[i].MaxTokens, want[i].max_tokens);
    ASSERT_EQ(reqs[i].Messages.size(), 2u);
    EXPECT_EQ(reqs[i].Messages[0].Role, "system");
    EXPECT_TRUE(reqs[i].Messages[0].Content.starts_with(want[i].system_start));
    EXPECT_EQ(reqs[i].Messages[1].Role, "user");
    EXPECT_EQ(reqs[i].Messages[1].Content, want[i].user);
  }
}

TEST(ShadowAuditor, AProviderErrorIsReturnedAndASwapChangesProviderAndModelTogether) {
  auto first = std::make_shared<test::ScriptedProvider>("first");
  first->AddError(base::Error("service unavailable"));
  ShadowAuditor a(first, "m1");
  auto r = a.AuditCompletion(base::Context::Background(), "g", "s");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "service unavailable");

  auto second = std::make_shared<test::ScriptedProvider>("second");
  second->AddReply(Reply("COMPLETED"));
  a.SetProvider(second, "m2");
  ASSERT_TRUE(a.AuditCompletion(base::Context::Background(), "g", "s"));
  ASSERT_EQ(second->Requests().size(), 1u);
  EXPECT_EQ(second->Requests()[0].Model, "m2");
  EXPECT_EQ(first->Requests().size(), 1u);
}

}  // namespace
}  // namespace quorvane::agent::audit
