#include <gtest/gtest.h>

#include <chrono>

#include "base/context.hpp"
#include "base/json.hpp"
#include "mcp/client.hpp"
#include "support/processes.hpp"

namespace quorvane::mcp {
namespace {

using base::Json;
using namespace std::chrono_literals;

std::shared_ptr<Client> StartFixture(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {}) {
  ClientOptions o;
  o.command = QV_MCP_FIXTURE;
  o.args = std::move(args);
  o.env = std::move(env);
  auto c = Client::Start(std::move(o));
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  if (!c) return nullptr;
  auto init = (*c)->Initialize(base::Context::Background(), "2024-11-05", "quorvane", "1.0.0");
  EXPECT_TRUE(init) << (init ? "" : init.error().message());
  return *c;
}

std::string FirstText(const Json& result) { return result["content"][0]["text"].get<std::string>(); }

TEST(McpClientTest, ListsFollowCursorsAcrossPages) {
  for (const char* page : {"1", "3", "100"}) {
    auto c = StartFixture({"--page", page});
    ASSERT_TRUE(c);
    auto ctx = base::Context::Background();
    auto tools = c->ListTools(ctx);
    ASSERT_TRUE(tools) << tools.error().message();
    ASSERT_EQ(tools->size(), 8u) << "page " << page;
    EXPECT_EQ((*tools)[0]["name"], "echo");
    EXPECT_EQ((*tools)[7]["name"], "read_file");
    auto res = c->ListResources(ctx);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->size(), 2u);
    auto tpl = c->ListResourceTemplates(ctx);
    ASSERT_TRUE(tpl);
    ASSERT_EQ(tpl->size(), 1u);
    EXPECT_EQ((*tpl)[0]["uriTemplate"], "fix://t/{id}");
  }
}

TEST(McpClientTest, CallsReadsPromptsAndErrors) {
  auto c = StartFixture();
  ASSERT_TRUE(c);
  auto ctx = base::Context::Background();
  auto echo = c->CallTool(ctx, "echo", Json{{"message", "hi"}});
  ASSERT_TRUE(echo);
  EXPECT_EQ(FirstText(*echo), "Echo: hi");
  auto read = c->ReadResource(ctx, "fix://a");
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["contents"][0]["text"], "content of fix://a");
  auto prompt = c->GetPrompt(ctx, "greet", {{"who", "bo"}});
  ASSERT_TRUE(prompt);
  EXPECT_EQ((*prompt)["messages"][0]["content"]["text"], "hello bo");
  auto bad = c->CallTool(ctx, "missing", Json::object());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown tool missing (code -32602)");
  auto unknown = c->Request(ctx, "no/such", Json::object());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Method not found (code -32601)");
}

TEST(McpClientTest, NotificationsAndServerRequestsBeforeTheAnswer) {
  auto c = StartFixture();
  ASSERT_TRUE(c);
  auto ctx = base::Context::Background();
  auto r = c->CallTool(ctx, "chatty", Json::object());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(FirstText(*r), "done");
  auto seen = c->CallTool(ctx, "seen", Json::object());
  ASSERT_TRUE(seen);
  auto msgs = Json::parse(FirstText(*seen));
  // notifications/initialized, then our answers to the ping and to the unknown request.
  ASSERT_EQ(msgs.size(), 3u) << msgs.dump();
  EXPECT_EQ(msgs[0]["method"], "notifications/initialized");
  EXPECT_EQ(msgs[1]["id"], "p1");
  EXPECT_EQ(msgs[1]["result"], Json::object());
  EXPECT_EQ(msgs[2]["id"], "r1");
  EXPECT_EQ(msgs[2]["error"]["code"], -32601);
}

TEST(McpClientTest, EndedContextCancelsTheRequest) {
  auto c = StartFixture();
  ASSERT_TRUE(c);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  auto r = c->CallTool(ctx, "stall", Json::object());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsDeadline()) << r.error().message();
  auto seen = c->CallTool(base::Context::Background(), "seen", Json::object());
  ASSERT_TRUE(seen);
  auto msgs = Json::parse(FirstText(*seen));
  ASSERT_EQ(msgs.size(), 2u) << msgs.dump();
  EXPECT_EQ(msgs[1]["method"], "notifications/cancelled");
  EXPECT_EQ(msgs[1]["params"]["requestId"], 2);  // initialize was 1
}

TEST(McpClientTest, OversizedAnswerFailsItsCallOnly) {
  ClientOptions o;
  o.command = QV_MCP_FIXTURE;
  o.max_message = 4096;
  auto c = Client::Start(std::move(o));
  ASSERT_TRUE(c);
  auto ctx = base::Context::Background();
  ASSERT_TRUE((*c)->Initialize(ctx, "2024-11-05", "q", "1"));
  auto big = (*c)->CallTool(ctx, "flood", Json{{"bytes", 100000}});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "message exceeds 4096 bytes");
  auto after = (*c)->CallTool(ctx, "echo", Json{{"message", "still"}});
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(FirstText(*after), "Echo: still");
}

// 20 MiB over the default limit, its id written last: the call fails when the line
// has arrived (not at a deadline), and the server goes on answering.
TEST(McpClientTest, OversizedAnswerWithItsIdLastFailsWhenItArrives) {
  auto c = StartFixture();
  ASSERT_TRUE(c);
  // A deadline far beyond the reading of 20 MiB: failing by it would be the fault.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  auto big = c->CallTool(ctx, "flood", Json{{"bytes", 20 << 20}, {"id_last", true}});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "message exceeds 16777216 bytes");
  auto after = c->CallTool(ctx, "echo", Json{{"message", "next"}});
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(FirstText(*after), "Echo: next");
  cancel();
}

TEST(McpClientTest, ArgsAndEnvReachTheServerAndCloseEndsIt) {
  auto c = StartFixture({"one", "two words"}, {{"QV_FIXTURE_TOKEN", "s3cret"}});
  ASSERT_TRUE(c);
  auto ctx = base::Context::Background();
  auto argv = c->CallTool(ctx, "argv", Json::object());
  ASSERT_TRUE(argv);
  EXPECT_EQ(FirstText(*argv), R"(["one","two words"])");
  auto env = c->CallTool(ctx, "env", Json{{"name", "QV_FIXTURE_TOKEN"}});
  ASSERT_TRUE(env);
  EXPECT_EQ(FirstText(*env), "s3cret");
  EXPECT_NE(c->StderrTail().find("fixture server up"), std::string::npos);
  int pid = c->Pid();
  c->Close();
  EXPECT_TRUE(test::GoneWithin(pid, 5000ms));
  auto closed = c->CallTool(ctx, "echo", Json::object());
  ASSERT_FALSE(closed);
}

TEST(McpClientTest, ServerExitFailsPendingCall) {
  ClientOptions o;
  o.command = QV_MCP_FIXTURE;
  o.args = {"--exit-on-init"};
  auto c = Client::Start(std::move(o));
  ASSERT_TRUE(c);
  auto init = (*c)->Initialize(base::Context::Background(), "2024-11-05", "q", "1");
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().message(), "server process exited");
}

}  // namespace
}  // namespace quorvane::mcp
