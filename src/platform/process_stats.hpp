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

}  // namespace quorvane::platform
