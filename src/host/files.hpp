// File helpers shared by the hosts.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quorvane::host {

// Replaces the file with `data` atomically (a missing folder is an error): the old
// content stays whole when the write fails. A link is followed to its target; an
// existing file keeps its permission bits and, as far as the process may set them, its
// owner and group, and must be writable by this process; a new one gets 0644.
base::Status WritePlainFile(const std::string& path, std::string_view data);

}  // namespace quorvane::host
