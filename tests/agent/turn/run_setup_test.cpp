// What a run sets up around its model calls: the hosted-usage metering before and after
// each call, the provider network events passed on as agent events, and the
// provisional plan card of a complex task.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/sessions.hpp"
#include "agent/turn_loop.hpp"
#include "loop_fakes.hpp"
#include "provider/openai.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/scripted_provider.hpp"

namespace quorvane::agent {
namespace {

using nlohmann::json;
using provider::ChunkKind;
using provider::StreamChunk;

// The smallest stream that counts as an answered turn: one delta with the whole text, then the
// stop.
std::vector<StreamChunk> Answer(std::string text) {
  return {StreamChunk{.Type = ChunkKind::kContentBlockDelta, .Delta = std::move(text)},
          StreamChunk{.Type = ChunkKind::kMessageStop}};
}

// Runs a turn loop over a real session store in a temporary folder and a scripted model. The
// folder is declared first and so destroyed last, after the store that writes into it. The
// services hold plain pointers to the other members, and tests add usage tracking or an observer
// as they need them.
class RunSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sessions_ = std::make_unique<Sessions>(dir_.path() / "sessions");
    session_ = sessions_->CreateSession();
    services_.sessions = sessions_.get();
    services_.models = &model_;
  }
  // Collected values are dropped first, so Cards() describes the latest run alone. The run ID is
  // fixed, which lets a test spell out segment IDs and payload fields in full.
  base::Status Chat(const std::string& prompt) {
    values_.clear();
    return TurnLoop(services_).Chat(base::Context::Background(),
                                    ChatRequestInput{.SessionID = session_->ID(), .Content = prompt, .RunID = "run-1"},
                                    [this](const ChatValue& v) { values_.push_back(v); });
  }
  // Picks the progress cards out of the mixed callback values and keeps the order in which they
  // arrived.
  std::vector<protocol::TaskProgress> Cards() const {
    std::vector<protocol::TaskProgress> out;
    for (const auto& v : values_)
      if (const auto* p = std::get_if<protocol::TaskProgress>(&v)) out.push_back(*p);
    return out;
  }

  test::TempDir dir_{"qv-run-setup"};
  std::unique_ptr<Sessions> sessions_;
  session::SessionPtr session_;
  test::ScriptedProvider provider_;
  // FixedModel does not own the provider it is given, so the provider is declared before it and
  // outlives it.
  testing::FixedModel model_{&provider_, "openai"};
  RunServices services_;
  std::vector<ChatValue> values_;
};

// Each row plays one hosted call against a local service that answers the quote and the report. A
// refused quote must stop the run before the model is asked. A refused report fails the run
// although the model has already answered.
TEST_F(RunSetupTest, HostedCallsAreQuotedBeforeAndReportedAfter) {
  struct Case {
    const char* name;
    test::HttpResponse quote;
    test::HttpResponse report;
    bool want_ok;
    bool want_model_called;
    std::string want_error;  // a part of the run's error
  };
  const Case cases[] = {
      {"allowed and reported", test::HttpResponse::Json(200, R"({"allowed":true,"reservation_id":"res-7"})"),
       test::HttpResponse::Json(200, R"({"ok":true})"), true, true, ""},
      {"refused before the call",
       test::HttpResponse::Json(402, R"({"allowed":false,"reason":"insufficient_credits","billing_url":"https://billing.test/top-up"})"),
       test::HttpResponse::Json(200, "{}"), false, false, "https://billing.test/top-up"},
      {"refused after the call", test::HttpResponse::Json(200, R"({"allowed":true,"reservation_id":"res-8"})"),
       test::HttpResponse::Json(402, R"({"error":"budget_exceeded","billing_url":"https://billing.test/plan"})"), false,
       true, "https://billing.test/plan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::HttpServer service;
    // Both answers are queued in every row; after a refused quote the report's answer stays
    // unused, which the request count below confirms.
    service.Enqueue("/quorvane/usage/quote", c.quote);
    service.Enqueue("/quorvane/usage/report", c.report);
    test::ScopedEnv token("ZIDIRO_ACCESS_TOKEN", "account-token");
    // The service address belongs to this row's server, so the variable is set inside the loop and
    // restored when the row ends.
    test::ScopedEnv api("ZIDIRO_API_URL", service.url());
    provider::UsageTracker usage(nullptr);
    // The provider's name decides whether a call is metered: this one is, while the fixture's
    // "openai" is not, as the next test shows.
    model_.Name("vorn");
    services_.usage = &usage;
    // A new provider for each row keeps its request count at 0 or 1, and a stream left over by the
    // refused row cannot answer a later one. The fixture's model points at this local, so it is
    // set again in each row before Chat.
    test::ScriptedProvider model;
    model.AddStream(Answer("Done."));
    model_.Use(&model);

    auto st = Chat("hello");
    EXPECT_EQ(static_cast<bool>(st), c.want_ok) << (st ? "" : st.error().message());
    EXPECT_EQ(model.Requests().size(), c.want_model_called ? 1u : 0u);
    if (!c.want_ok) {
      EXPECT_NE(st.error().message().find(c.want_error), std::string::npos) << st.error().message();
      // The failure must also reach the user: the last card has the same text as the returned
      // error.
      ASSERT_FALSE(Cards().empty());
      EXPECT_EQ(Cards().back().Result, "ERROR");
      EXPECT_EQ(Cards().back().Status, st.error().message());
      // This holds for the refused report too, where the model did produce "Done." and the text
      // was not kept.
      EXPECT_EQ(session_->StateHandler().GetMessages().back().Role, "user");  // no answer stored
    }
    auto requests = service.Requests();
    ASSERT_GE(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/quorvane/usage/quote");
    if (c.want_model_called) {
      ASSERT_EQ(requests.size(), 2u);
      // The report carries the quote's reservation.
      auto body = json::parse(requests[1].body, nullptr, false);
      // With exceptions turned off, a body that is not JSON gives a discarded value, so the test
      // can fail with the body in its message.
      ASSERT_FALSE(body.is_discarded()) << requests[1].body;
      EXPECT_EQ(body.value("reservation_id", ""), json::parse(c.quote.body).value("reservation_id", "")) << requests[1].body;
    } else {
      // Without a model call there is nothing to report, so the quote is the sole request.
      EXPECT_EQ(requests.size(), 1u);
    }
  }
}

// The service is reachable and the token is set, so the missing requests come from the choice of
// provider and not from a lack of configuration.
TEST_F(RunSetupTest, UnmeteredCallsAskNoService) {
  test::HttpServer service;
  test::ScopedEnv token("ZIDIRO_ACCESS_TOKEN", "account-token");
  test::ScopedEnv api("ZIDIRO_API_URL", service.url());
  provider::UsageTracker usage(nullptr);
  services_.usage = &usage;  // provider "openai" with the user's own key: not metered
  provider_.AddStream(Answer("Done."));
  ASSERT_TRUE(Chat("hello"));
  EXPECT_EQ(service.RequestCount(), 0u);
}

// The first run succeeds while the folder is still good, so the later failures come from the
// swapped folder alone. A save error fails even a run that was answered, and it is appended to the
// error of a run that had already failed.
TEST_F(RunSetupTest, ARunWhoseSessionCannotBeSavedFailsNamingTheFile) {
  provider_.AddStream(Answer("Saved."));
  ASSERT_TRUE(Chat("hello"));
  // The folder of the session files is gone and a file stands in its place.
  const auto folder = dir_.path() / "sessions";
  // With a plain file at the folder's path, no session file can be created beneath it. This does
  // not depend on permissions, so it also fails for a privileged user.
  std::filesystem::rename(folder, dir_.path() / "sessions.old");
  dir_.Write("sessions", "not a folder");
  // The expected text stops at the colon, because the system's own reason follows and differs
  // between platforms.
  const std::string saving =
      "failed to save session \"" + session_->ID() + "\" to " + (folder / (session_->ID() + ".json")).string() + ": ";
  struct Case {
    const char* name;
    std::optional<base::Error> model_error;
    std::vector<std::string> want;  // parts of the run's error
  };
  const Case cases[] = {
      {"an answered run", std::nullopt, {saving}},
      {"a failed run keeps its own error first", base::Error("the model is down"), {"the model is down; ", saving}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Either the model call itself fails or it answers normally; the save fails in both cases.
    if (c.model_error) {
      provider_.AddError(*c.model_error);
    } else {
      provider_.AddStream(Answer("Lost?"));
    }
    auto st = Chat("again");
    ASSERT_FALSE(st);
    for (const auto& part : c.want) EXPECT_NE(st.error().message().find(part), std::string::npos) << st.error().message();
  }
}

// Uses the real client against a local server, since the events come from actual network requests.
// Starting and succeeding must be the first and last events, and each payload must name the
// provider, model, session and run.
TEST_F(RunSetupTest, ProviderNetworkEventsBecomeAgentEvents) {
  test::HttpServer server;
  server.Enqueue("/v1/chat/completions",
                 test::HttpResponse::Sse({test::SseEvent(R"({"choices":[{"index":0,"delta":{"content":"Hi."},"finish_reason":"stop"}]})"),
                                          test::SseEvent("[DONE]")}));
  // The base address ends in "/v1" and the client adds "/chat/completions", which gives the path
  // queued above.
  auto client = provider::NewOpenAIProvider("sk-test", "gpt-test", server.url() + "/v1", "", "", 0);
  testing::FixedModel model(client.get(), "openai", "gpt-test");
  services_.models = &model;
  testing::SeenObserver observer;
  services_.observer = &observer;
  ASSERT_TRUE(Chat("hello"));

  std::vector<std::pair<std::string, json>> events;
  {
    // The observer writes its list under this lock, so the copy is made under it as well; the
    // block releases it before the checks that follow.
    std::lock_guard lock(observer.mu);
    for (const auto& [type, session_id, payload] : observer.events) {
      EXPECT_EQ(session_id, session_->ID());
      // The payload is dumped and parsed again to get from the project's JSON type to the one
      // these checks use.
      events.emplace_back(type, json::parse(payload.dump()));
    }
  }
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().first, "provider_request_started");
  EXPECT_EQ(events.back().first, "provider_request_succeeded");
  for (const auto& [type, payload] : events) {
    EXPECT_EQ(payload.value("type", ""), type);
    EXPECT_EQ(payload.value("provider", ""), "openai");
    EXPECT_EQ(payload.value("model", ""), "gpt-test");
    EXPECT_EQ(payload.value("session_id", ""), session_->ID());
    EXPECT_EQ(payload.value("run_id", ""), "run-1");
    // The exact size pins the whole set of fields: adding or dropping one in the payload needs a
    // change here.
    EXPECT_EQ(payload.size(), 15u) << payload.dump();
  }
}

// The wording of the request alone brings the plan card, before any output of the model. The card
// must come first and have a lower sequence number than the next one.
TEST_F(RunSetupTest, AComplexTaskOpensWithAProvisionalPlan) {
  provider_.AddStream(Answer("Here is the overview."));
  ASSERT_TRUE(Chat("Analyze the architecture of this project"));
  auto cards = Cards();
  ASSERT_GE(cards.size(), 2u);
  const auto& plan = cards.front();
  EXPECT_EQ(plan.Event, "provisional_plan");
  EXPECT_EQ(plan.SegmentID, "run-1-provisional-plan");
  EXPECT_EQ(plan.TurnID, "run-1");
  EXPECT_EQ(plan.Status, "Planning project analysis...");
  EXPECT_EQ(plan.Summary, "Planning task");
  EXPECT_EQ(plan.Mode, "planning");
  EXPECT_EQ(plan.ChecklistSource, "provisional");
  EXPECT_TRUE(plan.IsActive);
  EXPECT_EQ(plan.Steps, (std::vector<std::string>{"Understand project purpose", "Map architecture and modules",
                                                  "Review key files and dependencies", "Identify risks and gaps",
                                                  "Summarize findings"}));
  EXPECT_GT(cards[1].Sequence, plan.Sequence);

  // A plain request gets no such card.
  provider_.AddStream(Answer("Hi."));
  ASSERT_TRUE(Chat("hello"));
  // Chat() cleared the earlier values, so a plan card found here could only come from the plain
  // request.
  for (const auto& c : Cards()) EXPECT_NE(c.Event, "provisional_plan");
}

}  // namespace
}  // namespace quorvane::agent
