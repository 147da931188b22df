// The words of a command line reach their place as typed, through the real executable:
// prompt words reach the model unchanged (brackets, commas, quotes, words named like
// commands) in every form of the prompt commands, and a settings key named like a
// command is read as a key.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "cli_process.hpp"
#include "platform/process.hpp"
#include "platform/websocket.hpp"
#include "support/audit_replies.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/program.hpp"

namespace quorvane::cmd {
namespace {

using base::Json;

// The content of the last user message of a model request.
std::string LastUserMessage(const test::HttpRequest& r) {
  std::string out;
  auto body = base::json::Parse(r.body);
  if (!body) return out;
  for (const auto& m : (*body)["messages"]) {
    if (m["role"] == "user" && m["content"].is_string()) out = m["content"];
  }
  return out;
}

TEST(PromptWords, ReachTheModelAsTyped) {
  test::HttpServer model([](const test::HttpRequest&) { return test::AnswerTurn("a", "ok"); });
  test::AnswerAudits(model);
  test::TempDir home("qv-words-home");
  test::TempDir ws("qv-words-ws");
  ws.Write("config/providers.yaml", "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n"
                                    "    base_url: " + model.url() + "/v1\n"
                                    "    models:\n      - {id: mock-model, supports_tools: true}\n");
  home.Write(".quorvane/settings.json", R"({"provider":{"provider":"openai","model":"mock-model"}})");
  const std::vector<std::string> env{"OPENAI_API_KEY=sk-words", "QUORVANE_ENABLE_PROJECT_ENV_LOCAL=1"};
  uint16_t port = 0;
  auto started = test::StartListeningDaemon(QV_BINARY, home.path(), ws.path(), env, port);
  test::Program& daemon = *started;
  ASSERT_TRUE(daemon.WaitFor("Listening on :" + std::to_string(port))) << daemon.Err();

  const std::string review_tail =
      ". Prioritize bugs, regressions, security risks, and missing tests. Return findings first with file and line "
      "references where possible.";
  struct Case {
    std::vector<std::string> args;
    std::string prompt;  // what the model receives
  };
  const Case cases[] = {
      {{"[WIP]", "fix", "the", "parser"}, "[WIP] fix the parser"},
      {{"sort", "[3,1,2]", "now"}, "sort [3,1,2] now"},
      {{"run", "sort", "[3,1,2]", "now"}, "sort [3,1,2] now"},
      {{"chat", "[a,b]", "and", "[]"}, "[a,b] and []"},
      {{"-c", "theme=light", "[x]", "y,z"}, "[x] y,z"},
      {{"--", "[--json]", "a,b"}, "[--json] a,b"},
      {{"run", "--", "-c", "[1,2]"}, "-c [1,2]"},
      {{"chat", "-c", "theme=light", "--", "say \"hi\", 'there'"}, "say \"hi\", 'there'"},
      {{"run", "{a,b}", "[", "]", "\"[q]\"", "a,,b"}, "{a,b} [ ] \"[q]\" a,,b"},
      // Words named like commands, after the first word.
      {{"explain", "how", "run", "and", "config", "work"}, "explain how run and config work"},
      {{"run", "check", "the", "config", "and", "auth"}, "check the config and auth"},
      {{"chat", "review", "the", "version"}, "review the version"},
      {{"review", "[src/a.cpp,src/b.cpp]", "mcp"}, "Review [src/a.cpp,src/b.cpp] mcp" + review_tail},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.args);
    platform::ProcessOptions o;
    o.args = {QV_BINARY, "-s", "127.0.0.1:" + std::to_string(port), "-i", "words-" + std::to_string(n++)};
    o.args.insert(o.args.end(), c.args.begin(), c.args.end());
    o.extra_env = {"HOME=" + home.path().string(), "ASAN_OPTIONS=detect_leaks=0"};
    o.dir = ws.path().string();
    o.timeout = std::chrono::seconds(60);
    const size_t before = model.RequestCount();
    auto r = platform::RunProcess(base::Context::Background(), std::move(o));
    ASSERT_TRUE(r) << label;
    EXPECT_EQ(r->exit_code, 0) << label << ": " << r->stderr_text;
    auto reqs = model.Requests();
    ASSERT_GT(reqs.size(), before) << label << ": " << r->stderr_text;
    EXPECT_EQ(LastUserMessage(reqs.back()), c.prompt) << label;
  }
}

class SettingsKeys : public CliProcessTest {};

// Every top-level settings key, command names among them, reads as its own section.
TEST_F(SettingsKeys, EachTopLevelKeyIsReadAsAKey) {
  auto all = Qv({"config", "get"});
  ASSERT_EQ(all.code, 0) << all.err;
  json tree = json::parse(all.out, nullptr, false);
  ASSERT_TRUE(tree.is_object()) << all.out;
  ASSERT_GT(tree.size(), 5u);
  for (const auto& [key, value] : tree.items()) {
    auto one = Qv({"config", "get", key});
    EXPECT_EQ(one.code, 0) << key << ": " << one.err;
    EXPECT_EQ(json::parse(one.out, nullptr, false), value) << key << ":\n" << one.out;
  }
  // A command's name that is no key is a missing key, not that command.
  for (const char* word : {"account", "login", "version", "run"}) {
    auto r = Qv({"config", "get", word});
    EXPECT_EQ(r.code, 1) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_EQ(r.err, "setting \"" + std::string(word) + "\" not found\n") << word;
  }
}

}  // namespace
}  // namespace quorvane::cmd
