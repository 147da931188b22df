// Usage and cost accounting: prices, de-duplication, the event window, per-model totals
// and prices from a provider registry that changes under the tracker.
#include "provider/usage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/json.hpp"
#include "config/providers.hpp"
#include "platform/env.hpp"
#include "support/http_server.hpp"

namespace quorvane::provider {
namespace {

using ::testing::AllOf;
using ::testing::DoubleNear;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::UnorderedElementsAre;

// Builds an event for session "s1" and leaves the key source, source, operation, timestamp and
// cost unset, so a test sees what Track fills in. The turn id matters most: Track counts a turn
// once, so tests that expect several requests must pass a different one each time.
UsageEvent Event(std::string turn, std::string provider, std::string model, int64_t input, int64_t output,
                 int64_t cached = 0) {
  UsageEvent e;
  e.SessionID = "s1";
  e.TurnID = std::move(turn);
  e.Provider = std::move(provider);
  e.Model = std::move(model);
  e.InputTokens = input;
  e.OutputTokens = output;
  e.CachedInputTokens = cached;
  return e;
}

// With a null registry the tracker can only use its built-in table, so these rows pin that table
// and the formula. Prices are per million tokens. In the deepseek-reasoner row 1,000,000 cached
// tokens exceed 100 input tokens; the uncached part must stop at zero, not go to -999,900 and pull
// the cost below 0.055.
TEST(UsageCost, FallbackPricesWithCachedInputAtATenth) {
  UsageTracker tracker(nullptr);
  struct Case {
    const char* provider;
    const char* model;
    int64_t input, output, cached;
    double want;
  } cases[] = {
      // 0.27 x 0.8 + 0.1 x 0.27 x 0.2 + 1.1 x 0.1
      {"deepseek", "deepseek-chat", 1'000'000, 100'000, 200'000, 0.3314},
      {"", "deepseek-chat", 1'000'000, 100'000, 200'000, 0.3314},
      {"openai", "gpt-4o", 1'000, 500, 0, 0.0075},
      {"anthropic", "claude-sonnet-4-20250514", 2'000'000, 0, 0, 6.0},
      // More cached than input: nothing is uncached, the cached part is still priced.
      {"deepseek", "deepseek-reasoner", 100, 0, 1'000'000, 0.055},
      {"gemini", "gemini-2.5-flash", 1'000'000, 1'000'000, 0, 0},  // free
      {"x", "no-such-model", 1'000'000, 1'000'000, 0, 0},          // unknown
  };
  for (const auto& c : cases) {
    // The cost is a sum of floating-point products, so it is compared within a tolerance, not for
    // equality.
    EXPECT_THAT(tracker.CalculateCost(c.provider, c.model, c.input, c.output, c.cached), DoubleNear(c.want, 1e-12))
        << c.model;
  }
  // The provider name "any" matches nothing, yet the model is found: the fallback table goes by
  // model id. The "gpt-4.1-mini" lookup below shows that sharing the beginning of a listed id is
  // not enough to get its price.
  auto [price, found] = tracker.LookupPricing("any", "gpt-4.1");
  EXPECT_TRUE(found);
  EXPECT_EQ(price, (ModelPricing{2.0, 8.0, false}));
  EXPECT_FALSE(tracker.LookupPricing("any", "gpt-4.1-mini").second);
}

TEST(UsageTrack, CountsEachTurnOnceAndPricesUnpricedEvents) {
  struct Case {
    const char* name;
    std::vector<UsageEvent> events;
    int64_t requests;
    int64_t input;
    double cost;
  };
  // Carries no cost, so Track computes one: 800,000 uncached tokens at 0.27 give 0.216, 200,000
  // cached at 0.027 give 0.0054 and 100,000 output at 1.1 give 0.11, together 0.3314.
  UsageEvent priced = Event("t1", "deepseek", "deepseek-chat", 1'000'000, 100'000, 200'000);
  // Differs from the first event only in its cost. Alone it keeps 1.25; after the first event it
  // is a repeat of turn "t1", so the total stays 0.3314, neither replaced by 1.25 nor raised to
  // 1.5814.
  UsageEvent preset = priced;
  preset.EstimatedCostUSD = 1.25;
  // Without a turn id, the run, model and time tell events apart. These two differ by a single
  // unit of timestamp, which is enough to count both, while the same event sent twice counts once.
  UsageEvent no_turn_a = Event("", "deepseek", "deepseek-chat", 10, 0);
  no_turn_a.RunID = "r1";
  no_turn_a.Timestamp = 1000;
  UsageEvent no_turn_b = no_turn_a;
  no_turn_b.Timestamp = 1001;
  UsageEvent other_turn = priced;
  other_turn.TurnID = "t2";
  std::vector<Case> cases = {
      {"priced from the table", {priced}, 1, 1'000'000, 0.3314},
      {"a cost already set is kept", {preset}, 1, 1'000'000, 1.25},
      {"the same turn twice counts once", {priced, priced}, 1, 1'000'000, 0.3314},
      {"the same turn id with other counts counts once", {priced, preset}, 1, 1'000'000, 0.3314},
      {"two turns count twice", {priced, other_turn}, 2, 2'000'000, 0.6628},
      {"no turn id, timestamps differ", {no_turn_a, no_turn_b}, 2, 20, 2 * 0.27 * 10 / 1e6},
      {"no turn id, same run, model and time", {no_turn_a, no_turn_a}, 1, 10, 0.27 * 10 / 1e6},
  };
  for (const auto& c : cases) {
    // Each case needs its own tracker: the cases reuse the same turn ids, and a shared tracker
    // would drop them as repeats.
    UsageTracker tracker(nullptr);
    UsageSnapshot last;
    for (const auto& e : c.events) last = tracker.Track(e);
    // All events belong to one session, so the snapshot Track returns, the session's and the
    // global one must agree. Track returns current totals even when its event was a repeat.
    for (const UsageSnapshot& s : {last, tracker.GetSessionUsage("s1"), tracker.GetGlobalUsage()}) {
      EXPECT_EQ(s.RequestCount, c.requests) << c.name;
      EXPECT_EQ(s.InputTokens, c.input) << c.name;
      EXPECT_THAT(s.EstimatedCostUSD, DoubleNear(c.cost, 1e-12)) << c.name;
      // Stops the test here if the list is empty, since the next lines index its first entry.
      ASSERT_EQ(s.Models.size(), 1u) << c.name;
      EXPECT_EQ(s.Models[0].RequestCount, c.requests) << c.name;
      EXPECT_THAT(s.Models[0].EstimatedCostUSD, DoubleNear(c.cost, 1e-12)) << c.name;
    }
    EXPECT_EQ(last.SessionID, "s1");
    EXPECT_EQ(tracker.GetGlobalUsage().SessionID, "");
  }
}

TEST(UsageTrack, FillsDefaultsAndKeepsSessionsApart) {
  UsageTracker tracker(nullptr);
  UsageEvent e = Event("t1", "openai", "gpt-4o", 100, 10);
  // An empty session id is filed under "default", which is then the name to read it back by.
  e.SessionID = "";
  UsageSnapshot s = tracker.Track(e);
  EXPECT_EQ(s.SessionID, "default");
  ASSERT_TRUE(s.LastEvent);
  EXPECT_EQ(s.LastEvent->SessionID, "default");
  EXPECT_EQ(s.LastEvent->Operation, "chat");
  EXPECT_EQ(s.LastEvent->Source, "estimated");

  UsageEvent other = Event("t2", "openai", "gpt-4o", 7, 3);
  other.SessionID = "s2";
  // Context size is a level, not a running total: the global snapshot takes the latest event's
  // value, while input tokens add up, 100 + 7 = 107.
  other.ContextTokens = 5000;
  other.ContextWindow = 128000;
  tracker.Track(other);
  EXPECT_EQ(tracker.GetSessionUsage("default").InputTokens, 100);
  EXPECT_EQ(tracker.GetSessionUsage("s2").InputTokens, 7);
  EXPECT_EQ(tracker.GetSessionUsage("s2").ContextWindow, 128000);
  EXPECT_EQ(tracker.GetGlobalUsage().InputTokens, 107);
  EXPECT_EQ(tracker.GetGlobalUsage().ContextTokens, 5000);  // the latest event's fill

  UsageSnapshot unknown = tracker.GetSessionUsage("nobody");
  // Asking for a session that was never tracked is no error: it gives zero totals under the
  // requested name.
  EXPECT_EQ(unknown, (UsageSnapshot{.SessionID = "nobody", .Source = "estimated"}));
}

TEST(UsageTrack, KeepsTheNewestHundredEventsWhileTotalsKeepEverything) {
  UsageTracker tracker(nullptr);
  UsageSnapshot s;
  // Tracks t0 to t104. The window holds 100 events, so the oldest five, t0 to t4, drop out and t5
  // becomes the front.
  for (int i = 0; i < 105; ++i) s = tracker.Track(Event("t" + std::to_string(i), "openai", "gpt-4o", 1, 1));
  ASSERT_EQ(s.Events.size(), 100u);
  EXPECT_EQ(s.Events.front().TurnID, "t5");
  EXPECT_EQ(s.Events.back().TurnID, "t104");
  EXPECT_EQ(s.LastEvent->TurnID, "t104");
  EXPECT_EQ(s.RequestCount, 105);
  EXPECT_EQ(s.InputTokens, 105);
  EXPECT_EQ(tracker.GetGlobalUsage().Events.size(), 100u);
  // A turn that left the window is still known and is not counted again.
  EXPECT_EQ(tracker.Track(Event("t0", "openai", "gpt-4o", 1, 1)).RequestCount, 105);
}

TEST(UsageTrack, ModelTotalsSplitByKeySourceAndMergeTheirSource) {
  UsageTracker tracker(nullptr);
  // Provider and model are the same for every event, so only the key source can split the totals.
  auto with = [](std::string turn, std::string key_source, std::string source) {
    UsageEvent e = Event(std::move(turn), "vorn", "gpt-4o", 10, 1);
    e.KeySource = std::move(key_source);
    e.Source = std::move(source);
    return e;
  };
  tracker.Track(with("a", "hosted", "actual"));
  tracker.Track(with("b", "hosted", "actual"));
  tracker.Track(with("c", "user", "actual"));
  // One estimated event is enough to turn the "user" total from "actual" to "estimated", though
  // its other event was actual. The "hosted" total is untouched.
  UsageSnapshot s = tracker.Track(with("d", "user", "estimated"));

  EXPECT_THAT(s.Models,
              UnorderedElementsAre(
                  AllOf(Field(&UsageModelTotal::KeySource, "hosted"), Field(&UsageModelTotal::Source, "actual"),
                        Field(&UsageModelTotal::RequestCount, 2), Field(&UsageModelTotal::ActualCount, 2)),
                  AllOf(Field(&UsageModelTotal::KeySource, "user"), Field(&UsageModelTotal::Source, "estimated"),
                        Field(&UsageModelTotal::ActualCount, 1), Field(&UsageModelTotal::EstimatedCount, 1))));
  EXPECT_EQ(s.Source, "estimated");  // a session's source starts as "estimated" and stays
  EXPECT_EQ(s.ActualCount, 3);
  EXPECT_EQ(s.EstimatedCount, 1);
}

TEST(UsageTrack, ConcurrentTrackersAndReadersLoseNothing) {
  UsageTracker tracker(nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is copied because the loop changes it while threads run; the tracker is
    // shared by reference. Turn ids such as "3-17" are unique across threads, so a total below 4 x
    // 200 = 800 means an update was lost, not a repeat dropped.
    threads.emplace_back([&tracker, t] {
      for (int i = 0; i < 200; ++i) {
        UsageEvent e = Event(fmt::format("{}-{}", t, i), "deepseek", "deepseek-chat", 1, 1);
        e.SessionID = "s" + std::to_string(t);
        tracker.Track(e);
        if (i % 50 == 0) (void)tracker.GetGlobalUsage();
      }
    });
  }
  // Every thread must finish before the totals are read, and a thread object destroyed without a
  // join would end the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(tracker.GetGlobalUsage().RequestCount, 800);
  EXPECT_EQ(tracker.GetSessionUsage("s3").RequestCount, 200);
}

TEST(UsageJson, SnapshotKeysAsClientsReadThem) {
  UsageTracker tracker(nullptr);
  UsageEvent e = Event("t1", "openai", "gpt-4o", 1000, 500);
  e.KeySource = "user";
  e.Source = "actual";
  e.Timestamp = 1700000000000;
  UsageSnapshot s = tracker.Track(e);
  // Compares the whole text, so key names, key order and omissions are all fixed. The event's zero
  // cached count and missing run id produce no key at all.
  EXPECT_EQ(
      base::json::Dump(ToJson(s)),
      R"({"sessionId":"s1","inputTokens":1000,"outputTokens":500,"estimatedCostUsd":0.0075,"requestCount":1,)"
      R"("actualCount":1,"estimatedCount":0,"source":"estimated","models":[{"provider":"openai","model":"gpt-4o",)"
      R"("keySource":"user","inputTokens":1000,"outputTokens":500,"estimatedCostUsd":0.0075,"requestCount":1,)"
      R"("actualCount":1,"estimatedCount":0,"source":"actual"}],"events":[{"sessionId":"s1","turnId":"t1",)"
      R"("provider":"openai","model":"gpt-4o","keySource":"user","inputTokens":1000,"outputTokens":500,)"
      R"("estimatedCostUsd":0.0075,"source":"actual","operation":"chat","timestamp":1700000000000}],)"
      R"("lastEvent":{"sessionId":"s1","turnId":"t1","provider":"openai","model":"gpt-4o","keySource":"user",)"
      R"("inputTokens":1000,"outputTokens":500,"estimatedCostUsd":0.0075,"source":"actual","operation":"chat",)"
      R"("timestamp":1700000000000}})");
  // An empty global snapshot leaves out the session id, events and last event, but still writes
  // "models" as an empty array.
  EXPECT_EQ(base::json::Dump(ToJson(UsageTracker(nullptr).GetGlobalUsage())),
            R"({"inputTokens":0,"outputTokens":0,"estimatedCostUsd":0,"requestCount":0,"actualCount":0,)"
            R"("estimatedCount":0,"source":"estimated","models":[]})");
}

// ---- prices from the registry ------------------------------------------------------------

config::ModelConfig Model(std::string id, double in, double out, bool free = false) {
  config::ModelConfig m;
  m.id = std::move(id);
  m.input_price = in;
  m.output_price = out;
  m.free = free;
  return m;
}

// Sets up a registry whose prices reveal which provider answered: "shared" is listed by two
// providers at different prices, and alpha's "deepseek-chat" differs from the built-in one.
class UsageRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the model-list request at the local server, before the registry is built.
    env_.Set("OPENROUTER_MODELS_URL", server_.url() + "/api/v1/models");
    config::ProvidersConfig catalog;
    auto& alpha = catalog.providers["alpha"];
    alpha.enabled = true;
    alpha.key = "k";
    alpha.models = {Model("shared", 1, 2), Model("deepseek-chat", 10, 20)};
    auto& beta = catalog.providers["beta"];
    // Enabled but without a key: its prices are still found, and its key source reads "none".
    beta.enabled = true;
    beta.models = {Model("shared", 5, 6), Model("beta-only", 3, 4)};
    auto& off = catalog.providers["off"];
    off.models = {Model("off-only", 7, 7)};  // disabled: never searched
    auto& openrouter = catalog.providers["openrouter"];
    openrouter.enabled = true;
    openrouter.key = "k";
    openrouter.models = {Model("vendor/model", 2, 4)};
    registry_ = std::make_unique<config::ProvidersManager>(std::move(catalog), config::ServiceAddresses{});
  }

  // Members are destroyed in reverse order, so the registry goes first, while the server and the
  // environment setting still exist.
  test::HttpServer server_;
  platform::env::ScopedEnv env_;
  std::unique_ptr<config::ProvidersManager> registry_;
};

TEST_F(UsageRegistry, RegistryPricesComeFirstThenTheFallbackTable) {
  UsageTracker tracker(registry_.get());
  struct Case {
    const char* provider;
    const char* model;
    bool found;
    ModelPricing want;
  } cases[] = {
      {"alpha", "deepseek-chat", true, {10, 20, false}},  // the registry wins over the table
      {"beta", "shared", true, {5, 6, false}},
      {"", "shared", true, {1, 2, false}},  // every provider, in display order
      {"", "beta-only", true, {3, 4, false}},
      {"beta", "deepseek-chat", true, {0.27, 1.1, false}},  // not in that provider: the table
      {"nobody", "shared", false, {}},
      {"off", "off-only", false, {}},
  };
  for (const auto& c : cases) {
    auto [price, found] = tracker.LookupPricing(c.provider, c.model);
    EXPECT_EQ(found, c.found) << c.provider << "/" << c.model;
    // Checked for misses too: a failed lookup must return a zero price, not one left from another
    // provider.
    EXPECT_EQ(price, c.want) << c.provider << "/" << c.model;
  }
}

TEST_F(UsageRegistry, PricesAndKeySourcesFollowCatalogueChanges) {
  UsageTracker tracker(registry_.get());
  EXPECT_EQ(tracker.KeySource("alpha"), "server");
  EXPECT_EQ(tracker.KeySource("beta"), "none");
  EXPECT_EQ(tracker.KeySource("nobody"), "");
  EXPECT_EQ(UsageTracker(nullptr).KeySource("alpha"), "");
  EXPECT_THAT(tracker.CalculateCost("openrouter", "vendor/model", 1'000'000, 0, 0), DoubleNear(2, 1e-12));
  // Checked before the sync, so that finding this model afterwards proves the sync added it.
  EXPECT_FALSE(tracker.LookupPricing("openrouter", "new/model:free").second);

  // The tracker is not rebuilt after this change or the sync below; it must ask the registry on
  // each call, not keep a copy.
  registry_->SetUserKey("beta", "user-key");
  EXPECT_EQ(tracker.KeySource("beta"), "user");

  // The free-model sync marks the listed model free and adds a new one.
  server_.Enqueue("/api/v1/models", test::HttpResponse::Json(200, R"({"data":[
                    {"id":"vendor/model","pricing":{"prompt":"0","completion":"0"}},
                    {"id":"new/model:free","name":"New","context_length":8192}]})"));
  ASSERT_TRUE(registry_->ForceRefreshOpenRouterFreeModels(base::Context::Background()));
  // The same call cost 2 before the sync.
  EXPECT_EQ(tracker.CalculateCost("openrouter", "vendor/model", 1'000'000, 0, 0), 0);
  auto [price, found] = tracker.LookupPricing("openrouter", "new/model:free");
  EXPECT_TRUE(found);
  EXPECT_TRUE(price.IsFree);
}

}  // namespace
}  // namespace quorvane::provider
