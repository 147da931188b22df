#include <gtest/gtest.h>

#include <vector>

#include "mcp/reader.hpp"

namespace quorvane::mcp {
namespace {

std::vector<ServerMessage> Read(std::string_view text, size_t max = 1 << 20) {
  MessageReader r(max);
  std::vector<ServerMessage> out;
  // Fed in awkward pieces, as a pipe may deliver it.
  for (size_t i = 0; i < text.size(); i += 7) r.Feed(text.substr(i, 7), [&](ServerMessage m) { out.push_back(std::move(m)); });
  return out;
}

TEST(McpReaderTest, ClassifiesLinesAndSkipsNoise) {
  auto msgs = Read(
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n"
      "garbage line\n"
      "\n"
      "[1,2,3]\n"
      "{\"jsonrpc\":\"2.0\",\"id\":\"s1\",\"method\":\"ping\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":4,\"error\":{\"code\":-32000,\"message\":\"boom\"}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":\"str\",\"result\":{}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{\"a\":1}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":6,\"result\":{}}");  // no line break yet: not complete
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0].kind, MessageKind::kNotification);
  EXPECT_EQ(msgs[1].kind, MessageKind::kRequest);
  EXPECT_EQ(msgs[1].raw_id, "s1");
  EXPECT_EQ(msgs[1].method, "ping");
  EXPECT_EQ(msgs[2].kind, MessageKind::kResponse);
  ASSERT_FALSE(msgs[2].result);
  EXPECT_EQ(msgs[2].result.error().message(), "boom (code -32000)");
  EXPECT_EQ(*msgs[3].id, 5);
  ASSERT_TRUE(msgs[3].result);
  EXPECT_EQ((*msgs[3].result)["a"], 1);
}

TEST(McpReaderTest, OversizedLineIsReportedOnceAndReadingGoesOn) {
  std::string big = "{\"jsonrpc\":\"2.0\", \"id\" : 12,\"result\":\"" + std::string(5000, 'x') + "\"}\n";
  std::string anon = "{\"result\":\"" + std::string(5000, 'y') + "\",\"id\":13}\n";
  auto msgs = Read(big + anon + "{\"id\":14,\"result\":{}}\n", 1024);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].kind, MessageKind::kOversized);
  EXPECT_EQ(msgs[0].id, 12);
  EXPECT_EQ(msgs[1].kind, MessageKind::kOversized);
  EXPECT_FALSE(msgs[1].id);  // its id comes too late to be seen
  EXPECT_EQ(msgs[2].kind, MessageKind::kResponse);
  EXPECT_EQ(msgs[2].id, 14);
}

}  // namespace
}  // namespace quorvane::mcp
