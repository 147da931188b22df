// Turns commands described as data into commands of the command-line framework.
#include <algorithm>
#include <memory>

#include "cmd/commands_common.hpp"

namespace quorvane::cmd {
namespace {

// The values a command's own flags and words are parsed into; its action reads them.
struct Parsed {
  // The framework writes into these fields through references taken in Fill, so a Parsed must stay
  // at one address until the command's action has read it.
  std::vector<std::string> args;
  std::map<std::string, std::string> flags;
  std::map<std::string, bool> switches;
};

// Declared ahead because Add and Fill call each other: Fill adds each sub-command through Add, and
// Add fills a command once it is selected.
void Fill(CLI::App* cmd, CommandScope s, const CommandSpec& spec);

// The command itself at once (so its parent's help lists it); its flags, words and
// sub-commands once the command line selects it.
void Add(CLI::App& parent, CommandScope s, const CommandSpec& spec) {
  auto* cmd = parent.add_subcommand(spec.name, spec.description);
  if (spec.hidden) cmd->group("");
  for (const auto& alias : spec.aliases) cmd->alias(alias);
  // A command with sub-commands, or without an action, prints its help when it acts.
  const bool prints_help = !spec.subcommands.empty() || !spec.run;
  // The spec is copied into shared storage because this lambda runs later, when the caller's list
  // of specs may already be gone.
  AddWhenSelected(*cmd, s, prints_help, [cmd, s, spec = std::make_shared<const CommandSpec>(spec)] {
    Fill(cmd, s, *spec);
    return true;
  });
}

void Fill(CLI::App* cmd, CommandScope s, const CommandSpec& spec) {
  // Shared with the callback and the action below, which keep the parsed values alive after Fill
  // returns.
  auto parsed = std::make_shared<Parsed>();
  for (const auto& f : spec.flags) {
    if (f.is_switch) {
      // Indexing the map creates the switch as false. Map entries do not move when others are
      // added, so the reference given to the framework stays valid.
      cmd->add_flag("--" + f.name, parsed->switches[f.name], f.help);
    } else {
      // Set before the option is bound, so a flag missing from the command line reads as its
      // default.
      parsed->flags[f.name] = f.default_value;
      cmd->add_option("--" + f.name, parsed->flags[f.name], f.help);
    }
  }
  // Only a command without sub-commands takes positional words. One with sub-commands leaves
  // `args` empty, so its check would be given 0.
  if (spec.subcommands.empty()) AddWords(*cmd, "args", parsed->args, "arguments");
  for (const auto& sub : spec.subcommands) Add(*cmd, s, sub);

  auto check = spec.check;
  auto run = spec.run;
  // Parsing only records what to do: the callback stores an action in the scope, and nothing of
  // the command runs until that action is called.
  cmd->callback([s, cmd, parsed, check, run] {
    if (!cmd->get_subcommands().empty()) return;  // the named sub-command acts
    s.action = [s, cmd, parsed, check, run]() -> base::Status {
      if (!run) {
        s.out += HelpOf(*cmd);
        return base::Ok();
      }
      if (check) {
        if (auto st = check(parsed->args.size()); !st) return st;
      }
      // Filled by position, so the order here must follow the fields of Invocation. The words and
      // flags are copied; output goes straight to the scope's `out`.
      Invocation in{s.ctx, s.opts, s.modes, s.out, parsed->args, parsed->flags, parsed->switches};
      return run(in);
    };
  });
}

}  // namespace

// Returns a reference, so a name the command never declared needs an empty string that outlives
// the call.
const std::string& Invocation::Flag(const std::string& name) const {
  static const std::string kEmpty;
  auto it = flags.find(name);
  return it == flags.end() ? kEmpty : it->second;
}

bool Invocation::Switch(const std::string& name) const {
  auto it = switches.find(name);
  return it != switches.end() && it->second;
}

void Invocation::PrintNow(std::string_view text) const { WriteOut(modes, text); }

ArgCheck ExactlyArgs(size_t n) {
  return [n](size_t got) { return ExactArgs(n, got); };
}
ArgCheck AtMostArgs(size_t n) {
  return [n](size_t got) { return MaxArgs(n, got); };
}
ArgCheck AtLeastArgs(size_t n) {
  return [n](size_t got) { return MinArgs(n, got); };
}

// With `only` empty every command is wanted. Otherwise the first one whose name or alias equals it
// is taken and all later ones are turned down: for `only` "halvo", a command "live" with that
// alias matches.
bool CommandFilter::Wants(std::string_view name, const std::vector<std::string>& aliases) {
  if (only.empty()) return true;
  if (made) return false;
  made = name == only || std::find(aliases.begin(), aliases.end(), only) != aliases.end();
  return made;
}

// Collects the flag names on the command line without knowing which flags exist. The names are
// views into `args`, which must outlive the result.
CommandFilter::FlagWords CommandFilter::NamedIn(const std::vector<std::string>& args) {
  FlagWords f{.every = false};
  for (const std::string& a : args) {
    if (a.size() < 2 || a[0] != '-') continue;
    std::string_view name = a;
    if (a[1] == '-') {
      // "--host=x" has its "=" at 6, so 4 characters are taken: "host". Without "=" the length is
      // huge and substr stops at the end of the word.
      name = name.substr(2, name.find('=') - 2);
    } else if (a.size() == 2) {
      name = name.substr(1);
    } else {
      // Joined short flags and a short flag with its value attached look alike here, so every flag
      // counts as named.
      f.every = true;  // "-sh", "-sHOST"
    }
    if (name == "h" || name == "help") f.every = true;
    f.names.push_back(name);
  }
  return f;
}

// Takes a comma-separated list: "-h,--help" is tried as "h", then as "help", and one match is
// enough.
bool CommandFilter::Names(std::string_view flag_names) const {
  if (flags.every) return true;
  while (!flag_names.empty()) {
    const size_t comma = flag_names.find(',');
    std::string_view one = flag_names.substr(0, comma);
    flag_names = comma == std::string_view::npos ? std::string_view() : flag_names.substr(comma + 1);
    // A piece made only of dashes has no other character to find; the min then strips it to empty
    // instead of cutting past its end.
    one.remove_prefix(std::min(one.find_first_not_of('-'), one.size()));
    if (std::find(flags.names.begin(), flags.names.end(), one) != flags.names.end()) return true;
  }
  return false;
}

void AddCommands(CLI::App& app, CommandScope scope, const std::vector<CommandSpec>& specs) {
  for (const auto& spec : specs) {
    if (scope.made.Wants(spec.name, spec.aliases)) Add(app, scope, spec);
  }
}

// Walks down the command descriptions one word at a time. {"auth", "token", "--show"} enters
// `auth`, stops at `token` and returns its mark, true. {"auth"} alone runs out of words and gives
// false, as does a flag placed first, since it matches no command.
bool EndsAtOnce(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  if (args[0] == "version") return true;
  // `daemon status` waits on the daemon at most a few seconds, on its own thread; an
  // interrupt may end it at once, as it leaves nothing behind.
  if (args.size() >= 2 && args[0] == "daemon" && args[1] == "status") return true;
  auto level = ManagementCommands();
  for (const auto& word : args) {
    auto it = std::find_if(level.begin(), level.end(), [&](const CommandSpec& c) {
      return c.name == word || std::find(c.aliases.begin(), c.aliases.end(), word) != c.aliases.end();
    });
    if (it == level.end()) return false;
    if (it->subcommands.empty()) return it->ends_at_once;
    // Moved out first because `it` points into `level`: assigning directly would release the
    // element that owns the list being moved.
    auto next = std::move(it->subcommands);
    level = std::move(next);
  }
  return false;
}

std::vector<CommandSpec> ManagementCommands() {
  std::vector<CommandSpec> all;
  all.push_back(NewConfigCommand());
  for (auto& c : NewAccountCommands()) all.push_back(std::move(c));
  for (auto& c : NewProviderCommands()) all.push_back(std::move(c));
  for (auto& c : NewIntegrationCommands()) all.push_back(std::move(c));
  all.push_back(NewDoctorCommand());
  return all;
}

}  // namespace quorvane::cmd
