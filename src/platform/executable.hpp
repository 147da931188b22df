// Facts about the running program and about other processes of this machine.
#pragma once

#include <string>

#include "base/error.hpp"

namespace quorvane::platform {

// Absolute path of the running executable; empty when the system cannot tell.
std::string ExecutablePath();

// Absolute path of the executable that process `pid` runs. Fails when no such process
// exists, when this user may not look at it (another user's process), or when the
// system cannot tell. A program file replaced or removed since the process started is
// still named by its old path.
[[nodiscard]] base::Result<std::string> ProcessExecutable(int pid);

// Whether process `pid` runs this process's executable (the same path). False when it
// does not exist or the system will not tell: a process we cannot identify is never
// taken for one of ours.
bool ProcessRunsOurExecutable(int pid);

// Asks process `pid` to end (SIGTERM where there are signals). Fails with the system's
// reason ("no such process", "operation not permitted"); pids below 1 are refused.
[[nodiscard]] base::Status TerminateProcess(int pid);

}  // namespace quorvane::platform
