// CPU time and memory of a running process as the system counts them. The benchmarks
// set our programs beside other programs with these figures.
//
//   auto cpu = platform::ProcessCpuSeconds(child.Pid());  // user plus system seconds
//   auto rss = platform::ProcessStatusField(0, "VmRSS");  // KiB; pid 0 is this process
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvane::platform {

// User plus system CPU seconds of process `pid` (0: this process); nullopt when the
// process is gone or its figures cannot be read.
std::optional<double> ProcessCpuSeconds(int pid);

// A figure of the process's status: memory fields ("VmRSS", "VmHWM") in KiB, counts
// ("Threads") as they stand; nullopt when unreadable or absent.
std::optional<int64_t> ProcessStatusField(int pid, std::string_view field);

// Keeps a long-running process from holding on to memory it freed. By default the C
// library raises its bounds for handing large blocks back to the system to the largest
// block freed so far: after one answer of many megabytes (copied several times on its
// way to the model) the process would go on holding hundreds of megabytes it no longer
// uses. With this, blocks of a megabyte or more come from the system and go back when
// freed, and a thread's heap gives back its free end once that passes a few megabytes.
// Call once, early, before the threads start.
void LimitRetainedMemory();

// Gives the free memory the allocator holds in its bins back to the system. Takes a
// few milliseconds on a large heap; meant for the end of a large piece of work.
void ReleaseFreeMemory();

}  // namespace quorvane::platform
