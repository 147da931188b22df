// The terminal UI's agent has the services the daemon's and the sidecar's have, and says
// true things about them: through the real program in tmux (and the sidecar beside it)
// on a scripted loopback model. The UI prices its runs, runs the MCP servers, the
// workflows and the session `-i` names; a "don't ask again" answer says what it covers
// and /permissions shows it; and the UI's own approval defaults hold in its memory and
// never reach the settings file the other front ends read.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "mcp/settings.hpp"
#include "platform/fs.hpp"
#include "sidecar_process.hpp"
#include "support/audit_replies.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/program.hpp"
#include "tmux_ui.hpp"

namespace quorvane::cmd {
namespace {

namespace fs = std::filesystem;
using test::Eventually;
using test::UserTexts;
using base::Json;
using namespace std::chrono_literals;

// The scripted model: by the prompt's word, a tool call first and then an answer; any
// other prompt gets "answer to it".
class Model {
 public:
  Model() {
    test::AnswerAudits(server_);
    server_.SetHandler([](const test::HttpRequest& r) {
      const std::string task = test::FirstUserText(r);
      const size_t done = test::ToolResults(r).size();
      if (base::Contains(task, "PROMPT-MCP") && done == 0) {
        return test::ToolCallTurn("m", "echo", {{"message", "MCP-ECHOED"}});
      }
      if (base::Contains(task, "PROMPT-ALWAYS") && done == 0) {
        return test::ToolCallTurn("a", "execute_command", {{"command", "touch made.txt; ls"}});
      }
      if (base::Contains(task, "PROMPT-LS") && done == 0) {
        return test::ToolCallTurn("l", "execute_command", {{"command", "ls"}});
      }
      return test::AnswerTurn("r", "ANSWERED " + std::to_string(done));
    });
  }
  ~Model() { server_.Stop(); }
  std::string url() const { return server_.url(); }
  std::vector<test::HttpRequest> Requests() const { return server_.Requests(); }
  // The tool answers of the model's requests for a prompt holding `word`, the last
  // request's.
  std::vector<std::string> ResultsFor(const std::string& word) const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) {
      if (base::Contains(test::FirstUserText(r), word)) out = test::ToolResults(r);
    }
    return out;
  }

 private:
  test::HttpServer server_;
};

constexpr std::string_view kSettings = R"({"provider":{"provider":"openai","model":"mock-model"}})";

// A HOME whose settings point at `model` (priced per million tokens), and a workspace.
struct Place {
  explicit Place(const Model& model, std::string_view settings = kSettings) {
    home.Write(".quorvane/settings.json", std::string(settings));
    home.Write(".quorvane/providers.yaml",
               "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n"
               "    base_url: " + model.url() + "/v1\n"
               "    models:\n      - {id: mock-model, supports_tools: true, input_price: 1000, output_price: 1000}\n");
    ws.Write("README.md", "# demo\n");
  }
  fs::path Settings() const { return home / ".quorvane" / "settings.json"; }

  test::TempDir home{"qv-uisvc-home"};
  test::TempDir ws{"qv-uisvc-ws"};
  const std::vector<std::string> env = {"OPENAI_API_KEY=sk-ui", "QUORVANE_DISABLE_OPENROUTER_MODEL_SYNC=1",
                                        "ZIDIRO_ACCESS_TOKEN=", "ZIDIRO_API_URL=http://127.0.0.1:1"};
};

class Terminal : public TmuxUI {
 public:
  explicit Terminal(const Place& place, const std::vector<std::string>& args = {})
      : TmuxUI(place.home.path(), place.ws.path(), place.env, "qv-uisvc", args) {}
  // Leaves with /exit and waits until the process is gone.
  void Quit() {
    Send("/exit");
    EXPECT_TRUE(Eventually([&] { return kill(Pid(), 0) != 0; })) << Screen();
  }
};

// 1. A run of the UI is priced as the daemon's and the sidecar's are.
TEST(UIServices, TheUIPricesItsRuns) {
  Model model;
  Place place(model);
  Terminal ui(place);
  ui.Send("PROMPT-PRICE");
  ASSERT_TRUE(ui.Shows("ANSWERED 0")) << ui.Screen();
  ASSERT_TRUE(ui.Idle()) << ui.Screen();
  ui.Send("/status");
  ASSERT_TRUE(ui.Shows("Cost:")) << ui.Screen();
  std::smatch cost;
  const std::string screen = ui.Screen();
  ASSERT_TRUE(std::regex_search(screen, cost, std::regex(R"(Cost: \$([0-9.]+))"))) << screen;
  EXPECT_GT(std::stod(cost[1].str()), 0.0) << screen;
  ui.Send("/sessions");
  ASSERT_TRUE(ui.Shows("cost=$")) << ui.Screen();
  const std::string listed = ui.Screen();
  ASSERT_TRUE(std::regex_search(listed, cost, std::regex(R"(messages=[1-9][0-9]* cost=\$([0-9.]+))"))) << listed;
  EXPECT_GT(std::stod(cost[1].str()), 0.0) << listed;
}

// 2. The user's MCP servers run in the UI: the model's call of a server's tool reaches
// the server, and its answer the model.
TEST(UIServices, TheUIRunsTheMcpServers) {
  Model model;
  Place place(model, R"({"provider":{"provider":"openai","model":"mock-model"},)"
                     R"("auto_approval":{"enabled":true,"use_mcp":true}})");
  mcp::McpSettings servers;
  servers.servers["fx"] = {.command = QV_MCP_FIXTURE};
  servers.servers["gone"] = {.command = (place.ws / "no-such-server").string()};
  ASSERT_TRUE(mcp::WriteSettingsFile(place.home / ".quorvane" / "mcp_settings.json", servers));
  Terminal ui(place);
  ASSERT_TRUE(Eventually([&] {
    const std::string log = ui.Log();
    return base::Contains(log, "Connected to MCP server: fx") && base::Contains(log, "Failed to connect gone");
  })) << ui.Log();
  // /mcp list says what runs, not only what the settings enable.
  ui.Send("/mcp list");
  ASSERT_TRUE(ui.Shows("Installed Extensions")) << ui.Screen();
  EXPECT_TRUE(ui.Shows("connected")) << ui.Screen();
  // The error names the server's path under the temporary folder: how the screen wraps
  // it depends on that folder's length.
  EXPECT_TRUE(ui.ShowsWrapped("no such file or directory")) << ui.Screen();
  ui.Send("PROMPT-MCP");
  ASSERT_TRUE(ui.Shows("ANSWERED 1")) << ui.Screen();
  const auto results = model.ResultsFor("PROMPT-MCP");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(base::Contains(results[0], "MCP-ECHOED")) << results[0];
}

// 3. A workflow's command runs the workflow, as it does through the daemon.
TEST(UIServices, TheUIRunsAWorkflowCommand) {
  Model model;
  Place place(model);
  Terminal ui(place);
  ui.Send("/code-review WORKFLOW-INPUT");
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r : model.Requests()) {
      if (base::Contains(UserTexts(r), "WORKFLOW-INPUT")) return true;
    }
    return false;
  })) << ui.Screen();
  EXPECT_TRUE(ui.Shows("Starting workflow")) << ui.Screen();
  EXPECT_FALSE(base::Contains(ui.Screen(), "not available")) << ui.Screen();
}

// 4. `-i` opens the session it names: the run is saved in its file, and a later start
// on the same id goes on with that history. An id that cannot name a file is refused.
TEST(UIServices, TheUIOpensTheSessionItIsGiven) {
  Model model;
  Place place(model);
  const fs::path file = place.home / ".quorvane" / "sessions" / "sq1.json";
  {
    Terminal ui(place, {"-i", "sq1"});
    ui.Send("PROMPT-FIRST");
    ASSERT_TRUE(ui.Shows("ANSWERED 0")) << ui.Screen();
    ASSERT_TRUE(Eventually([&] { return base::Contains(platform::ReadFile(file).value_or(""), "ANSWERED 0"); }));
    ui.Quit();
  }
  {
    Terminal ui(place, {"--session", "sq1"});
    ui.Send("PROMPT-SECOND");
    ASSERT_TRUE(Eventually([&] { return model.Requests().size() >= 2; })) << ui.Screen();
    ASSERT_TRUE(ui.Shows("ANSWERED 0")) << ui.Screen();
    const std::string sent = UserTexts(model.Requests().back());
    EXPECT_TRUE(base::Contains(sent, "PROMPT-FIRST") && base::Contains(sent, "PROMPT-SECOND")) << sent;
    ui.Quit();
  }
  // The refusal is said before the UI starts, and the process fails.
  const fs::path script = place.home / "bad.sh";
  ASSERT_TRUE(platform::WriteFileAtomic(
      script,
      "cd '" + place.ws.path().string() + "' && env HOME='" + place.home.path().string() +
          "' ASAN_OPTIONS=detect_leaks=0 OPENAI_API_KEY=sk-ui '" + QV_BINARY + "' --tui -i ../up; echo EXIT=$?; sleep 60\n",
      0755));
  platform::ProcessOptions o;
  const std::string socket = "qv-uisvc-bad-" + place.ws.path().filename().string();
  o.args = {"tmux", "-L", socket, "-f", "/dev/null", "new-session", "-d", "-s", "qv", "-x", "100", "-y", "30",
            "bash " + script.string()};
  ASSERT_TRUE(platform::RunProcess(base::Context::Background(), o));
  std::string screen;
  const bool ended = Eventually([&] {
    platform::ProcessOptions c;
    c.args = {"tmux", "-L", socket, "-f", "/dev/null", "capture-pane", "-p", "-t", "qv"};
    auto r = platform::RunProcess(base::Context::Background(), c);
    screen = r ? r->stdout_text : "";
    return base::Contains(screen, "EXIT=");
  });
  platform::ProcessOptions k;
  k.args = {"tmux", "-L", socket, "-f", "/dev/null", "kill-server"};
  (void)platform::RunProcess(base::Context::Background(), k);
  ASSERT_TRUE(ended) << screen;
  EXPECT_TRUE(base::Contains(screen, "Cannot open session ../up")) << screen;
  EXPECT_TRUE(base::Contains(screen, "EXIT=1")) << screen;
}

// 6. "Don't ask again" says what it lets run unasked, and for how long, and /permissions
// shows it while it holds.
TEST(UIServices, DontAskAgainSaysWhatItCoversAndPermissionsShowIt) {
  Model model;
  Place place(model, R"({"provider":{"provider":"openai","model":"mock-model"},"auto_approval":{}})");
  Terminal ui(place);
  ui.Send("/permissions");
  ASSERT_TRUE(ui.Shows("Security Status")) << ui.Screen();
  EXPECT_FALSE(base::Contains(ui.Screen(), "Don't ask again")) << ui.Screen();
  ui.Send("PROMPT-ALWAYS");
  ASSERT_TRUE(ui.Shows("Yes, and don't ask again for every command, until quorvane exits")) << ui.Screen();
  ui.Send("2");
  ASSERT_TRUE(ui.Shows("ANSWERED 1")) << ui.Screen();
  ASSERT_TRUE(ui.Idle()) << ui.Screen();
  ui.Send("/permissions");
  EXPECT_TRUE(ui.Shows("Don't ask again, until quorvane exits: every command")) << ui.Screen();
  // Once the user sets the switches again, it no longer holds, and is no longer shown.
  ui.Send("/permissions mode ask");
  ASSERT_TRUE(ui.Shows("Permission mode set to")) << ui.Screen();
  ui.Send("/permissions");
  ASSERT_TRUE(Eventually([&] {
    const std::string screen = ui.Screen();
    const size_t last = screen.rfind("Security Status");
    return last != std::string::npos && last > screen.rfind("Permission mode set to") &&
           base::Contains(screen.substr(last), "Audit entries");
  })) << ui.Screen();
  const std::string screen = ui.Screen();
  EXPECT_FALSE(base::Contains(screen.substr(screen.rfind("Security Status")), "Don't ask again")) << screen;
}

// The UI runs with reads and safe commands approved over a settings file whose
// approvals are off, and never writes that: the file is byte for byte as it was and the
// sidecar started afterwards still asks before it runs the model's `ls`. A user's own
// choice in the UI replaces the defaults for the run. A first start writes the approval
// record, all off.
TEST(UIServices, TheUIsApprovalDefaultsHoldInMemoryOnly) {
  Model model;
  const std::string settings =
      R"({"provider":{"provider":"openai","model":"mock-model"},"auto_approval":{"enabled":false}})";
  Place place(model, settings);
  {
    Terminal ui(place);
    ui.Send("PROMPT-LS one");
    ASSERT_TRUE(ui.Shows("ANSWERED 1")) << ui.Screen();
    const auto results = model.ResultsFor("PROMPT-LS one");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(base::Contains(results[0], "README.md")) << results[0];
    ui.Quit();
  }
  EXPECT_EQ(platform::ReadFile(place.Settings()).value_or(""), settings) << "the UI changed the settings file";
  {
    Sidecar side(place.home.path(), place.ws.path(), place.env);
    side.Send({{"id", "c"}, {"type", "create_session"}, {"payload", {{"session_id", "s1"}}}});
    ASSERT_EQ(side.Answer("c")["type"], "session_created") << side.Err();
    const auto questions = side.Converse("ls", "PROMPT-LS two");
    ASSERT_FALSE(questions.empty()) << "the model's ls ran unasked";
    EXPECT_TRUE(base::Contains(questions[0].dump(), "ls")) << questions[0].dump();
  }
  {
    Terminal ui(place);
    ui.Send("/permissions mode ask");
    ASSERT_TRUE(ui.Shows("Permission mode set to ask.")) << ui.Screen();
    ui.Send("PROMPT-LS three");
    ASSERT_TRUE(ui.Shows("The agent wants to execute the following tools")) << ui.Screen();
    EXPECT_FALSE(base::Contains(ui.Screen(), "ANSWERED 1")) << ui.Screen();
  }

  // The first start, with no settings file: the file it leaves holds the approval
  // record with every switch off.
  test::TempDir home("qv-uisvc-first");
  test::TempDir ws("qv-uisvc-first-ws");
  {
    TmuxUI ui(home.path(), ws.path(), place.env, "qv-uisvc-first");
    ui.Send("/exit");
    EXPECT_TRUE(Eventually([&] { return kill(ui.Pid(), 0) != 0; })) << ui.Screen();
  }
  auto text = platform::ReadFile(home / ".quorvane" / "settings.json");
  ASSERT_TRUE(text);
  auto doc = base::json::Parse(*text);
  ASSERT_TRUE(doc && doc->is_object()) << *text;
  ASSERT_TRUE(doc->contains("auto_approval")) << *text;
  EXPECT_EQ((*doc)["auto_approval"].size(), 12u) << *text;
  for (const auto& [key, value] : (*doc)["auto_approval"].items()) EXPECT_EQ(value, false) << key;
}

}  // namespace
}  // namespace quorvane::cmd
