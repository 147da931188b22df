/*
 * Replaces the global operator new and delete so that the program's live and peak heap bytes can
 * be read while it runs. Each allocation stores its size in a header before the pointer it hands
 * out, and the matching delete reads it back to lower the live count. Both counters are atomics
 * shared by all threads.
 */
#include "tools/heap_tracker.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};
// Keeps the returned pointer aligned for ordinary types: where this is 16, new of 100 bytes takes
// 116 from malloc and counts 100.
constexpr size_t kHeader = alignof(std::max_align_t);

void* Track(size_t n) {
  void* raw = std::malloc(n + kHeader);
  if (!raw) throw std::bad_alloc();
  *static_cast<size_t*>(raw) = n;
  size_t live = g_live.fetch_add(n, std::memory_order_relaxed) + n;
  size_t peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak; the loop ends once another thread has recorded as much.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return static_cast<char*>(raw) + kHeader;
}

void Untrack(void* p) noexcept {
  if (!p) return;
  void* raw = static_cast<char*>(p) - kHeader;
  g_live.fetch_sub(*static_cast<size_t*>(raw), std::memory_order_relaxed);
  std::free(raw);
}

}  // namespace

void* operator new(size_t n) { return Track(n); }
void* operator new[](size_t n) { return Track(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return Track(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  try {
    return Track(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { Untrack(p); }
void operator delete[](void* p) noexcept { Untrack(p); }
void operator delete(void* p, size_t) noexcept { Untrack(p); }
void operator delete[](void* p, size_t) noexcept { Untrack(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Untrack(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Untrack(p); }

namespace quorvane::bench {

size_t HeapLive() { return g_live.load(); }
size_t HeapPeak() { return g_peak.load(); }
size_t ResetHeapPeak() {
  const size_t live = g_live.load();
  g_peak.store(live);
  return live;
}

}  // namespace quorvane::bench
