// A command line that carries a token, as an editor meets it through the real sidecar
// (`quorvane --stdio`) on the loopback model service: the user's question shows the
// command as it will run, the program's logs (its diagnostics, the event logs in files)
// never show the token.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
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

TEST(CommandLog, ATokenOnACommandLineIsAskedAboutButNeverLogged) {
  test::TempDir home("qv-command-log-home");
  test::TempDir ws("qv-command-log-ws");
  test::HttpServer model;
  test::AnswerAudits(model);
  const std::string token = "sk-live-123";
  const std::string command = "curl -s -H \"Authorization: Bearer " + token + "\" http://127.0.0.1:1/ || true";
  model.Enqueue("/v1/chat/completions", test::ToolCallTurn("r1", "execute_command", {{"command", command}}));
  model.Enqueue("/v1/chat/completions", test::AnswerTurn("r2", "Called."));
  ws.Write("config/providers.yaml", "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n"
                                    "    base_url: " + model.url() + "/v1\n"
                                    "    models:\n      - {id: mock-model, supports_tools: true}\n");
  // Default approvals: the command is put to the user.
  home.Write(".quorvane/settings.json", R"({"provider":{"provider":"openai","model":"mock-model"}})");
  Sidecar side(home.path(), ws.path(), {"OPENAI_API_KEY=sk-e2e", "QUORVANE_ENABLE_PROJECT_ENV_LOCAL=1",
                                        "QUORVANE_DEBUG=1"});
  side.Send({{"id", "c"}, {"type", "create_session"}, {"payload", {{"session_id", "s1"}}}});
  ASSERT_EQ(side.Answer("c")["type"], "session_created") << side.Err();
  const auto questions = side.Converse("m1", "call the service");

  // The user saw what runs.
  bool shown = false;
  for (const auto& q : questions) shown |= q.dump().find(token) != std::string::npos;
  EXPECT_TRUE(shown) << (questions.empty() ? "no question" : questions.front().dump());
  // The log names the call with the token masked, and holds the token nowhere.
  const std::string log = side.Err();
  EXPECT_NE(log.find("Running tool execute_command: "), std::string::npos) << log;
  EXPECT_NE(log.find(R"(Authorization: ***)"), std::string::npos) << log;
  EXPECT_EQ(log.find(token), std::string::npos) << log;
  // So do the logs the program keeps in files: the tool calls' and the commands' events
  // name the command masked, the command's output log holds no token either.
  std::set<std::string> masked;
  for (const char* folder : {"events", "logs"}) {
    for (const auto& e : fs::recursive_directory_iterator(home.path() / ".quorvane" / folder)) {
      if (!e.is_regular_file()) continue;
      auto text = platform::ReadFile(e.path());
      ASSERT_TRUE(text) << e.path();
      EXPECT_EQ(text->find(token), std::string::npos) << e.path() << "\n" << *text;
      if (text->find("Authorization: ***") != std::string::npos) masked.insert(e.path().filename().string());
    }
  }
  EXPECT_EQ(masked, (std::set<std::string>{"tool_lifecycle.jsonl", "command_events.jsonl"}));
}

}  // namespace
}  // namespace quorvane::cmd
