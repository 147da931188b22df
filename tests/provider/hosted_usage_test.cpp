// Metering of hosted calls against a loopback account service: which calls are metered,
// the quote and its refusals, the report, the deadline and the address.
#include "provider/hosted_usage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/context.hpp"
#include "base/json.hpp"
#include "platform/env.hpp"
#include "support/http_server.hpp"

namespace quorvane::provider {
namespace {

using namespace std::chrono_literals;
using test::HttpResponse;
using test::HttpServer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The baseline is an event that is metered: provider, key source and a model without the free
// suffix all agree. TurnID and ReservationID stay unset, so a test that needs them sets them on
// its own copy and the others see the keys built from the ids.
UsageEvent Hosted() {
  UsageEvent e;
  e.SessionID = "sess";
  e.RunID = "run";
  e.Provider = "vorn";
  e.Model = "claude-sonnet";
  e.KeySource = "hosted";
  e.Operation = "chat";
  e.Source = "actual";
  e.InputTokens = 1200;
  e.OutputTokens = 4096;
  e.CachedInputTokens = 200;
  e.CacheCreationTokens = 3;
  e.ReasoningOutputTokens = 4;
  e.EstimatedCostUSD = 0.25;
  e.Timestamp = 1700000000000;
  return e;
}

// The key source is read before the provider. "hosted" meters a call even on openrouter, "user"
// stops it even on vorn, and only an empty source leaves the choice to the provider. A model
// ending in ":free" is not metered in either letter case. Spaces and case around provider and key
// source do not count.
TEST(HostedUsage, WhichCallsAreMetered) {
  struct Case {
    const char* provider;
    const char* key_source;
    const char* model;
    bool metered;
  } cases[] = {
      {"vorn", "", "gpt-5", true},
      {"Vorn ", "", "gpt-5", true},
      {"openrouter", "hosted", "gpt-5", true},
      {"openrouter", " HOSTED", "gpt-5", true},
      {"vorn", "user", "gpt-5", false},  // the user's own key is never metered
      {"vorn", "User", "gpt-5", false},
      {"vorn", "hosted", "qwen/qwen3-coder:free", false},
      {"vorn", "hosted", "Some/Model:FREE", false},
      {"openai", "server", "gpt-5", false},
      {"", "", "", false},
  };
  // Only the three deciding fields are set, so the decision has to hold without ids, tokens or a
  // cost.
  for (const auto& c : cases) {
    UsageEvent e;
    e.Provider = c.provider;
    e.KeySource = c.key_source;
    e.Model = c.model;
    EXPECT_EQ(ShouldReportHostedUsage(e), c.metered) << c.provider << "|" << c.key_source << "|" << c.model;
  }
}

class HostedUsageService : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("ZIDIRO_API_URL", server_.url() + "/");  // a trailing "/" must not double
    // The spaces are there to be trimmed: the header checks below expect exactly "Bearer tok-123".
    env_.Set("ZIDIRO_ACCESS_TOKEN", " tok-123 ");
  }

  // The check is an EXPECT because ASSERT cannot be used in a function that returns a value. A
  // body that does not parse marks the test failed and gives a default Json, so the caller's
  // comparisons still run.
  base::Json LastBody() {
    auto body = base::json::Parse(server_.LastRequest().body);
    EXPECT_TRUE(body.has_value());
    return body.value_or(base::Json());
  }

  HttpServer server_;
  platform::env::ScopedEnv env_;
  base::Context ctx_ = base::Context::Background();
};

// Both reasons to skip metering end in success with an empty reservation id, not in an error, so a
// caller can go on with its model call.
TEST_F(HostedUsageService, NothingIsSentWithoutATokenOrForUnmeteredCalls) {
  UsageEvent user_key = Hosted();
  user_key.KeySource = "user";
  auto r = PreflightVornHostedUsage(ctx_, user_key);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "");
  EXPECT_TRUE(ReportVornHostedUsage(ctx_, user_key).has_value());

  // A token of spaces counts as no token. The event is now the metered one, so the missing token
  // alone must stop the two calls.
  env_.Set("ZIDIRO_ACCESS_TOKEN", "  ");
  r = PreflightVornHostedUsage(ctx_, Hosted());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "");
  EXPECT_TRUE(ReportVornHostedUsage(ctx_, Hosted()).has_value());
  // Checked last so that it covers both quotes and both reports above.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(HostedUsageService, QuoteSendsTheEventAndReturnsTheReservation) {
  server_.Enqueue("/quorvane/usage/quote",
                  HttpResponse::Json(200, R"({"ok":true,"allowed":true,"reservation_id":"res-9"})"));
  auto r = PreflightVornHostedUsage(ctx_, Hosted());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "res-9");

  auto req = server_.LastRequest();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/quorvane/usage/quote");
  EXPECT_EQ(req.Header("authorization"), "Bearer tok-123");
  EXPECT_EQ(req.Header("content-type"), "application/json");
  // The dumped text is compared, which fixes the field order as well as the values. The quote
  // differs from the event in two places: the source "actual" goes out as "client_preflight", and
  // OutputTokens, 4096, goes out as max_output_tokens because nothing has been generated yet.
  // Without a turn id the key joins session, run, provider and model.
  EXPECT_EQ(base::json::Dump(LastBody()),
            R"({"idempotency_key":"sess:run:vorn:claude-sonnet","session_id":"sess","run_id":"run","turn_id":"",)"
            R"("task_id":"run","provider":"vorn","model":"claude-sonnet","key_source":"hosted","operation":"chat",)"
            R"("source":"client_preflight","input_tokens":1200,"max_output_tokens":4096,"cached_input_tokens":200,)"
            R"("cache_creation_tokens":3,"reasoning_output_tokens":4,"estimated_cost_usd":0.25,"hosted_ai":true})");

  // With a turn id it is the idempotency key; without a run id the task is the session.
  UsageEvent e = Hosted();
  e.TurnID = "turn-1";
  // One space must count as no run id, so task_id falls back to "sess".
  e.RunID = " ";
  // The reply allows the call but names no reservation. That is a success with an empty id, the
  // same result as for an unmetered call.
  server_.Enqueue("/quorvane/usage/quote", HttpResponse::Json(200, R"({"allowed":true})"));
  r = PreflightVornHostedUsage(ctx_, e);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "");
  base::Json body = LastBody();
  EXPECT_EQ(body["idempotency_key"], "turn-1");
  EXPECT_EQ(body["task_id"], "sess");
}

// Approval, missing credits and an exceeded budget each have their own wording, and everything
// else falls back to the HTTP status. An explicit code outweighs the balance: insufficient_credits
// with a balance of 500 still asks for credits. The balance decides only when a 200 reply refuses
// without a reason: 40 means budget exceeded, no budget means credits required. On 409 a balance
// of 3 changes nothing.
TEST_F(HostedUsageService, QuoteRefusalsAndFailures) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {"not allowed, positive balance", 200,
       R"({"allowed":false,"billing_url":"https://b/pay","budget":{"balance":40}})",
       "Quorvane Code budget exceeded; add credits or continue with BYOK: https://b/pay"},
      {"not allowed, no budget", 200, R"({"allowed":false,"billing_url":"https://b/pay"})",
       "Quorvane Code hosted AI credits are required: https://b/pay"},
      {"insufficient credits", 402,
       R"({"error":"insufficient_credits","billing_url":"https://b/pay","budget":{"balance":500}})",
       "Quorvane Code hosted AI credits are required: https://b/pay"},
      {"approval, link from the budget", 403,
       R"({"decision":"approval_required","billing_url":"","budget":{"balance":50,"upgrade_url":"https://u/up"}})",
       "premium model approval required before Quorvane can continue: https://u/up"},
      {"approval flag in the budget", 403,
       R"({"reason":"policy","budget":{"premium_approval_required":true,"balance":9}})",
       "premium model approval required before Quorvane can continue: "},
      {"budget exceeded", 429, R"({"reason":"budget_exceeded","billing_url":"https://b","budget":{"balance":3}})",
       "Quorvane Code budget exceeded; add credits or continue with BYOK: https://b"},
      {"other refusal with a balance", 409, R"({"decision":"frozen","budget":{"balance":3}})",
       "vorn usage quote failed with HTTP 409"},
      // A failing service is not an empty wallet.
      {"server error, not JSON", 500, "<html>oops</html>", "vorn usage quote failed with HTTP 500"},
      {"server error with a JSON refusal", 503, R"({"error":"insufficient_credits"})",
       "vorn usage quote failed with HTTP 503"},
      {"refusal status, not JSON", 402, "Payment Required", "vorn usage quote failed with HTTP 402"},
      {"success status, empty body", 200, "", "vorn usage quote failed with HTTP 200"},
  };
  for (const auto& c : cases) {
    // Every body goes out as application/json, even the HTML one, so the fallback has to come from
    // the status or the failed parse and not from the content type.
    server_.Enqueue("/quorvane/usage/quote", HttpResponse::Text(c.status, c.body, "application/json"));
    auto r = PreflightVornHostedUsage(ctx_, Hosted());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

TEST_F(HostedUsageService, ReportAfterACall) {
  UsageEvent e = Hosted();
  e.ReservationID = "res-9";
  e.OutputTokens = 321;
  server_.Enqueue("/quorvane/usage/report", HttpResponse::Json(200, R"({"ok":false})"));  // any 2xx is success
  auto st = ReportVornHostedUsage(ctx_, e);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto req = server_.LastRequest();
  EXPECT_EQ(req.target, "/quorvane/usage/report");
  EXPECT_EQ(req.Header("authorization"), "Bearer tok-123");
  // The report's key is not the quote's: it drops the provider and ends with the event's
  // timestamp, giving sess:run:claude-sonnet:1700000000000. The source stays "actual", and the
  // count goes out as output_tokens with the real 321.
  EXPECT_EQ(
      base::json::Dump(LastBody()),
      R"({"reservation_id":"res-9","idempotency_key":"sess:run:claude-sonnet:1700000000000","session_id":"sess",)"
      R"("run_id":"run","turn_id":"","task_id":"run","provider":"vorn","model":"claude-sonnet","key_source":"hosted",)"
      R"("operation":"chat","source":"actual","input_tokens":1200,"output_tokens":321,"cached_input_tokens":200,)"
      R"("cache_creation_tokens":3,"reasoning_output_tokens":4,"estimated_cost_usd":0.25,"hosted_ai":true})");

  // When several flags are set, approval comes before budget, and budget before missing credits.
  // The 409 row shows where a report differs from a quote: an error text it does not know is
  // passed on as the message instead of the status line.
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {402, R"({"error":"insufficient_credits","budget_exceeded":true,"billing_url":"https://b"})",
       "Quorvane Code budget exceeded; add credits or continue with BYOK: https://b"},
      {402, R"({"error":"insufficient_credits","billing_url":"https://b"})",
       "Quorvane Code hosted AI credits are required: https://b"},
      {403, R"({"approval_required":true,"budget_exceeded":true,"billing_url":"https://a"})",
       "premium model approval required before Quorvane can continue: https://a"},
      {500, "", "vorn usage report failed with HTTP 500"},
      {502, "<html>bad gateway</html>", "vorn usage report failed with HTTP 502"},
      {409, R"({"error":"reservation already settled"})", "reservation already settled"},
  };
  for (const auto& c : cases) {
    server_.Enqueue("/quorvane/usage/report", HttpResponse::Text(c.status, c.body, "application/json"));
    auto r = ReportVornHostedUsage(ctx_, e);
    ASSERT_FALSE(r.has_value()) << c.status << " " << c.body;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST_F(HostedUsageService, SlowServiceEndsAtTheDeadlineAndTransportFailuresPassThrough) {
  // The limit must stay well under the 5s delays used below, or the slow replies would arrive in
  // time and nothing would be tested.
  ScopedHostedUsageTimeout deadline(300ms);
  HttpResponse slow = HttpResponse::Json(200, R"({"allowed":true})");
  slow.header_delay = 5s;
  server_.Enqueue("/quorvane/usage/quote", slow);
  auto start = std::chrono::steady_clock::now();
  auto r = PreflightVornHostedUsage(ctx_, Hosted());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().IsDeadline()) << r.error().message();
  EXPECT_THAT(r.error().message(), StartsWith("Post \"" + server_.url() + "/quorvane/usage/quote\""));
  // Any bound under the 5s header delay proves that the call did not wait for the reply. 4s leaves
  // a slow machine ample room over the 300ms limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);

  // A body that stalls after the headers also ends at the deadline.
  server_.Enqueue("/quorvane/usage/report",
                  HttpResponse::Chunked({{R"({"ok":)", 0ms, {}}, {"true}", 5s, {}}}, "application/json"));
  // The status and the first piece of the body arrive at once here, so a limit that covered only
  // the wait for headers would let this call hang for 5s.
  auto st = ReportVornHostedUsage(ctx_, Hosted());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().IsDeadline()) << st.error().message();

  // The caller's own cancellation ends it too.
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // The context is cancelled before the call starts. Only the derived one ends, so ctx_ can still
  // be used for the last quote below.
  cancel();
  r = PreflightVornHostedUsage(ctx, Hosted());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().IsCanceled());

  // The address is copied before the server stops because the expected message is built from it
  // afterwards.
  std::string url = server_.url();
  server_.Stop();
  r = PreflightVornHostedUsage(ctx_, Hosted());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), StartsWith("Post \"" + url + "/quorvane/usage/quote\": "));
  // An unreachable service must not read like a billing refusal, or the user would be told to pay
  // for a network fault.
  EXPECT_THAT(r.error().message(), Not(HasSubstr("credits")));
}

TEST(HostedUsageAddress, BaseFromTheEnvironmentWithoutTrailingSlashes) {
  // Outer spaces and both trailing slashes go, while the inner path /api/v1 stays in front of the
  // endpoint.
  platform::env::ScopedEnv env("ZIDIRO_API_URL", " https://acct.example/api/v1// ");
  EXPECT_EQ(VornAPIURL("/quorvane/usage/quote"), "https://acct.example/api/v1/quorvane/usage/quote");
  // With the variable unset the built-in base address is used.
  env.Set("ZIDIRO_API_URL", std::nullopt);
  EXPECT_EQ(VornAPIURL("/quorvane/usage/report"), std::string(kVornAPIBaseURL) + "/quorvane/usage/report");
  // Blank entries are skipped like empty ones, and the winner comes back trimmed: " b " gives "b".
  // With nothing but blanks the result is an empty string.
  EXPECT_EQ(FirstNonEmptyString({"", "  ", " b ", "c"}), "b");
  EXPECT_EQ(FirstNonEmptyString({" "}), "");
}

}  // namespace
}  // namespace quorvane::provider
