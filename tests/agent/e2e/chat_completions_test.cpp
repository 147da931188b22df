// One prompt through a real controller on the chat-completions wire: the model reads a
// file, rewrites it, runs a command over it and answers. (The command is a plain `wc`:
// the executor's validator sends a bare `grep` to a better tool.) Everything a run leaves behind
// is checked: the file, the requests the service saw, the session on disk, the callback
// values in order and the tool lifecycle log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/controller.hpp"
#include "e2e_support.hpp"
#include "support/audit_replies.hpp"
#include "support/fixtures.hpp"

namespace quorvane::agent::e2e {
namespace {

size_t LineCount(const std::filesystem::path& p) {
  std::ifstream in(p);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.empty() ? 0 : 1;
  return n;
}

TEST(EndToEnd, ChatCompletionsReadWriteRunAnswer) {
  test::TempHome home;
  test::TempWorkspace ws;
  ws.Write("notes.txt", "old line\n");
  test::HttpServer server;
  test::AnswerAudits(server);
  server.Enqueue("/v1/chat/completions", ChatToolCallStream("call_read", "read_file", {{"path", "notes.txt"}}));
  server.Enqueue("/v1/chat/completions",
                 ChatToolCallStream("call_write", "write_file",
                                    {{"path", "notes.txt"}, {"content", "new line\nnew line\n"}, {"overwrite", true}}));
  server.Enqueue("/v1/chat/completions",
                 ChatToolCallStream("call_count", "execute_command", {{"command", "wc -l notes.txt"}}));
  server.Enqueue("/v1/chat/completions", ChatTextStream("The notes now hold two new lines."));

  auto cfg = std::make_shared<Config>();
  cfg->Provider = {.Provider = "openai", .APIKey = "sk-test", .Model = "gpt-test", .BaseURL = server.url() + "/v1"};
  cfg->AutoApproval =
      config::AutoApprovalSettings{.enabled = true, .edit_files = true, .execute_safe_commands = true};
  const std::string global = home.ProductDir().string();
  auto host = std::make_shared<RecordingHost>(ws.path().string());
  std::string session_id;
  RunLog log;
  bool executor_sees_settings = false;
  {
    auto built = NewController(cfg, ControllerDeps{.Host = host, .GlobalDir = global});
    ASSERT_TRUE(built) << built.error().message();
    auto& ctl = **built;
    auto s = ctl.GetSessions().CreateSession();
    session_id = s->ID();
    executor_sees_settings = ctl.ToolExecutor().Safeguard() != nullptr;
    auto st = ctl.Chat(
        base::Context::Background(),
        ChatRequestInput{.SessionID = session_id, .Content = "Make the notes new and count them", .RunID = "run-e2e"},
        log.Callback());
    ASSERT_TRUE(st) << st.error().message();
  }

  // The file changed on disk.
  {
    std::ifstream in(ws.path() / "notes.txt");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "new line\nnew line\n");
  }

  // Auto-approval covers the edit and the safe command at the gate; the executor's own
  // consent sees the settings through the safeguard manager, when the controller has one.
  for (const auto& q : host->Questions()) {
    EXPECT_EQ(q.rfind("The agent wants", 0), std::string::npos) << "the gate asked: " << q;
  }
  if (executor_sees_settings) {
    EXPECT_TRUE(host->Questions().empty()) << host->Questions().front();
  }
  // Four requests, each carrying the result of the call before it.
  ASSERT_EQ(server.RequestCount(), 4u);
  auto tool_message = [](const json& body, const std::string& id) -> json {
    for (const auto& m : body["messages"]) {
      if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == id) return m;
    }
    return json();
  };
  EXPECT_TRUE(tool_message(Body(server, 0), "call_read").is_null());
  auto read = tool_message(Body(server, 1), "call_read");
  ASSERT_FALSE(read.is_null()) << Body(server, 1).dump();
  EXPECT_NE(read["content"].get<std::string>().find("old line"), std::string::npos) << read.dump();
  auto write = tool_message(Body(server, 2), "call_write");
  ASSERT_FALSE(write.is_null()) << Body(server, 2).dump();
  EXPECT_NE(write["content"].get<std::string>().find("File written successfully"), std::string::npos);
  auto count = tool_message(Body(server, 3), "call_count");
  ASSERT_FALSE(count.is_null()) << Body(server, 3).dump();
  EXPECT_NE(count["content"].get<std::string>().find("2 notes.txt"), std::string::npos) << count.dump();

  // The callback: the user's message, each call started then finished, usage after
  // every model call, the final answer, and the card's last word.
  EXPECT_EQ(log.Labels({"user", "tool_", "usage", "final:"}),
            (std::vector<std::string>{"user", "usage", "tool_started:read_file", "tool_finished:read_file", "usage",
                                      "tool_started:write_file", "tool_finished:write_file", "usage",
                                      "tool_started:execute_command", "tool_finished:execute_command", "usage",
                                      "final:The notes now hold two new lines."}));
  auto progress = log.Labels({"progress:"});
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), "progress:Mission Accomplished");

  // Six lifecycle lines: started and finished for each call.
  EXPECT_EQ(LineCount(home.ProductDir() / "events" / "tool_lifecycle.jsonl"), 6u);

  // A fresh controller reads the session back from disk.
  auto built = NewController(cfg, ControllerDeps{.Host = host, .GlobalDir = global});
  ASSERT_TRUE(built) << built.error().message();
  auto s = (*built)->GetSessions().GetSession(session_id);
  ASSERT_NE(s, nullptr);
  auto messages = s->StateHandler().GetMessages();
  ASSERT_EQ(messages.size(), 8u);
  EXPECT_EQ(messages.back().Content, "The notes now hold two new lines.");
  auto state = (*built)->View().GetState(session_id);
  ASSERT_EQ(state.Messages.size(), 2u);
  EXPECT_EQ(state.Messages[0].Role, "user");
  const auto& calls = state.Messages[1].ToolCalls;
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& c : calls) EXPECT_EQ(c.Status, session::ToolCallStatus::kCompleted) << c.Name;
}

}  // namespace
}  // namespace quorvane::agent::e2e
