// The pace of a streamed message's updates: the first at once, one per interval after
// it, and what an interval held back sent when the interval ends, without another change.
#include "agent/stream_pacer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace quorvane::agent {
namespace {

using namespace std::chrono_literals;

// A message whose sends are recorded, with a wait for a number of them.
struct Message {
  std::string text;
  std::vector<std::string> sent;  // guarded by the pacer's lock, and by `mu` for waiting
  std::mutex mu;
  std::condition_variable cv;

  void Send() {
    std::lock_guard lock(mu);
    sent.push_back(text);
    cv.notify_all();
  }
  // Waits until `whole` has been sent.
  bool WaitForSent(const std::string& whole) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return !sent.empty() && sent.back() == whole; });
  }
  std::vector<std::string> Sent() {
    std::lock_guard lock(mu);
    return sent;
  }
};

void Append(StreamPacer& pacer, Message& m, const std::string& piece, bool at_once = false) {
  auto lock = pacer.Lock();
  m.text += piece;
  pacer.Changed(m.text.size(), at_once);
}

TEST(StreamPacer, HeldTextGoesOutWhenItsIntervalEnds) {
  Message m;
  StreamPacer pacer(base::Context::Background(), 20ms, [&] { m.Send(); });
  Append(pacer, m, "This");
  Append(pacer, m, " is the");
  Append(pacer, m, " first half.");
  // Nothing more arrives: the end of an interval sends what it held.
  EXPECT_TRUE(m.WaitForSent("This is the first half."));
  pacer.Stop();
  EXPECT_EQ(m.Sent().front(), "This");
  EXPECT_LE(m.Sent().size(), 3u);
}

TEST(StreamPacer, NoUpdateOutsideTheRules) {
  struct Case {
    const char* name;
    bool cancel;  // the run is cancelled before the end of the stream
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // A long interval never ends here: the end of the stream sends what it held.
      {"the end of the stream sends what is held", false, {"This", "This is", "This is it."}},
      // After a cancel nothing more goes out, not even at the end of the stream.
      {"a cancelled run sends nothing more", true, {"This", "This is"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    Message m;
    StreamPacer pacer(ctx, 1h, [&] { m.Send(); });
    Append(pacer, m, "This");
    Append(pacer, m, " is", /*at_once=*/true);  // a thinking tag: at once
    Append(pacer, m, "");                      // no growth: nothing to send
    Append(pacer, m, " it.");
    if (c.cancel) cancel();
    pacer.Stop();
    cancel();
    EXPECT_EQ(m.Sent(), c.want);
    EXPECT_EQ(pacer.SentLength(), c.want.back().size());
  }
}

TEST(StreamPacer, WhatTheOwnerSentIsNotSentAgain) {
  Message m;
  StreamPacer pacer(base::Context::Background(), 1h, [&] { m.Send(); });
  Append(pacer, m, "This");
  Append(pacer, m, " and a tool call");
  {
    auto lock = pacer.Lock();
    m.Send();
    pacer.Sent(m.text.size());
  }
  pacer.Stop();
  EXPECT_EQ(m.Sent(), (std::vector<std::string>{"This", "This and a tool call"}));
}

}  // namespace
}  // namespace quorvane::agent
