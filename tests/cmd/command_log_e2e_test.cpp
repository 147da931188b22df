// The files a command leaves, as an editor meets them through the real sidecar
// (`quorvane --stdio`) on the loopback model service: a command line that carries a
// token is shown whole in the user's question but masked in the program's logs (its
// diagnostics, the event logs in files, the permission audit and its listing); a
// command that prints without end leaves a bounded log; and what a run writes under
// ~/.quorvane is the user's alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "paths/paths.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "sidecar_process.hpp"
#include "support/audit_replies.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/program.hpp"
#include "support/workspace_tree.hpp"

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
  // Default approvals: the command is put to the user. The audit already holds an entry
  // an older version wrote whole.
  home.Write(".quorvane/settings.json", R"({"provider":{"provider":"openai","model":"mock-model"}})");
  home.Write(".quorvane/permissions.json",
             R"({"rules":[],"audit":[{"timestamp":1,"tool":"execute_command",)"
             R"("target":"curl -H 'Authorization: Bearer sk-old-456' u","decision":"allow","source":"user"}]})");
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

  // The audit of the answer, in the file and as `permissions list` prints it: masked,
  // the older entry too.
  auto audit = platform::ReadFile(home.path() / ".quorvane" / "permissions.json");
  ASSERT_TRUE(audit);
  platform::ProcessOptions list;
  list.args = {QV_BINARY, "permissions", "list"};
  list.extra_env = {"HOME=" + home.path().string(), "ASAN_OPTIONS=detect_leaks=0"};
  auto listed = platform::RunProcess(base::Context::Background(), list);
  ASSERT_TRUE(listed && listed->exit_code == 0) << (listed ? listed->stderr_text : listed.error().message());
  for (const std::string& text : {*audit, listed->stdout_text}) {
    EXPECT_EQ(text.find(token), std::string::npos) << text;
    EXPECT_EQ(text.find("sk-old-456"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(curl -s -H \"Authorization: ***\" http://127.0.0.1:1/ || true)"), std::string::npos)
        << text;
    EXPECT_NE(text.find("curl -H 'Authorization: ***' u"), std::string::npos) << text;
  }
}

// The settings of a run whose commands and edits are approved up front.
std::string ApprovingSettings() {
  return R"({"provider":{"provider":"openai","model":"mock-model"},)"
         R"("auto_approval":{"enabled":true,"execute_all_commands":true,"edit_files":true}})";
}

std::string ProvidersFor(const test::HttpServer& model) {
  return "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n    base_url: " + model.url() +
         "/v1\n    models:\n      - {id: mock-model, supports_tools: true}\n";
}

// The log files of the commands run in `ws`.
std::vector<fs::path> CommandLogs(const fs::path& home, const fs::path& ws) {
  std::vector<fs::path> logs;
  for (const auto& e : fs::directory_iterator(home / ".quorvane" / "logs" / paths::GetWorkspaceHash(ws))) {
    if (e.path().extension() == ".log") logs.push_back(e.path());
  }
  return logs;
}

TEST(CommandLog, EndlessOutputLeavesItsHeadAndTailAroundANote) {
  test::TempDir home("qv-command-log-home");
  test::TempDir ws("qv-command-log-ws");
  test::HttpServer model;
  test::AnswerAudits(model);
  model.Enqueue("/v1/chat/completions",
                test::ToolCallTurn("r1", "execute_command", {{"command", "head -c 200000000 /dev/zero"}}));
  model.Enqueue("/v1/chat/completions", test::AnswerTurn("r2", "Printed."));
  ws.Write("config/providers.yaml", ProvidersFor(model));
  home.Write(".quorvane/settings.json", ApprovingSettings());
  Sidecar side(home.path(), ws.path(), {"OPENAI_API_KEY=sk-e2e", "QUORVANE_ENABLE_PROJECT_ENV_LOCAL=1"});
  side.Send({{"id", "c"}, {"type", "create_session"}, {"payload", {{"session_id", "s1"}}}});
  ASSERT_EQ(side.Answer("c")["type"], "session_created") << side.Err();
  EXPECT_TRUE(side.Converse("m1", "print a lot").empty());

  const auto logs = CommandLogs(home.path(), ws.path());
  ASSERT_EQ(logs.size(), 1u);
  auto text = platform::ReadFile(logs[0]);
  ASSERT_TRUE(text);
  const size_t head = size_t{8} << 20, tail = size_t{2} << 20;
  const std::string note = fmt::format(
      "\n[... {} bytes of output cut here: a command's log keeps the first 8 MiB and the last 2 MiB ...]\n",
      200000000 - head - tail);
  ASSERT_EQ(text->size(), head + note.size() + tail);
  EXPECT_EQ(text->substr(head, note.size()), note);
  EXPECT_EQ(text->find_first_not_of('\0'), head);
  EXPECT_EQ(text->find_last_not_of('\0'), head + note.size() - 1);
}

// A run that reads a private file with a command and edits it under checkpoints leaves
// every copy of it where only the user can reach.
TEST(ProductFolder, ARunLeavesItsFilesToTheUserAlone) {
  struct Case {
    const char* name;
    bool made_open;  // ~/.quorvane made 0755 beforehand, as older versions did
  } cases[] = {{"a fresh HOME", false}, {"a folder an older version left open", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home("qv-private-home");
    test::TempDir ws("qv-private-ws");
    const fs::path product = home.path() / ".quorvane";
    test::HttpServer model;
    test::AnswerAudits(model);
    model.Enqueue("/v1/chat/completions",
                  test::ToolCallsTurn("r1", {{"execute_command", {{"command", "cat secret.txt"}}},
                                             {"read_file", {{"path", "secret.txt"}}},
                                             {"replace_file_content", {{"path", "secret.txt"},
                                                                       {"TargetContent", "key=1"},
                                                                       {"ReplacementContent", "key=2"}}}}));
    model.Enqueue("/v1/chat/completions", test::AnswerTurn("r2", "Done."));
    ws.Write("config/providers.yaml", ProvidersFor(model));
    // A private file of the workspace, under git as its checkpoints see it.
    ASSERT_TRUE(platform::WriteFileAtomic(ws.path() / "secret.txt", "key=1\n", 0600));
    test::Git(ws.path(), {"init", "-q"});
    if (c.made_open) {
      ASSERT_TRUE(platform::MakeDirs(product, 0755));
      ASSERT_TRUE(platform::Chmod(product, 0755));
    }
    // The settings as the user writes them, through the program.
    for (auto [key, value] : {std::pair{"provider.provider", "openai"}, {"provider.model", "mock-model"},
                              {"auto_approval.enabled", "true"}, {"auto_approval.execute_all_commands", "true"},
                              {"auto_approval.edit_files", "true"}}) {
      platform::ProcessOptions set;
      set.args = {QV_BINARY, "config", "set", key, value};
      set.extra_env = {"HOME=" + home.path().string(), "ASAN_OPTIONS=detect_leaks=0"};
      auto r = platform::RunProcess(base::Context::Background(), set);
      ASSERT_TRUE(r && r->exit_code == 0) << key;
      if (c.made_open && std::string_view(key) == "provider.provider") {
        EXPECT_NE(r->stderr_text.find("was open to other users; it is now private (mode 0700)"), std::string::npos)
            << r->stderr_text;
      }
    }
    {
      Sidecar side(home.path(), ws.path(), {"OPENAI_API_KEY=sk-e2e", "QUORVANE_ENABLE_PROJECT_ENV_LOCAL=1"});
      side.Send({{"id", "c"}, {"type", "create_session"}, {"payload", {{"session_id", "s1"}}}});
      ASSERT_EQ(side.Answer("c")["type"], "session_created") << side.Err();
      side.Converse("m1", "read and change the secret");
    }
    ASSERT_EQ(*platform::ReadFile(ws.path() / "secret.txt"), "key=2\n") << model.LastRequest().body;

    auto mode = [](const fs::path& p) { return platform::FileMode(p).value_or(0) & 0777; };
    EXPECT_EQ(mode(product), 0700u);
    const auto logs = CommandLogs(home.path(), ws.path());
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(*platform::ReadFile(logs[0]), "key=1\n");  // the secret, as the command printed it
    EXPECT_EQ(mode(logs[0]), 0600u);
    EXPECT_EQ(mode(logs[0].parent_path()), 0700u);
    // The stores that keep copies of the secret file: the checkpoints' and the shadow one.
    std::vector<fs::path> stores;
    for (const auto& e : fs::recursive_directory_iterator(product)) {
      const fs::path& p = e.path();
      if (e.is_directory() && p.filename() == ".git") stores.push_back(p.parent_path());
    }
    ASSERT_EQ(stores.size(), 2u);
    for (const auto& store : stores) {
      EXPECT_EQ(mode(store), 0700u) << store;
      // It holds the copies: git's objects, each in a folder named by two hex digits.
      size_t objects = 0;
      for (const auto& e : fs::recursive_directory_iterator(store / ".git" / "objects")) {
        objects += e.is_regular_file() && e.path().parent_path().filename().string().size() == 2;
      }
      EXPECT_GT(objects, 0u) << store;
    }
  }
}

}  // namespace
}  // namespace quorvane::cmd
