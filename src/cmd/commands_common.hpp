// What the command files share with the root command: the global flags, the place each
// command's action goes, and the prompt commands' daemon client (one prompt streamed);
// the streams and the one-request client are in command_kit.hpp.
//
//   CommandFilter made{.only = first_word};   // or {} for the whole tree
//   CommandScope scope{ctx, opts, modes, out, action, made};
//   AddPromptCommands(app, scope);   // run, chat, review
//   AddDaemonCommands(app, scope);   // daemon, sessions, checkpoint
//   if (!made.Done()) AddCommands(app, scope, ManagementCommands());
#pragma once

#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "cmd/command_kit.hpp"
#include "cmd/root.hpp"

namespace quorvane::cmd {

struct CommandScope;

// Every command accepts these; they all write into the one options record. Once the
// command line chooses a sub-command, no later word is taken for a command outside it
// (`config get auth` reads the key "auth"). Only the flags the command line's words
// name are made (CommandFilter::Names).
void AddGlobalFlags(CLI::App& app, CommandScope s);
// The help of a command, its usage line starting with the whole command a user types
// ("quorvane providers models"), or of the command the parsed words chose below it.
std::string HelpOf(const CLI::App& app);
// A command's positional words, each kept as typed (none is read as a list such as
// "[3,1,2]"), all of them after a "--" too.
CLI::Option* AddWords(CLI::App& app, const std::string& name, std::vector<std::string>& words,
                      const std::string& help);
// AddGlobalFlags for a sub-command whose own flags, words and sub-commands `fill` adds:
// both happen only once the command line selects it (before its words are read, so its
// help lists them), since building the whole tree cost a short command more than its
// own work. `fill` returns false when the command reads no word of its own (the next
// word names the one sub-command it made): it then gets no copy of the global flags.
// `prints_help`: the command's action may print its help, so it gets every global flag.
void AddWhenSelected(CLI::App& app, CommandScope s, bool prints_help, std::function<bool()> fill);

// Which top-level commands are made: all of them, or only the one the first word of the
// command line names (making every command cost a short command more than its own
// work). The root makes the whole tree instead when no command answers to the word.
struct CommandFilter {
  std::string_view only;  // empty: every command
  // The word after `only`: when it names a command of the group `only` names, only that
  // one is made (empty: all of them).
  std::string_view next;
  bool made = false;      // the command `only` names has been made
  // Whether to make the top-level command `name`; a command made for `only` is noted.
  bool Wants(std::string_view name, const std::vector<std::string>& aliases = {});
  // The one command wanted has been made: nothing further is.
  bool Done() const { return made; }

  // Which flags are made. A flag that no word of the command line names cannot change
  // what is parsed, and the help that lists them all is printed only when a word asks
  // for it, so the commands make only the flags named by a word ("--model",
  // "--model=x", "-s"). Every flag is made when a word asks for help or is a cluster
  // of short flags or a short flag with its value joined ("-sh", "-sHOST").
  struct FlagWords {
    bool every = true;
    std::vector<std::string_view> names;  // without dashes: "s", "server-addr"
  };
  FlagWords flags;
  static FlagWords NamedIn(const std::vector<std::string>& args);
  // Whether one of the framework's names of a flag ("-s,--server-addr") is named.
  bool Names(std::string_view flag_names) const;
};

// What a command's callback needs: it sets `action`, which runs after parsing; text for
// the end of the run goes to `out`. `made` says which top-level commands to make.
struct CommandScope {
  const base::Context& ctx;
  CliOptions& opts;
  const RunModes& modes;
  std::string& out;
  std::function<base::Status()>& action;
  CommandFilter& made;
};

// One prompt through the daemon: the override flags are saved first, then the chat is
// streamed to standard output. Questions of the agent are asked when standard input is
// a terminal and refused otherwise.
[[nodiscard]] base::Status RunPromptCommand(const base::Context& ctx, const CliOptions& o, const RunModes& m,
                                            const std::string& prompt);

void AddPromptCommands(CLI::App& app, CommandScope scope);
void AddDaemonCommands(CLI::App& app, CommandScope scope);
// Commands described as data (command_kit.hpp), each with the global flags.
void AddCommands(CLI::App& app, CommandScope scope, const std::vector<CommandSpec>& specs);

}  // namespace quorvane::cmd
