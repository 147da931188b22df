// A session's plan after the process writing it was killed, through the real sidecar
// (`quorvane --stdio`) on the loopback model service: the next start leaves no
// temporary file of the unfinished write in the session's folder, and the plan there is
// a whole one.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "platform/fs.hpp"
#include "sidecar_process.hpp"
#include "support/audit_replies.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/program.hpp"

namespace quorvane::cmd {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

// The temporary files of unfinished plan writes in a session's folder.
std::vector<std::string> UnfinishedWrites(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".plan.json.tmp-")) out.push_back(name);
  }
  return out;
}

TEST(PlanCrash, AWriterKilledMidWriteLeavesNoTemporaryFileAfterTheNextStart) {
  test::TempDir home("qv-plan-crash-home");
  test::TempDir ws("qv-plan-crash-ws");
  test::HttpServer model;
  test::AnswerAudits(model);
  // The model adds tasks turn after turn: the plan is rewritten without pause.
  model.SetHandler([](const test::HttpRequest&) {
    std::vector<std::pair<std::string, Json>> calls;
    for (int i = 0; i < 20; ++i) calls.emplace_back("create_task", Json{{"title", "task " + std::to_string(i)}});
    return test::ToolCallsTurn("r", calls);
  });
  ws.Write("config/providers.yaml", "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n"
                                    "    base_url: " + model.url() + "/v1\n"
                                    "    models:\n      - {id: mock-model, supports_tools: true}\n");
  home.Write(".quorvane/settings.json", R"({"provider":{"provider":"openai","model":"mock-model"}})");
  const std::vector<std::string> env = {"OPENAI_API_KEY=sk-e2e", "QUORVANE_ENABLE_PROJECT_ENV_LOCAL=1"};
  const fs::path folder = home.path() / ".quorvane" / "sessions" / "s1";

  // Killed the moment a write is seen under way, until one was caught half-way.
  for (int attempt = 0; attempt < 20 && UnfinishedWrites(folder).empty(); ++attempt) {
    Sidecar side(home.path(), ws.path(), env);
    side.Send({{"id", "c"}, {"type", "create_session"}, {"payload", {{"session_id", "s1"}}}});
    ASSERT_EQ(side.Answer("c")["type"], "session_created") << side.Err();
    side.Send({{"id", "m"},
               {"type", "chat_message"},
               {"payload", {{"content", "plan everything"}, {"session_id", "s1"}, {"via", "cli"}}}});
    // After the first whole plan, the moment a rewrite is seen under way.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(folder / "plan.json") && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    while (UnfinishedWrites(folder).empty() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    side.Kill();
  }
  ASSERT_FALSE(UnfinishedWrites(folder).empty()) << "no write was caught half-way";

  // A clean start that opens the session again.
  {
    Sidecar side(home.path(), ws.path(), env);
    side.Send({{"id", "c"}, {"type", "create_session"}, {"payload", {{"session_id", "s1"}}}});
    ASSERT_EQ(side.Answer("c")["type"], "session_created") << side.Err();
    side.Send({{"id", "g"}, {"type", "get_tasks"}, {"payload", Json::object()}});
    const Json tasks = side.Answer("g")["payload"]["tasks"];
    EXPECT_TRUE(tasks.is_array()) << tasks.dump();
    EXPECT_EQ(UnfinishedWrites(folder), std::vector<std::string>{});
  }
  auto text = platform::ReadFile(folder / "plan.json");
  ASSERT_TRUE(text);
  auto plan = base::json::Parse(*text);
  ASSERT_TRUE(plan) << *text;
  EXPECT_TRUE(plan->is_array());
}

}  // namespace
}  // namespace quorvane::cmd
