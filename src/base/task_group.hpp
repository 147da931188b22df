// TaskGroup: threads with a name and a Context, owned by a group that cancels and joins
// them. Every thread of the system runs as a task of some group; none is left to run
// on its own.
//
//   base::TaskGroup tasks("daemon");
//   tasks.Spawn("reader", [&](const base::Context& ctx) {
//     while (!ctx.Done()) { ... }
//   });
//   ...
//   tasks.Cancel();
//   if (auto st = tasks.JoinFor(std::chrono::seconds(2)); !st) log::Warnf("{}", st.error());
//   // the destructor cancels the group and joins whatever is left
//
// A task's context ends when the group is cancelled (or the group's parent context
// ends), when the context it was spawned with ends, or when its handle cancels it. The
// group only asks: a task must return soon after its context ends, since joining waits
// for it. An exception that escapes a task ends the process, as with a plain thread.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace quorvane::base {

namespace detail {
struct TaskState;
struct TaskGroupShared;
}  // namespace detail

// The work of a task; it may own move-only things (a promise, a socket).
using TaskFunc = std::move_only_function<void(const Context&)>;

// One spawned task. Cheap to copy; an empty handle (default-constructed) does nothing.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit operator bool() const { return st_ != nullptr; }

  const std::string& Name() const;
  // True once the task's function has returned (and released what it captured).
  bool Done() const;
  // Ends this task's context only.
  void Cancel() const;
  // Wait for the task's function to return; false when the deadline came first. A task
  // cannot wait for itself: called on its own thread they return false at once.
  bool WaitUntil(Clock::time_point deadline) const;
  bool WaitFor(Clock::duration d) const;
  void Wait() const;
  // True on the task's own thread.
  bool IsCurrentThread() const;

 private:
  friend class TaskGroup;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::TaskState> st_;
};

class TaskGroup {
 public:
  // `name` labels the group in errors. Ending `parent` cancels the group.
  explicit TaskGroup(std::string name, const Context& parent = Context::Background());
  // Cancels the group and joins every task.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  const std::string& Name() const { return name_; }
  // The group's context: it ends on Cancel or when the parent ends.
  const Context& context() const { return ctx_; }

  // Runs `fn` on a thread of its own. Its context is a child of the group's.
  TaskHandle Spawn(std::string name, TaskFunc fn);
  // The same with a context of the caller's: the task's context is a child of `ctx`
  // that also ends when the group is cancelled. A task spawned into a cancelled group
  // still runs, with its context already ended, so a caller waiting on it is answered.
  TaskHandle Spawn(std::string name, const Context& ctx, TaskFunc fn);

  // Ends the context of every task, present and future.
  void Cancel();

  // Waits until every task has returned, tasks spawned meanwhile included, and joins
  // their threads. Called from one of the group's own tasks, it waits for the others.
  void Join();
  // The same, up to a deadline. Fails with a deadline error naming the tasks still
  // running ("<group>: tasks still running: a, b"); those that ended are joined either way.
  [[nodiscard]] Status JoinUntil(Clock::time_point deadline);
  [[nodiscard]] Status JoinFor(Clock::duration d);

  // Names of the tasks that have not returned yet, in the order they were spawned.
  std::vector<std::string> Running() const;

 private:
  struct Slot {
    std::shared_ptr<detail::TaskState> st;
    std::thread thread;
  };
  // Joins the threads of tasks that have returned.
  void Reap();

  std::string name_;
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<detail::TaskGroupShared> shared_;
  std::list<Slot> slots_;  // guarded by shared_->mu
};

}  // namespace quorvane::base
