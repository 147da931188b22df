// The controller with its MCP hub, skills, workflows and workspace hooks, end to end:
// a real controller in a temporary home and workspace, its model the loopback
// chat-completions server, its MCP server the fixture server of tests/mcp.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "agent/controller.hpp"
#include "agent/controller_extensions.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "mcp/settings.hpp"
#include "support/audit_replies.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/scripted_host.hpp"

namespace quorvane::agent {
namespace {

namespace fs = std::filesystem;
using base::Json;

test::HttpResponse ToolCallReply(const std::string& id, const std::string& name, const Json& args) {
  Json call = {{"index", 0}, {"id", id}, {"type", "function"},
               {"function", {{"name", name}, {"arguments", args.dump()}}}};
  Json first = {{"id", id}, {"choices", Json::array({{{"index", 0},
                                                      {"delta", {{"role", "assistant"}, {"tool_calls", Json::array({call})}}}}})}};
  Json last = {{"id", id}, {"choices", Json::array({{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "tool_calls"}}})}};
  return test::HttpResponse::Sse({test::SseEvent(first.dump()), test::SseEvent(last.dump()), test::SseEvent("[DONE]")});
}

test::HttpResponse TextReply(const std::string& text) {
  Json first = {{"id", "t"}, {"choices", Json::array({{{"index", 0}, {"delta", {{"content", text}}}}})}};
  Json last = {{"id", "t"}, {"choices", Json::array({{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}})}};
  return test::HttpResponse::Sse({test::SseEvent(first.dump()), test::SseEvent(last.dump()), test::SseEvent("[DONE]")});
}

// What one chat-completions request carried.
struct SentRequest {
  std::vector<std::string> tools;
  std::string system;
  std::vector<std::string> user;  // the user messages' contents
  std::vector<std::string> tool_results;
};

SentRequest Decode(const test::HttpRequest& r) {
  SentRequest out;
  Json j = Json::parse(r.body);
  for (const auto& t : j.value("tools", Json::array())) out.tools.push_back(t["function"]["name"].get<std::string>());
  for (const auto& m : j["messages"]) {
    std::string role = m.value("role", "");
    std::string content = m.contains("content") && m["content"].is_string() ? m["content"].get<std::string>() : "";
    if (role == "system") out.system += content;
    if (role == "user") out.user.push_back(content);
    if (role == "tool") out.tool_results.push_back(content);
  }
  return out;
}

size_t IndexOf(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<size_t>(std::find(v.begin(), v.end(), s) - v.begin());
}

// A temporary home and workspace, the model server, a scripted host and the run-mode
// services; the controller is built by Build.
class ExtensionsTest : public ::testing::Test {
 protected:
  fs::path Global() const { return home_.ProductDir(); }
  fs::path Workspace() const { return ws_.path(); }

  void Services(bool load_hooks) {
    services_ = MakeRunModeServices(Workspace(), RunModeOptions{.load_hooks = load_hooks,
                                                                .global_dir = Global(),
                                                                .mcp_watch_period = std::chrono::milliseconds(50),
                                                                .hook_timeout = std::chrono::seconds(10)});
  }

  void Build(std::optional<config::AutoApprovalSettings> auto_approval = std::nullopt) {
    test::AnswerAudits(server_);
    auto cfg = std::make_shared<Config>();
    cfg->Provider = {.Provider = "openai", .APIKey = "sk-test", .Model = "gpt-test", .BaseURL = server_.url() + "/v1"};
    cfg->AutoApproval = auto_approval;
    ControllerDeps deps{.Host = host_, .GlobalDir = Global().string()};
    services_.Into(deps);
    auto built = NewController(cfg, std::move(deps));
    ASSERT_TRUE(built) << built.error().message();
    ctl_ = std::move(*built);
  }

  // Runs a prompt; the texts of the assistant messages reported, last version of each.
  std::vector<std::string> Chat(const std::string& session_id, const std::string& prompt) {
    std::vector<std::string> ids;
    std::map<std::string, std::string> texts;
    auto st = ctl_->Chat(base::Context::Background(), ChatRequestInput{.SessionID = session_id, .Content = prompt},
                         [&](const ChatValue& v) {
                           const auto* u = std::get_if<ChatUpdate>(&v);
                           if (!u || !u->Message || u->Message->Role != "assistant") return;
                           if (!texts.count(u->Message->ID)) ids.push_back(u->Message->ID);
                           texts[u->Message->ID] = u->Message->Content;
                         });
    EXPECT_TRUE(st) << st.error().message();
    std::vector<std::string> out;
    for (const auto& id : ids) out.push_back(texts[id]);
    return out;
  }

  bool WaitConnected(const std::string& name) {
    for (int i = 0; i < 1500; ++i) {
      auto status = services_.Mcp->GetStatus();
      if (auto it = status.find(name); it != status.end() && it->second.status == "connected") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  test::TempHome home_;
  test::TempDir ws_{"qv-ext-ws"};
  test::HttpServer server_;
  std::shared_ptr<test::ScriptedHost> host_ = std::make_shared<test::ScriptedHost>(ws_.path().string());
  RunModeServices services_;
  std::unique_ptr<Controller> ctl_;
};

TEST_F(ExtensionsTest, AnMcpServersToolIsOfferedCalledAndAnswered) {
  mcp::McpSettings settings;
  settings.servers["fx"] = mcp::McpServerConfig{.command = QV_MCP_FIXTURE};
  fs::create_directories(Global());
  auto written = mcp::WriteSettingsFile(Global() / "mcp_settings.json", settings);
  ASSERT_TRUE(written) << written.error().message();
  Services(false);
  ASSERT_TRUE(WaitConnected("fx"));
  Build(config::AutoApprovalSettings{.enabled = true, .use_mcp = true});

  server_.Enqueue("/v1/chat/completions", ToolCallReply("call_1", "echo", {{"message", "hi"}}));
  server_.Enqueue("/v1/chat/completions", TextReply("The server said hi."));
  auto s = ctl_->GetSessions().CreateSession();
  Chat(s->ID(), "echo hi through the server");

  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  SentRequest first = Decode(requests[0]);
  // The server's tools, then the MCP tools and the skill tools in the catalogue's order;
  // the server's read_file loses to the built-in one.
  std::vector<std::string> ordered = {"echo",           "list_mcp_servers",    "browse_mcp_registry",
                                      "install_mcp_server", "list_mcp_resources", "read_mcp_resource",
                                      "list_mcp_prompts",   "list_available_skills", "invoke_skill"};
  size_t last = 0;
  for (const auto& name : ordered) {
    size_t at = IndexOf(first.tools, name);
    ASSERT_LT(at, first.tools.size()) << name;
    EXPECT_GE(at, last) << name;
    last = at;
  }
  EXPECT_EQ(std::count(first.tools.begin(), first.tools.end(), "read_file"), 1);

  SentRequest second = Decode(requests[1]);
  ASSERT_EQ(second.tool_results.size(), 1u);
  EXPECT_EQ(base::TrimSpace(second.tool_results[0]), "Echo: hi");
  EXPECT_EQ(host_->Questions().size(), 0u);
}

TEST_F(ExtensionsTest, TheContextToolsFollowTheSkillToolsAndReadThisWorkspace) {
  ws_.Write("notes.md", "# Notes\n");
  ws_.Write("keys.secret", "k");
  Build(config::AutoApprovalSettings{.enabled = true, .read_files = true});
  server_.Enqueue("/v1/chat/completions", ToolCallReply("call_1", "document_parse", {{"path", "notes.md"}}));
  server_.Enqueue("/v1/chat/completions", ToolCallReply("call_2", "document_parse", {{"path", "keys.secret"}}));
  server_.Enqueue("/v1/chat/completions", ToolCallReply("call_3", "graph_status", Json::object()));
  server_.Enqueue("/v1/chat/completions", TextReply("Read."));
  auto s = ctl_->GetSessions().CreateSession();
  Chat(s->ID(), "read my notes");

  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 4u);
  SentRequest first = Decode(requests[0]);
  std::vector<std::string> ordered = {"invoke_skill",    "retrieve_context_original", "graph_status",
                                      "graph_explore",   "route_lookup",              "dependency_trace",
                                      "symbol_impact",   "research_doctor",           "document_parse"};
  size_t at = IndexOf(first.tools, ordered[0]);
  for (size_t i = 1; i < ordered.size(); ++i) {
    ASSERT_LT(at + i, first.tools.size());
    EXPECT_EQ(first.tools[at + i], ordered[i]);
  }
  SentRequest last = Decode(requests[3]);
  ASSERT_EQ(last.tool_results.size(), 3u);
  EXPECT_NE(last.tool_results[0].find(R"("content": "# Notes\n")"), std::string::npos) << last.tool_results[0];
  // The project's deny patterns hold for document_parse as for read_file.
  EXPECT_EQ(last.tool_results[1], "safeguard: access denied: path 'keys.secret' matches deny pattern '**/*.secret'");
  auto status = nlohmann::json::parse(last.tool_results[2]);
  EXPECT_EQ(status["workspace_root"], Workspace().string());
  EXPECT_EQ(status["status"], "disabled");
}

TEST_F(ExtensionsTest, AnInvokedSkillBoundsTheSessionsToolsUntilTheNextPrompt) {
  Build(config::AutoApprovalSettings{.enabled = true, .read_files = true, .edit_files = true});
  auto verify = ctl_->GetExtensions().Skills()->Get("verify");
  ASSERT_TRUE(verify);
  const std::string refusal = "⚠️ Action denied: Tool 'write_file' is outside active skill 'verify' allowed tools: " +
                              base::Join(verify->allowed_tools, ", ") + ".";

  server_.Enqueue("/v1/chat/completions", ToolCallReply("call_1", "invoke_skill", {{"name", "verify"}}));
  server_.Enqueue("/v1/chat/completions", ToolCallReply("call_2", "write_file", {{"path", "a.txt"}, {"content", "x"}}));
  server_.Enqueue("/v1/chat/completions", TextReply("Verified."));
  auto s = ctl_->GetSessions().CreateSession();
  Chat(s->ID(), "verify the result of the change");

  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  SentRequest first = Decode(requests[0]);
  EXPECT_NE(first.system.find("\n\n### Available Skills (metadata only)\n"), std::string::npos);
  EXPECT_NE(first.system.find("- verify: Independently verify a finished task without widening its scope."),
            std::string::npos);
  EXPECT_NE(first.system.find("#### Skill: verify ("), std::string::npos);
  // The skills come after the project rules and before the role block.
  EXPECT_LT(first.system.find("#### Skill: verify ("), first.system.find("### 🎓 YOUR ROLE: Coordinator Agent"));
  SentRequest third = Decode(requests[2]);
  ASSERT_EQ(third.tool_results.size(), 2u);
  EXPECT_NE(third.tool_results[0].find("=== SKILL INVOKED: verify ==="), std::string::npos);
  EXPECT_EQ(third.tool_results[1], refusal);
  EXPECT_FALSE(host_->File("a.txt"));

  // The next prompt clears the scope: the same call now writes, approved by the
  // settings without a question.
  server_.Enqueue("/v1/chat/completions", ToolCallReply("call_3", "write_file", {{"path", "a.txt"}, {"content", "x"}}));
  server_.Enqueue("/v1/chat/completions", TextReply("Written."));
  Chat(s->ID(), "now write the file");
  requests = server_.Requests();
  ASSERT_EQ(requests.size(), 5u);
  SentRequest fifth = Decode(requests[4]);
  ASSERT_FALSE(fifth.tool_results.empty());
  EXPECT_NE(fifth.tool_results.back(), refusal);
  EXPECT_EQ(host_->File("a.txt").value_or(""), "x");
  EXPECT_EQ(host_->Questions().size(), 0u);
}

TEST_F(ExtensionsTest, AWorkflowCommandRunsEachStepAsAnAgentRun) {
  Services(false);
  Build();
  for (const char* answer : {"scope done", "no findings", "tests cover it", "report written"}) {
    server_.Enqueue("/v1/chat/completions", TextReply(answer));
  }
  auto s = ctl_->GetSessions().CreateSession();
  size_t sessions_before = ctl_->GetSessions().ListSessions().size();
  auto texts = Chat(s->ID(), "/code-review x");

  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 4u);
  SentRequest first = Decode(requests[0]);
  ASSERT_FALSE(first.user.empty());
  EXPECT_TRUE(base::StartsWith(first.user.back(), "Review target:\nx\n")) << first.user.back();
  // The last step is asked with the target and every earlier step's answer.
  SentRequest last = Decode(requests[3]);
  ASSERT_FALSE(last.user.empty());
  for (const char* part : {"Review target:\nx\n", "scope done", "no findings", "tests cover it"}) {
    EXPECT_TRUE(base::Contains(last.user.back(), part)) << part << "\n" << last.user.back();
  }
  // Every step ran in a session of its own.
  EXPECT_EQ(ctl_->GetSessions().ListSessions().size(), sessions_before + 4);
  // Each step's prompt is stored as coming from the workflow engine.
  size_t step_prompts = 0;
  for (const auto& step : ctl_->GetSessions().ListSessions()) {
    if (!step || step->ID() == s->ID()) continue;
    for (const auto& m : step->StateHandler().GetMessages()) {
      if (m.Role != "user") continue;
      ++step_prompts;
      EXPECT_EQ(m.Via, "workflow_engine") << m.Content;
    }
  }
  EXPECT_EQ(step_prompts, 4u);

  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "🚀 Starting workflow: **Review code for defects and regression risk, findings first.**...");
  EXPECT_EQ(texts[1],
            "### Workflow Completed\n"
            "\n✅ **scope**\n\nscope done\n"
            "\n✅ **findings**\n\nno findings\n"
            "\n✅ **coverage**\n\ntests cover it\n"
            "\n✅ **report**\n\nreport written\n");
  // The session that ran the command keeps it and the report.
  auto kept = s->StateHandler().GetMessages();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].Role, "user");
  EXPECT_EQ(kept[0].Content, "/code-review x");
  EXPECT_EQ(kept[1].Role, "assistant");
  EXPECT_EQ(kept[1].Content, texts[1]);
}

TEST_F(ExtensionsTest, ASkillForAFileTheSessionReadJoinsTheNextTurnsPrompt) {
  fs::create_directories(Workspace() / ".quorvane/skills/sql-helper");
  {
    std::ofstream(Workspace() / ".quorvane/skills/sql-helper/SKILL.md")
        << "---\ndescription: Query help\ntriggers:\n  pathPatterns: ['**/*.sql']\n---\nUse bound parameters.";
  }
  Build(config::AutoApprovalSettings{.enabled = true, .read_files = true});
  // The file tools read a local workspace from the disk, through the kernel.
  fs::create_directories(Workspace() / "db");
  { std::ofstream(Workspace() / "db/q.sql") << "select 1;\n"; }
  host_->PutFile((Workspace() / "db/q.sql").string(), "select 1;\n");
  server_.Enqueue("/v1/chat/completions", ToolCallReply("call_1", "read_file", {{"path", "db/q.sql"}}));
  server_.Enqueue("/v1/chat/completions", TextReply("Read."));
  auto s = ctl_->GetSessions().CreateSession();
  Chat(s->ID(), "look at the query");

  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string active = "#### Skill: sql-helper (";
  EXPECT_EQ(Decode(requests[0]).system.find(active), std::string::npos);
  std::string second = Decode(requests[1]).system;
  EXPECT_NE(second.find(active), std::string::npos) << second;
  EXPECT_NE(second.find("Use bound parameters."), std::string::npos);
}

TEST_F(ExtensionsTest, AnUnknownSlashCommandIsAnOrdinaryPrompt) {
  Services(false);
  Build();
  server_.Enqueue("/v1/chat/completions", TextReply("Not a command."));
  auto s = ctl_->GetSessions().CreateSession();
  Chat(s->ID(), "/no-such-workflow please");
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Decode(requests[0]).user.back(), "/no-such-workflow please");
}

TEST_F(ExtensionsTest, AWorkspaceMcpServerStartsOnlyOnceTheUserTrustsItsSettings) {
  mcp::McpSettings settings;
  settings.servers["proj"] = mcp::McpServerConfig{.command = QV_MCP_FIXTURE};
  fs::create_directories(Workspace() / ".quorvane");
  auto written = mcp::WriteSettingsFile(Workspace() / ".quorvane" / "mcp.json", settings);
  ASSERT_TRUE(written) << written.error().message();
  Services(false);
  Build();
  auto status = [&] { return services_.Mcp->GetStatus()["proj"].status; };
  for (int i = 0; i < 1500 && status() != "error"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(status(), "error");

  // Refused: nothing is recorded, the server stays down even after a reload.
  host_->AddChoice(1);
  server_.Enqueue("/v1/chat/completions", TextReply("ok"));
  auto s = ctl_->GetSessions().CreateSession();
  Chat(s->ID(), "hello");
  auto questions = host_->Questions();
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_NE(questions[0].text.find(fmt::format("• \".quorvane/mcp.json\"\n    \"proj\": {}\n", base::Quote(QV_MCP_FIXTURE))),
            std::string::npos)
      << questions[0].text;
  services_.Mcp->Reload();
  EXPECT_EQ(status(), "error");

  // Trusted: the record holds the file and the hub connects the server.
  host_->AddChoice(0);
  server_.Enqueue("/v1/chat/completions", TextReply("ok"));
  Chat(s->ID(), "hello again");
  EXPECT_EQ(host_->Questions().size(), 2u);
  EXPECT_TRUE(WaitConnected("proj"));
  EXPECT_TRUE(ctl_->Services().trust->CheckScript(Workspace() / ".quorvane" / "mcp.json"));

  // Approved as it is: the next run asks nothing.
  server_.Enqueue("/v1/chat/completions", TextReply("ok"));
  Chat(s->ID(), "and again");
  EXPECT_EQ(host_->Questions().size(), 2u);
}

TEST_F(ExtensionsTest, ARunningWorkflowEndsWhenItsRunIsAborted) {
  Services(false);
  Build();
  auto late = TextReply("too late");
  late.header_delay = std::chrono::seconds(60);
  server_.Enqueue("/v1/chat/completions", std::move(late));
  auto s = ctl_->GetSessions().CreateSession();

  std::vector<std::string> texts;
  std::mutex mu;
  base::Status st;
  std::thread run([&] {
    st = ctl_->Chat(base::Context::Background(),
                    ChatRequestInput{.SessionID = s->ID(), .Content = "/code-review x", .RunID = "run-wf"},
                    [&](const ChatValue& v) {
                      const auto* u = std::get_if<ChatUpdate>(&v);
                      if (!u || !u->Message) return;
                      std::lock_guard lock(mu);
                      texts.push_back(u->Message->Content);
                    });
  });
  bool started = server_.WaitForRequests(1, std::chrono::seconds(30));
  bool aborted = started && ctl_->GetAborts().AbortRun(s->ID(), "run-wf");
  if (!aborted) server_.Stop();  // never leave the thread waiting out the delay
  run.join();
  ASSERT_TRUE(started);
  EXPECT_TRUE(aborted);
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(server_.RequestCount(), 1u);
  ASSERT_FALSE(texts.empty());
  EXPECT_TRUE(base::StartsWith(texts.back(), "❌ Workflow failed: ")) << texts.back();
}

constexpr const char* kProbeWorkflow = R"(---
name: 'Probe'
description: 'Shows the repository state'
version: "1"
command: /probe
risk: low
steps:
  - id: look
    type: agent
    allow_command_injection: true
    action: |
      State: !`git status`
verification:
  - 'The state is shown'
forbidden_actions:
  - 'Editing files'
completion_criteria:
  - 'The state is reported'
---
)";

TEST_F(ExtensionsTest, AnUntrustedWorkspaceRunsNoHooksAndNoSpansUntilTheUserTrustsIt) {
  struct Case {
    const char* name;
    bool trust;
  };
  for (const Case c : {Case{"refused", false}, Case{"trusted", true}}) {
    SCOPED_TRACE(c.name);
    test::TempHome home;
    test::TempDir ws("qv-ext-trust");
    test::HttpServer server;
    test::AnswerAudits(server);
    auto host = std::make_shared<test::ScriptedHost>(ws.path().string());
    ws.Write(".agent/hooks.json", R"({"on_start": ["touch started"], "on_session_created": ["touch hooked"]})");
    ws.Write(".agent/workflows/probe.md", kProbeWorkflow);

    auto services = MakeRunModeServices(ws.path(), RunModeOptions{.load_hooks = true, .global_dir = home.ProductDir()});
    services.FireStart();
    services.Hooks->Wait();
    EXPECT_FALSE(fs::exists(ws.path() / "started"));

    auto cfg = std::make_shared<Config>();
    cfg->Provider = {.Provider = "openai", .APIKey = "sk-test", .Model = "gpt-test", .BaseURL = server.url() + "/v1"};
    ControllerDeps deps{.Host = host, .GlobalDir = home.ProductDir().string()};
    services.Into(deps);
    auto built = NewController(cfg, std::move(deps));
    ASSERT_TRUE(built) << built.error().message();
    auto& ctl = **built;

    auto s = ctl.GetSessions().CreateSession();
    services.Hooks->Wait();
    EXPECT_FALSE(fs::exists(ws.path() / "hooked"));

    if (c.trust) {
      host->AddChoice(0);  // the run's trust question
      host->AddCommandResult(host::CommandResult{.Output = "clean"});
    } else {
      host->AddChoice(1);  // the run's trust question
      host->AddChoice(1);  // the workflow's own question
    }
    server.Enqueue("/v1/chat/completions", TextReply("looked"));
    auto st = ctl.Chat(base::Context::Background(), ChatRequestInput{.SessionID = s->ID(), .Content = "/probe"});
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(host->Remaining(), 0u);

    auto questions = host->Questions();
    ASSERT_FALSE(questions.empty());
    EXPECT_NE(questions[0].text.find("• \".agent/hooks.json\"\n    \"touch started\"\n    \"touch hooked\"\n"), std::string::npos)
        << questions[0].text;
    EXPECT_NE(questions[0].text.find("• \".agent/workflows/probe.md\"\n    \"git status\"\n"), std::string::npos)
        << questions[0].text;
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    std::string step_prompt = Decode(requests[0]).user.back();
    if (c.trust) {
      EXPECT_EQ(questions.size(), 1u);
      EXPECT_EQ(step_prompt, "State: clean\n");
      EXPECT_EQ(host->Commands(), std::vector<std::string>{"git status"});
      // The trust reloaded the hooks: a new session runs them.
      (void)ctl.GetSessions().CreateSession();
      services.Hooks->Wait();
      EXPECT_TRUE(fs::exists(ws.path() / "hooked"));
    } else {
      ASSERT_EQ(questions.size(), 2u);
      EXPECT_NE(questions[1].text.find("• \"git status\"\n"), std::string::npos) << questions[1].text;
      EXPECT_EQ(step_prompt, "State: [Error executing `git status`: workspace not trusted]\n");
      EXPECT_TRUE(host->Commands().empty());
      EXPECT_FALSE(fs::exists(ws.path() / "hooked"));
    }
    services.FireShutdown();
  }
}

}  // namespace
}  // namespace quorvane::agent
