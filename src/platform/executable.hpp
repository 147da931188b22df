// Facts about the running program.
#pragma once

#include <string>

namespace quorvane::platform {

// Absolute path of the running executable; empty when the system cannot tell.
std::string ExecutablePath();

// Whether process `pid` exists (a probe that delivers nothing).
bool ProcessExists(int pid);
// Whether process `pid` runs the same executable file as this process. False when it
// does not exist or the system will not tell: a process we cannot identify is never
// taken for one of ours.
bool ProcessRunsOurExecutable(int pid);

}  // namespace quorvane::platform
