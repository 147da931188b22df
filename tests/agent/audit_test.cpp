// The shadow auditor: what each audit asks the model, how a reply becomes a verdict, and
// that a provider swap changes provider and model together.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/audit/auditor.hpp"
#include "agent/controller.hpp"
#include "host/native_host.hpp"
#include "support/audit_replies.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/scripted_provider.hpp"

namespace quorvane::agent::audit {
namespace {

// Builds the smallest scripted reply, so a case only has to state the model's words. The fixed ID
// takes no part in the checks.
provider::ChatResponse Reply(std::string text) { return {.ID = "a", .Content = std::move(text)}; }

// Each row scripts one reply, runs the audit of its kind and compares flag and feedback together.
// The kinds match differently: an action reply may carry outer whitespace or a full stop, but
// "Approved" and "**APPROVED**" do not pass. "It is done. COMPLETED" fails a completion, while the
// similar "Looks fine: APPROVED" passes a plan.
TEST(ShadowAuditor, RepliesBecomeVerdictsExactlyAndCaseSensitively) {
  enum Kind { kAction, kCompletion, kPlan };
  struct Case {
    Kind kind;
    std::string reply;
    bool approved;
    std::string feedback;
  };
  // Feedback is the text after "REJECTED:", "INCOMPLETE:" or "FLAWED:", without the space that
  // follows the colon. A refusal lacking such a prefix comes back whole, so a bare "INCOMPLETE"
  // yields "INCOMPLETE". An approval has empty feedback, and so has the empty reply, which still
  // counts as a refusal.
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
    // A new provider and auditor for each row, so the only reply waiting is the row's own and a
    // failed row cannot shift the replies of the next.
    auto p = std::make_shared<test::ScriptedProvider>();
    p->AddReply(Reply(c.reply));
    ShadowAuditor a(p, "m");
    AuditResult got;
    auto ctx = base::Context::Background();
    if (c.kind == kAction) {
      // The last argument is the expected outcome, left empty here because these rows only look at
      // the reply.
      auto v = a.AuditAction(ctx, "g", "write_file", base::RawJson{"{}"}, "ok", "");
      ASSERT_TRUE(v);
      // The verdict is copied into an AuditResult, so the three kinds share one comparison at the
      // end of the loop.
      got = {v->Approved, v->Feedback};
    } else if (c.kind == kCompletion) {
      got = *a.AuditCompletion(ctx, "g", "s");
    } else {
      got = *a.AuditPlan(ctx, "g", "p");
    }
    EXPECT_EQ(got, (AuditResult{c.approved, c.feedback}));
  }
}

// The four calls are made in the order of the want table, because the check pairs reqs[i] with
// want[i]. A new call needs its row at the same position and one more scripted reply.
TEST(ShadowAuditor, EachAuditSendsItsPromptCaseAndTokenLimit) {
  auto p = std::make_shared<test::ScriptedProvider>();
  // One reply for each of the four calls. Its wording does not matter: the assertions below only
  // ask whether a call returned a result, not whether the audit approved.
  for (int i = 0; i < 4; ++i) p->AddReply(Reply("APPROVED"));
  ShadowAuditor a(p, "audit-model");
  auto ctx = base::Context::Background();
  // With an outcome given, the prompt gains an EXPECTED OUTCOME line between GOAL and TOOL. The
  // next call passes an empty one and the line disappears entirely instead of standing there
  // blank.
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
  // Action audits are limited to 300 tokens, completion and plan audits to 500. The system prompt
  // is compared by its opening only, so its later wording can change freely, while the user
  // message must match to the last line break.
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
    // Fatal on purpose, since the checks below index messages 0 and 1.
    ASSERT_EQ(reqs[i].Messages.size(), 2u);
    EXPECT_EQ(reqs[i].Messages[0].Role, "system");
    EXPECT_TRUE(reqs[i].Messages[0].Content.starts_with(want[i].system_start));
    EXPECT_EQ(reqs[i].Messages[1].Role, "user");
    EXPECT_EQ(reqs[i].Messages[1].Content, want[i].user);
  }
}

// A provider failure must surface as an error with its message unchanged, not as a refusal with
// feedback. The same auditor is then given another provider, so the second half also shows that it
// stays usable after the error.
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
  // The failed call is the one request counted here, so the audit after the swap did not touch the
  // old provider.
  EXPECT_EQ(first->Requests().size(), 1u);
}

// A turn's batch as the controller runs it: the edit and the command that may change
// something are reviewed against the prompt and the plan's active task, the read-only
// command is not, and a rejection reaches the model with the results. After a provider
// reload the audits go to the new provider.
TEST(ShadowAuditor, TheControllerReviewsABatchAndFollowsAProviderReload) {
  using nlohmann::json;
  test::TempHome home;
  test::TempDir ws("qv-audit-ws");
  // Two servers make the destination of an audit visible: it is whichever one intercepted the
  // request.
  test::HttpServer model, next_model;
  // Audit replies are kept apart from the queued chat turns: Intercepted() holds the audits and
  // Requests() the chat calls. The replies are used in order, so the first audited call is
  // rejected and the second approved.
  test::AnswerAudits(model, {"REJECTED: wrong file", "APPROVED"});
  test::AnswerAudits(next_model, {"REJECTED: from the new provider"});
  // Builds one streamed assistant turn that holds all the given calls, numbered call_0, call_1 and
  // so on. The arguments are dumped to a string first, because the chat-completions format carries
  // them as JSON text inside the JSON.
  auto batch = [](const std::vector<std::pair<std::string, json>>& calls) {
    json list = json::array();
    for (size_t i = 0; i < calls.size(); ++i) {
      list.push_back({{"index", i}, {"id", "call_" + std::to_string(i)}, {"type", "function"},
                      {"function", {{"name", calls[i].first}, {"arguments", calls[i].second.dump()}}}});
    }
    json delta = {{"id", "r"}, {"choices", {{{"index", 0}, {"delta", {{"role", "assistant"}, {"tool_calls", list}}}}}}};
    return test::HttpResponse::Sse({test::SseEvent(delta.dump()),
                                    test::SseEvent(R"({"id":"r","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"),
                                    test::SseEvent("[DONE]")});
  };
  auto text = [](const std::string& t) {
    json delta = {{"id", "t"}, {"choices", {{{"index", 0}, {"delta", {{"content", t}}}, {"finish_reason", "stop"}}}}};
    return test::HttpResponse::Sse({test::SseEvent(delta.dump()), test::SseEvent("[DONE]")});
  };
  // Three calls but two audits expected: "ls -la" is the read-only one, so the scripted rejection
  // falls on write_file and the approval on touch.
  model.Enqueue("/v1/chat/completions", batch({{"write_file", {{"path", "a.txt"}, {"content", "a"}}},
                                               {"execute_command", {{"command", "ls -la"}}},
                                               {"execute_command", {{"command", "touch b.txt"}}}}));
  model.Enqueue("/v1/chat/completions", text("Done."));
  auto cfg = std::make_shared<Config>();
  cfg->Provider = {.Provider = "openai", .APIKey = "sk-test", .Model = "gpt-test", .BaseURL = model.url() + "/v1"};
  cfg->AutoApproval = config::AutoApprovalSettings{.enabled = true, .edit_files = true, .execute_all_commands = true};
  cfg->Tools.disable_llm_correction = true;
  auto built = NewController(cfg, ControllerDeps{.Host = host::NewNativeHost(ws.path().string()),
                                                 .GlobalDir = home.ProductDir().string()});
  ASSERT_TRUE(built) << built.error().message();
  auto& ctl = **built;
  auto s = ctl.GetSessions().CreateSession();
  // The audit takes its expected outcome from this session's plan, so the task has to exist and be
  // active before the turn starts.
  auto plan = ctl.GetPlanning().Plans().ForSession(s->ID());
  ASSERT_TRUE(plan);
  auto id = (*plan)->CreateTask({.Title = "Write a", .ExpectedOutcome = "a.txt holds a"});
  ASSERT_TRUE(id);
  ASSERT_TRUE((*plan)->UpdateTaskStatus(*id, "active"));

  ASSERT_TRUE(ctl.Chat(base::Context::Background(), {.SessionID = s->ID(), .Content = "write a"}));
  auto audits = model.Intercepted();
  ASSERT_EQ(audits.size(), 2u);
  const std::string first = json::parse(audits[0].body)["messages"][1]["content"];
  EXPECT_TRUE(first.starts_with("GOAL: write a\nEXPECTED OUTCOME: a.txt holds a\nTOOL: write_file\n")) << first;
  const std::string second = json::parse(audits[1].body)["messages"][1]["content"];
  EXPECT_NE(second.find("TOOL: execute_command\nARGS: {\"command\":\"touch b.txt\"}"), std::string::npos) << second;
  // The batch's result message carries the rejection.
  auto reqs = model.Requests();
  // One request brought the batch and the next one carries its results, which is why the rejection
  // is looked for in the second body.
  ASSERT_EQ(reqs.size(), 2u);
  // Dumping the text gives it the same quotes and escapes it has inside the request body. As the
  // quotes are part of the search, the rejection must be a complete JSON string there and not a
  // piece of a longer one.
  EXPECT_NE(reqs[1].body.find(json("\n\n🕵️ **Shadow Audit Rejected**\nwrong file\nPlease fix and try again.").dump()),
            std::string::npos)
      << reqs[1].body;

  // After a reload the auditor asks the new provider with its model.
  auto record = cfg->Provider;
  // The record is a copy of the one in use, so the provider kind and key stay the same and only
  // address and model change.
  record.BaseURL = next_model.url() + "/v1";
  record.Model = "gpt-next";
  ASSERT_TRUE(ctl.GetProviderSelection().ReloadProvider(record));
  next_model.Enqueue("/v1/chat/completions", batch({{"write_file", {{"path", "c.txt"}, {"content", "c"}}}}));
  next_model.Enqueue("/v1/chat/completions", text("Done."));
  ASSERT_TRUE(ctl.Chat(base::Context::Background(), {.SessionID = s->ID(), .Content = "write c"}));
  ASSERT_EQ(next_model.Intercepted().size(), 1u);
  EXPECT_EQ(json::parse(next_model.Intercepted()[0].body)["model"], "gpt-next");
  // Still the two audits of the first batch: none went to the old server after the reload.
  EXPECT_EQ(model.Intercepted().size(), 2u);
}

}  // namespace
}  // namespace quorvane::agent::audit
