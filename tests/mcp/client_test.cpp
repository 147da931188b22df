/*
 * Runs the MCP client against the fixture server as a real child process and checks what a caller
 * gets back when the server answers, misbehaves or ends. StartFixture starts the server and
 * completes initialize; tests that need other options, or expect initialize to fail, call
 * Client::Start themselves. The fixture's tools steer the far side: "stall" holds a call open,
 * "flood" sends a long line, "die" ends the process, and "seen" reports what the client sent
 * besides requests. Several tests finish with a further call on the same client, to show that one
 * failure leaves the connection usable.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/context.hpp"
#include "base/json.hpp"
#include "mcp/client.hpp"
#include "platform/fs.hpp"
#include "support/processes.hpp"

namespace quorvane::mcp {
namespace {

using base::Json;
using namespace std::chrono_literals;

// Returns null only when the process could not be started. A failed initialize is reported as a
// test failure but still yields the client, so a caller's null check covers the start alone.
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
  // With 3 per page the eight tools come as 3, 3 and 2, with cursors "3" and "6"; after the last
  // page 6 + 3 is not below 8, so no cursor follows. With 100 the first page is the whole list.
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
  // The client appends the JSON-RPC code to the server's own message. The next check does the same
  // for a method the server does not know.
  EXPECT_EQ(bad.error().message(), "unknown tool missing (code -32602)");
  auto unknown = c->Request(ctx, "no/such", Json::object());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Method not found (code -32601)");
}

TEST(McpClientTest, NotificationsAndServerRequestsBeforeTheAnswer) {
  auto c = StartFixture();
  ASSERT_TRUE(c);
  auto ctx = base::Context::Background();
  // Before its answer the server sends a notification, a ping, an unknown request and a line that
  // is not JSON. None of them may be taken for the answer or end the connection.
  auto r = c->CallTool(ctx, "chatty", Json::object());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(FirstText(*r), "done");
  // The server handles its input line by line, so its list holds whatever the client wrote before
  // this request.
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
  // The server leaves this call unanswered but goes on reading, so it can still report the
  // cancellation that the client sends when the 200 ms are over.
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
  // Small enough for "flood" to exceed with its 100000 bytes, yet roomy enough for the answers to
  // initialize and echo.
  o.max_message = 4096;
  auto c = Client::Start(std::move(o));
  ASSERT_TRUE(c);
  auto ctx = base::Context::Background();
  ASSERT_TRUE((*c)->Initialize(ctx, "2024-11-05", "q", "1"));
  auto big = (*c)->CallTool(ctx, "flood", Json{{"bytes", 100000}});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "message exceeds 4096 bytes");
  // Works only if the client has skipped the rest of the long line and found the start of the next
  // one.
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
  // 20 << 20 is 20971520 bytes of text against a limit of 16777216. With the id behind that text,
  // the start of the line does not tell which call it answers.
  auto big = c->CallTool(ctx, "flood", Json{{"bytes", 20 << 20}, {"id_last", true}});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "message exceeds 16777216 bytes");
  auto after = c->CallTool(ctx, "echo", Json{{"message", "next"}});
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(FirstText(*after), "Echo: next");
  cancel();
}

TEST(McpClientTest, ArgsAndEnvReachTheServerAndCloseEndsIt) {
  // "two words" must arrive as one argument, so nothing on the way may split it at the space.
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
  // Taken before Close, because the check that the process is gone needs it afterwards.
  int pid = c->Pid();
  c->Close();
  EXPECT_TRUE(test::GoneWithin(pid, 5000ms));
  auto closed = c->CallTool(ctx, "echo", Json::object());
  ASSERT_FALSE(closed);
}

TEST(McpClientTest, ServerExitFailsPendingCall) {
  ClientOptions o;
  o.command = QV_MCP_FIXTURE;
  // The server returns 3 from main on reading initialize, without an answer. StartFixture does not
  // fit here, since it expects initialize to succeed.
  o.args = {"--exit-on-init"};
  auto c = Client::Start(std::move(o));
  ASSERT_TRUE(c);
  auto init = (*c)->Initialize(base::Context::Background(), "2024-11-05", "q", "1");
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().message(), "server process exited: exit status 3");
  EXPECT_TRUE(init.error().Is(kServerExited));
}

// A call to a server that has ended, while it ran or long after, says that it ended and
// how, never what writing to its closed input met.
TEST(McpClientTest, CallsToAnEndedServerSayItEnded) {
  struct Case {
    bool kill;
    std::string why;
  };
  for (const auto& c : {Case{false, "server process exited: exit status 3"},
                        Case{true, "server process exited: signal: killed"}}) {
    SCOPED_TRACE(c.why);
    auto client = StartFixture({"--mortal"});
    ASSERT_TRUE(client);
    auto ctx = base::Context::Background();
    auto died = client->CallTool(ctx, "die", Json{{"kill", c.kill}});
    ASSERT_FALSE(died);
    EXPECT_EQ(died.error().message(), c.why);
    // Asks twice, so that the reason is shown to last and not to be used up by the first call that
    // reports it.
    for (int i = 0; i < 2; ++i) {
      auto later = client->CallTool(ctx, "echo", Json{{"message", "x"}});
      ASSERT_FALSE(later);
      EXPECT_TRUE(later.error().Is(kServerExited));
      EXPECT_EQ(later.error().message(), c.why);
    }
    client->Close();
  }
}

// However the server ends, the helper it started in its process group is gone after
// Close: also when the server ended first, at the end of its input or in a crash.
TEST(McpClientTest, CloseLeavesNoHelperOfTheServer) {
  enum class End { kCloseWhileRunning, kCloseIgnoredInput, kExitedOnItsOwn, kCrashed };
  struct Case {
    const char* name;
    End end;
  };
  const Case cases[] = {
      {"the server leaves at the end of its input", End::kCloseWhileRunning},
      {"the server ignores the end of its input", End::kCloseIgnoredInput},
      {"the server exited before the close", End::kExitedOnItsOwn},
      {"the server crashed before the close", End::kCrashed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The process id and the case number keep test runs and cases apart; a file left over from
    // before would name the wrong helper.
    const auto file = std::filesystem::temp_directory_path() /
                      ("qv-mcp-helper-" + std::to_string(::getpid()) + "-" + std::to_string(static_cast<int>(c.end)));
    std::filesystem::remove(file);
    std::vector<std::string> args = {"--mortal", "--helper", file.string()};
    // With this flag the server sleeps on after its input has ended, so closing the input is not
    // enough to end it.
    if (c.end == End::kCloseIgnoredInput) args.push_back("--linger");
    auto client = StartFixture(args);
    ASSERT_TRUE(client);
    std::string text;
    // The server writes the id to a temporary name and renames it, so text that is there is
    // complete. The wait is at most 500 * 10 ms = 5 s.
    for (int i = 0; i < 500 && text.empty(); ++i) {
      text = platform::ReadFile(file).value_or("");
      if (text.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(text.empty());
    const int helper = std::stoi(text);
    // Without this the check after Close could pass for a helper that had not been running at all.
    ASSERT_TRUE(test::Alive(helper));
    const int server = client->Pid();
    if (c.end == End::kExitedOnItsOwn || c.end == End::kCrashed) {
      ASSERT_FALSE(client->CallTool(base::Context::Background(), "die", Json{{"kill", c.end == End::kCrashed}}));
      // The server must really be gone before Close, or these two cases would turn into the one
      // that closes a running server.
      ASSERT_TRUE(test::GoneWithin(server, 10000ms));
    }
    client->Close();
    EXPECT_TRUE(test::GoneWithin(server, 10000ms));
    EXPECT_TRUE(test::GoneWithin(helper, 10000ms)) << "helper " << helper << " outlived the close";
    std::filesystem::remove(file);
  }
}

// Half a surrogate pair, as a server writes it that cut a text inside an emoji, reads
// as U+FFFD: the listing keeps the tool and the call gets its answer.
TEST(McpClientTest, HalfASurrogatePairReadsAsReplacement) {
  auto c = StartFixture({"--torn"});
  ASSERT_TRUE(c);
  auto ctx = base::Context::Background();
  auto tools = c->ListTools(ctx);
  ASSERT_TRUE(tools) << tools.error().message();
  // The eight standard tools and the torn one: a tool with damaged text must not drop out of the
  // list or spoil the others.
  ASSERT_EQ(tools->size(), 9u);
  // The server sends the escape of a high surrogate without its partner. The three bytes are
  // U+FFFD in UTF-8, put in place of that half, and the text before it stays whole.
  EXPECT_EQ(tools->back()["description"], "fixture torn \xEF\xBF\xBD");
  auto torn = c->CallTool(ctx, "torn", Json::object());
  ASSERT_TRUE(torn) << torn.error().message();
  EXPECT_EQ(FirstText(*torn), "cut inside \xEF\xBF\xBD");
}

}  // namespace
}  // namespace quorvane::mcp
