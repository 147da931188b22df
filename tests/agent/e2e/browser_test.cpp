// The browser tools reached through a real controller: the model asks for a screenshot
// of a loopback page and gets the saved file's path; the browser endpoint comes from
// QUORVANE_BROWSER_URL as it stood when the controller was built.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/controller.hpp"
#include "e2e_support.hpp"
#include "support/fixtures.hpp"

namespace quorvane::agent::e2e {
namespace {

// The text the model got back for the call, from the service's next request.
std::string ToolResult(const json& body, const std::string& id) {
  for (const auto& m : body["messages"]) {
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == id) return m.value("content", "");
  }
  return "";
}

struct BrowserRun {
  explicit BrowserRun(std::optional<std::string> endpoint) : env("QUORVANE_BROWSER_URL", std::move(endpoint)) {
    server.SetHandler([](const test::HttpRequest&) {
      return test::HttpResponse::Text(200, "<body style='background:#00f'>page</body>", "text/html");
    });
    cfg->Provider = {.Provider = "openai", .APIKey = "sk-test", .Model = "gpt-test", .BaseURL = server.url() + "/v1"};
    cfg->AutoApproval = config::AutoApprovalSettings{.enabled = true, .use_browser = true};
  }
  // One prompt whose model calls `tool` once and then answers.
  void Run(const std::string& tool, const json& args) {
    server.Enqueue("/v1/chat/completions", ChatToolCallStream("call_b", tool, args));
    server.Enqueue("/v1/chat/completions", ChatTextStream("done"));
    auto host = std::make_shared<RecordingHost>(ws.path().string());
    auto built = NewController(cfg, ControllerDeps{.Host = host, .GlobalDir = home.ProductDir().string()});
    ASSERT_TRUE(built) << built.error().message();
    env.Set("QUORVANE_BROWSER_URL", std::nullopt);  // read when the executor was built, not now
    auto s = (*built)->GetSessions().CreateSession();
    RunLog log;
    auto st = (*built)->Chat(base::Context::Background(),
                             ChatRequestInput{.SessionID = s->ID(), .Content = "Look at the page", .RunID = "run-b"},
                             log.Callback());
    ASSERT_TRUE(st) << st.error().message();
    // The service's second request carries the tool's result.
    std::vector<test::HttpRequest> model_calls;
    for (auto& r : server.Requests()) {
      if (r.path == "/v1/chat/completions") model_calls.push_back(r);
    }
    ASSERT_EQ(model_calls.size(), 2u);
    result = ToolResult(json::parse(model_calls[1].body), "call_b");
  }

  test::TempHome home;
  test::TempWorkspace ws;
  test::ScopedEnv env;
  test::HttpServer server;
  std::shared_ptr<Config> cfg = std::make_shared<Config>();
  std::string result;
};

TEST(EndToEndBrowser, TheModelGetsAScreenshotOfAPage) {
  BrowserRun run(std::nullopt);
  run.Run("browser_screenshot", {{"url", run.server.url() + "/page"}});
  const std::string prefix = "Screenshot captured and saved to ";
  ASSERT_EQ(run.result.rfind(prefix, 0), 0u) << run.result;
  const std::filesystem::path file = run.result.substr(prefix.size());
  EXPECT_EQ(file.parent_path(), run.ws.path() / ".quorvane" / "screenshots");
  EXPECT_GT(std::filesystem::file_size(file), 100u);
}

TEST(EndToEndBrowser, TheEndpointIsTheOneSetWhenTheControllerWasBuilt) {
  test::HttpServer closed;
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed.port());
  closed.Stop();
  BrowserRun run(dead);
  run.Run("browser_open", {{"url", run.server.url() + "/page"}});
  // The call went to the dead endpoint; no local browser loaded the page instead.
  EXPECT_EQ(run.result.rfind("failed to open URL: browser endpoint unreachable: ", 0), 0u) << run.result;
  for (const auto& r : run.server.Requests()) EXPECT_NE(r.path, "/page");
}

}  // namespace
}  // namespace quorvane::agent::e2e
