// Task groups: named tasks, cancellation, joins with and without a deadline, and the
// destructor's join.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include "base/job_pool.hpp"
#include "base/task_group.hpp"

using namespace quorvane::base;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// A gate that tasks wait on until the test opens it.
class Gate {
 public:
  // The flag changes under the mutex so that a waiter cannot test it, find it false and then miss
  // the notification before it sleeps. The gate never closes again, so later waits pass at once.
  void Open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    // Several tasks may stand at one gate, so all are woken.
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    // The predicate covers spurious wakeups and a gate opened before the wait began.
    cv_.wait(lk, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace

TEST(TaskGroup, NamedTasksRunUntilTheyReturnAndJoinWaitsForAll) {
  TaskGroup group("workers");
  Gate gate;
  std::atomic<int> finished{0};
  std::promise<int> answer;  // a move-only capture
  auto answered = answer.get_future();
  auto a = group.Spawn("alpha", [&](const Context&) {
    gate.Wait();
    ++finished;
  });
  // The lambda is mutable because set_value changes the captured promise. A promise cannot be
  // copied, so this also needs Spawn to take callables that can just be moved.
  auto b = group.Spawn("beta", [&, answer = std::move(answer)](const Context&) mutable {
    gate.Wait();
    answer.set_value(42);
    ++finished;
  });
  EXPECT_EQ(a.Name(), "alpha");
  EXPECT_EQ(b.Name(), "beta");
  EXPECT_THAT(group.Running(), ElementsAre("alpha", "beta"));
  EXPECT_FALSE(a.Done());
  // Both tasks are held at the closed gate, so this wait is bound to time out however threads are
  // scheduled.
  EXPECT_FALSE(a.WaitFor(20ms));

  gate.Open();
  group.Join();
  EXPECT_EQ(finished.load(), 2);
  EXPECT_EQ(answered.get(), 42);
  EXPECT_TRUE(a.Done());
  // A zero wait merely polls; it succeeds here because Join has already seen the task end.
  EXPECT_TRUE(b.WaitFor(0ms));
  EXPECT_THAT(group.Running(), ElementsAre());
  // Work spawned after a join runs as before, on a live context.
  auto c = group.Spawn("gamma", [&](const Context& ctx) { EXPECT_FALSE(ctx.Done()); });
  c.Wait();
  EXPECT_TRUE(c.Done());
}

// Three tasks share one body and differ in what ends their context: a context given at spawn,
// their own handle, or the group. Ending them in turn takes the count from 1 to 2 to 3, and a
// cancel that reached too far would end a task early.
TEST(TaskGroup, CancelEndsEveryTaskContextAndOnlyThat) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  TaskGroup group("g");
  std::atomic<int> ended{0};
  auto waiter = [&](const Context& ctx) {
    ctx.Wait();
    ++ended;
  };
  auto own = group.Spawn("own-context", parent, waiter);
  auto single = group.Spawn("cancelled-alone", waiter);
  auto other = group.Spawn("group-context", waiter);

  // The context a task was spawned with ends that task only.
  cancel_parent();
  own.Wait();
  EXPECT_EQ(ended.load(), 1);
  // A handle cancels its own task only.
  single.Cancel();
  single.Wait();
  EXPECT_EQ(ended.load(), 2);
  EXPECT_FALSE(other.Done());
  EXPECT_FALSE(group.context().Done());

  group.Cancel();
  ASSERT_TRUE(group.JoinFor(10s));
  EXPECT_EQ(ended.load(), 3);
  EXPECT_TRUE(group.context().Done());
  // A task spawned into a cancelled group still runs, with its context already ended.
  std::promise<bool> saw_done;
  // The handle is dropped at once, which neither stops the task nor cancels it. The future is what
  // waits for its answer.
  group.Spawn("late", [&](const Context& ctx) { saw_done.set_value(ctx.Done()); });
  EXPECT_TRUE(saw_done.get_future().get());
}

TEST(TaskGroup, EndingTheParentContextCancelsTheGroup) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  TaskGroup group("child", parent);
  // The group itself is never cancelled here: the end of the parent has to reach the task through
  // the group's context.
  auto t = group.Spawn("waits", [](const Context& ctx) { ctx.Wait(); });
  cancel_parent();
  EXPECT_TRUE(t.WaitFor(10s));
  EXPECT_TRUE(group.context().Done());
}

TEST(TaskGroup, JoinWithADeadlineNamesTheTasksStillRunning) {
  TaskGroup group("daemon");
  Gate gate;
  auto quick = group.Spawn("quick", [](const Context&) {});
  // The dropped handle does not matter; the group still tracks the task and can name it.
  group.Spawn("stubborn", [&](const Context&) { gate.Wait(); });  // ignores cancellation
  // Without this wait quick might still be running at the deadline and appear in the message
  // beside stubborn.
  quick.Wait();
  group.Cancel();
  auto st = group.JoinFor(50ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().IsDeadline());
  // The text is the group's name followed by the tasks that had not ended.
  EXPECT_EQ(st.error().message(), "daemon: tasks still running: stubborn");
  EXPECT_THAT(group.Running(), ElementsAre("stubborn"));

  // Must come before the group goes out of scope, since its destructor waits without a limit for a
  // task that ignores cancellation.
  gate.Open();
  EXPECT_TRUE(group.JoinUntil(Clock::now() + 10s));
  EXPECT_THAT(group.Running(), ElementsAre());
}

TEST(TaskGroup, DestructorCancelsAndWaitsForEveryTask) {
  // Declared outside the inner scope so that it outlives the group whose tasks count in it.
  std::atomic<int> finished{0};
  {
    TaskGroup group("scoped");
    for (int i = 0; i < 4; ++i) {
      group.Spawn("t" + std::to_string(i), [&](const Context& ctx) {
        ctx.Wait();
        // Still working after cancellation: the destructor must wait for this.
        std::this_thread::sleep_for(20ms);
        ++finished;
      });
    }
  }
  // Each task counts as its last step, after the sleep, so reaching 4 right after the scope shows
  // that the destructor waited for all of them and did not stop at cancelling.
  EXPECT_EQ(finished.load(), 4);
}

TEST(TaskGroup, WhatATaskCapturedIsReleasedByTheTimeItIsDone) {
  TaskGroup group("g");
  auto shared = std::make_shared<int>(7);
  std::weak_ptr<int> watch = shared;
  // The move leaves the task's closure as the sole owner, so the weak pointer expires just when
  // that closure is destroyed. The check after Wait needs this to happen before the task is
  // reported done.
  auto t = group.Spawn("holder", [held = std::move(shared)](const Context&) { EXPECT_EQ(*held, 7); });
  t.Wait();
  EXPECT_TRUE(watch.expired());
}

TEST(TaskGroup, ATaskMayJoinItsOwnGroupOrWaitForItselfWithoutHanging) {
  TaskGroup group("g");
  Gate gate;
  std::atomic<bool> other_done{false};
  group.Spawn("other", [&](const Context&) {
    gate.Wait();
    other_done = true;
  });
  std::promise<bool> joined_after_other;
  // The handle exists once Spawn has returned, by which time the task may already be running. It
  // is passed in through a promise, and the task blocks on the future until it arrives.
  std::promise<TaskHandle> me;
  auto me_future = me.get_future().share();
  auto self = group.Spawn("joiner", [&](const Context&) {
    TaskHandle h = me_future.get();
    EXPECT_TRUE(h.IsCurrentThread());
    EXPECT_FALSE(h.WaitFor(1h));  // returns at once instead of waiting for itself
    group.Join();                 // waits for "other", not for itself
    // True if Join waited for "other", which sets the flag after the gate opens. Had Join skipped
    // more than the calling task, this could still be false.
    joined_after_other.set_value(other_done.load());
  });
  EXPECT_FALSE(self.IsCurrentThread());
  me.set_value(self);
  gate.Open();
  EXPECT_TRUE(joined_after_other.get_future().get());
  // The joiner may still be returning after it set the promise. This join waits for its end before
  // the locals it refers to are destroyed.
  group.Join();
}

TEST(TaskGroup, AGroupDestroyedByItsOwnTaskLetsThatTaskFinish) {
  auto group = std::make_unique<TaskGroup>("self-ending");
  // Keeps the task from destroying the group while the test thread is still inside Spawn on that
  // same group.
  Gate spawned;
  std::atomic<bool> after_reset{false};
  auto t = group->Spawn("owner", [&](const Context&) {
    spawned.Wait();
    // Runs the destructor on the task's own thread. Waiting for every task would never end here,
    // so it has to leave out the calling one.
    group.reset();
    after_reset = true;
  });
  spawned.Open();
  // The handle stays usable after the group is gone, which is how the test learns that the task
  // finished.
  EXPECT_TRUE(t.WaitFor(10s));
  EXPECT_TRUE(after_reset.load());
  EXPECT_EQ(group, nullptr);
}

// A handle without a task counts as already finished, so a wait returns at once and a cancel does
// nothing.
TEST(TaskGroup, EmptyHandleIsHarmless) {
  TaskHandle h;
  EXPECT_FALSE(h);
  EXPECT_TRUE(h.Done());
  EXPECT_TRUE(h.WaitFor(0ms));
  EXPECT_FALSE(h.IsCurrentThread());
  EXPECT_EQ(h.Name(), "");
  h.Cancel();
  h.Wait();
}

// ---- JobPool ---------------------------------------------------------------------------

TEST(JobPool, AJobNeverWaitsBehindABlockedOne) {
  TaskGroup tasks("pool");
  JobPool pool(tasks, "job");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> second_ran;
  pool.Run([released](const Context&) { released.wait(); });
  pool.Run([&](const Context&) { second_ran.set_value(); });
  EXPECT_EQ(second_ran.get_future().wait_for(30s), std::future_status::ready);
  // The blocked job has to be let go before the scope ends, or the group's destructor would wait
  // for it forever.
  release.set_value();
}

TEST(JobPool, JobsOneAfterAnotherReuseATask) {
  TaskGroup tasks("pool");
  JobPool pool(tasks, "job");
  std::mutex mu;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 50; ++i) {
    std::promise<void> done;
    pool.Run([&](const Context&) {
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      done.set_value();
    });
    // Makes the jobs follow one another, so a waiting task can take the next one. It also keeps
    // the promise alive until the job, which holds it by reference, has signalled.
    done.get_future().wait();
  }
  // The task that ran a job may still be on its way back to waiting when the next
  // comes, so a second one can start; never one per job.
  EXPECT_LE(threads.size(), 25u);
}

// Jobs of one key run in the order given, one at a time; a blocked key holds back
// neither another key nor jobs without one.
TEST(JobPool, JobsOfOneKeyRunInOrderBesideTheOthers) {
  TaskGroup tasks("pool");
  JobPool pool(tasks, "job");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::vector<int> order;
  int running = 0, most = 0;
  auto job = [&](int n) {
    // The number is copied because each job needs its own; the lock, the order and the counters
    // are shared by reference.
    return [&, n](const Context&) {
      {
        std::lock_guard lock(mu);
        // Counts this job before taking the maximum, so two jobs of the key running at once would
        // raise it to 2.
        most = std::max(most, ++running);
      }
      // Waits outside the lock. Job 0 alone blocks, which leaves the other 19 queued behind it
      // while the other key and the plain job are tried.
      if (n == 0) released.wait();
      std::lock_guard lock(mu);
      order.push_back(n);
      --running;
    };
  };
  for (int n = 0; n < 20; ++n) pool.Run("chat", job(n));
  std::promise<void> other, plain;
  pool.Run("other chat", [&](const Context&) { other.set_value(); });
  pool.Run([&](const Context&) { plain.set_value(); });
  EXPECT_EQ(other.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(plain.get_future().wait_for(30s), std::future_status::ready);
  release.set_value();
  std::promise<void> last;
  // Acts as a marker: being last under the same key, it runs after the twenty numbered jobs, so
  // once it signals the order is complete.
  pool.Run("chat", [&](const Context&) { last.set_value(); });
  ASSERT_EQ(last.get_future().wait_for(30s), std::future_status::ready);
  std::lock_guard lock(mu);
  std::vector<int> want(20);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(order, want);
  EXPECT_EQ(most, 1);
}

TEST(JobPool, QueuedJobsStillRunOnceTheGroupIsCancelled) {
  std::atomic<int> ran{0};
  std::atomic<int> saw_done{0};
  {
    TaskGroup tasks("pool");
    JobPool pool(tasks, "job");
    // Comes before the first Run, so all five jobs are handed to a group that is already cancelled
    // and each should find its context ended.
    tasks.Cancel();
    for (int i = 0; i < 5; ++i) {
      pool.Run([&](const Context& ctx) {
        ++ran;
        if (ctx.Done()) ++saw_done;
      });
    }
    // Waits for the queued jobs as well, which is why the counts below can be exact.
    tasks.Join();
  }
  EXPECT_EQ(ran.load(), 5);
  EXPECT_EQ(saw_done.load(), 5);
}
