// The process's standard output as a console.
#pragma once

#include <string_view>

#include "base/context.hpp"

namespace quorvane::platform {

// True when standard output is a terminal. False for files, pipes, devices that are
// not terminals, and when its state cannot be read.
bool StdoutIsTerminal();

// Writes the bytes to standard output through the C stream and flushes it, so they
// keep their order with other writes to that stream.
void WriteStdout(std::string_view bytes);

// Waits until standard input has something to read (or has ended), so that a blocking
// read of it returns at once: true then, false when `ctx` ended first. Looks again
// every 100 ms for the end of `ctx`.
bool WaitStdinReadable(const base::Context& ctx);

}  // namespace quorvane::platform
