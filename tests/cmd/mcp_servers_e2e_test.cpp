// MCP servers as the real sidecar (`quorvane --stdio`) runs them for a scripted loopback
// model: an answer cut inside an emoji, a server that crashes, and the helpers the
// servers started.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "mcp/settings.hpp"
#include "platform/fs.hpp"
#include "platform/process_stats.hpp"
#include "sidecar_process.hpp"
#include "support/audit_replies.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/processes.hpp"
#include "support/program.hpp"

namespace quorvane::cmd {
namespace {

namespace fs = std::filesystem;
using base::Json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The pid a fixture server's helper wrote to `file`, once it is there.
int HelperPid(const fs::path& file) {
  for (int i = 0; i < 600; ++i) {
    auto text = platform::ReadFile(file);
    if (text && !text->empty()) return std::stoi(*text);
    std::this_thread::sleep_for(50ms);
  }
  return -1;
}

// The scripted model for a sidecar in `home` and `ws`, with MCP calls approved.
void UseModel(test::HttpServer& model, test::TempDir& home, test::TempDir& ws) {
  test::AnswerAudits(model);
  ws.Write("config/providers.yaml", "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n"
                                    "    base_url: " + model.url() + "/v1\n"
                                    "    models:\n      - {id: mock-model, supports_tools: true}\n");
  home.Write(".quorvane/settings.json", R"({"provider":{"provider":"openai","model":"mock-model"},)"
                                        R"("auto_approval":{"enabled":true,"use_mcp":true}})");
}

// Waits for the sidecar's log to say the server is connected.
void WaitConnected(Sidecar& side, const std::string& server) {
  const std::string sign = "Connected to MCP server: " + server;
  for (int i = 0; i < 600 && side.Err().find(sign) == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
}

// Two chats: one calls the tool whose answer is cut inside an emoji; in the other the
// server crashes and the next call meets the crashed server. The crashed server's
// helper goes with it, the other server's helper with the sidecar.
TEST(McpServers, ATornAnswerACrashAndTheServersHelpers) {
  test::TempDir home("qv-mcp-e2e-home");
  test::TempDir ws("qv-mcp-e2e-ws");
  test::HttpServer model([](const test::HttpRequest& r) {
    const std::string task = test::FirstUserText(r);
    const size_t done = test::ToolResults(r).size();
    if (task == "torn" && done == 0) return test::ToolCallTurn("t", "torn", Json::object());
    if (task == "crash" && done == 0) return test::ToolCallTurn("c1", "die", {{"kill", true}});
    if (task == "crash" && done == 1) return test::ToolCallTurn("c2", "echo", {{"message", "still there?"}});
    return test::AnswerTurn("a", "done");
  });
  UseModel(model, home, ws);
  const fs::path crashing_helper = home.path() / "crashing.pid", quiet_helper = home.path() / "quiet.pid";
  mcp::McpSettings servers;
  servers.servers["fx"] = {.command = QV_MCP_FIXTURE, .args = {"--mortal", "--torn", "--helper", crashing_helper.string()}};
  servers.servers["quiet"] = {.command = QV_MCP_FIXTURE, .args = {"--helper", quiet_helper.string()}};
  ASSERT_TRUE(mcp::WriteSettingsFile(home.path() / ".quorvane" / "mcp_settings.json", servers));

  int helpers[2] = {-1, -1};
  {
    Sidecar side(home.path(), ws.path(), {"OPENAI_API_KEY=sk-mcp", "QUORVANE_ENABLE_PROJECT_ENV_LOCAL=1"});
    helpers[0] = HelperPid(crashing_helper);
    helpers[1] = HelperPid(quiet_helper);
    ASSERT_TRUE(test::Alive(helpers[0]) && test::Alive(helpers[1])) << side.Err();
    for (int i = 0; i < 600 && side.Err().find("Connected to MCP server: fx") == std::string::npos; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_THAT(side.Err(), HasSubstr("Connected to MCP server: fx"));

    auto chat = [&](const std::string& task) {
      side.Send({{"id", "c-" + task}, {"type", "create_session"}, {"payload", {{"session_id", task}}}});
      ASSERT_EQ(side.Answer("c-" + task)["type"], "session_created") << side.Err();
      side.Converse("m-" + task, task, task);
    };
    chat("torn");
    chat("crash");
    // The crashed server's helper is gone with it, while the sidecar still runs.
    EXPECT_TRUE(test::GoneWithin(helpers[0], 10000ms)) << "the crashed server's helper outlived it";
    EXPECT_TRUE(test::Alive(helpers[1]));

    std::map<std::string, std::vector<std::string>> results;
    for (const auto& r : model.Requests()) results[test::FirstUserText(r)] = test::ToolResults(r);
    ASSERT_EQ(results["torn"].size(), 1u);
    EXPECT_EQ(results["torn"][0], "cut inside \xEF\xBF\xBD\n");
    ASSERT_EQ(results["crash"].size(), 2u);
    EXPECT_THAT(results["crash"][1], HasSubstr("MCP server \"fx\" is not running"));
    EXPECT_THAT(results["crash"][1], HasSubstr("quorvane mcp enable fx"));
    EXPECT_THAT(results["crash"][1], ::testing::Not(HasSubstr("broken pipe")));
  }
  // The sidecar's end ended the other server, which leaves at the end of its input, and
  // its helper with it.
  EXPECT_TRUE(test::GoneWithin(helpers[1], 10000ms)) << "the quiet server's helper outlived the sidecar";
}

// The sanitizers' allocator keeps what is freed on purpose (to catch its later use), so
// what the process hands back is seen only in a build without them.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_KEEPS_FREED_MEMORY 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(QV_KEEPS_FREED_MEMORY)
#define QV_KEEPS_FREED_MEMORY 1
#endif

// A server's answer of 15 MiB grows the sidecar while the call's result is on its way to
// the model; once the run has ended, the memory goes back to the system.
TEST(McpServers, ALargeAnswersMemoryComesBackOnceTheRunEnds) {
#ifdef QV_KEEPS_FREED_MEMORY
  GTEST_SKIP() << "the sanitizers' allocator keeps freed memory; the shipped build runs this";
#endif
  test::TempDir home("qv-mcp-mem-home");
  test::TempDir ws("qv-mcp-mem-ws");
  static constexpr int64_t kAnswerBytes = 15 << 20;
  test::HttpServer model([](const test::HttpRequest& r) {
    if (test::ToolResults(r).empty()) return test::ToolCallTurn("f", "flood", {{"bytes", kAnswerBytes}});
    return test::AnswerTurn("a", "done");
  });
  UseModel(model, home, ws);
  mcp::McpSettings servers;
  servers.servers["fx"] = {.command = QV_MCP_FIXTURE, .args = {}};
  ASSERT_TRUE(mcp::WriteSettingsFile(home.path() / ".quorvane" / "mcp_settings.json", servers));

  Sidecar side(home.path(), ws.path(), {"OPENAI_API_KEY=sk-mcp", "QUORVANE_ENABLE_PROJECT_ENV_LOCAL=1"});
  WaitConnected(side, "fx");
  ASSERT_THAT(side.Err(), HasSubstr("Connected to MCP server: fx"));
  side.Send({{"id", "c"}, {"type", "create_session"}, {"payload", {{"session_id", "big"}}}});
  ASSERT_EQ(side.Answer("c")["type"], "session_created") << side.Err();
  const int64_t before = platform::ProcessStatusField(side.Pid(), "VmRSS").value_or(0);
  ASSERT_GT(before, 0);

  side.Converse("m", "flood me", "big");
  bool reached = false;
  std::string seen;
  for (const auto& r : model.Requests()) {
    for (const auto& t : test::ToolResults(r)) {
      reached = reached || t.find("xxxxxxxx") != std::string::npos;
      seen += t.substr(0, 300) + "\n";
    }
  }
  ASSERT_TRUE(reached) << "the server's answer never reached the model: " << seen << side.Err().substr(0, 3000);
  // The answer really passed through: the process grew by more than the answer at its peak.
  const int64_t peak = platform::ProcessStatusField(side.Pid(), "VmHWM").value_or(0);
  EXPECT_GT(peak - before, kAnswerBytes / 1024) << "the answer never grew the process";
  // The memory is handed back as the run ends, a moment after its last message.
  const int64_t bound = before + 32 * 1024;  // KiB
  int64_t after = 0;
  for (int i = 0; i < 600; ++i) {
    after = platform::ProcessStatusField(side.Pid(), "VmRSS").value_or(0);
    if (after <= bound) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(after, bound) << "before the call " << before << " KiB, at the peak " << peak << " KiB, after " << after
                          << " KiB";
}

}  // namespace
}  // namespace quorvane::cmd
