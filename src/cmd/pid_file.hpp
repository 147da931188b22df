// core.pid in the product folder: the process id of the running daemon, written by the
// daemon run mode and read by `daemon status` and `daemon stop`.
#pragma once

#include <filesystem>

#include "base/error.hpp"

namespace quorvane::cmd {

std::filesystem::path DaemonPIDFile();

// The id in core.pid: the read error, or the parse error of text that is no decimal
// number (white space around it is allowed).
[[nodiscard]] base::Result<int> ReadDaemonPID();

}  // namespace quorvane::cmd
