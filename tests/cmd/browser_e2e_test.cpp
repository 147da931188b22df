// The browser tools as an editor meets them through the real sidecar (`quorvane --stdio`),
// against the loopback model service and a loopback page, with Debian's chromium:
// calls that finish, fail or are cancelled leave nothing in the temporary folder, the
// question before typing never shows the text, and a click's own request goes out
// before the call answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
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
using namespace std::chrono_literals;

// The page: a password field and a button whose click sends the page's own request a
// moment later (as pages do after a short animation or a debounce).
constexpr const char* kPage = R"html(<!doctype html><html><body>
<input id="pw" type="password">
<button id="b" onclick="setTimeout(() => fetch('/hit', {method: 'POST', body: 'clicked'}), 30)">Send</button>
</body></html>)html";

// A sidecar, its model and a page, with a temporary folder of its own.
class BrowserEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::LookPath("chromium")) GTEST_SKIP() << "chromium is not installed";
    test::AnswerAudits(model_);
    page_.SetHandler([](const test::HttpRequest& r) {
      if (r.path == "/hit") return test::HttpResponse::Text(200, "ok");
      if (r.path == "/slow") {
        test::HttpResponse slow = test::HttpResponse::Text(200, "late", "text/html");
        slow.header_delay = 60s;
        return slow;
      }
      return test::HttpResponse::Text(200, kPage, "text/html");
    });
    ws_.Write("config/providers.yaml", "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n"
                                       "    base_url: " + model_.url() + "/v1\n"
                                       "    models:\n      - {id: mock-model, supports_tools: true}\n");
  }

  // Settings with the browser approved up front (and reading outside the workspace, which
  // loading the loopback page is), or with every call put to the user.
  void Start(bool approve_browser) {
    home_.Write(".quorvane/settings.json",
                std::string(R"({"provider":{"provider":"openai","model":"mock-model"})") +
                    (approve_browser
                         ? R"(,"auto_approval":{"enabled":true,"use_browser":true,"read_files_external":true}})"
                         : "}"));
    side_ = std::make_unique<Sidecar>(home_.path(), ws_.path(),
                                      std::vector<std::string>{"OPENAI_API_KEY=sk-e2e",
                                                               "QUORVANE_ENABLE_PROJECT_ENV_LOCAL=1",
                                                               "TMPDIR=" + tmp_.path().string(),
                                                               // where the browser's profile goes
                                                               "XDG_RUNTIME_DIR=" + runtime_.path().string()});
    side_->Send({{"id", "c"}, {"type", "create_session"}, {"payload", {{"session_id", "s1"}}}});
    ASSERT_EQ(side_->Answer("c")["type"], "session_created") << side_->Err();
  }

  // What the browser calls left in the sidecar's temporary and runtime folders; a browser still
  // closing when the call answered gets a few seconds to be gone.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> names;
    for (int i = 0; i < 100; ++i) {
      names.clear();
      for (const auto& e : fs::directory_iterator(tmp_.path())) names.push_back(e.path().filename().string());
      // The runtime folder keeps the desktop settings' socket folder, which is no temporary.
      for (const auto& e : fs::directory_iterator(runtime_.path())) {
        if (e.path().filename() != "dconf") names.push_back(e.path().filename().string());
      }
      if (names.empty()) break;
      std::this_thread::sleep_for(100ms);
    }
    return names;
  }

  // Waits (up to a minute) until the slow page was asked for `n` times.
  bool WaitForSlowPage(size_t n) {
    for (int i = 0; i < 600; ++i) {
      size_t asked = 0;
      for (const auto& r : page_.Requests()) asked += r.path == "/slow" ? 1 : 0;
      if (asked >= n) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // SIGKILL to the sidecar's browsers (the processes started with a profile in its
  // runtime folder), as a crash ends them.
  void KillBrowsers() {
    const std::string flag = "--user-data-dir=" + runtime_.path().string() + "/";
    std::vector<std::string> kill = {"kill", "-KILL"};
    auto browsers = test::LiveProcessesWhere("cmdline", [&](std::string_view cmd) {
      return cmd.find(flag) != cmd.npos && cmd.find("--type=") == cmd.npos;
    });
    ASSERT_TRUE(browsers) << "/proc could not be listed";
    for (int pid : *browsers) kill.push_back(std::to_string(pid));
    ASSERT_GT(kill.size(), 2u) << "no browser runs";
    platform::ProcessOptions o;
    o.args = kill;
    auto r = platform::RunProcess(base::Context::Background(), std::move(o));
    ASSERT_TRUE(r && r->exit_code == 0);
  }

  // The tool answers of the model's last request.
  std::vector<std::string> ToolResults() {
    std::vector<std::string> out;
    const auto requests = model_.Requests();
    if (requests.empty()) return out;
    const Json body = *base::json::Parse(requests.back().body);
    for (const auto& m : body["messages"]) {
      if (m["role"] == "tool") out.push_back(m["content"].is_string() ? m["content"].get<std::string>() : "");
    }
    return out;
  }

  test::TempDir home_{"qv-browser-e2e-home"};
  test::TempDir ws_{"qv-browser-e2e-ws"};
  test::TempDir tmp_{"qv-browser-e2e-tmp"};
  test::TempDir runtime_{"qv-browser-e2e-run"};
  test::HttpServer model_;
  test::HttpServer page_;
  std::unique_ptr<Sidecar> side_;
};

TEST_F(BrowserEndToEnd, CallsThatFinishFailOrAreCancelledLeaveNothingInTheTemporaryFolder) {
  Start(/*approve_browser=*/true);
  const std::string url = page_.url() + "/";
  std::string refused;  // a loopback address nobody listens on any more
  {
    test::HttpServer gone;
    refused = gone.url() + "/";
  }
  // Finished and failed calls, one after another, each with a browser of its own.
  model_.Enqueue("/v1/chat/completions", test::ToolCallsTurn("r1", {{"browser_open", {{"url", url}}},
                                                                    {"browser_screenshot", {{"url", url}}},
                                                                    {"browser_click", {{"url", url}, {"selector", "#b"}}},
                                                                    {"browser_open", {{"url", refused}}}}));
  model_.Enqueue("/v1/chat/completions", test::AnswerTurn("r2", "Looked."));
  EXPECT_TRUE(side_->Converse("m1", "look at the page").empty());
  const auto results = ToolResults();
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0], "Successfully opened " + url);
  EXPECT_TRUE(results[1].starts_with("Screenshot captured and saved to ")) << results[1];
  EXPECT_EQ(results[2], "Successfully clicked #b on " + url);
  EXPECT_EQ(results[3], "failed to open URL: page load error net::ERR_CONNECTION_REFUSED");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});

  // A browser that crashes while its page loads: the call fails.
  model_.Enqueue("/v1/chat/completions", test::ToolCallTurn("r3", "browser_open", {{"url", page_.url() + "/slow"}}));
  model_.Enqueue("/v1/chat/completions", test::AnswerTurn("r4", "The browser crashed."));
  side_->Send({{"id", "m2"},
               {"type", "chat_message"},
               {"payload", {{"content", "open the slow page"}, {"session_id", "s1"}, {"via", "cli"}}}});
  ASSERT_TRUE(WaitForSlowPage(1));
  KillBrowsers();
  EXPECT_EQ(side_->Answer("m2")["payload"]["status"], "done");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});

  // A call cancelled while its page loads.
  model_.Enqueue("/v1/chat/completions", test::ToolCallTurn("r5", "browser_open", {{"url", page_.url() + "/slow"}}));
  side_->Send({{"id", "m3"},
               {"type", "chat_message"},
               {"payload", {{"content", "open the slow page again"}, {"session_id", "s1"}, {"via", "cli"}}}});
  ASSERT_TRUE(WaitForSlowPage(2));
  side_->Send({{"id", "a"}, {"type", "abort_chat"}, {"payload", {{"session_id", "s1"}}}});
  EXPECT_EQ(side_->Answer("a")["type"], "aborted");
  side_->Answer("m3");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(BrowserEndToEnd, TheQuestionBeforeTypingNamesTheFieldNeverTheText) {
  Start(/*approve_browser=*/false);
  const std::string url = page_.url() + "/login";
  const std::string secret = "hunter2-very-secret";
  model_.Enqueue("/v1/chat/completions",
                 test::ToolCallTurn("r1", "browser_type", {{"url", url}, {"selector", "#pw"}, {"text", secret}}));
  model_.Enqueue("/v1/chat/completions", test::AnswerTurn("r2", "Typed."));
  const auto questions = side_->Converse("m1", "log me in");
  ASSERT_FALSE(questions.empty());
  bool named = false;
  for (const auto& q : questions) {
    EXPECT_EQ(q.dump().find(secret), std::string::npos) << q.dump();
    named |= q.dump().find("Type text into '#pw' on " + url) != std::string::npos;
  }
  EXPECT_TRUE(named) << questions.front().dump();
  // Nor does anything else the editor gets or the log.
  for (const auto& l : side_->Lines()) EXPECT_EQ(l.dump().find(secret), std::string::npos) << l.dump();
  EXPECT_EQ(side_->Err().find(secret), std::string::npos);
  // The page still got the text: the call ran with it.
  EXPECT_EQ(ToolResults(), std::vector<std::string>{"Successfully typed text into #pw on " + url});
}

TEST_F(BrowserEndToEnd, AClickAnswersOnlyAfterThePagesOwnRequestWentOut) {
  Start(/*approve_browser=*/true);
  const std::string url = page_.url() + "/";
  model_.Enqueue("/v1/chat/completions", test::ToolCallTurn("r1", "browser_click", {{"url", url}, {"selector", "#b"}}));
  // The model's next request carries the click's answer: by then the page's request
  // must have reached its server.
  std::atomic<size_t> hits_at_answer = 0;
  model_.SetHandler([&](const test::HttpRequest&) {
    size_t hits = 0;
    for (const auto& p : page_.Requests()) hits += p.path == "/hit" && p.body == "clicked" ? 1 : 0;
    hits_at_answer = hits;
    return test::AnswerTurn("r2", "Clicked.");
  });
  side_->Converse("m1", "press the button");
  EXPECT_EQ(ToolResults(), std::vector<std::string>{"Successfully clicked #b on " + url});
  EXPECT_EQ(hits_at_answer.load(), 1u);
}

}  // namespace
}  // namespace quorvane::cmd
