// The browser tools as an editor meets them through the real sidecar (`quorvane --stdio`),
// against the loopback model service and a loopback page, with Debian's chromium:
// calls that finish, fail or are cancelled leave nothing in the temporary folder, the
// question before typing never shows the text, a click's own request goes out before
// the call answers, and a workspace file a page loads or a file input is given is the
// file that was judged, even when its name is swapped for a link out meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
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

// A file input whose page posts what it was given, with the file's name.
constexpr const char* kUploadPage = R"html(<!doctype html><html><body>
<input id="f" type="file" onchange="const f = this.files[0], r = new FileReader();
  r.onload = () => fetch('/got?name=' + encodeURIComponent(f.name), {method: 'POST', body: r.result});
  r.readAsText(f);">
</body></html>)html";

// A workspace page that loads a plain picture of the workspace once and `swap.svg` again
// and again, and on a click of #done reports the widths it got to `report`.
std::string SwapPage(const std::string& report) {
  return R"html(<!doctype html><html><body><script>
function load(src) {
  return new Promise(done => {
    const i = new Image();
    i.onload = () => done(i.naturalWidth);
    i.onerror = () => done(0);
    i.src = src;
  });
}
(async () => {
  const control = await load('control.svg');
  const widths = [];
  for (let k = 0; k < 80; k++) widths.push(await load('swap.svg?k=' + k));
  const b = document.createElement('button');
  b.id = 'done';
  b.textContent = 'done';
  b.onclick = () => { new Image().src = ')html" + report + R"html(?control=' + control + '&w=' + widths.join(','); };
  document.body.appendChild(b);
})();
</script></body></html>)html";
}

std::string Svg(int width) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) + "\" height=\"" +
         std::to_string(width) + "\"></svg>";
}

// A sidecar, its model and a page, with a temporary folder of its own.
class BrowserEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::LookPath("chromium")) GTEST_SKIP() << "chromium is not installed";
    test::AnswerAudits(model_);
    page_.SetHandler([](const test::HttpRequest& r) {
      if (r.path == "/hit" || r.path == "/got" || r.path == "/report") return test::HttpResponse::Text(200, "ok");
      if (r.path == "/up.html") return test::HttpResponse::Text(200, kUploadPage, "text/html");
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

  // The requests to `path` the page's server got.
  std::vector<test::HttpRequest> PageRequests(const std::string& path) {
    std::vector<test::HttpRequest> out;
    for (const auto& r : page_.Requests()) {
      if (r.path == path) out.push_back(r);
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
  // The browser reaches the page through the program's proxy, which closes the browser's
  // connection unanswered when the page's own cannot be made.
  EXPECT_EQ(results[3], "failed to open URL: page load error net::ERR_EMPTY_RESPONSE");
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

// A workspace picture the page loads over and over while its name is swapped, again and
// again, between a file of the workspace and a link to a picture in HOME: whatever the
// name leads to when it is judged and whenever it is read, the page never gets HOME's
// picture. The plain workspace picture beside it still loads.
TEST_F(BrowserEndToEnd, AWorkspaceFileSwappedForALinkOutsideNeverReachesThePage) {
  Start(/*approve_browser=*/true);
  const fs::path outside = home_.Write("private/key.svg", Svg(7));
  ws_.Write("control.svg", Svg(5));
  const fs::path inside = ws_.Write("inside.svg", Svg(3));
  ws_.Write("swap.svg", Svg(3));
  ws_.Write("page.html", SwapPage(page_.url() + "/report"));
  const std::string url = "file://" + (ws_.path() / "page.html").string();

  std::atomic<bool> stop = false;
  std::thread swapper([&] {
    const fs::path name = ws_.path() / "swap.svg", spare = ws_.path() / "swap.next";
    std::error_code ec;
    while (!stop) {
      fs::create_symlink(outside, spare, ec);
      fs::rename(spare, name, ec);
      fs::create_hard_link(inside, spare, ec);
      fs::rename(spare, name, ec);
    }
  });
  model_.Enqueue("/v1/chat/completions",
                 test::ToolCallTurn("r1", "browser_click", {{"url", url}, {"selector", "#done"}}));
  model_.Enqueue("/v1/chat/completions", test::AnswerTurn("r2", "Looked."));
  side_->Converse("m1", "look at the page");
  stop = true;
  swapper.join();

  const auto results = ToolResults();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].starts_with("Successfully clicked #done on " + url)) << results[0];
  const auto reports = PageRequests("/report");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].QueryParam("control"), "5");
  const std::string widths = reports[0].QueryParam("w").value_or("");
  EXPECT_EQ(std::count(widths.begin(), widths.end(), ','), 79) << widths;
  const auto got = base::Split(widths, ",");
  EXPECT_EQ(std::count(got.begin(), got.end(), "7"), 0) << "HOME's picture reached the page: " << widths;
}

// The file a file input is given is the one that was judged: its name swapped for a link
// to a key after the call judged it, while the user is asked about the page's loopback
// address, the page still gets the workspace file, under its name, from a copy that is
// gone once the call has answered.
TEST_F(BrowserEndToEnd, AFileInputGetsTheFileThatWasJudgedNotWhatItsNameLeadsToLater) {
  Start(/*approve_browser=*/false);
  const fs::path key = home_.Write(".ssh/id_x", "-----BEGIN KEY-----\nSSH-KEY-4711\n");
  ws_.Write("notes.txt", "workspace notes\n");
  const std::string url = page_.url() + "/up.html";
  model_.Enqueue("/v1/chat/completions",
                 test::ToolCallTurn("r1", "browser_type", {{"url", url}, {"selector", "#f"}, {"text", "notes.txt"}}));
  model_.Enqueue("/v1/chat/completions", test::AnswerTurn("r2", "Uploaded."));
  side_->Send({{"id", "m1"},
               {"type", "chat_message"},
               {"payload", {{"content", "upload the notes"}, {"session_id", "s1"}, {"via", "cli"}}}});
  bool swapped = false;
  std::string asked;
  for (size_t seen = 0;;) {
    ASSERT_TRUE(side_->WaitFor([](const Json&) { return true; }, seen)) << side_->Err();
    const auto lines = side_->Lines();
    bool answered = false;
    for (; seen < lines.size(); ++seen) {
      const Json& l = lines[seen];
      const std::string type = l.value("type", "");
      if (type == "ask_user" || type == "ask_user_choice") {
        asked += l.dump() + "\n";
        if (!swapped && l.dump().find("loopback") != std::string::npos) {
          fs::remove(ws_.path() / "notes.txt");
          fs::create_symlink(key, ws_.path() / "notes.txt");
          swapped = true;
        }
        side_->Send({{"id", l["id"]}, {"type", "response"}, {"payload", type == "ask_user" ? Json("yes") : Json(0)}});
      } else if (type == "response" && l.value("id", Json()) == Json("m1")) {
        answered = true;
      }
    }
    if (answered) break;
  }
  ASSERT_TRUE(swapped) << "the page's address was never asked about:\n" << asked;
  EXPECT_EQ(ToolResults(), std::vector<std::string>{"Successfully typed text into #f on " + url});
  const auto got = PageRequests("/got");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "workspace notes\n") << asked;
  EXPECT_EQ(got[0].QueryParam("name"), "notes.txt");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace quorvane::cmd
