// The turn loop over a real chat-completions client and the loopback server: what the
// loop puts next to the tool results reaches the service in the next request.
#include <gtest/gtest.h>

#include "agent/turn_loop.hpp"
#include "base/json.hpp"
#include "provider/openai.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"

namespace quorvane::agent {
namespace {

class OkExecutor : public tools::Executor {
 public:
  base::Result<std::string> Execute(const base::Context&, const std::string&, const base::RawJson&) override {
    return std::string("wrote a.txt");
  }
  std::vector<tools::ToolDefinition> GetDefinitions() const override {
    return {tools::ToolDefinition{.Name = "write_file", .Description = "Writes a file"}};
  }
};

TEST(TurnLoopWireTest, BatchNoteAndToolResultReachTheService) {
  test::TempDir dir("qv-turn-wire");
  test::HttpServer server;
  server.Enqueue("/v1/chat/completions",
                 test::HttpResponse::Sse({
                     test::SseEvent(R"({"id":"r1","choices":[{"index":0,"delta":{"role":"assistant","tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"write_file","arguments":"{\"path\":\"a.txt\",\"content\":\"x\"}"}}]}}]})"),
                     test::SseEvent(R"({"id":"r1","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"),
                     test::SseEvent("[DONE]"),
                 }));
  server.Enqueue("/v1/chat/completions",
                 test::HttpResponse::Sse({
                     test::SseEvent(R"({"id":"r2","choices":[{"index":0,"delta":{"content":"Fixed."}}]})"),
                     test::SseEvent(R"({"id":"r2","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"),
                     test::SseEvent("[DONE]"),
                 }));
  auto client = provider::NewOpenAIProvider("sk-test", "gpt-test", server.url() + "/v1", "", "", 0);
  session::SessionManager store(dir.path() / "sessions");
  auto s = store.CreateSession();
  OkExecutor executor;
  TurnLoopDeps deps;
  deps.provider = client.get();
  deps.provider_name = "openai";
  deps.model = "gpt-test";
  deps.sessions = &store;
  deps.executor = &executor;
  deps.quality_check = [](const base::Context&) -> base::Result<QualityCheckResult> {
    return QualityCheckResult{.Success = false, .Output = "a.txt:1: syntax error", .Command = "make check"};
  };
  TurnLoop loop(deps);
  ASSERT_TRUE(loop.Chat(base::Context::Background(), ChatRequestInput{.SessionID = s->ID(), .Content = "write a.txt"},
                        [](const ChatValue&) {}));

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  auto body = base::json::Parse(requests[1].body);
  ASSERT_TRUE(body);
  std::string wire = base::json::Dump(*body);
  EXPECT_NE(wire.find("wrote a.txt"), std::string::npos) << wire;
  EXPECT_NE(wire.find("Auto-QC Failed"), std::string::npos) << wire;
  EXPECT_NE(wire.find("a.txt:1: syntax error"), std::string::npos) << wire;
  EXPECT_EQ(s->StateHandler().GetMessages().back().Content, "Fixed.");
}

}  // namespace
}  // namespace quorvane::agent
