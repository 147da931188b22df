// Checks on processes for tests that stop or time out child processes.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::test {

// True while the process exists and is not a zombie waiting for its parent.
bool Alive(int pid);
// Polls until the process is gone or `d` has passed; returns whether it is gone.
bool GoneWithin(int pid, std::chrono::milliseconds d);
// The live processes whose /proc/<pid>/<file> ("cmdline", "environ": entries ended by
// NUL) satisfies `match`. A process that ends while it is looked at is left out; nullopt
// when the listing of /proc itself was cut short, so a caller waiting on it looks again.
std::optional<std::vector<int>> LiveProcessesWhere(const std::string& file,
                                                   const std::function<bool(std::string_view)>& match);
// Whether a NUL-separated list (a command line) holds `arg` as one of its entries.
bool HasEntry(std::string_view list, std::string_view arg);

}  // namespace quorvane::test
