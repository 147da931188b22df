// Shell commands under the default permissions as an editor meets them, through the real
// sidecar (`quorvane --stdio`) and the loopback model service: a line the rules cannot
// approve on their own is put to the user and runs once the user says yes; a plain one
// runs without a question.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "sidecar_process.hpp"
#include "support/audit_replies.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/program.hpp"

namespace quorvane::cmd {
namespace {

using base::Json;

TEST(CommandApprovalEndToEnd, LinesTheRulesCannotApproveRunOnceTheUserSaysYes) {
  test::TempDir home("qv-approve-home");
  test::TempDir ws("qv-approve-ws");
  // The model's turns, by how many tool answers its conversation holds.
  test::HttpServer model([](const test::HttpRequest& r) {
    auto results = test::ToolResults(r);
    switch (results.size()) {
      case 0:
        return test::ToolCallTurn("r0", "execute_command", {{"command", "echo $(printf 'sub%s' -ok-5)"}});
      case 1:
        return test::ToolCallTurn("r1", "execute_command", {{"command", "echo plain-ok"}});
      case 2:
        return test::ToolCallTurn("r2", "start_terminal", {{"command", "/bin/sh"}});
      case 3:
        return test::ToolCallTurn("r3", "send_input",
                                  {{"id", TerminalID(results[2])}, {"text", "echo $((6*7))\n"}});
      case 4:
        return test::ToolCallTurn("r4", "send_input", {{"id", TerminalID(results[2])}, {"text", "exit\n"}});
      default:
        return test::AnswerTurn("r5", "done");
    }
  });
  test::AnswerAudits(model);
  ws.Write("config/providers.yaml", "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n"
                                    "    base_url: " + model.url() + "/v1\n"
                                    "    models:\n      - {id: mock-model, supports_tools: true}\n");
  // No permissions file: the default rules (every command allowed but two). Commands are
  // approved by the settings where the rules approve them.
  home.Write(".quorvane/settings.json",
             R"({"provider":{"provider":"openai","model":"mock-model"},)"
             R"("auto_approval":{"enabled":true,"execute_all_commands":true}})");

  Sidecar side(home.path(), ws.path(), {"OPENAI_API_KEY=sk-e2e", "QUORVANE_ENABLE_PROJECT_ENV_LOCAL=1"});
  side.Send({{"id", "c"}, {"type", "create_session"}, {"payload", {{"session_id", "s1"}}}});
  ASSERT_EQ(side.Answer("c")["type"], "session_created") << side.Err();
  side.Send({{"id", "m1"}, {"type", "chat_message"}, {"payload", {{"content", "count"}, {"session_id", "s1"}}}});
  std::vector<std::string> questions;
  Json answer = side.AnswerYesUntil("m1", &questions);
  ASSERT_EQ(answer["payload"]["status"], "done") << answer.dump() << side.Err();

  auto reqs = model.Requests();
  ASSERT_EQ(reqs.size(), 6u) << side.Err();
  auto results = test::ToolResults(reqs.back());
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0], "sub-ok-5\n");
  EXPECT_EQ(results[1], "plain-ok\n");
  EXPECT_TRUE(results[2].starts_with("Terminal started. ID: ")) << results[2];
  EXPECT_EQ(results[3], "Input sent.");
  EXPECT_EQ(results[4], "Input sent.");

  // The substitution at the approval gate and then by the tool's consent (a plain yes at
  // the gate lets the call through it only), and the arithmetic typed into the terminal
  // the same way: the gate judges the input as the project's rules do.
  ASSERT_EQ(questions.size(), 4u);
  EXPECT_NE(questions[0].find("echo $(printf 'sub%s' -ok-5)"), std::string::npos) << questions[0];
  EXPECT_NE(questions[1].find("echo $(printf 'sub%s' -ok-5)"), std::string::npos) << questions[1];
  EXPECT_NE(questions[2].find("echo $((6*7))"), std::string::npos) << questions[2];
  EXPECT_NE(questions[3].find("echo $((6*7))"), std::string::npos) << questions[3];

  // The shell ran the arithmetic.
  auto shown = side.WaitFor([](const Json& l) {
    return l.value("type", "") == "command_event" && l.contains("payload") &&
           l["payload"].value("outputChunk", "").find("42") != std::string::npos;
  });
  EXPECT_TRUE(shown) << side.Err();
}

}  // namespace
}  // namespace quorvane::cmd
