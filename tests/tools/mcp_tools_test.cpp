// The MCP tools over a hub connected to the fixture server, and the install tool's
// path through the consent question.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "mcp/hub.hpp"
#include "platform/fs.hpp"
#include "tools/mcp_tools.hpp"
#include "tools/peers.hpp"

namespace quorvane::tools {
namespace {

using base::Json;
namespace fs = std::filesystem;

std::shared_ptr<mcp::Hub> FixtureHub() {
  mcp::HubOptions o;
  o.start_watcher = false;
  auto hub = std::make_shared<mcp::Hub>(o);
  auto st = hub->Connect(base::Context::Background(), "fx", mcp::McpServerConfig{.command = QV_MCP_FIXTURE});
  EXPECT_TRUE(st) << (st ? "" : st.error().message());
  return hub;
}

std::shared_ptr<DynamicTool> Tool(const std::vector<std::shared_ptr<DynamicTool>>& tools, const std::string& name) {
  for (const auto& t : tools) {
    if (t->Definition().Name == name) return t;
  }
  return nullptr;
}

std::string RunTool(DynamicTool& t, const std::string& args = "{}") {
  auto r = t.Execute(base::Context::Background(), base::RawJson{args});
  return r ? *r : "error: " + r.error().message();
}

TEST(McpTools, DefinitionsInRegistrationOrder) {
  auto tools = MakeMcpTools({});
  struct Want {
    const char* name;
    std::vector<std::string> required;
    std::vector<std::string> props;
  } want[] = {
      {"list_mcp_servers", {}, {}},
      {"browse_mcp_registry", {}, {}},
      {"install_mcp_server", {"name", "command"}, {"name", "command", "args", "env"}},
      {"list_mcp_resources", {}, {}},
      {"read_mcp_resource", {"uri"}, {"uri"}},
      {"list_mcp_prompts", {}, {}},
  };
  ASSERT_EQ(tools.size(), std::size(want));
  for (size_t i = 0; i < tools.size(); ++i) {
    auto d = tools[i]->Definition();
    EXPECT_EQ(d.Name, want[i].name);
    EXPECT_FALSE(d.Description.empty());
    ASSERT_TRUE(d.InputSchema);
    const Json& s = *d.InputSchema;
    EXPECT_EQ(s["type"], "object");
    ASSERT_TRUE(s["properties"].is_object()) << d.Name;
    std::vector<std::string> props;
    for (const auto& [k, v] : s["properties"].items()) props.push_back(k);
    EXPECT_EQ(props, want[i].props) << d.Name;
    std::vector<std::string> req = s.contains("required") ? s["required"].get<std::vector<std::string>>()
                                                           : std::vector<std::string>{};
    EXPECT_EQ(req, want[i].required) << d.Name;
  }
  auto env = (*Tool(tools, "install_mcp_server")->Definition().InputSchema)["properties"]["env"];
  EXPECT_EQ(env["additionalProperties"]["type"], "string");
}

TEST(McpTools, WithoutHubTheHubToolsFail) {
  auto tools = MakeMcpTools({});
  for (const char* name : {"list_mcp_servers", "list_mcp_resources", "list_mcp_prompts"}) {
    EXPECT_EQ(RunTool(*Tool(tools, name)), "error: MCP Hub is not initialized") << name;
  }
  EXPECT_EQ(RunTool(*Tool(tools, "read_mcp_resource"), R"({"uri": "x"})"), "error: MCP Hub is not initialized");
  EXPECT_EQ(RunTool(*Tool(tools, "browse_mcp_registry")), "error: MCP Registry is not initialized");
  mcp::HubOptions o;
  o.start_watcher = false;
  auto empty = MakeMcpTools({.hub = std::make_shared<mcp::Hub>(o)});
  EXPECT_EQ(RunTool(*Tool(empty, "list_mcp_servers")), "No MCP servers configured.");
  EXPECT_EQ(RunTool(*Tool(empty, "list_mcp_resources")), "No MCP resources found.");
  EXPECT_EQ(RunTool(*Tool(empty, "list_mcp_prompts")), "No MCP prompts found.");
}

TEST(McpTools, ListsAndReadsThroughTheHub) {
  auto tools = MakeMcpTools({.hub = FixtureHub()});
  auto servers = base::json::Parse(RunTool(*Tool(tools, "list_mcp_servers")));
  ASSERT_TRUE(servers);
  EXPECT_EQ((*servers)["fx"]["status"], "connected");
  EXPECT_EQ((*servers)["fx"]["tools"].size(), 8u);

  auto res = base::json::Parse(RunTool(*Tool(tools, "list_mcp_resources")));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->size(), 1u);
  EXPECT_EQ((*res)[0]["server"], "fx");
  EXPECT_EQ((*res)[0]["resources"].size(), 2u);
  auto prompts = base::json::Parse(RunTool(*Tool(tools, "list_mcp_prompts")));
  ASSERT_TRUE(prompts);
  EXPECT_EQ((*prompts)[0]["prompts"][0]["name"], "greet");

  struct Case {
    std::string uri, want;
  } cases[] = {
      {"fix://a", "content of fix://a\n"},
      {"fix://blob", "[Binary Content (image/png)]\n"},
      {"fix://t/7", "content of fix://t/7\n"},
      {"zzz://none", "error: failed to read resource: no server found for resource: zzz://none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunTool(*Tool(tools, "read_mcp_resource"), Json{{"uri", c.uri}}.dump()), c.want) << c.uri;
  }
}

TEST(McpTools, InstallAsksEveryTimeAndWritesOnlyWhenAllowed) {
  test::GuardedWorkspace g;
  quorvane::test::TempDir config("qv-mcp-config");
  ASSERT_TRUE(RegisterMcpTools(*g.exec, {.config_dir = config.path()}));
  auto path = config.path() / "mcp_settings.json";
  ASSERT_TRUE(platform::WriteFileAtomic(
      path, R"({"mcpServers": {"keep": {"command": "k"}, "srv": {"command": "old", "env": {"OLD": "1"}, "disabled": true}}})"));
  std::string before = platform::ReadFile(path).value_or("");
  const std::string args =
      R"({"name": "srv", "command": "npx", "args": ["-y", "pkg x"], "env": {"API_TOKEN": "tok-secret-value"}})";
  auto ctx = base::Context::Background();

  g.editor.AnswerText("no");
  auto refused = g.exec->Execute(ctx, "install_mcp_server", base::RawJson{args});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "action was rejected by user");
  EXPECT_EQ(platform::ReadFile(path).value_or(""), before);

  g.editor.AnswerText("yes");
  auto ok = g.exec->Execute(ctx, "install_mcp_server", base::RawJson{args});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "Successfully installed MCP server 'srv'. It will be started momentarily.");
  auto s = mcp::ReadSettingsFile(path);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->servers.at("srv"), (mcp::McpServerConfig{.command = "npx", .args = {"-y", "pkg x"},
                                                        .env = {{"API_TOKEN", "tok-secret-value"}}}));
  EXPECT_EQ(s->servers.at("keep").command, "k");
  EXPECT_EQ(platform::FileMode(path).value_or(0) & 0777, 0600u);

  // Asked both times; the question names the command line and never an env value.
  auto asked = g.editor.Sent("ask_user");
  ASSERT_EQ(asked.size(), 2u);
  std::string q = asked[1]["payload"]["question"];
  EXPECT_NE(q.find("npx -y 'pkg x'"), std::string::npos) << q;
  EXPECT_NE(q.find("API_TOKEN"), std::string::npos) << q;
  EXPECT_EQ(q.find("tok-secret-value"), std::string::npos) << q;

  ASSERT_TRUE(platform::WriteFileAtomic(path, "{broken"));
  g.editor.AnswerText("yes");
  auto bad = g.exec->Execute(ctx, "install_mcp_server", base::RawJson{args});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("failed to parse mcp_settings.json: ")) << bad.error().message();
  EXPECT_EQ(platform::ReadFile(path).value_or(""), "{broken");
}

TEST(McpTools, InstallCreatesMissingFile) {
  quorvane::test::TempDir config("qv-mcp-config");
  auto tools = MakeMcpTools({.config_dir = config.path(), .consent = [](auto&&...) { return base::Ok(); }});
  EXPECT_EQ(RunTool(*Tool(tools, "install_mcp_server"), R"({"name": "a", "command": "c"})"),
            "Successfully installed MCP server 'a'. It will be started momentarily.");
  auto s = mcp::ReadSettingsFile(config.path() / "mcp_settings.json");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->servers.size(), 1u);
  EXPECT_EQ(s->servers.at("a"), mcp::McpServerConfig{.command = "c"});
}

TEST(McpTools, HubServesTheExecutorsUnknownTools) {
  test::GuardedWorkspace g;
  auto hub = FixtureHub();
  ExecutorDeps deps;
  deps.host = g.editor.host();
  deps.mcp = std::make_shared<McpHubToolSource>(hub);
  auto exec = NewNativeExecutor(std::move(deps));
  auto r = exec->Execute(base::Context::Background(), "echo", base::RawJson{R"({"message": "hi"})"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->find("Echo: hi"), std::string::npos) << *r;
  auto src = McpHubToolSource(hub).GetTools();
  ASSERT_EQ(src->size(), 8u);
  EXPECT_EQ((*src)[0].Name, "echo");
  ASSERT_TRUE((*src)[0].InputSchema);
}

}  // namespace
}  // namespace quorvane::tools
