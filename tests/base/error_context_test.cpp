#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"

using namespace quorvane::base;
using namespace std::chrono_literals;

TEST(Error, WrapKeepsTextAndChain) {
  Error cause = NotFoundError("open settings.json: no such file");
  Error e = Error::Wrap("failed to parse settings.json", cause);
  EXPECT_EQ(e.message(), "failed to parse settings.json: open settings.json: no such file");
  EXPECT_TRUE(e.IsNotFound());
  EXPECT_FALSE(e.IsCanceled());
  Error outer = Wrapf(Error::Wrap("request failed", CanceledError()), "API call: {}", "x");
  EXPECT_TRUE(outer.IsCanceled());
  EXPECT_TRUE(outer.IsContextError());
  EXPECT_EQ(fmt::format("{}", e), e.message());
  Error coded = Error::WithCode("loop", "stuck");
  EXPECT_TRUE(Error::Wrap("x", coded).Is("loop"));
  EXPECT_FALSE(Error::Wrap("x", coded).Is("other"));
}

TEST(Context, CancelFlowsToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto grandchild = child.WithValue({nullptr, "k"}, std::string("v"));
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_EQ(child.Err()->message(), "context canceled");
  auto [late, cancel_late] = WithCancel(child);
  EXPECT_TRUE(late.Done()) << "a child of an ended context starts ended";
  cancel_parent();
  EXPECT_TRUE(parent.Done());
}

TEST(Context, DeadlineEndsWaitsAndRunsCallbacks) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  std::atomic<bool> called{false};
  ctx.OnDone([&] { called = true; });
  auto start = Clock::now();
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_LT(Clock::now() - start, 2s);
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(ctx.Err()->IsDeadline());
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
  // The timer thread cancels even when nobody polls.
  for (int i = 0; i < 100 && !called; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(called);
  // A child inherits the earlier deadline of its parent.
  auto [p2, c2] = WithTimeout(Context::Background(), 1s);
  auto [ch, cc] = WithTimeout(p2, 1h);
  ASSERT_TRUE(ch.Remaining().has_value());
  EXPECT_LE(*ch.Remaining(), 1s);
}

TEST(Context, ADeadlineSeenByAPollRunsNoCallbackInThePollingThread) {
  // Waiters ask Done() inside a condition wait, holding the lock their context's callback
  // takes: a callback run there would deadlock. The deadline timer's thread runs them.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  struct Release {  // also when an assertion ends the test early
    std::promise<void>& p;
    bool done = false;
    ~Release() {
      if (!done) p.set_value();
    }
  } release_at_end{release};
  auto [first, cancel_first] = WithTimeout(Context::Background(), 20ms);
  first.OnDone([released] { released.wait(); });  // holds the timer's thread until the end
  auto [ctx, cancel] = WithTimeout(Context::Background(), 40ms);
  std::mutex mu;
  std::atomic<bool> ran{false};
  std::thread::id ran_on;
  ctx.OnDone([&] {
    std::lock_guard lock(mu);
    ran_on = std::this_thread::get_id();
    ran = true;
  });
  std::this_thread::sleep_for(80ms);
  EXPECT_TRUE(ctx.Done());
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(ctx.Err()->IsDeadline());
  EXPECT_TRUE(ctx.WaitFor(1h));  // ends at once
  EXPECT_FALSE(ran);
  // A callback added now runs at once in the caller, as for any ended context.
  bool late = false;
  ctx.OnDone([&] { late = true; });
  EXPECT_TRUE(late);
  release.set_value();
  release_at_end.done = true;
  for (int i = 0; i < 500 && !ran; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(ran);
  std::lock_guard lock(mu);
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

// Whoever removes a callback may free what it refers to right after: a removal while the
// context's end runs that callback on another thread waits for it to return. A callback
// that removes itself, or whose cancel reaches a child whose callback removes it, goes on.
TEST(Context, RemovingACallbackThatRunsWaitsForItUnlessOnItsOwnThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> returned{false};
  const uint64_t id = ctx.OnDone([&, released] {
    entered.set_value();
    released.wait();
    std::this_thread::sleep_for(20ms);  // still running well after the release
    returned = true;
  });
  std::thread canceller([cancel = cancel] { cancel(); });
  entered.get_future().wait();
  std::atomic<bool> seen_returned{false};
  std::thread remover([&] {
    ctx.RemoveOnDone(id);
    seen_returned = returned.load();
  });
  std::this_thread::sleep_for(30ms);
  release.set_value();
  remover.join();
  canceller.join();
  EXPECT_TRUE(seen_returned) << "RemoveOnDone returned while the callback still ran";

  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(Context::Background());
  std::atomic<uint64_t> self{0};
  std::atomic<uint64_t> link{0};
  int ran = 0;
  self = parent.OnDone([&] {
    parent.RemoveOnDone(self);
    ++ran;
  });
  child.OnDone([&] {
    parent.RemoveOnDone(link);
    ++ran;
  });
  link = parent.OnDone([cancel_child = cancel_child] { cancel_child(); });
  cancel_parent();  // would never return if a removal on the cancelling thread waited
  EXPECT_EQ(ran, 2);
}

TEST(Context, DroppedContextsDoNotPileUpInTheDeadlineTimer) {
  // A long-lived process makes many requests with long deadlines that end early; the
  // timer must not keep every one of them until its deadline comes.
  auto [kept, keep_cancel] = WithTimeout(Context::Background(), 1h);
  for (int i = 0; i < 20000; ++i) {
    auto [ctx, cancel] = WithTimeout(kept, 1h);
    cancel();
  }
  EXPECT_LT(detail::ScheduledDeadlines(), 2000u);
  // The live one still ends at its deadline's cancel.
  EXPECT_FALSE(kept.Done());
  keep_cancel();
  EXPECT_TRUE(kept.Done());
}

TEST(Context, CancelWakesBlockedWaiterFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(30ms);
    c();
  });
  auto start = Clock::now();
  auto st = SleepContext(ctx, 10s);
  EXPECT_LT(Clock::now() - start, 2s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().IsCanceled());
  t.join();
  EXPECT_TRUE(SleepContext(Context::Background(), 1ms).has_value());
}

TEST(Context, ValuesAreKeyedByOwnerAndName) {
  static const char tag_a = 0, tag_b = 0;
  auto ctx = Context::Background().WithValue({&tag_a, "session_id"}, std::string("s1"));
  ctx = ctx.WithValue({&tag_b, "session_id"}, 42);
  ASSERT_NE(ctx.ValueAs<std::string>({&tag_a, "session_id"}), nullptr);
  EXPECT_EQ(*ctx.ValueAs<std::string>({&tag_a, "session_id"}), "s1");
  EXPECT_EQ(ctx.ValueAs<std::string>({&tag_b, "session_id"}), nullptr) << "wrong type reads as absent";
  EXPECT_EQ(ctx.Value({nullptr, "session_id"}), nullptr);
}
