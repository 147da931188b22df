// core.pid in the product folder: the process id of the running daemon, written by the
// daemon run mode and read by `daemon status` and `daemon stop`; core.json, what it serves.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace quorvane::cmd {

std::filesystem::path DaemonPIDFile();

// The id in core.pid: the read error, or the parse error of text that is no decimal
// number (white space around it is allowed).
[[nodiscard]] base::Result<int> ReadDaemonPID();

// core.json beside it: the port and workspace the running daemon serves, written once it
// listens, so that a second start can name them.
struct DaemonInfo {
  int pid = 0;
  int port = 0;
  std::string workspace;
};
std::filesystem::path DaemonInfoFile();
[[nodiscard]] base::Status WriteDaemonInfo(const DaemonInfo& info);
[[nodiscard]] base::Result<DaemonInfo> ReadDaemonInfo();

}  // namespace quorvane::cmd
