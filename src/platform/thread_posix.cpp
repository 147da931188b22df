#include "platform/thread.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quorvane::platform {

namespace {
// Well below the ordinary threads (0), so they take a shared processor first, but not
// the last step (19), so the work still moves on a busy machine.
constexpr int kBackgroundNice = 10;
}  // namespace

void LowerCurrentThreadPriority() {
#ifdef __linux__
  // Linux keeps a nice value per thread: the calling thread's id names only it.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  if (::getpriority(PRIO_PROCESS, tid) < kBackgroundNice) (void)::setpriority(PRIO_PROCESS, tid, kBackgroundNice);
#endif
}

}  // namespace quorvane::platform
