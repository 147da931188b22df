// The two server run modes: the daemon, serving WebSocket clients at "/ws" on the
// loopback interface, and the stdio sidecar, serving one editor over JSON lines on
// standard input and output. Both build the same services around one request handler.
#pragma once

#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "cmd/runtime.hpp"

namespace quorvane::cmd {

// Runs the daemon until `ctx` ends. `port` is the decimal port ("0" picks a free one,
// logged as "Listening on :<port>"). With `daemon` set, a running daemon recorded in
// core.pid ends this one at once, successfully.
[[nodiscard]] base::Status RunServerMode(const base::Context& ctx, const std::string& workspace,
                                         const std::string& port, bool daemon, Runtime& rt);

// Serves JSON lines from `in_fd` to `out_fd` until the input ends. The first line out
// is "ready".
[[nodiscard]] base::Status RunStdioMode(const base::Context& ctx, const std::string& workspace, Runtime& rt,
                                        int in_fd = 0, int out_fd = 1);

}  // namespace quorvane::cmd
