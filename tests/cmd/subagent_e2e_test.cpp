// A sub-agent as an editor meets it through the real sidecar (`quorvane --stdio`) and the
// loopback model service: the model hands a goal to a researcher, which reads a file, is
// refused a write, reports completion, and the auditor accepts; the parent model then
// reads the result, and the editor sees the researcher's progress.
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

namespace quorvane::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;

test::HttpResponse ToolTurn(const std::string& tool, const Json& args) {
  Json call = {{"index", 0}, {"id", "call_" + tool}, {"type", "function"},
               {"function", {{"name", tool}, {"arguments", base::json::Dump(args)}}}};
  Json delta = {{"id", "r"}, {"choices", Json::array({{{"index", 0}, {"delta", {{"role", "assistant"}, {"tool_calls", Json::array({call})}}}}})}};
  return test::HttpResponse::Sse({test::SseEvent(base::json::Dump(delta)),
                                  test::SseEvent(R"({"id":"r","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"),
                                  test::SseEvent("[DONE]")});
}

test::HttpResponse TextTurn(const std::string& text) {
  Json delta = {{"id", "t"}, {"choices", Json::array({{{"index", 0}, {"delta", {{"content", text}}}}})}};
  return test::HttpResponse::Sse({test::SseEvent(base::json::Dump(delta)),
                                  test::SseEvent(R"({"id":"t","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"),
                                  test::SseEvent("[DONE]")});
}

// The content of the last tool message of a model request.
std::string LastToolResult(const test::HttpRequest& r) {
  std::string out;
  Json body = *base::json::Parse(r.body);
  for (const auto& m : body["messages"]) {
    if (m["role"] == "tool" && m["content"].is_string()) out = m["content"];
  }
  return out;
}

TEST(SubagentEndToEnd, AResearcherReadsIsRefusedAWriteAndItsAuditedResultReachesTheParent) {
  test::TempDir home("qv-sub-e2e-home");
  test::TempDir ws("qv-sub-e2e-ws");
  test::HttpServer model;
  test::AnswerAudits(model);
  ws.Write("config/providers.yaml", "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n"
                                    "    base_url: " + model.url() + "/v1\n"
                                    "    models:\n      - {id: mock-model, supports_tools: true}\n");
  home.Write(".quorvane/settings.json",
             R"({"provider":{"provider":"openai","model":"mock-model"},"auto_approval":{"enabled":true,"read_files":true,"edit_files":true}})");
  ws.Write("parser.txt", "the parser lives in src/parse.cpp\n");

  model.Enqueue("/v1/chat/completions",
                ToolTurn("start_subtask", {{"goal", "Find the parser"}, {"context", "see parser.txt"}, {"role", "researcher"}}));
  model.Enqueue("/v1/chat/completions", ToolTurn("read_file", {{"path", "parser.txt"}}));
  model.Enqueue("/v1/chat/completions", ToolTurn("write_file", {{"path", "notes.txt"}, {"content", "x"}}));
  model.Enqueue("/v1/chat/completions", TextTurn("TASK_COMPLETE: the parser is in src/parse.cpp"));
  model.Enqueue("/v1/chat/completions", TextTurn("The researcher found it."));

  Sidecar side(home.path(), ws.path(), {"OPENAI_API_KEY=sk-e2e", "QUORVANE_ENABLE_PROJECT_ENV_LOCAL=1"});
  side.Send({{"id", "c"}, {"type", "create_session"}, {"payload", {{"session_id", "s1"}}}});
  ASSERT_EQ(side.Answer("c")["type"], "session_created") << side.Err();
  side.Send({{"id", "m1"},
             {"type", "chat_message"},
             {"payload", {{"content", "where is the parser?"}, {"session_id", "s1"}, {"via", "cli"}}}});
  std::vector<std::string> questions;
  Json answer = side.AnswerYesUntil("m1", &questions);
  ASSERT_EQ(answer["payload"]["status"], "done") << answer.dump() << side.Err();
  // The parent's call to start the sub-agent was put to the editor.
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_NE(questions[0].find("start_subtask"), std::string::npos);

  auto reqs = model.Requests();
  ASSERT_EQ(reqs.size(), 5u) << side.Err();
  // The sub-agent read the file and was refused the write in plan mode.
  EXPECT_EQ(LastToolResult(reqs[2]), "the parser lives in src/parse.cpp\n");
  EXPECT_TRUE(LastToolResult(reqs[3]).starts_with("⚠️ Action denied: Tool 'write_file' is forbidden in PLAN MODE."))
      << LastToolResult(reqs[3]);
  EXPECT_FALSE(fs::exists(ws.path() / "notes.txt"));
  // The completion was audited against the goal.
  auto audits = model.Intercepted();
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_NE(audits[0].body.find("ORIGINAL GOAL: Find the parser"), std::string::npos);
  // The parent model reads the result.
  EXPECT_EQ(LastToolResult(reqs[4]), R"({"status":"success","summary":"the parser is in src/parse.cpp"})");

  // The child session reaches the disk with the researcher's prompt and its own goal.
  // Its writer saves it beside the turn, so it may land a moment after the answer.
  auto child_on_disk = [&] {
    for (const auto& e : fs::directory_iterator(home.path() / ".quorvane" / "sessions")) {
      if (e.path().extension() != ".json" || e.path().stem() == "s1") continue;
      auto text = platform::ReadFile(e.path());
      if (text && text->find("You are a specialized Research Agent.\\nGOAL: Find the parser") != std::string::npos) {
        return *text;
      }
    }
    return std::string();
  };
  const std::string subtask = "STARTING SUBTASK: Find the parser\\nContext: see parser.txt\\nPlease proceed.";
  std::string child_file = child_on_disk();
  for (auto limit = std::chrono::steady_clock::now() + 30s;
       child_file.find(subtask) == std::string::npos && std::chrono::steady_clock::now() < limit;
       child_file = child_on_disk()) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(child_file.empty());
  EXPECT_NE(child_file.find(subtask), std::string::npos);

  // The editor saw the researcher's progress in its colour, and its reply under s1.
  bool progress = false, reply = false;
  for (const auto& l : side.Lines()) {
    const Json& p = l.contains("payload") ? l["payload"] : Json();
    if (l["type"] == "task_progress" && p.value("agent_identifier", "") == "RESEARCHER" &&
        p.value("agent_color", "") == "#00AFFF") {
      progress = true;
    }
    if (l["type"] == "chat_update" && p.value("session_id", "") == "s1" && p.contains("message") &&
        p["message"].value("content", "") == "TASK_COMPLETE: the parser is in src/parse.cpp") {
      reply = true;
    }
  }
  EXPECT_TRUE(progress);
  EXPECT_TRUE(reply);
}

}  // namespace
}  // namespace quorvane::cmd
