#include "cmd/root.hpp"

#include <filesystem>
#include <memory>

#include <CLI/CLI.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cmd/commands_common.hpp"
#include "cmd/commands_providers.hpp"
#include "cmd/settings_writers.hpp"
#include "config/settings.hpp"
#include "paths/paths.hpp"
#include "platform/env.hpp"
#include "version/version.hpp"

namespace quorvane::cmd {
namespace {

// Names only commands this build has.
constexpr std::string_view kMcpServerNotWired =
    "MCP server mode is not wired to the unified agent yet; use `quorvane daemon start` for "
    "Quorvane clients or configure MCP servers with `quorvane mcp`";
constexpr std::string_view kNonInteractive =
    "non-interactive use requires `quorvane run`, `quorvane chat <prompt>`, or `quorvane mcp-server`";

base::Status Unavailable(std::string_view mode) {
  return base::Fail(fmt::format("{} mode is not available in this build", mode));
}

void AddGlobalFlagsNow(CLI::App& app, CliOptions& o, const CommandFilter& made, bool every) {
  auto wanted = [&made, every](const char* names) { return every || made.Names(names); };
  // A command's own flag of the same name (the lab's --jsonl) keeps its place.
  auto free = [&app](const char* name) { return app.get_option_no_throw(name) == nullptr; };
  if (wanted("--cwd")) app.add_option("--cwd", o.cwd, "workspace directory");
  if (wanted("-i,--session")) app.add_option("-i,--session", o.session_id, "session ID");
  if (wanted("-s,--server-addr")) app.add_option("-s,--server-addr", o.server_addr, "Quorvane daemon address");
  if (wanted("--model")) app.add_option("--model", o.model, "model to use; saved as the default for later commands");
  if (wanted("--provider")) {
    app.add_option("--provider", o.provider, "provider to use; saved as the default for later commands");
  }
  // One value per occurrence: the words after it are the prompt, not more values.
  if (wanted("-c,--config")) {
    app.add_option("-c,--config", o.config_overrides, "settings override, key=value")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  }
  if (wanted("--approval-mode")) app.add_option("--approval-mode", o.approval_mode, "approval mode: ask, auto, full");
  if (wanted("--json")) app.add_flag("--json", o.json_out, "print JSON output");
  if (wanted("--jsonl") && free("--jsonl")) app.add_flag("--jsonl", o.jsonl, "stream JSONL events");
  if (wanted("--no-color")) app.add_flag("--no-color", o.no_color, "disable colorized output");
  if (wanted("--live")) app.add_flag("--live", o.live, "enable Live/Halvo mode for this command");
}

// Once the command line has chosen `chosen`, no later word names a command outside it:
// every other command of the tree is switched off, so `config get auth` reads the key
// "auth" and `run check the config` sends "config" with the prompt.
void KeepToCommand(CLI::App& chosen) {
  for (CLI::App *child = &chosen, *parent = chosen.get_parent(); parent != nullptr;
       child = parent, parent = parent->get_parent()) {
    for (CLI::App* sub : parent->get_subcommands([](CLI::App* a) { return !a->get_name().empty(); })) {
      if (sub != child) sub->disabled();
    }
  }
}

}  // namespace

// A sub-command's copies are made once the command line selects it, before its words
// are read (so its help lists them too): making them for every command of the tree
// cost a short command like `version` more than its own work.
void AddGlobalFlags(CLI::App& app, CommandScope s) {
  if (app.get_parent() == nullptr) {
    AddGlobalFlagsNow(app, s.opts, s.made, false);
    return;
  }
  app.preparse_callback([&app, s](std::size_t) {
    AddGlobalFlagsNow(app, s.opts, s.made, false);
    KeepToCommand(app);
  });
}

namespace {

// The framework hands a "--" to the parent once a positional has what it expects, so
// a command's words expect more than anyone types; "--" then stays there and the words
// after it (such as a server's "-y") are taken as words.
constexpr int kManyWords = 1 << 20;

// The help as a user types it: a command's words show as "[PROMPT...]" in the usage
// line and as "TEXT ..." in the list of positionals, not with the count they expect;
// the help flag names the command it is for ("help for quorvane daemon start"), where
// every command would otherwise repeat the root's.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    const CLI::App* outer = shown_;
    shown_ = app;
    std::string help = CLI::Formatter::make_help(app, std::move(name), mode);
    shown_ = outer;
    return help;
  }
  std::string make_option_desc(const CLI::Option* opt) const override {
    if (shown_ == nullptr || opt != shown_->get_help_ptr()) return CLI::Formatter::make_option_desc(opt);
    std::string command;
    for (const CLI::App* a = shown_; a != nullptr; a = a->get_parent()) {
      command = a->get_name() + (command.empty() ? "" : " ") + command;
    }
    return "help for " + command;
  }
  std::string make_option_usage(const CLI::Option* opt) const override {
    if (opt->get_expected_max() < kManyWords) return CLI::Formatter::make_option_usage(opt);
    std::string words = base::ToUpper(opt->get_name(true, false)) + "...";
    return opt->get_required() ? words : "[" + words + "]";
  }
  std::string make_option_opts(const CLI::Option* opt) const override {
    if (!opt->get_positional() || opt->get_expected_max() < kManyWords) return CLI::Formatter::make_option_opts(opt);
    return " " + get_label(opt->get_type_name()) + " ...";
  }

 private:
  // The command whose help is being made.
  mutable const CLI::App* shown_ = nullptr;
};

}  // namespace

std::string HelpOf(const CLI::App& app) {
  // The framework starts the usage line with the words it is given, then the command's
  // own name: those of the commands above it, the program's first.
  std::string above;
  for (const CLI::App* p = app.get_parent(); p != nullptr; p = p->get_parent()) {
    above = p->get_name() + (above.empty() ? "" : " ") + above;
  }
  return app.help(above);
}

CLI::Option* AddWords(CLI::App& app, const std::string& name, std::vector<std::string>& words,
                      const std::string& help) {
  // Without extra arguments no word is read as a list ("[3,1,2]" would become three
  // words).
  return app.add_option(name, words, help)
      ->expected(kManyWords)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

void AddWhenSelected(CLI::App& app, CommandScope s, bool prints_help, std::function<bool()> fill) {
  // The command's own flags first, as they stood before: a global flag of the same
  // name then stays out.
  app.preparse_callback([&app, s, prints_help, fill = std::move(fill)](std::size_t) {
    if (fill()) AddGlobalFlagsNow(app, s.opts, s.made, prints_help);
    KeepToCommand(app);
  });
}

base::Status ExactArgs(size_t n, size_t got) {
  if (got == n) return base::Ok();
  return base::Fail(fmt::format("accepts {} arg(s), received {}", n, got));
}
base::Status MaxArgs(size_t n, size_t got) {
  if (got <= n) return base::Ok();
  return base::Fail(fmt::format("accepts at most {} arg(s), received {}", n, got));
}
base::Status MinArgs(size_t n, size_t got) {
  if (got >= n) return base::Ok();
  return base::Fail(fmt::format("requires at least {} arg(s), only received {}", n, got));
}

bool DebugLogsEnabled() {
  std::string s = base::ToLower(platform::env::Get("QUORVANE_DEBUG"));
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

base::Result<std::string> PrepareCWD(std::string_view path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path.empty() ? std::filesystem::path(".") : std::filesystem::path(path), ec);
  if (ec) return base::Fail(ec.message());
  std::filesystem::current_path(abs, ec);
  if (ec) return base::Fail(fmt::format("chdir {}: {}", abs.string(), ec.message()));
  return paths::Clean(abs.string());
}

base::Status ApplyGlobalSettings(const CliOptions& o) {
  if (o.no_color) platform::env::Set("QUORVANE_NO_COLOR", "1");
  if (o.model.empty() && o.provider.empty() && o.approval_mode.empty() && o.config_overrides.empty() && !o.live) {
    return base::Ok();
  }
  auto store = config::NewStore();
  if (!store) return base::Fail(store.error());
  // The choice is saved for later commands too: a provider that does not exist is
  // refused first. The model may be one the catalogue does not list.
  if (!o.provider.empty()) {
    if (auto st = CheckProviderChoice(base::Context::Background(), o.provider); !st) return st;
  }
  for (const auto& kv : o.config_overrides) {
    auto eq = kv.find('=');
    if (eq == std::string::npos) {
      return base::Fail(fmt::format("--config expects key=value, got {}", base::json::Dump(base::Json(kv))));
    }
    if (auto st = UpdateSettingWithStore(**store, std::string_view(kv).substr(0, eq),
                                         std::string_view(kv).substr(eq + 1));
        !st) {
      return st;
    }
  }
  return (*store)->Update([&](config::Settings& s) {
    if (!o.provider.empty()) s.provider.provider = o.provider;
    if (!o.model.empty()) s.provider.model = o.model;
    if (!o.approval_mode.empty()) ApplyApprovalMode(s, o.approval_mode);
    if (o.live) s.live_mode.enabled = true;
  });
}

namespace {

// The root command and, as `made` lets, the top-level commands below it.
void MakeTree(CLI::App& app, CommandScope s, std::vector<std::string>& root_args) {
  CliOptions& o = s.opts;
  std::function<base::Status()>& action = s.action;
  const RunModes& modes = s.modes;
  const base::Context& ctx = s.ctx;
  std::string& out = s.out;
  app.set_help_flag("-h,--help", "help for quorvane");
  // Every command made below takes it over from its parent.
  app.formatter(std::make_shared<HelpFormatter>());
  AddGlobalFlags(app, s);
  // The root prints its help only when a word asks for it: like the global flags, its
  // own are made only when named.
  if (s.made.Names("--server")) app.add_flag("--server", o.legacy_server, "legacy: start WebSocket server");
  if (s.made.Names("--stdio")) app.add_flag("--stdio", o.legacy_stdio, "legacy: run stdio sidecar");
  if (s.made.Names("--tui")) app.add_flag("--tui", o.legacy_tui, "force TUI mode");
  if (s.made.Names("--daemon")) app.add_flag("--daemon", o.legacy_daemon, "legacy: start daemon");
  if (s.made.Names("--port")) app.add_option("--port", o.port, "daemon/server port");
  // Words are checked one by one as they are read: the first prompt word switches the
  // sub-commands off, so a later word named like one ("fix the config") stays a word.
  app.validate_positionals();
  AddWords(app, "prompt", root_args, "prompt words")
      ->check(CLI::Validator(
          [&app](std::string&) {
            for (CLI::App* sub : app.get_subcommands([](CLI::App* a) { return !a->get_name().empty(); })) {
              sub->disabled();
            }
            return std::string();
          },
          "", "prompt"));

  app.callback([&app, &o, &action, &modes, &ctx, &root_args] {
    if (!app.get_subcommands().empty()) return;  // a sub-command's action is set
    action = [&]() -> base::Status {
      if (o.legacy_server || o.legacy_daemon) {
        if (!modes.server) return Unavailable("daemon");
        return modes.server(ctx, o, o.legacy_daemon);
      }
      if (o.legacy_stdio) {
        if (!modes.stdio) return Unavailable("stdio");
        return modes.stdio(ctx, o);
      }
      if (o.legacy_tui || (root_args.empty() && modes.stdin_terminal && modes.stdout_terminal)) {
        if (!modes.tui) return Unavailable("terminal UI");
        const CLI::Option* session = app.get_option_no_throw("--session");
        o.session_given = session != nullptr && session->count() > 0;
        return modes.tui(ctx, o);
      }
      if (!root_args.empty()) {
        std::string prompt;
        for (const auto& a : root_args) prompt += (prompt.empty() ? "" : " ") + a;
        return RunPromptCommand(ctx, o, modes, prompt);
      }
      return base::Fail(std::string(kNonInteractive));
    };
  });

  // version: the build record, as four lines or as JSON.
  if (s.made.Wants("version")) {
    auto* version_cmd = app.add_subcommand("version", "Show Quorvane core version and binary diagnostics");
    AddGlobalFlags(*version_cmd, s);
    version_cmd->allow_extras();
    version_cmd->callback([&o, &action, &out] {
      action = [&o, &out]() -> base::Status {
        auto info = version::Get();
        if (o.json_out) {
          out += base::json::Dump(version::ToJson(info), 2) + "\n";
        } else {
          out += fmt::format("Quorvane {}\ncommit: {}\nbuild_time: {}\nexecutable: {}\n",
                             info.Version, info.Commit, info.BuildTime, info.ExecutablePath);
        }
        return base::Ok();
      };
    });
  }

  AddPromptCommands(app, s);
  AddDaemonCommands(app, s);
  if (!s.made.Done()) AddCommands(app, s, ManagementCommands());
  if (!s.made.Done()) AddCommands(app, s, {NewDevCommand()});

  if (s.made.Wants("mcp-server")) {
    auto* mcp_server = app.add_subcommand("mcp-server", "Run Quorvane as an MCP server");
    AddGlobalFlags(*mcp_server, s);
    mcp_server->allow_extras();
    mcp_server->callback([&action] {
      action = []() -> base::Status { return base::Fail(std::string(kMcpServerNotWired)); };
    });
  }
}

}  // namespace

namespace {

base::Status Execute(const base::Context& ctx, const std::string& default_cwd, const std::vector<std::string>& args,
                     const RunModes& modes, std::string& out, bool every_flag) {
  CliOptions o;
  o.cwd = default_cwd;
  std::vector<std::string> root_args;
  std::function<base::Status()> action;

  // A first word that is no flag may name a command: then only that command is made.
  // When none answers to it (a prompt's first word), the whole tree is made afresh.
  CommandFilter made{.only = args.empty() || args[0].starts_with('-') ? std::string_view() : args[0]};
  if (!made.only.empty() && args.size() > 1 && !args[1].starts_with('-')) made.next = args[1];
  if (!every_flag) made.flags = CommandFilter::NamedIn(args);
  auto root = std::make_unique<CLI::App>("Quorvane coding agent CLI", "quorvane");
  MakeTree(*root, CommandScope{ctx, o, modes, out, action, made}, root_args);
  if (!made.only.empty() && !made.made) {
    made = CommandFilter{.flags = std::move(made.flags)};
    root = std::make_unique<CLI::App>("Quorvane coding agent CLI", "quorvane");
    MakeTree(*root, CommandScope{ctx, o, modes, out, action, made}, root_args);
  }
  CLI::App& app = *root;

  // The framework gets the arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
    // A sub-command keeps the words it does not know, so the root's own flags
    // (--port, --tui...) are not taken after one: they are unknown there.
    for (auto* sub : app.get_subcommands()) {
      // "--" is kept there too, as the mark that ends the flags; it is no flag itself.
      for (const auto& extra : sub->remaining()) {
        if (extra.size() > 1 && extra[0] == '-' && extra != "--") {
          return base::Fail(fmt::format("unknown flag: {}", extra.substr(0, extra.find('='))));
        }
      }
    }
  } catch (const CLI::CallForHelp&) {
    // The help of the command the words chose, below the root.
    out += HelpOf(app);
    return base::Ok();
  } catch (const CLI::ParseError& e) {
    return base::Fail(std::string(e.what()));
  }
  if (!action) return base::Ok();
  return action();
}

}  // namespace

base::Status ExecuteRoot(const base::Context& ctx, const std::string& default_cwd,
                         const std::vector<std::string>& args, const RunModes& modes, std::string& out) {
  return Execute(ctx, default_cwd, args, modes, out, false);
}

base::Status detail::ExecuteRootWithEveryFlag(const base::Context& ctx, const std::string& default_cwd,
                                              const std::vector<std::string>& args, const RunModes& modes,
                                              std::string& out) {
  return Execute(ctx, default_cwd, args, modes, out, true);
}

}  // namespace quorvane::cmd
