// What the terminal UI says about delegated work, through the real program in tmux on a
// scripted loopback model: a workflow's progress and report read as written, /help lists
// the workflows and explains their commands, /mcp discover offline shows the catalogue
// the program carries, a submitted plan is shown whole and approved from the screen,
// /implement hands it over, the plan editor's d deletes, /sessions lists the user's
// sessions with real costs, /model reaches the next run, and PageUp scrolls at once.
// Beside it, `quorvane doctor` names the daemon and the workspace it checks.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/audit_replies.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/program.hpp"
#include "tmux_ui.hpp"

namespace quorvane::cmd {
namespace {

namespace fs = std::filesystem;
using test::Eventually;
using test::LastUserText;
using base::Json;
using namespace std::chrono_literals;

constexpr std::string_view kPlan = "# Login page\n1. Build the form PLAN-STEP-ONE\n2. Wire the api PLAN-STEP-TWO\n";

// The scripted model, by the prompt's last user text: a workflow step answers with its
// finding, PROMPT-PLAN submits a plan, a request without streaming (the hand-over) gets
// a reply that is no JSON summary; anything else "ANSWERED by <model>".
class Model {
 public:
  Model() {
    test::AnswerAudits(server_);
    server_.SetHandler([this](const test::HttpRequest& r) {
      auto body = base::json::Parse(r.body);
      const std::string user = LastUserText(r);
      const size_t done = test::ToolResults(r).size();
      if (body && !body->value("stream", false)) {
        return test::HttpResponse::Json(200, R"({"id":"h","choices":[{"index":0,"finish_reason":"stop","message":)"
                                             R"({"role":"assistant","content":"Sure, here is what we planned."}}]})");
      }
      // A background worker's first call waits for the test, then it completes.
      if (base::Contains(test::FirstUserText(r), "STARTING SUBTASK: BGWORK")) {
        background_asked_ = true;
        for (int i = 0; i < 600 && !release_background_; ++i) std::this_thread::sleep_for(100ms);
        return test::AnswerTurn("b1", "TASK_COMPLETE: BG-RESULT");
      }
      if (base::Contains(user, "PROMPT-BG") && done == 0) {
        return test::ToolCallTurn("t", "subagent", {{"prompt", "look around"}, {"description", "BGWORK"}});
      }
      // A sub-agent's first call works without finishing; its second waits for the test.
      if (base::Contains(user, "STARTING SUBTASK: SUBGOAL")) return test::AnswerTurn("s1", "Looking around.");
      if (base::Contains(user, "Please continue working on the goal")) {
        for (int i = 0; i < 600 && !release_sub_; ++i) std::this_thread::sleep_for(100ms);
        return test::AnswerTurn("s2", "TASK_COMPLETE: SUB-RESULT");
      }
      if (base::Contains(user, "PROMPT-SUB") && done == 0) {
        return test::ToolCallTurn("t", "start_subtask", {{"goal", "SUBGOAL look around"}});
      }
      if (base::Contains(user, "PROMPT-TODO") && done == 0) {
        return test::ToolCallTurn("u", "update_todos",
                                  {{"todos", Json::array({{{"text", "Read the code TODO-ONE"}, {"status", "completed"}},
                                                          {{"text", "Fix it TODO-TWO"}, {"status", "current"}},
                                                          {{"text", "Test it TODO-THREE"}, {"status", "pending"}}})}});
      }
      if (base::Contains(user, "PROMPT-PLAN") && done == 0) {
        return test::ToolCallTurn("p", "submit_plan", {{"title", "Login"}, {"content", std::string(kPlan)}});
      }
      if (base::Contains(user, "WF-TARGET")) {
        std::lock_guard lock(mu_);
        return test::AnswerTurn("w", "STEP-FINDING-" + std::to_string(++steps_));
      }
      const std::string model = body ? body->value("model", "") : "";
      return test::AnswerTurn("r", "ANSWERED by " + model);
    });
  }
  ~Model() {
    release_sub_ = true;
    release_background_ = true;
    server_.Stop();
  }
  void ReleaseSubagent() { release_sub_ = true; }
  void ReleaseBackground() { release_background_ = true; }
  bool BackgroundAsked() const { return background_asked_; }
  std::string url() const { return server_.url(); }
  std::vector<test::HttpRequest> Requests() const { return server_.Requests(); }

 private:
  std::atomic<bool> release_sub_{false};
  std::atomic<bool> release_background_{false}, background_asked_{false};
  test::HttpServer server_;
  std::mutex mu_;
  int steps_ = 0;
};

struct Place {
  explicit Place(const Model& model) {
    home.Write(".quorvane/settings.json",
               R"({"provider":{"provider":"openai","model":"mock-model"},"auto_approval":{"enabled":true,"edit_files":true}})");
    home.Write(".quorvane/providers.yaml",
               "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n"
               "    base_url: " + model.url() + "/v1\n"
               "    models:\n      - {id: mock-model, supports_tools: true, input_price: 1000, output_price: 1000}\n"
               "      - {id: other-model, supports_tools: true}\n");
    ws.Write("README.md", "# demo\n");
  }
  test::TempDir home{"qv-dscr-home"};
  test::TempDir ws{"qv-dscr-ws"};
  const std::vector<std::string> env = {"OPENAI_API_KEY=sk-ui", "QUORVANE_DISABLE_OPENROUTER_MODEL_SYNC=1",
                                        "ZIDIRO_ACCESS_TOKEN=", "ZIDIRO_API_URL=http://127.0.0.1:1",
                                        "QUORVANE_MCP_REGISTRY_URL=http://127.0.0.1:1/servers.json",
                                        "QUORVANE_MARKETPLACE_URL=http://127.0.0.1:1/catalog.json"};
};

class Terminal : public TmuxUI {
 public:
  explicit Terminal(const Place& place) : TmuxUI(place.home.path(), place.ws.path(), place.env, "qv-dscr") {}
  // The screen from the last line that holds `mark` on.
  std::string After(const std::string& mark) {
    const std::string s = Screen();
    const size_t at = s.rfind(mark);
    return at == std::string::npos ? std::string() : s.substr(at);
  }
};

// A workflow's start notice and its report are two paragraphs: the report's heading and
// every step's label and whole answer show as written.
TEST(DelegatedScreens, AWorkflowsReportReadsAsWritten) {
  Model model;
  Place place(model);
  Terminal ui(place);
  ui.Send("/code-review WF-TARGET");
  ASSERT_TRUE(ui.Shows("STEP-FINDING-4", 120s)) << ui.Screen();
  const std::string screen = ui.Screen();
  EXPECT_TRUE(base::Contains(screen, "Starting workflow")) << screen;
  EXPECT_TRUE(base::Contains(screen, "Workflow Completed")) << screen;
  for (const char* step : {"✅ scope", "✅ findings", "✅ coverage", "✅ report"}) {
    EXPECT_TRUE(base::Contains(screen, step)) << step << "\n" << screen;
  }
  // /sessions lists the user's session, not the four steps' sessions, and no made-up cost.
  ui.Send("/sessions");
  ASSERT_TRUE(ui.Shows("not listed")) << ui.Screen();
  const std::string listed = ui.After("**Sessions**").empty() ? ui.After("Sessions") : ui.After("**Sessions**");
  EXPECT_TRUE(base::Contains(listed, "4 sessions of sub-agents, workers and workflow steps not listed")) << listed;
  EXPECT_FALSE(base::Contains(listed, "cost=$0.0000")) << listed;
}

// /help lists the workflows and skills, and explains a workflow's command; /mcp discover
// with the online catalogue out of reach shows the carried one.
TEST(DelegatedScreens, HelpListsWorkflowsAndDiscoverWorksOffline) {
  Model model;
  Place place(model);
  Terminal ui(place);
  ui.Send("/help");
  ASSERT_TRUE(ui.Shows("Available Commands")) << ui.Screen();
  // The list is longer than the screen: PageDown pages through it to its end.
  bool listed = false;
  for (int i = 0; i < 8 && !listed; ++i) {
    listed = ui.ShowsWrapped("/code-review <what to work on>", 2s);
    if (!listed) ui.Key("NPage");
  }
  ASSERT_TRUE(listed) << ui.Screen();
  EXPECT_TRUE(ui.ShowsWrapped("Workflows")) << ui.Screen();
  ui.Send("/help /code-review");
  ASSERT_TRUE(ui.ShowsWrapped("Usage: /code-review <what to work on>")) << ui.Screen();
  EXPECT_TRUE(ui.ShowsWrapped("scope, findings, coverage, report")) << ui.Screen();
  EXPECT_FALSE(base::Contains(ui.Screen(), "Unknown command")) << ui.Screen();
  ui.Send("/mcp discover");
  ASSERT_TRUE(ui.ShowsWrapped("The online MCP catalogue could not be read")) << ui.Screen();
  EXPECT_TRUE(ui.Shows("Memory")) << ui.Screen();
  EXPECT_FALSE(base::Contains(ui.Screen(), "Error detecting extensions")) << ui.Screen();
}

// A submitted plan is shown whole and approved from the screen; /implement hands it over
// with its content even when the model's reply is no summary; the plan editor's d deletes.
TEST(DelegatedScreens, APlanIsShownApprovedAndHandedOver) {
  Model model;
  Place place(model);
  Terminal ui(place);
  ui.Send("PROMPT-PLAN");
  ASSERT_TRUE(ui.Shows("Implementation plan ready")) << ui.Screen();
  EXPECT_TRUE(ui.Shows("PLAN-STEP-ONE")) << ui.Screen();
  EXPECT_TRUE(ui.Shows("PLAN-STEP-TWO")) << ui.Screen();
  ui.Key("Enter");  // "Approve plan"
  ASSERT_TRUE(ui.Shows("Plan approved")) << ui.Screen();
  const fs::path sessions = place.home / ".quorvane" / "sessions";
  ASSERT_TRUE(Eventually([&] {
    for (const auto& e : fs::directory_iterator(sessions)) {
      if (e.path().extension() != ".json") continue;
      const std::string text = platform::ReadFile(e.path()).value_or("");
      if (base::Contains(text, R"("plan_approved": true)")) return true;
    }
    return false;
  })) << ui.Screen();

  ui.Send("/implement");
  ASSERT_TRUE(ui.ShowsWrapped("The approved plan")) << ui.Screen();
  EXPECT_TRUE(ui.Shows("PLAN-STEP-TWO")) << ui.Screen();
  EXPECT_FALSE(base::Contains(ui.Screen(), "not available in this TUI build")) << ui.Screen();
  ASSERT_TRUE(Eventually([&] {
    for (const auto& e : fs::directory_iterator(sessions)) {
      const std::string text = platform::ReadFile(e.path()).value_or("");
      if (base::Contains(text, "## Implementation Handover") && base::Contains(text, "PLAN-STEP-TWO")) return true;
    }
    return false;
  })) << "no implementation session carries the plan";

  ui.Send("/plan add FIRST-TASK");
  ASSERT_TRUE(ui.Shows("Added task")) << ui.Screen();
  ui.Send("/plan add SECOND-TASK");
  ASSERT_TRUE(ui.Shows("SECOND-TASK")) << ui.Screen();
  ui.Key("C-p");
  ASSERT_TRUE(ui.Shows("PLAN EDITOR")) << ui.Screen();
  ui.Key("d");
  ASSERT_TRUE(Eventually([&] {
    const std::string editor = ui.After("PLAN EDITOR");
    return !editor.empty() && !base::Contains(editor, "FIRST-TASK") && base::Contains(editor, "SECOND-TASK");
  })) << ui.Screen();
}

// /model switches what the next run calls; PageUp scrolls the conversation while the
// prompt has the focus.
TEST(DelegatedScreens, ModelReachesTheNextRunAndPageUpScrolls) {
  Model model;
  Place place(model);
  Terminal ui(place);
  ui.Send("/model openai:other-model");
  ASSERT_TRUE(ui.Shows("Model saved")) << ui.Screen();
  ui.Send("PROMPT-AFTER-SWITCH");
  ASSERT_TRUE(ui.Shows("ANSWERED by other-model")) << ui.Screen();

  ui.Send("/help all");
  ASSERT_TRUE(ui.Shows("Available Commands")) << ui.Screen();
  ASSERT_FALSE(base::Contains(ui.Screen(), "PROMPT-AFTER-SWITCH")) << "the screen must have scrolled:\n" << ui.Screen();
  ui.Key("PPage");
  ui.Key("PPage");
  EXPECT_TRUE(ui.Shows("PROMPT-AFTER-SWITCH", 20s)) << ui.Screen();
}

// The line of the screen that holds `text`; empty when none does.
std::string LineWith(const std::string& screen, const std::string& text) {
  for (const auto& line : base::Split(screen, "\n")) {
    if (base::Contains(line, text)) return std::string(line);
  }
  return "";
}

bool Spins(std::string_view line) {
  for (const char* frame : {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"}) {
    if (base::Contains(line, frame)) return true;
  }
  return false;
}

// A sub-agent's row spins while it works, over all the calls of its loop, and ends with a
// tick; update_todos' checklist is drawn as a checklist.
TEST(DelegatedScreens, ASubagentsRowAndTheChecklistSayWhatHappens) {
  Model model;
  Place place(model);
  Terminal ui(place);
  ui.Send("PROMPT-SUB");
  ASSERT_TRUE(ui.Shows("start_subtask")) << ui.Screen();
  if (base::Contains(ui.Screen(), "[Enter] Confirm")) ui.Key("Enter");
  // The second call of the sub-agent's loop waits: the sub-agent is still at work.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r : model.Requests()) {
      if (base::Contains(LastUserText(r), "Please continue working on the goal")) return true;
    }
    return false;
  })) << ui.Screen();
  std::this_thread::sleep_for(1s);  // what the first call's end reported has reached the screen
  std::string row = LineWith(ui.Screen(), "STARTING SUBTASK");
  ASSERT_FALSE(row.empty()) << ui.Screen();
  EXPECT_TRUE(Spins(row) && !base::Contains(row, "✓")) << "a working sub-agent's row: " << row << "\n" << ui.Screen();
  model.ReleaseSubagent();
  ASSERT_TRUE(ui.Shows("ANSWERED by mock-model")) << ui.Screen();
  ASSERT_TRUE(ui.Idle()) << ui.Screen();
  row = LineWith(ui.Screen(), "STARTING SUBTASK");
  EXPECT_TRUE(base::Contains(row, "✓") && !Spins(row)) << "an ended sub-agent's row: " << row << "\n" << ui.Screen();
  EXPECT_FALSE(base::Contains(ui.Screen(), "Working...")) << ui.Screen();

  ui.Send("/new");
  ASSERT_TRUE(ui.Shows("New session")) << ui.Screen();
  ui.Send("PROMPT-TODO");
  ASSERT_TRUE(ui.Shows("[>] Fix it TODO-TWO")) << ui.Screen();
  EXPECT_TRUE(ui.Shows("[x] Read the code TODO-ONE")) << ui.Screen();
  EXPECT_TRUE(ui.Shows("[ ] Test it TODO-THREE")) << ui.Screen();
  EXPECT_FALSE(base::Contains(ui.Screen(), "successfully")) << ui.Screen();
}

// A background sub-agent (the `subagent` tool) has a row that spins while its worker
// works, after its turn ended, and ends with the worker: a tick, no spinner, nothing left
// "Working", under a status bar that says Ready.
TEST(DelegatedScreens, ABackgroundSubagentsRowSpinsWhileItsWorkerWorksAndEndsWithIt) {
  Model model;
  Place place(model);
  Terminal ui(place);
  ui.Send("PROMPT-BG");
  ASSERT_TRUE(Eventually([&] { return model.BackgroundAsked(); })) << ui.Screen();
  ASSERT_TRUE(ui.Shows("ANSWERED by mock-model")) << ui.Screen();
  std::this_thread::sleep_for(1s);  // what the turn's end reported has reached the screen
  // Its rows (the worker's in the task tree, the call's in the timeline) are not ticked,
  // and the worker's spins.
  auto rows = [&] {
    std::vector<std::string> out;
    for (const auto& line : base::Split(ui.Screen(), "\n")) {
      if (base::Contains(line, "BGWORK")) out.emplace_back(line);
    }
    return out;
  };
  std::vector<std::string> working = rows();
  ASSERT_EQ(working.size(), 2u) << ui.Screen();
  EXPECT_TRUE(std::any_of(working.begin(), working.end(), Spins)) << ui.Screen();
  for (const auto& r : working) EXPECT_FALSE(base::Contains(r, "✓")) << "a working worker's row: " << r;

  model.ReleaseBackground();
  // Both end with the worker: ticked, the call's with the worker's result.
  ASSERT_TRUE(Eventually([&] {
    const auto ended = rows();
    return ended.size() == 2 && std::all_of(ended.begin(), ended.end(), [](const std::string& r) {
             return base::Contains(r, "✓") && !Spins(r);
           });
  })) << ui.Screen();
  EXPECT_TRUE(base::Contains(ui.Screen(), "BG-RESULT")) << ui.Screen();
  ASSERT_TRUE(ui.Idle()) << ui.Screen();
  std::this_thread::sleep_for(1s);  // nothing starts spinning again
  const std::string screen = ui.Screen();
  EXPECT_FALSE(base::Contains(screen, "Working...")) << screen;
  for (const auto& line : base::Split(screen, "\n")) EXPECT_FALSE(Spins(std::string(line))) << screen;
}

// doctor checks the daemon at the clients' address and the workspace.
TEST(DelegatedScreens, DoctorChecksTheDaemonAndTheWorkspace) {
  Model model;
  Place place(model);
  platform::ProcessOptions o;
  o.args = {QV_BINARY, "doctor", "--server-addr", "127.0.0.1:1"};
  o.dir = place.ws.path().string();
  o.extra_env = {"HOME=" + place.home.path().string(), "ASAN_OPTIONS=detect_leaks=0"};
  for (const auto& e : place.env) o.extra_env.push_back(e);
  o.timeout = 60s;
  auto r = platform::RunProcess(base::Context::Background(), o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(base::Contains(r->stdout_text, "daemon: none at 127.0.0.1:1")) << r->stdout_text << r->stderr_text;
  EXPECT_TRUE(base::Contains(r->stdout_text, "workspace: " + fs::canonical(place.ws.path()).string() + " is writable"))
      << r->stdout_text;
}

}  // namespace
}  // namespace quorvane::cmd
