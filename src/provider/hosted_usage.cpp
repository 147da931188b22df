/*
 * Asks an account service for leave before a metered model call and reports the counts to it
 * afterwards. Both directions take the same path: the event is tested for metering, the token is
 * read from the environment, a JSON body is built, one POST goes out under a shared deadline, and
 * the reply's fields choose between success and a worded error. The reservation id of the quote
 * goes back to the caller, who has to put it into the event before the report, since nothing here
 * remembers it. The deadline is the one piece of state kept between calls; a scoped object swaps
 * it and puts it back.
 */
#include "provider/hosted_usage.hpp"

#include <fmt/format.h>

#include <atomic>

#include "provider/sender.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/env.hpp"
#include "platform/http_client.hpp"

namespace quorvane::provider {

namespace json = base::json;
using base::Error;
using base::Json;

namespace {

// Atomic because requests on any thread read it while a ScopedHostedUsageTimeout may be replacing
// it. It starts at 8000, the 8 seconds of kHostedUsageTimeout in milliseconds.
std::atomic<int64_t> g_timeout_ms{std::chrono::duration_cast<std::chrono::milliseconds>(kHostedUsageTimeout).count()};

// Each of these three texts has exactly one placeholder, which Refusal fills with the link. A
// reply without a link leaves the text ending after the colon.
constexpr std::string_view kApprovalRequired = "premium model approval required before Quorvane can continue: {}";
constexpr std::string_view kBudgetExceeded = "Quorvane Code budget exceeded; add credits or continue with BYOK: {}";
constexpr std::string_view kCreditsRequired = "Quorvane Code hosted AI credits are required: {}";

// The format arrives as a run-time value, so fmt cannot check it while compiling; one with more
// placeholders than the single argument would throw here.
Error Refusal(std::string_view format, const std::string& link) {
  return Error(fmt::format(fmt::runtime(format), link));
}

// The reply of a quote. Missing keys, and a body that is not a JSON object, leave the
// fields empty; `decoded` tells the two apart.
struct VornUsageQuoteResponse {
  bool decoded = false;
  bool ok = false;
  bool allowed = false;
  std::string error;
  std::string decision;
  std::string reason;
  std::string reservation_id;
  std::string billing_url;
  int64_t estimated_credits = 0;
  struct Budget {
    bool allowed = false;
    std::string product;
    std::string plan;
    // Stays 0 when the reply carries no budget, and the preflight takes a balance below 1 as
    // missing credits.
    double balance = 0;
    int64_t window_remaining = 0;
    int64_t task_remaining = 0;
    bool premium_approval_required = false;
    int64_t premium_approval_threshold = 0;
    std::string upgrade_url;
  } budget;
};

// Needs no `decoded` flag: an unreadable body leaves the texts empty and the flags false, and the
// report then falls back to naming the HTTP status.
struct VornUsageReportResponse {
  bool ok = false;
  std::string error;
  std::string decision;
  std::string billing_url;
  bool approval_required = false;
  bool budget_exceeded = false;
  bool insufficient_credits = false;
};

// Keys match ignoring case, as the service's other clients read them.
std::string Str(const Json& j, std::string_view key) { return json::GetString(j, key, {}, true); }
bool Bool(const Json& j, std::string_view key) { return json::GetBool(j, key, false, true); }
int64_t Int(const Json& j, std::string_view key) { return json::GetInt(j, key, 0, true); }

// Broken JSON, arrays and bare values all end as nullopt, so the decoders can look up keys without
// testing the kind again.
std::optional<Json> DecodeObject(const std::string& body) {
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// A body of {} gives `decoded` true and `allowed` false, so it counts as an answer that did not
// allow the call, while an HTML page leaves `decoded` false and counts as a failed service.
VornUsageQuoteResponse DecodeQuote(const std::string& body) {
  VornUsageQuoteResponse q;
  auto j = DecodeObject(body);
  if (!j) return q;
  q.decoded = true;
  q.ok = Bool(*j, "ok");
  q.allowed = Bool(*j, "allowed");
  q.error = Str(*j, "error");
  q.decision = Str(*j, "decision");
  q.reason = Str(*j, "reason");
  q.reservation_id = Str(*j, "reservation_id");
  q.billing_url = Str(*j, "billing_url");
  q.estimated_credits = Int(*j, "estimated_credits");
  if (const Json* b = json::Find(*j, "budget", true); b && b->is_object()) {
    q.budget.allowed = Bool(*b, "allowed");
    q.budget.product = Str(*b, "product");
    q.budget.plan = Str(*b, "plan");
    q.budget.balance = json::GetDouble(*b, "balance", 0, true);
    q.budget.window_remaining = Int(*b, "window_remaining");
    q.budget.task_remaining = Int(*b, "task_remaining");
    q.budget.premium_approval_required = Bool(*b, "premium_approval_required");
    q.budget.premium_approval_threshold = Int(*b, "premium_approval_threshold");
    q.budget.upgrade_url = Str(*b, "upgrade_url");
  }
  return q;
}

VornUsageReportResponse DecodeReport(const std::string& body) {
  VornUsageReportResponse r;
  auto j = DecodeObject(body);
  if (!j) return r;
  r.ok = Bool(*j, "ok");
  r.error = Str(*j, "error");
  r.decision = Str(*j, "decision");
  r.billing_url = Str(*j, "billing_url");
  r.approval_required = Bool(*j, "approval_required");
  r.budget_exceeded = Bool(*j, "budget_exceeded");
  r.insufficient_credits = Bool(*j, "insufficient_credits");
  return r;
}

// Trimmed so that a value made of blanks counts as no token, and so that a trailing newline does
// not end up inside the authorization header.
std::string AccessToken() { return std::string(base::TrimSpace(platform::env::Get("ZIDIRO_ACCESS_TOKEN"))); }

// The keys both requests share, in wire order after the idempotency key.
void PutCommon(Json& body, const UsageEvent& e) {
  body["session_id"] = e.SessionID;
  body["run_id"] = e.RunID;
  body["turn_id"] = e.TurnID;
  // The session stands in when the run id is blank. The chosen text is trimmed, unlike run_id and
  // session_id above, which go out as they are.
  body["task_id"] = FirstNonEmptyString({e.RunID, e.SessionID});
  body["provider"] = e.Provider;
  body["model"] = e.Model;
  body["key_source"] = e.KeySource;
  body["operation"] = e.Operation;
}

Json QuoteBody(const UsageEvent& e) {
  Json body = Json::object();
  // Without a turn id the key is built from the event: session s1, run r1, provider vorn and model
  // m1 give "s1:r1:vorn:m1". The same four values give the same key again.
  body["idempotency_key"] =
      !e.TurnID.empty() ? e.TurnID : fmt::format("{}:{}:{}:{}", e.SessionID, e.RunID, e.Provider, e.Model);
  PutCommon(body, e);
  body["source"] = "client_preflight";
  body["input_tokens"] = e.InputTokens;
  body["max_output_tokens"] = e.OutputTokens;  // the caller puts the requested maximum here
  body["cached_input_tokens"] = e.CachedInputTokens;
  body["cache_creation_tokens"] = e.CacheCreationTokens;
  body["reasoning_output_tokens"] = e.ReasoningOutputTokens;
  body["estimated_cost_usd"] = e.EstimatedCostUSD;
  body["hosted_ai"] = true;
  return body;
}

Json ReportBody(const UsageEvent& e) {
  Json body = Json::object();
  body["reservation_id"] = e.ReservationID;
  // With a turn id this equals the key of the quote. Without one the timestamp takes part, so two
  // calls of one run and model get different keys when their timestamps differ.
  body["idempotency_key"] =
      !e.TurnID.empty() ? e.TurnID : fmt::format("{}:{}:{}:{}", e.SessionID, e.RunID, e.Model, e.Timestamp);
  PutCommon(body, e);
  body["source"] = e.Source;
  body["input_tokens"] = e.InputTokens;
  body["output_tokens"] = e.OutputTokens;
  body["cached_input_tokens"] = e.CachedInputTokens;
  body["cache_creation_tokens"] = e.CacheCreationTokens;
  body["reasoning_output_tokens"] = e.ReasoningOutputTokens;
  body["estimated_cost_usd"] = e.EstimatedCostUSD;
  body["hosted_ai"] = true;
  return body;
}

// One POST under the metering deadline. A deadline or cancellation that cuts the
// reply's body is the step's failure like one that comes before the headers.
base::Result<platform::http::Response> Post(const base::Context& ctx, std::string_view path, const std::string& token,
                                              const Json& body) {
  // The deadline is read once, here, so replacing it later does not change a request already under
  // way.
  auto [call_ctx, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(g_timeout_ms.load()));
  platform::http::Request req;
  req.method = "POST";
  req.url = VornAPIURL(path);
  req.headers = {{"authorization", "Bearer " + token}, {"content-type", "application/json"}};
  req.body = json::Dump(body);
  auto resp = platform::http::Do(call_ctx, req);
  cancel();
  if (!resp) return base::Fail(resp.error());
  // Body errors of other kinds are let through; the callers then work from the status and whatever
  // text the response holds.
  if (resp->body_error && resp->body_error->IsContextError()) {
    return base::Fail(Error::Wrap(platform::http::RequestName(req.method, req.url), *resp->body_error));
  }
  return resp;
}

bool Success(int status) { return status >= 200 && status <= 299; }

}  // namespace

bool ShouldReportHostedUsage(const UsageEvent& event) {
  std::string provider = base::ToLower(base::TrimSpace(event.Provider));
  std::string key_source = base::ToLower(base::TrimSpace(event.KeySource));
  std::string model = base::ToLower(base::TrimSpace(event.Model));
  // Tested before the provider, so provider "vorn" with key source "user" is not metered although
  // the provider alone would be. Trimming and lower-casing make " User " count as well.
  if (key_source == "user" || base::Contains(model, ":free")) return false;
  return provider == "vorn" || key_source == "hosted";
}

std::string VornAPIURL(std::string_view path) {
  std::string root(base::TrimSpace(platform::env::Get("ZIDIRO_API_URL")));
  // Looked at after trimming, so a variable holding nothing but blanks also selects the built-in
  // base.
  if (root.empty()) root = std::string(kVornAPIBaseURL);
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root + std::string(path);
}

std::string FirstNonEmptyString(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    auto trimmed = base::TrimSpace(t);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

base::Result<std::string> PreflightVornHostedUsage(const base::Context& ctx, const UsageEvent& event) {
  if (!ShouldReportHostedUsage(event)) return std::string();
  std::string token = AccessToken();
  if (token.empty()) return std::string();

  auto resp = Post(ctx, "/quorvane/usage/quote", token, QuoteBody(event));
  if (!resp) return base::Fail(resp.error());
  int status = resp->status;
  VornUsageQuoteResponse q = DecodeQuote(resp->body);
  // Both are needed: a 2xx status with `allowed` false is a refusal, and `allowed` in a reply of
  // another status does not let the call through.
  if (Success(status) && q.allowed) return q.reservation_id;

  // A failing service (5xx, or an answer that is no quote at all) is not a refusal:
  // it must not read as an empty wallet.
  if (status >= 500 || !q.decoded) return base::Fail(base::Errorf("vorn usage quote failed with HTTP {}", status));

  std::string link = FirstNonEmptyString({q.billing_url, q.budget.upgrade_url});
  // The decision outranks the reason, and the reason outranks the error; a blank one is passed
  // over.
  std::string reason = FirstNonEmptyString({q.decision, q.reason, q.error});
  // Tested before the balance, so a reply that asks for approval and also shows a balance of 0 is
  // reported as needing approval.
  if (reason == "approval_required" || q.budget.premium_approval_required) {
    return base::Fail(Refusal(kApprovalRequired, link));
  }
  // The balance counts whatever the reason says: "budget_exceeded" with a balance of 0.5 is
  // reported as missing credits, with a balance of 12 as an exceeded budget.
  if (reason == "insufficient_credits" || q.budget.balance < 1) return base::Fail(Refusal(kCreditsRequired, link));
  // A 2xx answer that gets this far was readable but did not allow the call, so it is a refusal
  // even when its reason is unknown. A 403 with an unknown reason and a balance of 5 goes on to
  // the plain HTTP error.
  if (reason == "budget_exceeded" || Success(status)) return base::Fail(Refusal(kBudgetExceeded, link));
  return base::Fail(base::Errorf("vorn usage quote failed with HTTP {}", status));
}

base::Status ReportVornHostedUsage(const base::Context& ctx, const UsageEvent& event) {
  if (!ShouldReportHostedUsage(event)) return {};
  std::string token = AccessToken();
  if (token.empty()) return {};

  auto resp = Post(ctx, "/quorvane/usage/report", token, ReportBody(event));
  if (!resp) return base::Fail(resp.error());
  if (Success(resp->status)) return {};

  VornUsageReportResponse r = DecodeReport(resp->body);
  // Serves twice: it is compared with the refusal names below, and when none fits it becomes the
  // message itself. A 402 without error text or flags gives "vorn usage report failed with HTTP
  // 402".
  std::string text = !r.error.empty() ? r.error : fmt::format("vorn usage report failed with HTTP {}", resp->status);
  if (r.approval_required || text == "approval_required") return base::Fail(Refusal(kApprovalRequired, r.billing_url));
  if (r.budget_exceeded || text == "budget_exceeded") return base::Fail(Refusal(kBudgetExceeded, r.billing_url));
  if (r.insufficient_credits || text == "insufficient_credits") {
    return base::Fail(Refusal(kCreditsRequired, r.billing_url));
  }
  return base::Fail(Error(text));
}

// The exchange sets the new value and fetches the one it replaces in a single step. Nested objects
// must end in reverse order of their making, as locals do, or an outer value is restored too
// early.
ScopedHostedUsageTimeout::ScopedHostedUsageTimeout(std::chrono::milliseconds timeout)
    : saved_(std::chrono::milliseconds(g_timeout_ms.exchange(timeout.count()))) {}

ScopedHostedUsageTimeout::~ScopedHostedUsageTimeout() { g_timeout_ms.store(saved_.count()); }

}  // namespace quorvane::provider
