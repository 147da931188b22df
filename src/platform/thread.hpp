// The calling thread's standing with the system's scheduler.
#pragma once

namespace quorvane::platform {

// Lets the process's ordinary threads run before the calling one when they compete for
// a processor: for a thread whose work nobody waits on at once (background writes), so
// that it is done in the gaps of the work that is waited on. Best effort: where the
// system refuses, the thread stays as it was.
void LowerCurrentThreadPriority();

}  // namespace quorvane::platform
