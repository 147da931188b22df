/*
 * Tests the two message transports: one that frames JSON messages as lines on file descriptors,
 * and one that links two ends in memory. Most tests run a transport's loop with a handler that
 * turns each message or decoding error into a string, then compare the strings in order. The loop
 * blocks, so the side that feeds or ends it often works from another thread, which has to be
 * joined before the results are read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "platform/stream.hpp"
#include "protocol/records.hpp"
#include "rpc/line_transport.hpp"
#include "rpc/memory_transport.hpp"

using namespace quorvane;
using protocol::RPCMessage;

namespace {

// What a handler saw: "ok <envelope>" or "error <text>".
struct Seen {
  std::vector<std::string> items;
  // The handler keeps a pointer to this object, so the object has to outlive the loop that calls
  // it.
  rpc::Handler Handler() {
    return [this](base::Result<RPCMessage> m) {
      items.push_back(m ? "ok " + protocol::Encode(*m) : "error " + m.error().message());
    };
  }
};

// A pipe whose ends close with the test.
struct Pipe {
  platform::StreamPipe fds;
  Pipe() {
    auto p = platform::OpenStreamPipe();
    EXPECT_TRUE(p);
    if (p) fds = *p;
  }
  ~Pipe() {
    CloseWrite();
    platform::CloseStream(fds.read_fd);
  }
  // Sets the descriptor to -1 so that the destructor does not close the old number again, which
  // might by then belong to another file.
  void CloseWrite() {
    platform::CloseStream(fds.write_fd);
    fds.write_fd = -1;
  }
};

// Feeds `input` to a line transport's loop and returns what its handler saw, with the
// loop's own outcome last ("end" or "fail <text>").
std::vector<std::string> RunLines(const std::string& input, rpc::LineTransportOptions opts = {}) {
  Pipe in;
  // Inputs of 1 MiB can exceed what a pipe holds, so writing before reading could block forever.
  // Closing the write end is what lets the loop finish.
  std::thread writer([&] {
    EXPECT_TRUE(platform::WriteAll(in.fds.write_fd, input));
    in.CloseWrite();
  });
  rpc::LineTransport t(in.fds.read_fd, -1, opts);
  Seen seen;
  auto st = t.Run(base::Context::Background(), seen.Handler());
  // When the loop stops early, what it left unread must fit in the pipe, or this join would never
  // return.
  writer.join();
  seen.items.push_back(st ? "end" : "fail " + st.error().message());
  return seen.items;
}

}  // namespace

TEST(LineTransport, ReadLoopDecodesEachLineAndReportsBadOnes) {
  // An empty line counts as malformed, while "{}" decodes with an empty type. The five lines of
  // the third case therefore give five items before "end".
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> want;
  } cases[] = {
      {"two lines, CRLF, raw payload kept",
       "{\"type\":\"a\"}\n{\"id\":1,\"type\":\"b\",\"payload\":{ \"x\" : 1 }}\r\n",
       {"ok {\"type\":\"a\"}", "ok {\"id\":1,\"type\":\"b\",\"payload\":{ \"x\" : 1 }}", "end"}},
      {"last line without a break", "{\"type\":\"a\"}\n{\"type\":\"tail\"}",
       {"ok {\"type\":\"a\"}", "ok {\"type\":\"tail\"}", "end"}},
      {"malformed lines do not end the loop", "\n{\"type\":5}\n{\"type\":\n[]\n{}\n",
       {"error unexpected end of JSON input", "error type: expected string", "error unexpected end of JSON input",
        "error expected object", "ok {\"type\":\"\"}", "end"}},
      {"nothing at all", "", {"end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunLines(c.input), c.want);
  }
}

TEST(LineTransport, LineLimitCountsTheLineBreak) {
  rpc::LineTransportOptions small;
  small.max_line = 32;
  small.initial_buffer = 4;  // grows while a line comes in
  std::string fits = R"({"type":"x","error":"12345678"})";  // 31 bytes and the break
  ASSERT_EQ(fits.size(), 31u);
  EXPECT_EQ(RunLines(fits + "\n" + fits + "\n", small),
            (std::vector<std::string>{"ok " + fits, "ok " + fits, "end"}));
  // One byte more makes 32 bytes and the break, 33 in all. Unlike a malformed line this ends the
  // loop, so the third line never reaches the handler.
  std::string over = R"({"type":"x","error":"123456789"})";
  EXPECT_EQ(RunLines(fits + "\n" + over + "\n" + fits + "\n", small),
            (std::vector<std::string>{"ok " + fits, "fail line longer than 32 bytes"}));

  // The default limit is 1 MiB.
  auto line_of = [](size_t size) {
    std::string head = R"({"type":"big","error":")";
    // The quote, brace and break after the filler take 3 bytes, so the line is `size` bytes with
    // its break. The head is 23 bytes: for 1048576 the filler is 1048550. A size below 26 would
    // wrap around.
    return head + std::string(size - head.size() - 3, 'e') + "\"}\n";
  };
  auto at_limit = RunLines(line_of(1 << 20));
  ASSERT_EQ(at_limit.size(), 2u);
  EXPECT_THAT(at_limit[0], testing::StartsWith("ok {\"type\":\"big\""));
  EXPECT_EQ(RunLines(line_of((1 << 20) + 1)), (std::vector<std::string>{"fail line longer than 1048576 bytes"}));
}

TEST(LineTransport, EndedContextStopsBeforeTheNextLine) {
  Pipe in;
  // A full line is waiting and the write end stays open, so neither missing data nor end of input
  // can explain why the handler sees nothing.
  ASSERT_TRUE(platform::WriteAll(in.fds.write_fd, "{\"type\":\"a\"}\n"));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  rpc::LineTransport t(in.fds.read_fd, -1);
  Seen seen;
  auto st = t.Run(ctx, seen.Handler());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().IsCanceled());
  EXPECT_TRUE(seen.items.empty());
}

TEST(LineTransport, ConcurrentSendersWriteWholeLines) {
  Pipe wire;
  rpc::LineTransport sender(-1, wire.fds.write_fd);
  rpc::LineTransport receiver(wire.fds.read_fd, -1);
  constexpr int kThreads = 6, kEach = 20;
  std::vector<std::string> got;
  std::thread reader([&] {
    auto st = receiver.Run(base::Context::Background(), [&](base::Result<RPCMessage> m) {
      // Each message is kept as type, first three payload bytes and payload length, such as
      // t0/"aa/6002: the 6000 letters and their two quotes.
      got.push_back(m ? m->Type + "/" + m->Payload.text.substr(0, 3) + "/" + std::to_string(m->Payload.text.size())
                      : m.error().message());
    });
    EXPECT_TRUE(st);
  });
  {
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, t] {
        // Longer than the pipe's atomic write size, so only the lock keeps lines whole.
        RPCMessage m{{}, "t" + std::to_string(t), {"\"" + std::string(6000, char('a' + t)) + "\""}, ""};
        for (int i = 0; i < kEach; ++i) EXPECT_TRUE(sender.Send(m));
      });
    }
    // All senders are done before the next message goes out, which makes it the last one received.
    for (auto& s : senders) s.join();
  }
  // A line break inside raw JSON is white space and goes out as a space.
  ASSERT_TRUE(sender.Send(RPCMessage{{}, "nl", {"{\n\"a\":\r\n1}"}, ""}));
  // Ends the reader's loop; without it the join would wait forever.
  wire.CloseWrite();
  reader.join();
  ASSERT_EQ(got.size(), size_t(kThreads * kEach + 1));
  std::vector<int> per_thread(kThreads);
  for (size_t i = 0; i + 1 < got.size(); ++i) {
    // The digit after "t" is the sender's number, which works while there are at most ten threads.
    // Anything else, such as an error text, fails the range test before it is used as an index.
    int t = got[i][1] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << got[i];
    EXPECT_EQ(got[i], "t" + std::to_string(t) + "/\"" + std::string(2, char('a' + t)) + "/6002");
    ++per_thread[t];
  }
  EXPECT_THAT(per_thread, testing::Each(kEach));
  // Each CR and LF becomes one space, so the payload keeps its 10 bytes.
  EXPECT_EQ(got.back(), "nl/{ \"/10");
}

TEST(LineTransport, ClosedTransportRefusesToSend) {
  Pipe wire;
  rpc::LineTransport t(-1, wire.fds.write_fd);
  t.Close();
  EXPECT_FALSE(t.Send(RPCMessage{{}, "x", {}, ""}));
}

TEST(MemoryTransport, PairCarriesTextsBothWaysInOrder) {
  auto [a, b] = rpc::NewMemoryPair();
  Seen at_b;
  std::thread loop([&, &b = b] { EXPECT_TRUE(b->Run(base::Context::Background(), at_b.Handler())); });
  ASSERT_TRUE(a->Send(RPCMessage{{"\"q-1\""}, "ask", {"[ 1 ]"}, ""}));
  // SendText passes raw text along unparsed, so broken texts reach the other end's handler as
  // errors and its loop goes on.
  ASSERT_TRUE(a->SendText(R"({"type":{}})"));
  ASSERT_TRUE(a->SendText("not json"));
  ASSERT_TRUE(b->Send(RPCMessage{{}, "back", {}, ""}));
  // The other end's loop still delivers the three texts sent before the close, then ends without
  // an error.
  a->Close();
  loop.join();
  EXPECT_EQ(at_b.items, (std::vector<std::string>{"ok {\"id\":\"q-1\",\"type\":\"ask\",\"payload\":[ 1 ]}",
                                                  "error type: expected string",
                                                  "error invalid character 'o' in literal null (expecting 'u')"}));
  // A closed end can still read what was sent to it earlier.
  EXPECT_EQ(a->Next(base::Context::Background()), R"({"type":"back"})");
  EXPECT_FALSE(a->Send(RPCMessage{{}, "late", {}, ""})) << "a closed end refuses to send";
}

TEST(MemoryTransport, EndingTheContextEndsAWaitingLoop) {
  auto [a, b] = rpc::NewMemoryPair();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Status st;
  std::thread loop([&, &b = b] { st = b->Run(ctx, [](base::Result<RPCMessage>) {}); });
  // This may come before or after the thread enters its loop; both orders must end as canceled.
  cancel();
  loop.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().IsCanceled());
  EXPECT_EQ(b->Next(ctx), std::nullopt);
}
