// Heap accounting for the memory goals of the tools' benchmarks: the program that links
// heap_tracker.cpp has every operator new and delete counted, so a benchmark can read the
// live bytes and their peak since it last reset the peak.
//
//   const size_t start = bench::ResetHeapPeak();
//   ... the work ...
//   state.counters["peak_extra_mib"] = (bench::HeapPeak() - start) / 1048576.0;
#pragma once

#include <cstddef>

namespace quorvane::bench {

// Bytes allocated with operator new and not yet freed.
size_t HeapLive();
// The highest HeapLive() since the last reset.
size_t HeapPeak();
// Sets the peak to the live bytes now, and returns them.
size_t ResetHeapPeak();

}  // namespace quorvane::bench
