#include "platform/signals.hpp"

#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <utility>

namespace quorvane::platform {
namespace {

std::atomic<int> g_caught{0};
// Changes with every caught signal and every end of a waiting task's context: the tasks
// sleep on it (a futex), so an idle process is not woken until one of them happens.
std::atomic<int> g_wake{0};
static_assert(std::atomic<int>::is_always_lock_free && sizeof(std::atomic<int>) == sizeof(int));

int* WakeWord() { return reinterpret_cast<int*>(&g_wake); }

// Async-signal-safe: atomics and a raw futex call, with errno kept.
void WakeAll() {
  g_wake.fetch_add(1, std::memory_order_release);
  ::syscall(SYS_futex, WakeWord(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

extern "C" void CountShutdownSignal(int) {
  const int saved = errno;
  g_caught.fetch_add(1, std::memory_order_relaxed);
  WakeAll();
  errno = saved;
}

}  // namespace

void CatchShutdownSignals() {
  struct sigaction sa {};
  sa.sa_handler = CountShutdownSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

base::TaskHandle StartShutdownSignalTask(base::TaskGroup& group, std::function<void()> on_signal) {
  int seen = g_caught.load();
  return group.Spawn("signals", [seen, on_signal = std::move(on_signal)](const base::Context& ctx) {
    const uint64_t hook = ctx.OnDone([] { WakeAll(); });
    for (;;) {
      // Read before the checks: whatever happens after them changes the word, and the
      // wait below then returns at once.
      const int word = g_wake.load(std::memory_order_acquire);
      if (g_caught.load() != seen) {
        ctx.RemoveOnDone(hook);
        if (on_signal) on_signal();
        return;
      }
      if (ctx.Done()) break;
      ::syscall(SYS_futex, WakeWord(), FUTEX_WAIT_PRIVATE, word, nullptr, nullptr, 0);
    }
    ctx.RemoveOnDone(hook);
  });
}

}  // namespace quorvane::platform
