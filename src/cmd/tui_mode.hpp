// The terminal UI run mode: the full-screen chat with the agent in this process, no
// daemon. While the UI runs, standard error (and so the log) goes to quorvane.log in the
// workspace, made 0600; the UI owns the terminal and restores it however it ends.
//
//   auto st = cmd::RunInteractiveMode(root_ctx, workspace);   // returns when the user leaves
#pragma once

#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace quorvane::cmd {

// An error that was already shown to the user; the process entry only exits with 1.
inline constexpr std::string_view kReportedError = "reported";

// Runs the UI until the user leaves it or `ctx` ends (an interrupt or termination
// signal). Fails with the settings store's error; an agent that cannot be created or a
// UI that cannot run is reported on standard output ("Failed to initialize agent
// (check connection/keys): ...", "Error running Quorvane TUI: ...") and fails with a
// kReportedError error. A `session_id` opens that session (made when it does not exist,
// "Cannot open session <id>: <rule>" for an id that cannot name a session file); empty:
// a new session of its own.
[[nodiscard]] base::Status RunInteractiveMode(const base::Context& ctx, const std::string& workspace,
                                              const std::string& session_id = "");

}  // namespace quorvane::cmd
