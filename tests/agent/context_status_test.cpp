// Context status and manual compaction against a loopback chat-completions server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/controller.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/workspace_tree.hpp"

namespace quorvane::agent {
namespace {

using testing::HasSubstr;

// A plain, unstreamed completion. Its content is a distinctive marker that can be searched for in
// the event and in the saved session file.
constexpr const char* kSummaryReply =
    R"({"id":"x","model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"SUMMARY-OF-OLD-TURNS"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1}})";

// A controller over a loopback model server with a 4000-token window. The controller is declared
// last and so is destroyed first, while the server, the configuration and the folders it works
// with still exist.
struct Fixture {
  test::TempHome home;
  test::TempWorkspace ws{true};
  test::HttpServer server;
  std::shared_ptr<Config> cfg = std::make_shared<Config>();
  std::unique_ptr<Controller> ctl;

  Fixture() {
    cfg->Provider = {.Provider = "openai", .APIKey = "k", .Model = "m-1", .BaseURL = server.url() + "/v1"};
    cfg->ContextWindow = 4000;
    cfg->SystemPrompt = "You are the agent.";
    auto c = NewController(cfg);
    // Not a fatal assertion, because those cannot be used in a constructor. On failure ctl stays
    // null, so each test checks it before use.
    EXPECT_TRUE(c.has_value());
    if (c) ctl = std::move(*c);
  }

  // Creates a session of n messages that alternate between user (even) and assistant (odd). The
  // numbered texts let a test look for one particular message later.
  session::SessionPtr SessionWith(size_t n) {
    auto s = ctl->GetSessions().CreateSession();
    std::vector<protocol::Message> msgs;
    for (size_t i = 0; i < n; ++i)
      msgs.push_back({.Role = i % 2 ? "assistant" : "user", .Content = "message number " + std::to_string(i)});
    s->StateHandler().SetMessages(msgs);
    return s;
  }
};

TEST(ContextStatus, EffectiveSettingsFeedThePolicyAndUnknownSessionsCountTheSystemPromptOnly) {
  struct Case {
    std::string name;
    config::ContextSettings block;
    bool want_auto;
    int64_t want_threshold, want_window;
  };
  // The second row shows that setting any one value makes the block count as set: auto-condense
  // drops from the default true to false, while the threshold of 70 and the window of 20 still
  // apply.
  const std::vector<Case> cases = {
      {"unset block", {}, true, 70, 20},
      {"only code index", {.enable_code_index = true}, false, 70, 20},
      {"explicit", {.auto_condense = true, .condense_threshold = 55, .sliding_window_size = 9}, true, 55, 9},
  };
  Fixture f;
  ASSERT_TRUE(f.ctl);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The controller shares this record and is not rebuilt between rows, so each status has to
    // read the settings afresh.
    f.cfg->Context = c.block;
    auto st = f.ctl->GetContextReporter().GetContextStatus("nobody");
    ASSERT_TRUE(st.EffectivePolicy.has_value());
    EXPECT_EQ(st.EffectivePolicy->AutoCondense, c.want_auto);
    EXPECT_EQ(st.CondenseThreshold, c.want_threshold);
    EXPECT_EQ(st.FallbackWindow, c.want_window);
    EXPECT_EQ(st.TokensMax, 4000);
    EXPECT_GT(st.TokensUsed, 0);
    EXPECT_FALSE(st.LastCompaction.has_value());
    EXPECT_EQ(st.CumulativeCost, 0);
    EXPECT_TRUE(st.CanManualCompact);
    ASSERT_TRUE(st.Checkpoint.has_value());
    // The status reports the checkpoint policy the settings actually give.
    EXPECT_EQ(st.Checkpoint->Enabled, EffectiveContextSettings(f.cfg->Context).enable_checkpoints);
  }
}

// Runs a 3-message history that needs no work, a 20-message one that is condensed and a 20-message
// one whose summary request fails, all through one controller.
TEST(ContextStatus, ManualCompactionOfShortLongAndFailingHistories) {
  Fixture f;
  ASSERT_TRUE(f.ctl);

  auto small = f.SessionWith(3);
  auto [st3, ev3] = f.ctl->GetContextReporter().CompactContextNow(base::Context::Background(), small->ID());
  EXPECT_FALSE(ev3.has_value());
  // Nothing was queued for the short history, and no request may be sent for it.
  EXPECT_EQ(f.server.RequestCount(), 0u);

  auto big = f.SessionWith(20);
  const auto file = f.home.ProductDir() / "sessions" / (big->ID() + ".json");
  f.server.Enqueue("/v1/chat/completions", test::HttpResponse::Json(200, kSummaryReply));
  auto [st, ev] = f.ctl->GetContextReporter().CompactContextNow(base::Context::Background(), big->ID());
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Event, "context_condensed");
  EXPECT_EQ(ev->TokensMax, 4000);
  EXPECT_EQ(ev->Summary, "SUMMARY-OF-OLD-TURNS");
  EXPECT_LT(ev->TokensAfter, ev->TokensBefore);
  EXPECT_TRUE(st.WasCondensed);
  EXPECT_EQ(st.TokensMax, 4000);
  // The status returned with the event already describes the shortened history.
  EXPECT_EQ(st.TokensUsed, ev->TokensAfter);
  EXPECT_LT(big->StateHandler().GetMessages().size(), 20u);
  // Compaction also has to reach the session's file: the summary is in it and an old message is
  // gone. Checking only the history in memory would miss a session that was never saved.
  const std::string saved = test::ReadAll(file);
  EXPECT_THAT(saved, HasSubstr("SUMMARY-OF-OLD-TURNS"));
  EXPECT_THAT(saved, testing::Not(HasSubstr("\"message number 2\"")));
  // Read before the failing case below, which sends another request and would replace the last
  // one.
  auto req = nlohmann::json::parse(f.server.LastRequest().body);
  EXPECT_EQ(req["model"], "m-1");
  EXPECT_EQ(req["max_tokens"], 4000);

  auto failing = f.SessionWith(20);
  f.server.Enqueue("/v1/chat/completions",
                   test::HttpResponse::Json(400, R"({"error":{"message":"bad request here","type":"x"}})"));
  auto [fst, fev] = f.ctl->GetContextReporter().CompactContextNow(base::Context::Background(), failing->ID());
  // A failed compaction still yields an event. It carries the error and equal token counts before
  // and after, since nothing was removed.
  ASSERT_TRUE(fev.has_value());
  EXPECT_EQ(fev->Event, "context_compaction_failed");
  EXPECT_FALSE(fev->Error.empty());
  EXPECT_EQ(fev->TokensBefore, fev->TokensAfter);
  EXPECT_EQ(failing->StateHandler().GetMessages().size(), 20u);  // the history is kept
  ASSERT_TRUE(fst.LastCompaction.has_value());
  EXPECT_EQ(*fst.LastCompaction, *fev);
  // A separate status query must still report the failure, so it is remembered for the session and
  // not only returned once.
  auto later = f.ctl->GetContextReporter().GetContextStatus(failing->ID());
  ASSERT_TRUE(later.LastCompaction.has_value());
  EXPECT_EQ(later.LastCompaction->Event, "context_compaction_failed");
}

}  // namespace
}  // namespace quorvane::agent
