// Approval through the editor's host: the question of the approval gate goes out as one
// "ask_user_choice" line and the editor's choice comes back as a response. "No" runs
// nothing, writes nothing, and the model learns of the refusal; "Yes" lets the call
// through, and the edit itself is then put to the editor, whose acceptance writes it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/controller.hpp"
#include "e2e_support.hpp"
#include "host/stdio_host.hpp"
#include "support/audit_replies.hpp"
#include "support/fixtures.hpp"

namespace quorvane::agent::e2e {
namespace {

// The editor's side of the host's output: keeps every line, answers each approval
// question with a fixed choice, accepts every proposed edit (without applying it
// itself) and refuses any other question.
class Editor {
 public:
  explicit Editor(int choice) : choice_(choice) {}
  void Attach(host::StdioHost* host) { host_ = host; }

  void OnLine(std::string_view line) {
    json msg = json::parse(line, nullptr, false);
    ASSERT_FALSE(msg.is_discarded()) << line;
    {
      std::lock_guard lock(mu_);
      lines_.push_back(msg);
    }
    const std::string type = msg.value("type", "");
    if (!msg.contains("id") || !msg["id"].is_string() || msg["id"].get<std::string>().empty()) return;
    const std::string id = msg["id"].get<std::string>();
    if (type == "ask_user_choice") {
      host_->HandleResponse(id, base::RawJson{std::to_string(choice_)});
    } else if (type == "propose_edit") {
      host_->HandleResponse(id, base::RawJson{R"({"decision":"accepted","applied":false})"});
    } else if (type == "ask_user") {
      host_->HandleResponse(id, base::RawJson{"\"no\""});
    } else {
      host_->HandleResponse(id, base::RawJson{"null"});
    }
  }
  std::vector<json> Lines(const std::string& type) const {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (const auto& l : lines_)
      if (l.value("type", "") == type) out.push_back(l);
    return out;
  }

 private:
  int choice_;
  host::StdioHost* host_ = nullptr;
  mutable std::mutex mu_;
  std::vector<json> lines_;
};

TEST(EndToEndApproval, TheEditorsChoiceDecidesTheCall) {
  struct Case {
    const char* name;
    int choice;
    bool want_file;
    size_t want_reviews;  // "propose_edit" requests
    std::string want_result;
    std::string want_answer;
  };
  const Case cases[] = {
      {"No", 2, false, 0, std::string(gate::kUserDeniedText), "Understood, nothing written."},
      {"Yes", 0, true, 1, "File written successfully", "Written."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome home;
    test::TempWorkspace ws;
    test::HttpServer server;
    test::AnswerAudits(server);
    server.Enqueue("/v1/chat/completions",
                   ChatToolCallStream("call_w", "write_file", {{"path", "out.txt"}, {"content", "hello\n"}}));
    server.Enqueue("/v1/chat/completions", ChatTextStream(c.want_answer));

    Editor editor(c.choice);
    auto host = std::make_shared<host::StdioHost>(
        ws.path().string(), host::StdioHostOptions{.writer = [&](std::string_view line) { editor.OnLine(line); }});
    editor.Attach(host.get());

    auto cfg = std::make_shared<Config>();
    cfg->Provider = {.Provider = "openai", .APIKey = "sk-test", .Model = "gpt-test", .BaseURL = server.url() + "/v1"};
    auto built = NewController(cfg, ControllerDeps{.Host = host, .GlobalDir = home.ProductDir().string()});
    ASSERT_TRUE(built) << built.error().message();
    auto& ctl = **built;
    auto s = ctl.GetSessions().CreateSession();
    RunLog log;
    auto st = ctl.Chat(base::Context::Background(), ChatRequestInput{.SessionID = s->ID(), .Content = "write out.txt"},
                       log.Callback());
    ASSERT_TRUE(st) << st.error().message();

    // One question with the three choices. The call's line names the tool, then
    // describes the call; the description comes from the gate's describer, which the
    // controller chooses.
    auto asked = editor.Lines("ask_user_choice");
    ASSERT_EQ(asked.size(), 1u);
    const json& payload = asked[0]["payload"];
    EXPECT_EQ(payload.value("session_id", ""), s->ID());
    const std::string question = payload.value("question", "");
    const std::string head = "The agent wants to execute the following tools:\n\n• write_file\n  ";
    EXPECT_EQ(question.substr(0, head.size()), head) << question;
    EXPECT_GT(question.size(), head.size() + 1) << question;
    EXPECT_EQ(question.find('\n', head.size()), question.size() - 1) << question;
    EXPECT_EQ(payload["choices"], json::array({"Yes", "Yes, and don't ask again for editing files in the workspace, until quorvane exits", "No"}));
    EXPECT_TRUE(editor.Lines("ask_user").empty());
    auto reviews = editor.Lines("propose_edit");
    ASSERT_EQ(reviews.size(), c.want_reviews);
    if (!reviews.empty()) {
      EXPECT_EQ(reviews[0]["payload"].value("new_content", ""), "hello\n");
      EXPECT_EQ(reviews[0]["payload"].value("session_id", ""), s->ID());
    }

    // The file, the events and what the model was told.
    EXPECT_EQ(std::filesystem::exists(ws.path() / "out.txt"), c.want_file);
    // A refused call is reported as a failed one, so every front end shows it.
    const std::vector<std::string> want_events =
        c.want_file ? std::vector<std::string>{"tool_started:write_file", "tool_finished:write_file"}
                    : std::vector<std::string>{"tool_failed:write_file"};
    EXPECT_EQ(log.Labels({"tool_"}), want_events);
    ASSERT_EQ(server.RequestCount(), 2u);
    std::string told;
    const json follow_up = Body(server, 1);
    for (const auto& m : follow_up["messages"]) {
      if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "call_w") told = m.value("content", "");
    }
    EXPECT_NE(told.find(c.want_result), std::string::npos) << follow_up.dump();
    auto messages = s->StateHandler().GetMessages();
    ASSERT_EQ(messages.size(), 4u);
    ASSERT_EQ(messages[2].ToolResults.size(), 1u);
    EXPECT_EQ(messages[2].ToolResults[0].IsError, !c.want_file);
    EXPECT_EQ(messages.back().Content, c.want_answer);
  }
}

}  // namespace
}  // namespace quorvane::agent::e2e
