// Checks on processes for tests that stop or time out child processes.
#pragma once

#include <chrono>

namespace quorvane::test {

// True while the process exists and is not a zombie waiting for its parent.
bool Alive(int pid);
// Polls until the process is gone or `d` has passed; returns whether it is gone.
bool GoneWithin(int pid, std::chrono::milliseconds d);

}  // namespace quorvane::test
