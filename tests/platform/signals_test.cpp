#include "platform/signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace quorvane::platform {
namespace {

// Runs in a child process of its own, so the caught signals stay out of the other tests.
void SignalScenario() {
  CatchShutdownSignals();
  std::atomic<int> calls{0};
  {
    base::TaskGroup group("signals-test");
    auto task = StartShutdownSignalTask(group, [&] { calls++; });
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    ASSERT_TRUE(task.WaitFor(std::chrono::seconds(30)));
    EXPECT_EQ(calls.load(), 1);
    // A second signal neither reaches the callback nor ends the process.
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  }
  EXPECT_EQ(calls.load(), 1);
}

TEST(ShutdownSignals, FirstSignalReachesTheTaskLaterOnesAreHeld) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SignalScenario();
        std::_Exit(::testing::Test::HasFailure() ? 2 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ShutdownSignals, TaskEndsWithItsGroupWithoutASignal) {
  std::atomic<int> calls{0};
  base::TaskHandle task;
  {
    base::TaskGroup group("signals-test");
    task = StartShutdownSignalTask(group, [&] { calls++; });
  }
  EXPECT_TRUE(task.Done());
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace quorvane::platform
