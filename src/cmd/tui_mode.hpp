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
#include "config/providers.hpp"
#include "config/settings.hpp"

namespace quorvane::agent {
struct Config;
}

namespace quorvane::cmd {

// An error that was already shown to the user; the process entry only exits with 1.
inline constexpr std::string_view kReportedError = "reported";


// Runs the UI until the user leaves it or `ctx` ends (an interrupt or termination
// signal). Fails with the settings store's error; an agent that cannot be created or a
// UI that cannot run is reported on standard output ("Failed to initialize agent
// (check connection/keys): ...", "Error running Quorvane TUI: ...") and fails with a
// kReportedError error.
[[nodiscard]] base::Status RunInteractiveMode(const base::Context& ctx, const std::string& workspace);

namespace detail {
// The agent configuration of the UI mode from a private copy of the settings: the
// provider with its credentials resolved, the workspace's system prompt, 4096 output
// tokens, a 128000-token window, the mode models, the terminal settings, the embedding
// provider, and the auto-approval switches as the settings hold them (the UI's own
// defaults reach a settings file without them when the UI starts). Context,
// code-index, custom-instruction and sampling settings keep their zero values.
std::shared_ptr<agent::Config> UIAgentConfig(const config::Settings& settings, const config::ProvidersManager* pm,
                                             const std::string& workspace);
}  // namespace detail

}  // namespace quorvane::cmd
