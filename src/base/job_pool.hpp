// JobPool: runs every job at once on a task of its own, as TaskGroup::Spawn would, but
// gives a job to a task of the pool that has finished its previous one when there is
// one waiting. No job ever waits behind another (a job that blocks holds only its own
// task), yet a burst of short jobs does not start a thread each.
//
//   base::TaskGroup tasks("updates", ctx);
//   base::JobPool pool(tasks, "update");
//   pool.Run([u](const base::Context& c) { Handle(c, u); });
//   ...
//   tasks.Cancel(); tasks.Join();   // the pool's tasks end with the group
//
// Jobs given with a key run one after another, in the order given, while jobs of other
// keys (and those without a key) go on beside them: the updates of one chat are handled
// in the order they came.
//
//   pool.Run("chat:42", [u](const base::Context& c) { Handle(c, u); });
//
// A job gets the context of the task it runs on, a child of the group's. A task with no
// job for `idle` returns. When the group's context has ended, jobs still queued run
// with that ended context, so every job runs exactly once. Thread-safe; the pool may be
// destroyed before its tasks end.
#pragma once

#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/task_group.hpp"

namespace quorvane::base {

class JobPool {
 public:
  JobPool(TaskGroup& group, std::string name, Clock::duration idle = std::chrono::seconds(10));
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;

  void Run(TaskFunc job);
  // Runs the job after every job given earlier with the same key has run.
  void Run(const std::string& key, TaskFunc job);

  struct State;

 private:
  TaskGroup& group_;
  std::string name_;
  std::shared_ptr<State> st_;
};

}  // namespace quorvane::base
