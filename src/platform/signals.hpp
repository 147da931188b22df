// The process's interrupt and termination signals, taken by a task instead of ending the
// process.
#pragma once

#include <functional>

#include "base/task_group.hpp"

namespace quorvane::platform {

// From now on the interrupt and termination signals no longer end the process: they are
// only counted, for the task below. Programs the process starts get the default
// handling back when they start.
void CatchShutdownSignals();

// Starts a task in `group` that waits for the first interrupt or termination signal
// caught since CatchShutdownSignals and then calls `on_signal` once on the task. Later
// signals neither reach the task nor end the process. The task ends with its group.
base::TaskHandle StartShutdownSignalTask(base::TaskGroup& group, std::function<void()> on_signal);

}  // namespace quorvane::platform
