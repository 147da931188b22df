/*
 * Runs jobs on tasks of a TaskGroup, reusing tasks that wait for more work. Run queues a job and
 * spawns a task only when too few are waiting; each task loops in Work until it finds the queue
 * empty after its wait. State is shared with the tasks, so it lives on if they outlast the pool.
 */
#include "base/job_pool.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace quorvane::base {

struct JobPool::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<TaskFunc> jobs;
  size_t waiting = 0;  // tasks waiting for a job
  Clock::duration idle;
  // Per key with a job running: the jobs given after it, in order.
  std::map<std::string, std::deque<TaskFunc>, std::less<>> keyed;
};

namespace {

void Work(const std::shared_ptr<JobPool::State>& st, const Context& ctx) {
  const uint64_t id = ctx.OnDone([st] {
    // Taking the lock keeps the wakeup from falling between a waiter's check of Done() and its
    // sleep.
    std::lock_guard lock(st->mu);
    st->cv.notify_all();
  });
  for (;;) {
    TaskFunc job;
    {
      std::unique_lock lock(st->mu);
      if (st->jobs.empty()) {
        ++st->waiting;
        st->cv.wait_for(lock, st->idle, [&] { return !st->jobs.empty() || ctx.Done(); });
        --st->waiting;
      }
      if (st->jobs.empty()) break;
      job = std::move(st->jobs.front());
      st->jobs.pop_front();
    }
    job(ctx);
  }
  // Called without `mu`: it may wait for the callback, which takes that lock.
  ctx.RemoveOnDone(id);
}

}  // namespace

JobPool::JobPool(TaskGroup& group, std::string name, Clock::duration idle)
    : group_(group), name_(std::move(name)), st_(std::make_shared<State>()) {
  st_->idle = idle;
}

void JobPool::Run(TaskFunc job) {
  {
    std::lock_guard lock(st_->mu);
    st_->jobs.push_back(std::move(job));
    // A notified task stays in `waiting` until it wakes, so queued jobs are counted against it:
    // with one waiting and one job already queued, a second job makes 2 > 1 and spawns.
    if (st_->jobs.size() <= st_->waiting) {
      st_->cv.notify_one();
      return;
    }
  }
  group_.Spawn(name_, [st = st_](const Context& ctx) { Work(st, ctx); });
}

void JobPool::Run(const std::string& key, TaskFunc job) {
  {
    std::lock_guard lock(st_->mu);
    auto [it, fresh] = st_->keyed.try_emplace(key);
    if (!fresh) {
      it->second.push_back(std::move(job));
      return;
    }
  }
  // The key's jobs run on one task, one after another, until none is left.
  Run([st = st_, key, first = std::move(job)](const Context& ctx) mutable {
    TaskFunc next = std::move(first);
    for (;;) {
      next(ctx);
      std::lock_guard lock(st->mu);
      auto it = st->keyed.find(key);
      if (it->second.empty()) {
        // Erased under the same lock that saw the queue empty, so a new job either joins this run
        // or starts another.
        st->keyed.erase(it);
        return;
      }
      next = std::move(it->second.front());
      it->second.pop_front();
    }
  });
}

}  // namespace quorvane::base
