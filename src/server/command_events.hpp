// Reading back the command event log (one JSON record per line).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "protocol/events.hpp"

namespace quorvane::server {

// The longest line the log may hold.
inline constexpr size_t kMaxCommandEventLine = 4 * 1024 * 1024;

// The events of `path` that match the session and run filters (empty matches all),
// oldest first; with `limit` above 0 only the last `limit`. Blank lines and lines that
// are not events are skipped; a missing file gives no events; a line longer than
// kMaxCommandEventLine is an error.
[[nodiscard]] base::Result<std::vector<protocol::CommandEvent>> ReplayCommandEvents(
    const std::filesystem::path& path, int64_t limit, const std::string& session_id, const std::string& run_id);

}  // namespace quorvane::server
