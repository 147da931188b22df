// What the command files share without the command-line framework: a command described
// as data (name, flags, argument check, action), what its action is given (the options,
// the words, the streams), the printers every command uses and the one-request client of
// the daemon. Only the tree builder turns descriptions into framework commands, so the
// files of the management commands stay free of its heavy headers.
//
//   CommandSpec get{.name = "get", .description = "Get settings or one dotted key",
//                   .check = AtMostArgs(1),
//                   .run = [](Invocation& in) { in.out += ...; return base::Ok(); }};
//   CommandSpec config{.name = "config", .description = "...", .subcommands = {get}};
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "cmd/root.hpp"

namespace quorvane::cmd {

// What one command's action gets.
struct Invocation {
  const base::Context& ctx;
  const CliOptions& opts;
  const RunModes& modes;
  // Printed on standard output when the command ends.
  std::string& out;
  // The positional words, after the framework took the flags.
  std::vector<std::string> args;
  // The command's own flags by name without dashes: text flags and switches.
  std::map<std::string, std::string> flags;
  std::map<std::string, bool> switches;

  const std::string& Flag(const std::string& name) const;
  bool Switch(const std::string& name) const;
  // Standard output at once, for a command that prints before it waits.
  void PrintNow(std::string_view text) const;
};

struct FlagSpec {
  std::string name;  // without dashes
  std::string help;
  std::string default_value;  // text flags only
  bool is_switch = false;
};

// Checks the number of positional words before the action runs; empty accepts any.
using ArgCheck = std::function<base::Status(size_t)>;
ArgCheck ExactlyArgs(size_t n);
ArgCheck AtMostArgs(size_t n);
ArgCheck AtLeastArgs(size_t n);

struct CommandSpec {
  std::string name;
  std::string description;
  std::vector<std::string> aliases;
  std::vector<FlagSpec> flags;
  ArgCheck check;
  // A command with sub-commands runs this when none is named; without it the
  // command prints its help.
  std::function<base::Status(Invocation&)> run;
  std::vector<CommandSpec> subcommands;
  // The command never waits on the network, a daemon, an editor or the user, so the
  // process may run it without its signal task (see EndsAtOnce).
  bool ends_at_once = false;
  // Left out of the help (it still runs when named).
  bool hidden = false;
};

// The management commands in the order the root adds them: config, auth, login, logout,
// account, providers, models, permissions, mcp, live (alias halvo), doctor.
std::vector<CommandSpec> ManagementCommands();

// Whether the command line names a command that prints and ends without ever waiting:
// `version`, `daemon status` (one bounded request), or a management command marked so, named by its first words (no flag
// before them). Such a process keeps the signals' default handling and starts no signal
// task: a second thread makes a short run markedly slower.
bool EndsAtOnce(const std::vector<std::string>& args);

// The groups, one file each.
CommandSpec NewConfigCommand();
CommandSpec NewDoctorCommand();
std::vector<CommandSpec> NewAccountCommands();      // auth, login, logout, account
std::vector<CommandSpec> NewProviderCommands();     // providers, models
std::vector<CommandSpec> NewIntegrationCommands();  // permissions, mcp, live
CommandSpec NewDevCommand();                        // dev (hidden): terminal-lab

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

// A masked copy of a record for printing: under every object entry whose name holds
// "key", "token" or "secret" (any letter case) each non-empty string becomes "***", at
// any depth. Objects come out with their keys in alphabetical order and whole numbers
// without a fraction.
base::Json RedactSecrets(const base::Json& value);

// The settings summary of `config doctor` and `doctor`: eight lines. Fails only when
// the settings store cannot be opened.
[[nodiscard]] base::Status PrintConfigDoctor(std::string& out);

}  // namespace quorvane::cmd
