/*
 * Checks an event buffer that queues events under a session name and hands them back, oldest
 * first, in one Drain that leaves that session empty. Local buffers cover the size bound, the
 * split between sessions, time stamping and concurrent use, while one test goes through the
 * process-wide instance. The last test pins the JSON form of an event and reads it back. Helpers
 * build events with fixed times, so comparisons do not depend on the clock.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "halvo/halvo.hpp"

using namespace quorvane;
using halvo::Event;

namespace {

base::SystemClock::time_point At(int64_t ms) { return base::FromUnixMilli(ms); }

// The default time is 1 ms rather than a value-initialised time, which Enqueue would replace with
// the current one.
Event Msg(const std::string& text, int64_t ms = 1) { return Event{"user_message", text, At(ms), {}}; }

}  // namespace

TEST(Halvo, QueueKeepsTheNewestEventsPastTheLimit) {
  struct Case {
    int enqueued;
    int kept;
  } cases[] = {{1, 1}, {50, 50}, {51, 51}, {52, 51}, {60, 51}};
  for (const auto& c : cases) {
    halvo::Buffer buf;
    for (int i = 0; i < c.enqueued; ++i) buf.Enqueue("s", Msg(std::to_string(i), i + 1));
    auto got = buf.Drain("s");
    ASSERT_EQ(got.size(), static_cast<size_t>(c.kept)) << c.enqueued << " enqueued";
    // The oldest events go first and order is kept: with 60 enqueued and 51 kept, got[0] is "9"
    // and got[50] is "59".
    for (int i = 0; i < c.kept; ++i) EXPECT_EQ(got[i].Content, std::to_string(c.enqueued - c.kept + i));
  }
}

TEST(Halvo, DrainEmptiesOnlyThatSession) {
  halvo::Buffer buf;
  buf.Enqueue("a", Msg("a1"));
  buf.Enqueue("b", Msg("b1"));
  buf.Enqueue("a", Msg("a2"));
  auto a = buf.Drain("a");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].Content, "a1");
  EXPECT_EQ(a[1].Content, "a2");
  EXPECT_TRUE(buf.Drain("a").empty()) << "second drain";
  EXPECT_EQ(buf.Drain("b").size(), 1u);
  buf.Enqueue("a", Msg("a3"));
  EXPECT_EQ(buf.Drain("a").size(), 1u) << "a drained session still takes events";
}

TEST(Halvo, EmptyAndUnknownSessionsDoNothing) {
  halvo::Buffer buf;
  // An event under the empty session name is dropped without an error, so draining that name finds
  // nothing.
  buf.Enqueue("", Msg("lost"));
  EXPECT_TRUE(buf.Drain("").empty());
  EXPECT_TRUE(buf.Drain("nobody").empty());
}

TEST(Halvo, ZeroTimeIsStampedOnEnqueue) {
  halvo::Buffer buf;
  // The two clock readings bracket both calls, which bounds the stamp without knowing its exact
  // value.
  const auto before = base::SystemClock::now();
  buf.Enqueue("s", Event{"reaction", "👍", {}, {}});
  buf.Enqueue("s", Msg("kept", 1700000000000));
  const auto after = base::SystemClock::now();
  auto got = buf.Drain("s");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_GE(got[0].Timestamp, before);
  EXPECT_LE(got[0].Timestamp, after);
  EXPECT_EQ(got[1].Timestamp, At(1700000000000));
}

TEST(Halvo, ProcessBufferIsShared) {
  EXPECT_EQ(&halvo::Get(), &halvo::Get());
  // This buffer outlives the test, so the event is drained again; one left behind would upset the
  // count if the test ran twice in one process.
  halvo::Get().Enqueue("halvo-test-session", Msg("x"));
  EXPECT_EQ(halvo::Get().Drain("halvo-test-session").size(), 1u);
}

TEST(Halvo, ConcurrentWritersAndADrainerLoseNothing) {
  halvo::Buffer buf;
  constexpr int kWriters = 6, kEach = 40;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&buf, w] {
      // Two writers per session, so queues are shared and created concurrently.
      const std::string session = "s" + std::to_string(w % 3);
      for (int i = 0; i < kEach; ++i) {
        buf.Enqueue(session, Msg(std::to_string(w)));
        if (i % 8 == 0) std::this_thread::yield();
      }
    });
  }
  // Only the drainer thread touches this count until it is joined, so a plain integer is enough.
  size_t drained = 0;
  std::thread drainer([&] {
    for (int round = 0; round < 200; ++round) {
      for (int s = 0; s < 3; ++s) drained += buf.Drain("s" + std::to_string(s)).size();
    }
  });
  for (auto& t : writers) t.join();
  drainer.join();
  // With all threads joined, this last pass collects what was queued after the drainer's final
  // visit.
  for (int s = 0; s < 3; ++s) drained += buf.Drain("s" + std::to_string(s)).size();
  // Each session gets 80 events; only the overflow of a queue that was not drained in
  // time is dropped, so at least 51 per session arrive and never more than were sent.
  EXPECT_GE(drained, 3u * 51u);
  EXPECT_LE(drained, static_cast<size_t>(kWriters * kEach));
}

TEST(Halvo, EventGoldenJson) {
  // A value-initialised time is written as year 1, and empty metadata is left out altogether.
  Event minimal{"user_message", "", {}, {}};
  const std::string minimal_json = R"({"type":"user_message","content":"","timestamp":"0001-01-01T00:00:00Z"})";
  EXPECT_EQ(base::json::Dump(halvo::ToJson(minimal)), minimal_json);

  Event full{"reaction", "👍 on msg 7", At(1700000000123), {{"chat_id", "42"}, {"user", "ana"}}};
  std::string text = base::json::Dump(halvo::ToJson(full));
  auto j = base::json::Parse(text);
  ASSERT_TRUE(j);
  EXPECT_EQ(halvo::FromJson(*j, nullptr), full) << text;
  EXPECT_NE(text.find(R"("metadata":{"chat_id":"42","user":"ana"})"), std::string::npos) << text;

  // Times in any offset read as the same instant.
  for (const char* stamp : {"2023-11-14T22:13:20.123Z", "2023-11-14T23:13:20.123+01:00", "2023-11-14T17:13:20.123-05:00"}) {
    // 23:13:20 at +01:00 and 17:13:20 at -05:00 are both 22:13:20 UTC, which is 1700000000
    // seconds; the .123 gives the last three digits of the expected milliseconds.
    auto e = base::json::Parse(std::string(R"({"type":"reaction","content":"👍 on msg 7","timestamp":")") + stamp +
                               R"(","metadata":{"chat_id":"42","user":"ana"}})");
    ASSERT_TRUE(e);
    EXPECT_EQ(halvo::FromJson(*e, nullptr), full) << stamp;
  }
  auto zero = base::json::Parse(minimal_json);
  ASSERT_TRUE(zero);
  // The year 1 stamp reads back as the value-initialised time, so an unset time survives the round
  // trip.
  EXPECT_EQ(halvo::FromJson(*zero, nullptr), minimal);
}
