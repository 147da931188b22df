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

// Unmaps the pages of the program's own machine code from this process, for a server
// that has started and now waits: start-up runs code spread over most of the program,
// and the system maps it in blocks around each page used, which then count as the
// process's resident memory for as long as it runs. The pages stay in the system's file
// cache and come back, a block at a time, as code runs again. Nothing is done under a
// debugger (its breakpoints are private copies of such pages) or where the system has
// no such call.
void ReleaseProgramCode();

}  // namespace quorvane::platform
