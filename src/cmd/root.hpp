// The root command: global flags, the run-mode choice and the start-up steps every run
// mode shares (workspace, global settings).
#pragma once

#include <atomic>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace quorvane::cmd {

// The parsed command line, shared by reference with every sub-command.
struct CliOptions {
  std::string cwd;
  std::string session_id = "cli-default";
  bool session_given = false;  // -i/--session was on the command line (the terminal UI's)
  std::string server_addr = "localhost:5555";
  std::string model;
  std::string provider;
  std::vector<std::string> config_overrides;
  std::string approval_mode;
  bool json_out = false;
  bool jsonl = false;
  bool no_color = false;
  bool live = false;
  // Root command only.
  bool legacy_server = false;
  bool legacy_stdio = false;
  bool legacy_tui = false;
  bool legacy_daemon = false;
  std::string port = "5555";
};

// The run modes, supplied by the process entry. A mode left empty fails with "<name>
// mode is not available in this build".
struct RunModes {
  std::function<base::Status(const base::Context&, CliOptions&, bool daemon)> server;
  std::function<base::Status(const base::Context&, CliOptions&)> stdio;
  std::function<base::Status(const base::Context&, CliOptions&)> tui;
  // Whether standard input and standard output are terminals.
  bool stdin_terminal = false;
  bool stdout_terminal = false;
  // The standard streams of the commands that print as they go (the prompt commands)
  // or read input (`run` from a pipe, the interactive chat, answers to the agent's
  // questions). Empty or null: the process's own standard output, error and input.
  std::function<void(std::string_view)> write_out;
  std::function<void(std::string_view)> write_err;
  std::istream* in = nullptr;
  // Set by a command that tells the user of an interrupt itself, with its last line (a
  // prompt streamed to the terminal): the process then logs no "Shutting down..." of
  // its own. Null: nobody listens.
  std::shared_ptr<std::atomic<bool>> interrupt_told;
};

// Builds the command tree and runs it on `args` (without the program name). Text the
// commands print (help, version) goes to `out`. Parse errors come back as errors; the
// command line framework prints nothing itself.
[[nodiscard]] base::Status ExecuteRoot(const base::Context& ctx, const std::string& default_cwd,
                                       const std::vector<std::string>& args, const RunModes& modes,
                                       std::string& out);

namespace detail {
// ExecuteRoot with every flag made for each command it makes, not only those the words
// name: the tests hold both to the same output and outcome.
[[nodiscard]] base::Status ExecuteRootWithEveryFlag(const base::Context& ctx, const std::string& default_cwd,
                                                    const std::vector<std::string>& args, const RunModes& modes,
                                                    std::string& out);
}  // namespace detail

// The path (empty counts as ".") made absolute and cleaned (no "." or ".." elements, no
// trailing separator); the process's working directory moves there. Either failure is returned unchanged.
[[nodiscard]] base::Result<std::string> PrepareCWD(std::string_view path);

// Writes the override flags into the settings file: --no-color sets QUORVANE_NO_COLOR;
// then, when any of --model, --provider, --approval-mode, --config, --live is given,
// each --config key=value in order, then provider, model, approval word and live mode in
// one update. The first failure is returned; earlier overrides stay saved.
[[nodiscard]] base::Status ApplyGlobalSettings(const CliOptions& o);

// QUORVANE_DEBUG lower-cased (not trimmed) is "1", "on", "yes" or "true".
bool DebugLogsEnabled();

// The argument-count checks of the commands.
[[nodiscard]] base::Status ExactArgs(size_t n, size_t got);
[[nodiscard]] base::Status MaxArgs(size_t n, size_t got);
[[nodiscard]] base::Status MinArgs(size_t n, size_t got);

}  // namespace quorvane::cmd
