#include "platform/signals.hpp"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <utility>

namespace quorvane::platform {
namespace {

std::atomic<int> g_caught{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void CountShutdownSignal(int) { g_caught.fetch_add(1, std::memory_order_relaxed); }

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
    while (!ctx.WaitFor(std::chrono::milliseconds(50))) {
      if (g_caught.load() != seen) {
        if (on_signal) on_signal();
        return;
      }
    }
  });
}

}  // namespace quorvane::platform
