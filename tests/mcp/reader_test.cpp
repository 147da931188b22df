/*
 * Drives MessageReader with newline-separated JSON text and checks which messages come out, of
 * what kind and with which ids. The Read helper stands between the tests and the reader: it feeds
 * small slices in order and collects what the callback receives. One test covers ordinary and
 * noisy lines, the other lines longer than the reader's limit.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "mcp/reader.hpp"

namespace quorvane::mcp {
namespace {

// Slices are 7 bytes long, so a longer line spans several Feed calls and the reader must keep
// state between them. Nothing is flushed at the end, so an unfinished last line yields no message.
std::vector<ServerMessage> Read(std::string_view text, size_t max = 1 << 20) {
  MessageReader r(max);
  std::vector<ServerMessage> out;
  // Fed in awkward pieces, as a pipe may deliver it.
  for (size_t i = 0; i < text.size(); i += 7) r.Feed(text.substr(i, 7), [&](ServerMessage m) { out.push_back(std::move(m)); });
  return out;
}

TEST(McpReaderTest, ClassifiesLinesAndSkipsNoise) {
  // Nine lines give four messages: the notification, the ping, the error for 4 and the result for
  // 5. The response with id "str" is well-formed but is dropped, since its id is not an integer.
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

TEST(McpReaderTest, OversizedLineIsReportedOnceWithItsTopLevelIdAndReadingGoesOn) {
  const std::string pad(5000, 'x');
  struct Case {
    std::string line;
    std::optional<int64_t> id;
  };
  const Case cases[] = {
      {"{\"jsonrpc\":\"2.0\", \"id\" : 12,\"result\":\"" + pad + "\"}", 12},
      // The id last, as some servers write it; ids inside the result do not count.
      {"{\"result\":{\"items\":[{\"id\":99,\"t\":\"" + pad + "\"}],\"id\":98},\"jsonrpc\":\"2.0\",\"id\":13}", 13},
      {"{\"result\":\"" + pad + " \\\"id\\\":97\", \"id\": -4 }", -4},
      {"{\"result\":\"" + pad + "\",\"id\":123456789}", 123456789},  // the number ends the line
      {"{\"result\":\"" + pad + "\",\"id\":\"s7\"}", std::nullopt},   // not one of ours
      {"{\"result\":\"" + pad + "\",\"id\":1.5}", std::nullopt},
      {"{\"result\":\"" + pad + "\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40) + "..." + c.line.substr(c.line.size() - 20));
    std::string text = c.line;
    // Dropping the closing brace puts the line break right after the last digit, so the id must be
    // completed by the end of the line.
    if (c.line.ends_with("123456789}")) text.pop_back();  // "...":123456789 then the line break
    // The limit of 1024 is far below the 5000 bytes of padding, while the short line after it fits
    // and shows that reading has resumed.
    auto msgs = Read(text + "\n{\"id\":14,\"result\":{}}\n", 1024);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].kind, MessageKind::kOversized);
    EXPECT_EQ(msgs[0].id, c.id);
    EXPECT_EQ(msgs[1].kind, MessageKind::kResponse);
    EXPECT_EQ(msgs[1].id, 14);
  }
}

}  // namespace
}  // namespace quorvane::mcp
