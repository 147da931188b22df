// Installed MCP entries meet the MCP hub: installing runs nothing, the hub starts a
// global entry and holds a workspace entry until it is trusted, and, end to end, an
// npm package installed from a downloaded catalogue becomes a server whose tool the hub
// lists, until it is removed.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "fixture.hpp"
#include "mcp/hub.hpp"
#include "support/http_server.hpp"

namespace quorvane::marketplace {
namespace {

using namespace std::chrono_literals;
using base::Json;
using test::McpItem;

// Follows an installed MCP entry from the settings file to a running process. A test puts a
// catalogue in place or downloads one, installs through the service, then builds a hub over the
// same two folders and calls LoadFromSettings. The hub's watcher is off, so a later change to the
// files or to trust takes effect through another LoadFromSettings. Processes start in their own
// time, so the tests poll for their effects with WaitFor instead of checking once.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The limit is looked at only after a failed try, so a condition that turns true during the
    // last sleep still counts, and a zero limit still gets one try.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class HubTest : public ::testing::Test, public test::MarketFixture {
 protected:
  // Without an argument the trust callback is empty, which is enough for a test that installs in
  // global scope only.
  mcp::HubOptions Options(std::function<bool(const std::string&, const std::string&)> trusted = nullptr) const {
    mcp::HubOptions o;
    o.config_dir = config();
    o.project_dir = workspace();
    o.start_watcher = false;
    // Kept below the 90 seconds the npm test waits, so a connection that times out is seen as a
    // status with an error and not as a failed wait.
    o.connect_timeout = 60s;
    o.project_trusted = std::move(trusted);
    return o;
  }
};

TEST_F(HubTest, InstallingRunsNothingAndWorkspaceEntriesWaitForTrust) {
  const fs::path global_marker = root() / "global-ran";
  const fs::path project_marker = root() / "project-ran";
  // The marker file is the proof of a run: touch creates it and exits. It never speaks MCP, so the
  // test waits for the file and not for a connected status.
  auto toucher = [](std::string id) {
    return McpItem(std::move(id), {.command = "touch", .args = {"${MARKER}"}, .parameters = {{.name = "MARKER"}}});
  };
  UseCatalog({toucher("touch-global"), toucher("touch-project")});
  ASSERT_TRUE(Svc().Install(ctx, {.id = "touch-global", .scope = "global", .parameters = {{"MARKER", global_marker.string()}}}));
  ASSERT_TRUE(Svc().Install(ctx, {.id = "touch-project", .parameters = {{"MARKER", project_marker.string()}}}));
  // Both scopes at once too: the same item, one entry in each file.
  ASSERT_TRUE(Svc().Install(ctx, {.id = "touch-global", .parameters = {{"MARKER", project_marker.string()}}}));
  // No scope means project scope, so this takes back only the workspace copy. The global entry has
  // to survive, since the hub is expected to start it below.
  ASSERT_TRUE(Svc().Remove(ctx, {.id = "touch-global", .type = "mcp"}));
  EXPECT_FALSE(fs::exists(global_marker));
  EXPECT_FALSE(fs::exists(project_marker));

  // The callback holds references to both variables, so they are declared before the hub and
  // outlive it.
  std::atomic<bool> trusted{false};
  std::vector<std::string> asked;
  mcp::Hub hub(Options([&](const std::string& name, const std::string&) {
    asked.push_back(name);
    return trusted.load();
  }));
  hub.LoadFromSettings();
  // The user's own entry starts; the workspace's waits, and nothing of it ran.
  EXPECT_TRUE(WaitFor([&] { return fs::exists(global_marker); }, 30s));
  auto status = hub.GetStatus();
  ASSERT_TRUE(status.contains("touch-project"));
  EXPECT_EQ(status["touch-project"].status, "error");
  EXPECT_NE(status["touch-project"].error.find("not trusted yet"), std::string::npos);
  // Only the workspace entry is put to the callback; the global one starts without a question.
  // This has to be checked before the second load, which may ask again.
  EXPECT_EQ(asked, std::vector<std::string>{"touch-project"});
  EXPECT_FALSE(fs::exists(project_marker));

  // Changing the answer alone starts nothing; the load that follows makes the hub ask again and
  // start the waiting entry.
  trusted = true;
  hub.LoadFromSettings();
  EXPECT_TRUE(WaitFor([&] { return fs::exists(project_marker); }, 30s));
}

// A dependency-free MCP server in plain Node: newline-delimited JSON-RPC on stdio.
constexpr const char* kEchoServer = R"(#!/usr/bin/env node
const readline = require('readline');
const rl = readline.createInterface({ input: process.stdin });
const send = (m) => process.stdout.write(JSON.stringify(m) + '\n');
rl.on('line', (line) => {
  let m;
  try { m = JSON.parse(line); } catch (e) { return; }
  if (m.id === undefined || m.id === null) return;
  const reply = (result) => send({ jsonrpc: '2.0', id: m.id, result });
  switch (m.method) {
    case 'initialize':
      return reply({ protocolVersion: m.params.protocolVersion, capabilities: { tools: {} },
                     serverInfo: { name: 'qv-echo', version: '1.0.0' } });
    case 'tools/list':
      return reply({ tools: [{ name: 'marketplace_echo', description: 'Echoes its text.',
                               inputSchema: { type: 'object', properties: { text: { type: 'string' } } } }] });
    case 'tools/call':
      return reply({ content: [{ type: 'text', text: 'echo: ' + ((m.params.arguments || {}).text || '') }] });
    default:
      return send({ jsonrpc: '2.0', id: m.id, error: { code: -32601, message: 'Method not found' } });
  }
});
)";

TEST_F(HubTest, NpmPackageFromTheCatalogueServesItsToolUntilRemoved) {
  // The shell returns non-zero as soon as one of the three commands is missing, and the test is
  // then skipped, not failed.
  if (std::system("command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 && command -v npx >/dev/null 2>&1") !=
      0) {
    GTEST_SKIP() << "node, npm and npx are needed";
  }
  // npm works offline: its registry is a loopback port nobody listens on.
  int closed_port = 0;
  {
    // Takes a free port and gives it up at the end of the block; only the number is kept.
    quorvane::test::HttpServer gone;
    closed_port = gone.port();
  }
  fs::path npm_home = root() / "npm";
  fs::create_directories(npm_home / "pkg");
  // An empty user configuration file keeps the settings of whoever runs the test out of npm.
  std::ofstream(npm_home / "npmrc") << "";
  quorvane::test::ScopedEnv env;
  env.Set("npm_config_registry", "http://127.0.0.1:" + std::to_string(closed_port) + "/");
  env.Set("npm_config_cache", (npm_home / "cache").string());
  env.Set("npm_config_userconfig", (npm_home / "npmrc").string());
  env.Set("npm_config_update_notifier", "false");
  env.Set("npm_config_audit", "false");
  env.Set("npm_config_fund", "false");
  env.Set("npm_config_loglevel", "error");

  std::ofstream(npm_home / "pkg" / "package.json")
      << R"({"name":"qv-mcp-echo-fixture","version":"1.0.0","bin":{"qv-mcp-echo":"server.js"}})";
  std::ofstream(npm_home / "pkg" / "server.js") << kEchoServer;
  // Mode 0744, so the script can be executed directly through its shebang line.
  fs::permissions(npm_home / "pkg" / "server.js", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  // npm pack writes to the current folder, hence the cd. The leading ./ makes npm read pkg as a
  // folder; a bare pkg would be looked up in the registry.
  std::string pack = "cd '" + npm_home.string() + "' && npm pack ./pkg >/dev/null 2>&1";
  ASSERT_EQ(std::system(pack.c_str()), 0);
  const fs::path tarball = npm_home / "qv-mcp-echo-fixture-1.0.0.tgz";
  ASSERT_TRUE(fs::exists(tarball));

  // The catalogue comes from a loopback server.
  Item echo = McpItem("echo", {.command = "npx",
                               .args = {"-y", "--package=${PKG}", "qv-mcp-echo"},
                               .parameters = {{.name = "PKG", .label = "Package"}},
                               .tools = {"marketplace_echo"}});
  quorvane::test::HttpServer catalogue;
  catalogue.Enqueue("/catalog.json", quorvane::test::HttpResponse::Json(200, base::json::Dump(Json{{"items", {ToJson(echo)}}})));
  Service svc = Svc();
  svc.SetCatalogURL(catalogue.url() + "/catalog.json");
  auto refreshed = svc.RefreshCatalog(ctx);
  // A refresh can succeed and still carry an error text, so the source is checked too: only
  // "remote" shows that the items came from the loopback server.
  ASSERT_TRUE(refreshed && refreshed->source == "remote") << (refreshed ? refreshed->error : refreshed.error().message());

  // PKG turns the second argument into --package= plus the tarball path, so npx installs the local
  // file and runs its qv-mcp-echo command.
  auto installed = svc.Install(ctx, {.id = "echo", .scope = "global", .parameters = {{"PKG", tarball.string()}}});
  ASSERT_TRUE(installed) << installed.error().message();

  mcp::Hub hub(Options());
  hub.LoadFromSettings();
  // Leaving "connecting" covers failure as well as success, so a failed start ends the wait early
  // and the next assertion prints its error.
  ASSERT_TRUE(WaitFor([&] { return hub.GetStatus()["echo"].status != "connecting"; }, 90s));
  auto rec = hub.GetStatus()["echo"];
  ASSERT_EQ(rec.status, "connected") << rec.error;
  auto tools = hub.GetTools();
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]["name"], "marketplace_echo");
  auto called = hub.CallTool(ctx, "marketplace_echo", Json{{"text", "hi"}});
  ASSERT_TRUE(called) << called.error().message();
  // Searches the dumped result for the text, so the check doesn't depend on where in the result it
  // sits.
  EXPECT_NE(base::json::Dump(*called).find("echo: hi"), std::string::npos);

  auto removed = svc.Remove(ctx, {.id = "echo", .type = "mcp", .scope = "global"});
  ASSERT_TRUE(removed) << removed.error().message();
  // Removal edits the settings file; the running hub drops the server and its tool when it loads
  // that file again.
  hub.LoadFromSettings();
  EXPECT_FALSE(hub.GetStatus().contains("echo"));
  EXPECT_TRUE(hub.GetTools().empty());
}

}  // namespace
}  // namespace quorvane::marketplace
