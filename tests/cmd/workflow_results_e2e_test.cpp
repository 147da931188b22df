// A workflow's steps work on one target and their results reach the user whole: through
// the real sidecar (`quorvane --stdio`) on a scripted loopback model, each step after the
// first is asked with the target and the earlier steps' findings, the report keeps every
// step's whole answer, and the session that ran the workflow keeps it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/fs.hpp"
#include "sidecar_process.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/program.hpp"

namespace quorvane::cmd {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

// The last user message of a model request.
std::string LastUserText(const test::HttpRequest& r) {
  auto body = base::json::Parse(r.body);
  std::string out;
  if (!body || !body->is_object()) return out;
  for (const auto& m : body->value("messages", Json::array())) {
    if (m.value("role", "") == "user" && m["content"].is_string()) out = m["content"].get<std::string>();
  }
  return out;
}

// A finding far longer than a line: the marker, then 400 characters, then its end.
std::string Finding(const std::string& marker) { return marker + " " + std::string(400, 'x') + " END-OF-" + marker; }

TEST(WorkflowResults, LaterStepsGetTheTargetAndFindingsAndTheWholeReportIsKept) {
  test::TempDir home("qv-wf-home");
  test::TempDir ws("qv-wf-ws");
  test::HttpServer model;
  // Each step answers with a finding named after its order.
  std::mutex mu;
  int step = 0;
  model.SetHandler([&](const test::HttpRequest& r) {
    if (!base::Contains(r.path, "chat/completions")) return test::AnswerTurn("x", "{}");
    std::lock_guard lock(mu);
    ++step;
    return test::AnswerTurn("s", Finding("FINDING-" + std::to_string(step)));
  });
  home.Write(".quorvane/settings.json", R"({"provider":{"provider":"openai","model":"mock-model"}})");
  home.Write(".quorvane/providers.yaml", "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n"
                                        "    base_url: " + model.url() + "/v1\n"
                                        "    models:\n      - {id: mock-model, supports_tools: true}\n");
  Sidecar side(home.path(), ws.path(), {"OPENAI_API_KEY=sk-wf", "QUORVANE_DISABLE_OPENROUTER_MODEL_SYNC=1"});
  side.Send({{"id", "c"}, {"type", "create_session"}, {"payload", {{"session_id", "s1"}}}});
  ASSERT_EQ(side.Answer("c")["type"], "session_created") << side.Err();
  side.Send({{"id", "w"},
             {"type", "chat_message"},
             {"payload", {{"content", "/code-review src/login.cpp TARGET-42"}, {"session_id", "s1"}, {"via", "cli"}}}});
  ASSERT_EQ(side.Answer("w", 120s)["payload"]["status"], "done") << side.Err();
  auto report = side.WaitFor([](const Json& l) {
    return l["type"] == "chat_update" &&
           base::Contains(l["payload"]["message"].value("content", ""), "Workflow Completed");
  });
  ASSERT_TRUE(report) << side.Err();

  // The four steps of /code-review asked the model, each after the first with the
  // target and every earlier finding whole.
  std::vector<std::string> asked;
  for (const auto& r : model.Requests()) {
    if (base::Contains(r.path, "chat/completions")) asked.push_back(LastUserText(r));
  }
  ASSERT_EQ(asked.size(), 4u);
  for (size_t i = 0; i < asked.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i + 1));
    EXPECT_TRUE(base::Contains(asked[i], "TARGET-42")) << asked[i];
    for (size_t earlier = 1; earlier <= i; ++earlier) {
      EXPECT_TRUE(base::Contains(asked[i], "END-OF-FINDING-" + std::to_string(earlier))) << asked[i];
    }
  }

  // The report holds every step's whole answer, the final one too.
  const std::string text = (*report)["payload"]["message"]["content"];
  for (int i = 1; i <= 4; ++i) EXPECT_TRUE(base::Contains(text, Finding("FINDING-" + std::to_string(i)))) << text;
  EXPECT_FALSE(base::Contains(text, "(truncated)")) << text;
  EXPECT_EQ((*report)["payload"]["session_id"], "s1");

  // The session that ran it keeps the command and the report: a resumed session shows it.
  side.Send({{"id", "g"}, {"type", "get_session"}, {"payload", {{"session_id", "s1"}}}});
  const std::string kept = side.Answer("g").dump();
  EXPECT_TRUE(base::Contains(kept, "/code-review src/login.cpp TARGET-42")) << kept;
  EXPECT_TRUE(base::Contains(kept, "END-OF-FINDING-4")) << kept;
  std::string file;
  for (int i = 0; i < 100 && !base::Contains(file, "END-OF-FINDING-4"); ++i) {
    file = platform::ReadFile(home.path() / ".quorvane" / "sessions" / "s1.json").value_or("");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(base::Contains(file, "END-OF-FINDING-4")) << file;
}

}  // namespace
}  // namespace quorvane::cmd
