// File helpers shared by the hosts.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quorvane::host {

// Creates or truncates the file and writes `data` (a missing folder is an error).
// An existing file keeps its permissions; a new one gets the default 0644 under the
// usual umask.
base::Status WritePlainFile(const std::string& path, std::string_view data);

}  // namespace quorvane::host
