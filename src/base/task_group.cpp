#include "base/task_group.hpp"

#include <condition_variable>
#include <mutex>

#include "base/log.hpp"
#include "base/text.hpp"

namespace quorvane::base {
namespace detail {

// What a group's tasks share with it: one lock and one signal for every task's end.
struct TaskGroupShared {
  std::mutex mu;
  std::condition_variable cv;
};

struct TaskState {
  std::string name;
  std::shared_ptr<TaskGroupShared> shared;
  CancelFunc cancel;
  bool done = false;          // guarded by shared->mu
  std::thread::id thread_id;  // guarded by shared->mu
};

}  // namespace detail

namespace {

bool OnThread(const detail::TaskState& st) { return st.thread_id == std::this_thread::get_id(); }

}  // namespace

// ---- TaskHandle ------------------------------------------------------------------------

const std::string& TaskHandle::Name() const {
  static const std::string kNone;
  return st_ ? st_->name : kNone;
}

bool TaskHandle::Done() const {
  if (!st_) return true;
  std::lock_guard lk(st_->shared->mu);
  return st_->done;
}

void TaskHandle::Cancel() const {
  if (st_) st_->cancel();
}

bool TaskHandle::WaitUntil(Clock::time_point deadline) const {
  if (!st_) return true;
  std::unique_lock lk(st_->shared->mu);
  if (OnThread(*st_)) return st_->done;
  auto done = [&] { return st_->done; };
  if (deadline == Clock::time_point::max()) {
    st_->shared->cv.wait(lk, done);
    return true;
  }
  return st_->shared->cv.wait_until(lk, deadline, done);
}

bool TaskHandle::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

void TaskHandle::Wait() const {
  // Without a deadline the wait only ends when the task has returned.
  if (!WaitUntil(Clock::time_point::max())) log::Debugf("task {}: waited for itself", Name());
}

bool TaskHandle::IsCurrentThread() const {
  if (!st_) return false;
  std::lock_guard lk(st_->shared->mu);
  return OnThread(*st_);
}

// ---- TaskGroup -------------------------------------------------------------------------

TaskGroup::TaskGroup(std::string name, const Context& parent)
    : name_(std::move(name)), shared_(std::make_shared<detail::TaskGroupShared>()) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() {
  Cancel();
  Join();
  // Left only when the group is destroyed by one of its own tasks: that thread cannot
  // join itself, and its handle must not outlive the group as a joinable thread. It
  // touches nothing of the group's but the shared state it holds.
  std::lock_guard lk(shared_->mu);
  for (auto& slot : slots_) {
    if (slot.thread.joinable()) {
      log::Warnf("[Tasks] {}: task {} ended the group that runs it", name_, slot.st->name);
      slot.thread.detach();
    }
  }
}

TaskHandle TaskGroup::Spawn(std::string name, TaskFunc fn) { return Spawn(std::move(name), ctx_, std::move(fn)); }

TaskHandle TaskGroup::Spawn(std::string name, const Context& ctx, TaskFunc fn) {
  Reap();
  auto st = std::make_shared<detail::TaskState>();
  st->name = std::move(name);
  st->shared = shared_;
  auto [task_ctx, task_cancel] = WithCancel(ctx);
  st->cancel = task_cancel;
  // The group's end reaches the task's context; the link goes when the task returns.
  const uint64_t link = ctx_.OnDone([task_cancel] { task_cancel(); });
  std::thread thread;
  try {
    thread = std::thread([st, task_ctx = task_ctx, fn = std::move(fn), group_ctx = ctx_, link]() mutable {
      {
        std::lock_guard lk(st->shared->mu);
        st->thread_id = std::this_thread::get_id();
      }
      fn(task_ctx);
      fn = nullptr;  // what the task captured goes before anyone learns it ended
      group_ctx.RemoveOnDone(link);
      st->cancel();
      {
        std::lock_guard lk(st->shared->mu);
        st->done = true;
      }
      st->shared->cv.notify_all();
    });
  } catch (...) {
    ctx_.RemoveOnDone(link);
    task_cancel();
    throw;
  }
  std::lock_guard lk(shared_->mu);
  st->thread_id = thread.get_id();
  slots_.push_back(Slot{st, std::move(thread)});
  return TaskHandle(std::move(st));
}

void TaskGroup::Cancel() { cancel_(); }

void TaskGroup::Reap() {
  std::list<Slot> finished;
  {
    std::lock_guard lk(shared_->mu);
    for (auto it = slots_.begin(); it != slots_.end();) {
      auto next = std::next(it);
      if (it->st->done) finished.splice(finished.end(), slots_, it);
      it = next;
    }
  }
  // A task that is done only has its last few instructions left.
  for (auto& slot : finished) slot.thread.join();
}

void TaskGroup::Join() { log::Dropped(JoinUntil(Clock::time_point::max()), "task group join"); }

Status TaskGroup::JoinUntil(Clock::time_point deadline) {
  const auto self = std::this_thread::get_id();
  std::vector<std::string> running;
  {
    std::unique_lock lk(shared_->mu);
    auto all_returned = [&] {
      for (const auto& slot : slots_) {
        if (!slot.st->done && slot.st->thread_id != self) return false;
      }
      return true;
    };
    if (deadline == Clock::time_point::max()) {
      shared_->cv.wait(lk, all_returned);
    } else {
      shared_->cv.wait_until(lk, deadline, all_returned);
    }
    for (const auto& slot : slots_) {
      if (!slot.st->done && slot.st->thread_id != self) running.push_back(slot.st->name);
    }
  }
  Reap();
  if (running.empty()) return Ok();
  return Fail(Error(name_ + ": tasks still running: " + base::Join(running, ", "), ErrorKind::kDeadline));
}

Status TaskGroup::JoinFor(Clock::duration d) { return JoinUntil(Clock::now() + d); }

std::vector<std::string> TaskGroup::Running() const {
  std::lock_guard lk(shared_->mu);
  std::vector<std::string> names;
  for (const auto& slot : slots_) {
    if (!slot.st->done) names.push_back(slot.st->name);
  }
  return names;
}

}  // namespace quorvane::base
