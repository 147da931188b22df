// The approval gate as the controller builds it: the user's persistent rules, the
// project's command rules, the active mode and the auto-approval budget all decide a
// call before it runs, and the tool executor asks nothing again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/controller.hpp"
#include "support/audit_replies.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/scripted_host.hpp"

namespace quorvane::agent {
namespace {

using testing::HasSubstr;

// A registered tool the category table does not know: an MCP tool to the gate.
class NoteTool : public tools::DynamicTool {
 public:
  // The counter belongs to the test and counts real executions. It must stay at 0, because the
  // rows that call this tool expect a refusal.
  explicit NoteTool(std::atomic<int>* calls) : calls_(calls) {}
  tools::ToolDefinition Definition() const override { return {.Name = "record_note", .Description = "Notes"}; }
  base::Result<std::string> Execute(const base::Context&, const base::RawJson&) override {
    ++*calls_;
    return std::string("note recorded");
  }

 private:
  std::atomic<int>* calls_;
};

// One streamed assistant turn with a single tool call. The arguments are dumped to a string as the
// format requires, and the finish reason follows in an event of its own.
test::HttpResponse ToolCall(const std::string& id, const std::string& name, const nlohmann::json& args) {
  nlohmann::json call = {
      {"index", 0}, {"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args.dump()}}}};
  nlohmann::json first = {{"id", id}, {"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}}}};
  nlohmann::json last = {
      {"id", id}, {"choices", {{{"index", 0}, {"delta", nlohmann::json::object()}, {"finish_reason", "tool_calls"}}}}};
  return test::HttpResponse::Sse({test::SseEvent(first.dump()), test::SseEvent(last.dump()), test::SseEvent("[DONE]")});
}

// The closing turn: plain text with finish reason "stop" and no tool call, which ends the
// controller's loop.
test::HttpResponse Answer() {
  return test::HttpResponse::Sse(
      {test::SseEvent(R"({"id":"a","choices":[{"index":0,"delta":{"content":"done"},"finish_reason":"stop"}]})"),
       test::SseEvent("[DONE]")});
}

struct Call {
  std::string tool;
  nlohmann::json args;
};

// Each row builds its own home, workspace, server, host and controller, so rules, request budgets
// and audit entries of one row cannot influence another.
TEST(ControllerGate, EveryRuleOfTheGateDecidesAsTheControllerBuildsIt) {
  struct Case {
    const char* name;
    config::AutoApprovalSettings settings;
    std::string mode;         // empty: the default mode
    std::string permissions;  // the project's .quorvane/permissions.yaml; empty: none
    bool deny_note_rule;      // a persistent deny rule for every MCP tool on "record_note"
    std::vector<Call> calls;  // one turn each, then the answer
    // The option index for each question, in order. In the rows below 0 lets the call run and 2
    // denies it.
    std::vector<int> choices;
    size_t want_questions;
    std::vector<std::string> want_results;  // a part of each call's result
    // Counts denials by a persistent rule only. A refusal by the mode or by the project's file
    // rules leaves it unchanged: the last row has two refused calls but expects 1.
    size_t want_audited_denials;
    bool no_shadow_repository = false;  // its folder cannot be made
  };
  auto write = [](const char* path) { return nlohmann::json{{"path", path}, {"content", "x"}}; };
  // The two max_requests rows lie on either side of the limit. Three edits under a limit of 3 ask
  // nothing; with four, only the fourth is asked, and choice 0 lets it through, so all four files
  // are written.
  const std::vector<Case> cases = {
      {"a deny rule on an MCP tool refuses and is audited once",
       {.enabled = true, .use_mcp = true},
       "",
       "",
       true,
       {{"record_note", {{"text", "hi"}}}},
       {},
       0,
       {"Action denied by persistent permission rule: "},
       1},
      {"three edits within max_requests 3 ask nothing",
       {.enabled = true, .edit_files = true, .max_requests = 3},
       "",
       "",
       false,
       {{"write_file", write("a.txt")}, {"write_file", write("b.txt")}, {"write_file", write("c.txt")}},
       {},
       0,
       {"File written successfully", "File written successfully", "File written successfully"},
       0},
      {"the fourth edit over max_requests 3 is asked",
       {.enabled = true, .edit_files = true, .max_requests = 3},
       "",
       "",
       false,
       {{"write_file", write("a.txt")},
        {"write_file", write("b.txt")},
        {"write_file", write("c.txt")},
        {"write_file", write("d.txt")}},
       {0},
       1,
       {"File written successfully", "File written successfully", "File written successfully",
        "File written successfully"},
       0},
      {"a mode without write tools refuses before any question",
       {.enabled = false},
       "architect",
       "",
       false,
       {{"write_file", write("a.txt")}},
       {},
       0,
       {"⚠️ Action denied: Tool 'write_file' is not allowed in architect mode."},
       0},
      {"a project command rule approves its command",
       {.enabled = true, .execute_all_commands = true},
       "",
       "commands:\n  allow: [\"echo\"]\n  deny: []\n",
       false,
       {{"execute_command", {{"command", "echo hi"}}}},
       {},
       0,
       {"hi"},
       0},
      {"a command the project's rules leave out is asked",
       {.enabled = true, .execute_all_commands = true},
       "",
       "commands:\n  allow: [\"echo\"]\n  deny: []\n",
       false,
       {{"execute_command", {{"command", "git status"}}}},
       {2},
       1,
       {"User denied execution of this tool."},
       0},
      {"without the shadow repository the project's file rules still refuse and edits still run",
       {.enabled = true, .edit_files = true},
       "",
       "files:\n  allow: [\"**\"]\n  deny: [\"secret.txt\"]\n",
       true,
       {{"write_file", write("a.txt")}, {"write_file", write("secret.txt")}, {"record_note", {{"text", "hi"}}}},
       {},
       0,
       {"File written successfully", "access denied: path 'secret.txt' matches deny pattern 'secret.txt'",
        "Action denied by persistent permission rule: "},
       1,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome home;
    test::TempDir ws("qv-controller-gate");
    if (!c.permissions.empty()) ws.Write(".quorvane/permissions.yaml", c.permissions);
    if (c.no_shadow_repository) {
      std::filesystem::create_directories(home.ProductDir());
      // A regular file under this name makes it impossible to create the folder, which is how the
      // row gets a controller without a shadow repository.
      std::ofstream(home.ProductDir() / "shadow-git") << "a file where the shadow repositories' folder goes";
    }
    test::HttpServer server;
    // Audits are answered apart from the queue, so they do not use up the turns scripted below.
    test::AnswerAudits(server);
    // The queue is the model's side of the conversation: one turn for each call, then the closing
    // answer. The controller comes back with a call's result before it gets the next turn, so the
    // calls are decided one after another.
    for (size_t i = 0; i < c.calls.size(); ++i) {
      server.Enqueue("/v1/chat/completions", ToolCall("call_" + std::to_string(i), c.calls[i].tool, c.calls[i].args));
    }
    server.Enqueue("/v1/chat/completions", Answer());
    auto host = std::make_shared<test::ScriptedHost>(ws.path().string());
    for (int choice : c.choices) host->AddChoice(choice);
    // Output for the one row whose command actually runs; that row looks for "hi" in the tool
    // result.
    host->AddCommandResult(host::CommandResult{.Output = "hi\n"});

    auto cfg = std::make_shared<Config>();
    cfg->Provider = {.Provider = "openai", .APIKey = "sk-test", .Model = "gpt-test", .BaseURL = server.url() + "/v1"};
    cfg->AutoApproval = c.settings;
    cfg->Tools.disable_llm_correction = true;
    auto built = NewController(cfg, ControllerDeps{.Host = host, .GlobalDir = home.ProductDir().string()});
    ASSERT_TRUE(built) << built.error().message();
    auto& ctl = **built;
    std::atomic<int> notes{0};
    // The tool is added after the controller is built but before the chat, so the gate meets a
    // name that was not there at construction.
    ASSERT_TRUE(ctl.ToolExecutor().RegisterTool(std::make_shared<NoteTool>(&notes)));
    ASSERT_NE(ctl.Services().safeguard, nullptr);
    EXPECT_EQ(ctl.Services().safeguard->HasRepository(), !c.no_shadow_repository);
    // The rule store must exist even when the repository does not, because the last row relies on
    // a persistent rule in exactly that state.
    auto* store = ctl.Services().safeguard->Store();
    ASSERT_NE(store, nullptr);
    if (c.deny_note_rule) {
      // The rule names the category "mcp" as its tool and the actual tool name as its path. It is
      // added through the store of the running controller and has to take effect in the next chat.
      ASSERT_TRUE(store->AddRule(
          {.Tool = "mcp", .Path = "record_note", .Action = "deny", .Scope = std::string(safeguard::kScopeGlobal)}));
    }

    auto s = ctl.GetSessions().CreateSession();
    if (!c.mode.empty()) {
      ASSERT_TRUE(ctl.SetSessionMode(s->ID(), c.mode));
    }
    auto st = ctl.Chat(base::Context::Background(), ChatRequestInput{.SessionID = s->ID(), .Content = "go"});
    ASSERT_TRUE(st) << st.error().message();

    auto questions = host->Questions();
    EXPECT_EQ(questions.size(), c.want_questions);
    if (!questions.empty()) {
      // In the rows that ask at all, the last call is the one asked about. For the fourth edit
      // this shows that the three before it passed without a question.
      EXPECT_THAT(questions[0].text, HasSubstr("• " + c.calls.back().tool + "\n"));
    }
    std::vector<std::string> results;
    // Results are collected from the session's own messages in order, so they line up with the
    // calls and show what the model was told.
    for (const auto& m : s->StateHandler().GetMessages()) {
      for (const auto& r : m.ToolResults) results.push_back(r.Content);
    }
    // A fatal count check first: it catches a lost or an extra result and keeps the indexing below
    // in range.
    ASSERT_EQ(results.size(), c.want_results.size());
    for (size_t i = 0; i < results.size(); ++i) EXPECT_THAT(results[i], HasSubstr(c.want_results[i])) << i;
    // Holds for each row: the tool is either not called or refused before it runs.
    EXPECT_EQ(notes.load(), 0);
    size_t denials = 0;
    // Other decisions may be in the audit as well and are skipped. Each denial has to name the
    // permission rule as its source, so a refusal from elsewhere cannot be counted by mistake.
    for (const auto& e : store->ListAudit()) {
      if (e.Decision == "deny") {
        ++denials;
        EXPECT_EQ(e.Source, "permission_rule");
        EXPECT_EQ(e.Reason, "matched deny rule at approval gate");
      }
    }
    EXPECT_EQ(denials, c.want_audited_denials);
  }
}

}  // namespace
}  // namespace quorvane::agent
