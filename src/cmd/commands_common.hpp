// What the command files share with the root command: the global flags, the place each
// command's action goes, the process's streams, and the daemon client operations of the
// commands (one request printed as JSON, one prompt streamed).
//
//   CommandScope scope{ctx, opts, modes, out, action};
//   AddPromptCommands(app, scope);   // run, chat, review
//   AddDaemonCommands(app, scope);   // daemon, sessions, checkpoint
#pragma once

#include <functional>
#include <istream>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "cmd/root.hpp"

namespace quorvane::cmd {

// Every command accepts these; they all write into the one options record.
void AddGlobalFlags(CLI::App& app, CliOptions& o);

// What a command's callback needs: it sets `action`, which runs after parsing; text for
// the end of the run goes to `out`.
struct CommandScope {
  const base::Context& ctx;
  CliOptions& opts;
  const RunModes& modes;
  std::string& out;
  std::function<base::Status()>& action;
};

// The process's streams as the run modes give them.
void WriteOut(const RunModes& m, std::string_view text);
void WriteErr(const RunModes& m, std::string_view text);
std::istream& In(const RunModes& m);

// The value as JSON indented by two spaces, then a line break.
std::string WriteJSON(const base::Json& value);

// One request to the daemon within 10 seconds; the whole reply envelope goes to `out`
// as JSON. Fails with "connect to daemon <addr>: <reason>", or the reply's `error`
// (then nothing is printed).
[[nodiscard]] base::Status RequestAndPrint(const base::Context& ctx, const CliOptions& o, const std::string& type,
                                           const base::Json& payload, std::string& out);

// One prompt through the daemon: the override flags are saved first, then the chat is
// streamed to standard output. Questions of the agent are asked when standard input is
// a terminal and refused otherwise.
[[nodiscard]] base::Status RunPromptCommand(const base::Context& ctx, const CliOptions& o, const RunModes& m,
                                            const std::string& prompt);

void AddPromptCommands(CLI::App& app, CommandScope scope);
void AddDaemonCommands(CLI::App& app, CommandScope scope);

}  // namespace quorvane::cmd
