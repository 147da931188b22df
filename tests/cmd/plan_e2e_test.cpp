// A plan from request to implementation, as an editor drives the real sidecar
// (`quorvane --stdio`) against the loopback model service: the model submits a plan,
// the user approves it, the model creates tasks, "/implement" hands the session over,
// and typed prompts pull in files and command output while a workflow's input does not.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/program.hpp"
#include "sidecar_process.hpp"

namespace quorvane::cmd {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

// The model's turns: tool calls, or a plain answer.
test::HttpResponse CallsTurn(const std::vector<std::pair<std::string, Json>>& calls) {
  return test::ToolCallsTurn("r", calls);
}
test::HttpResponse TextTurn(const std::string& text) { return test::AnswerTurn("t", text); }

Json Chat(const std::string& id, const std::string& content) {
  return {{"id", id}, {"type", "chat_message"}, {"payload", {{"content", content}, {"session_id", "s1"}, {"via", "cli"}}}};
}

// The system prompt (the first system message; decisions on plans are system messages
// of the history) and the last user message of a model request.
std::pair<std::string, std::string> PromptOf(const test::HttpRequest& r) {
  Json body = *base::json::Parse(r.body);
  std::string system, user;
  for (const auto& m : body["messages"]) {
    if (!m["content"].is_string()) continue;
    if (m["role"] == "system" && system.empty()) system = m["content"];
    if (m["role"] == "user") user = m["content"];
  }
  return {system, user};
}

// A session file once it holds every one of `parts`: sessions are saved in the
// background, so the file may lag the events by a moment. The last content read when it
// never does.
std::optional<std::string> SessionFileHolding(const std::filesystem::path& path,
                                              std::initializer_list<std::string_view> parts) {
  std::optional<std::string> text;
  for (int i = 0; i < 200; ++i) {
    auto r = platform::ReadFile(path);
    if (r) text = *r;
    if (text && std::ranges::all_of(parts, [&](auto p) { return text->find(p) != std::string::npos; })) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return text;
}

size_t Occurrences(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(PlanEndToEnd, PlanApproveTasksHandOverAndTypedInjections) {
  test::TempDir home("qv-plan-e2e-home");
  test::TempDir ws("qv-plan-e2e-ws");
  test::HttpServer model;
  ws.Write("config/providers.yaml", "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n"
                                    "    base_url: " + model.url() + "/v1\n"
                                    "    models:\n      - {id: mock-model, supports_tools: true}\n");
  home.Write(".quorvane/settings.json",
             R"({"provider":{"provider":"openai","model":"mock-model"},"auto_approval":{"enabled":true,"edit_files":true}})");
  ws.Write("notes.txt", "remember the login spec\n");
  Sidecar side(home.path(), ws.path(), {"OPENAI_API_KEY=sk-e2e", "QUORVANE_ENABLE_PROJECT_ENV_LOCAL=1"});
  side.Send({{"id", "c"}, {"type", "create_session"}, {"payload", {{"session_id", "s1"}}}});
  ASSERT_EQ(side.Answer("c")["type"], "session_created") << side.Err();

  // 1. The model submits a plan.
  model.Enqueue("/v1/chat/completions",
                CallsTurn({{"submit_plan", {{"title", "Login page"}, {"content", "# Login page\n1. Form\n2. Api\n"}}}}));
  model.Enqueue("/v1/chat/completions", TextTurn("Plan submitted."));
  side.Send(Chat("m1", "Create a plan for the login page"));
  ASSERT_EQ(side.Answer("m1")["payload"]["status"], "done") << side.Err();
  auto with_artifact = side.WaitFor([](const Json& l) {
    return l["type"] == "chat_update" && l["payload"]["message"].contains("artifacts");
  });
  ASSERT_TRUE(with_artifact);
  Json artifact = (*with_artifact)["payload"]["message"]["artifacts"][0];
  EXPECT_EQ(artifact["type"], "implementation_plan");

  // 2. The user approves it.
  side.Send({{"id", "d"},
             {"type", "plan_decision"},
             {"payload", {{"session_id", "s1"}, {"artifact_id", artifact["id"]}, {"path", artifact["path"]},
                          {"decision", "approve"}}}});
  Json decided = side.Answer("d");
  EXPECT_EQ(decided["type"], "plan_decision_result");
  EXPECT_EQ(decided["payload"]["decision"], "implement");
  EXPECT_EQ(decided["payload"]["planApproved"], true);
  const fs::path sessions = home.path() / ".quorvane" / "sessions";
  auto session_file = SessionFileHolding(sessions / "s1.json", {R"("plan_approved": true)", "Plan decision for artifact"});
  ASSERT_TRUE(session_file);
  EXPECT_NE(session_file->find(R"("plan_approved": true)"), std::string::npos);
  EXPECT_NE(session_file->find("Plan decision for artifact " + artifact["id"].get<std::string>()), std::string::npos);

  // 3. The model creates two tasks; the board lists them; the next request carries the
  // plan twice.
  model.Enqueue("/v1/chat/completions", CallsTurn({{"create_task", {{"title", "Build form"}, {"priority", 2}}},
                                                   {"create_task", {{"title", "Wire api"}, {"priority", 1}}}}));
  model.Enqueue("/v1/chat/completions", TextTurn("Created two tasks."));
  side.Send(Chat("m2", "create the tasks"));
  ASSERT_EQ(side.Answer("m2")["payload"]["status"], "done") << side.Err();
  side.Send({{"id", "g1"}, {"type", "get_tasks"}, {"payload", Json::object()}});
  Json tasks = side.Answer("g1")["payload"]["tasks"];
  ASSERT_EQ(tasks.size(), 2u) << tasks.dump();
  EXPECT_EQ(tasks[0]["title"], "Build form");
  EXPECT_EQ(tasks[1]["id"], "2");
  // The board moves a task; an unknown one is named.
  side.Send({{"id", "col"}, {"type", "set_column"}, {"payload", {{"taskId", "1"}, {"column", "in_progress"}}}});
  EXPECT_EQ(side.Answer("col")["payload"]["success"], true);
  side.Send({{"id", "col9"}, {"type", "set_column"}, {"payload", {{"taskId", "9"}, {"column", "done"}}}});
  EXPECT_EQ(side.Answer("col9")["error"], "task 9 not found");
  auto requests = model.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(Occurrences(PromptOf(requests[3]).first, "=== 🧭 MASTER PLAN (AUTONOMOUS MODE) ===\n[ ] 1. Build form [HIGH]\n"),
            2u);
  EXPECT_EQ(*base::json::Parse(*platform::ReadFile(home.path() / ".quorvane/sessions/s1/plan.json")),
            *base::json::Parse(R"([{"id":"1","title":"Build form","status":"active","priority":2,"column":"in_progress",
                "created_by":"agent","retry_count":0,"max_retries":0,"timeout_seconds":0},
               {"id":"2","title":"Wire api","status":"pending","priority":1,"column":"backlog","created_by":"agent",
                "retry_count":0,"max_retries":0,"timeout_seconds":0}])"));
  const std::string plan_before = *platform::ReadFile(sessions / "s1" / "plan.json");

  // 4. "/implement": a new session with the hand-over and the open work as to-dos.
  model.Enqueue("/v1/chat/completions",
                test::HttpResponse::Json(200, R"({"id":"h","choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":"{\"discoveries\":[\"form exists\"],\"relevant_files\":[\"login.ts\"],\"implementation\":\"Wire it.\"}"}}]})"));
  side.Send(Chat("m3", "/implement"));
  ASSERT_EQ(side.Answer("m3")["payload"]["status"], "done") << side.Err();
  auto started = side.WaitFor([](const Json& l) {
    return l["type"] == "chat_update" &&
           base::StartsWith(l["payload"]["message"].value("content", ""), "🚀 **Implementation Session Started**");
  });
  ASSERT_TRUE(started) << side.Err();
  const std::string next_id = (*started)["payload"]["session_id"];
  EXPECT_NE(next_id, "s1");
  auto next_file = SessionFileHolding(sessions / (next_id + ".json"),
                                      {"## Implementation Handover", R"("text": "Build form")", R"("text": "Wire api")"});
  ASSERT_TRUE(next_file);
  EXPECT_NE(next_file->find("## Implementation Handover"), std::string::npos);
  EXPECT_NE(next_file->find(R"("text": "Build form")"), std::string::npos) << *next_file;  // active: carried
  EXPECT_NE(next_file->find(R"("text": "Wire api")"), std::string::npos);
  side.Send({{"id", "g2"}, {"type", "get_tasks"}, {"payload", Json::object()}});
  EXPECT_EQ(side.Answer("g2")["payload"]["tasks"], Json::array());
  EXPECT_EQ(*platform::ReadFile(sessions / "s1" / "plan.json"), plan_before);

  // 5. Typed text pulls in a file and a command's output.
  model.Enqueue("/v1/chat/completions", TextTurn("Read them."));
  side.Send(Chat("m4", "@notes.txt !{echo hi}"));
  ASSERT_EQ(side.Answer("m4")["payload"]["status"], "done") << side.Err();
  std::string user = PromptOf(model.Requests().back()).second;
  EXPECT_NE(user.find("**Content of @notes.txt:**\n```\nremember the login spec\n\n```"), std::string::npos) << user;
  EXPECT_NE(user.find("**Output of !{echo hi} (success):**\n```\nhi\n\n```"), std::string::npos) << user;
  EXPECT_TRUE(side.WaitFor([](const Json& l) {
    return l["type"] == "chat_update" && l["payload"]["message"].value("content", "") == "📎 Injected file content: @notes.txt";
  }));

  // 6. A workflow's input is not typed text: its snippet never runs.
  model.SetHandler([](const test::HttpRequest&) { return TextTurn("Reviewed."); });
  const size_t before = model.RequestCount();
  side.Send(Chat("m5", "/code-review !{touch made-by-snippet}"));
  ASSERT_EQ(side.Answer("m5")["payload"]["status"], "done") << side.Err();
  EXPECT_GT(model.RequestCount(), before);
  EXPECT_FALSE(fs::exists(ws.path() / "made-by-snippet"));
  bool snippet_seen = false;
  for (const auto& r : model.Requests()) snippet_seen = snippet_seen || base::Contains(r.body, "!{touch made-by-snippet}");
  EXPECT_TRUE(snippet_seen);  // the text reached the model as written
}

}  // namespace
}  // namespace quorvane::cmd
