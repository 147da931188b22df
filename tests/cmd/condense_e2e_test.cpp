// A long conversation past the condensation threshold, through the real sidecar
// (`quorvane --stdio`) on the loopback model service: every turn reads another large
// file, so the newest messages, which condensation keeps word for word, hold the window
// over the threshold by themselves. A condensation that could not bring it under is not
// paid for again on the next turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "sidecar_process.hpp"
#include "support/audit_replies.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/program.hpp"

namespace quorvane::cmd {
namespace {

using base::Json;

constexpr int kFiles = 14;

TEST(Condensation, ASummaryThatLeavesTheWindowFullIsNotRequestedAgainOnTheNextTurn) {
  test::TempDir home("qv-condense-home");
  test::TempDir ws("qv-condense-ws");
  for (int i = 1; i <= kFiles; ++i) {
    std::string text;
    for (int w = 0; w < 900; ++w) text += "item" + std::to_string(i * 1000 + w) + (w % 12 == 11 ? "\n" : " ");
    ws.Write("f" + std::to_string(i) + ".txt", text);
  }
  // The model reads the files one per turn, then answers; a summary request gets a
  // short summary. What it was asked is kept in order: 'T' a turn, 'S' a summary.
  std::mutex mu;
  std::string asked;
  test::HttpServer model;
  test::AnswerAudits(model);
  model.SetHandler([&](const test::HttpRequest& r) {
    if (r.body.find("Your task is to create a detailed summary of the conversation so far") != std::string::npos) {
      std::lock_guard lock(mu);
      asked += 'S';
      nlohmann::json reply = {
          {"id", "sum"},
          {"choices",
           {{{"index", 0},
             {"finish_reason", "stop"},
             {"message", {{"role", "assistant"}, {"content", "The agent reads f1.txt onwards, one file a turn."}}}}}}};
      return test::HttpResponse::Json(200, reply.dump());
    }
    std::lock_guard lock(mu);
    asked += 'T';
    const int turn = static_cast<int>(std::count(asked.begin(), asked.end(), 'T'));
    if (turn > kFiles) return test::AnswerTurn("done", "All files read.");
    return test::ToolCallTurn("r" + std::to_string(turn), "read_file",
                              {{"path", "f" + std::to_string(turn) + ".txt"}});
  });
  ws.Write("config/providers.yaml",
           "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n"
           "    base_url: " + model.url() + "/v1\n"
           "    models:\n      - {id: mock-model, supports_tools: true}\n");
  home.Write(".quorvane/settings.json",
             R"({"provider":{"provider":"openai","model":"mock-model"},"auto_approval":{"enabled":true,"read_files":true}})");
  Sidecar side(home.path(), ws.path(),
               {"OPENAI_API_KEY=sk-e2e", "QUORVANE_ENABLE_PROJECT_ENV_LOCAL=1", "QUORVANE_COMPACT_PCT=8"});
  side.Send({{"id", "c"}, {"type", "create_session"}, {"payload", {{"session_id", "s1"}}}});
  ASSERT_EQ(side.Answer("c")["type"], "session_created") << side.Err();
  EXPECT_TRUE(side.Converse("m1", "read every file").empty());

  // Per turn: whether a summary was requested before it.
  std::vector<bool> summarised;
  {
    std::lock_guard lock(mu);
    bool pending = false;
    for (char c : asked) {
      if (c == 'S') pending = true;
      if (c == 'T') summarised.push_back(std::exchange(pending, false));
    }
  }
  ASSERT_EQ(summarised.size(), static_cast<size_t>(kFiles + 1));
  // The window passed the threshold, and condensation ran.
  EXPECT_NE(std::find(summarised.begin(), summarised.end(), true), summarised.end()) << asked;
  // It never ran on two turns in a row: a condensation that left the window full is
  // not repeated for the same history.
  for (size_t i = 1; i < summarised.size(); ++i) {
    EXPECT_FALSE(summarised[i - 1] && summarised[i]) << "turns " << i << " and " << i + 1 << ": " << asked;
  }
}

}  // namespace
}  // namespace quorvane::cmd
