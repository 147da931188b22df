// The read loop of an inotify descriptor, shared by the watches built on it.
#pragma once

#include <sys/inotify.h>

#include <functional>

#include "base/error.hpp"

namespace quorvane::platform::detail {

// Reads every event waiting on `fd` (an inotify descriptor opened non-blocking) and calls
// `each` with each one; an event of a lost queue (the kernel dropped events) sets
// `*overflow` instead. Never waits. Fails when the descriptor cannot be read.
base::Status DrainInotify(int fd, const std::function<void(const inotify_event&)>& each, bool* overflow);

}  // namespace quorvane::platform::detail
