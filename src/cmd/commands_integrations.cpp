// The permission, MCP and live commands: the user-wide permission rules and approval
// mode, the MCP server entries of mcp_settings.json, and live mode, which asks a
// running daemon where one answers and falls back to the settings file where none does.
#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cmd/command_kit.hpp"
#include "cmd/settings_writers.hpp"
#include "config/settings.hpp"
#include "mcp/settings.hpp"
#include "paths/paths.hpp"
#include "platform/fs.hpp"
#include "safeguard/permission_store.hpp"

namespace quorvane::cmd {
namespace {

using base::Json;

// Builds the permissions, mcp and live command trees and carries out their subcommands. Each
// handler opens the store or settings file it needs for that one call, reports failure through its
// status and appends what the user should read to the invocation's output. Listings, and the live
// settings read from disk, pass through RedactSecrets before they are printed. Handlers index
// their arguments directly and rely on the count checks declared in the specs at the end, so the
// two must be changed together.
base::Status PermissionsList(Invocation& in) {
  auto store = safeguard::NewPermissionStore();
  if (!store) return base::Fail(store.error());
  // Started as an array, so having no rules prints an empty list instead of null; the audit list
  // below does the same.
  Json rules = Json::array();
  for (const auto& r : (*store)->ListRules()) rules.push_back(safeguard::ToJson(r));
  Json audit = Json::array();
  for (const auto& e : (*store)->ListAudit()) audit.push_back(safeguard::ToJson(e));
  Json j = Json::object();
  j["rules"] = std::move(rules);
  j["audit"] = std::move(audit);
  in.out += WriteJSON(RedactSecrets(j));
  return base::Ok();
}

// The tool and the project path are settled before the store is opened, so a call that fails on
// either never reaches it. Path and command prefix are optional and go into the rule as given,
// empty or not.
base::Status PermissionsAdd(Invocation& in) {
  if (in.Flag("tool").empty()) return base::Fail("--tool is required");
  // The project as the daemon names its workspace: absolute and cleaned, so the rule
  // matches there whatever form --cwd was given in.
  auto project = paths::Abs(in.opts.cwd.empty() ? "." : in.opts.cwd);
  if (!project) return base::Fail(project.error());
  auto store = safeguard::NewPermissionStore();
  if (!store) return base::Fail(store.error());
  safeguard::PermissionRule rule;
  rule.Tool = in.Flag("tool");
  rule.Path = in.Flag("path");
  rule.CommandPrefix = in.Flag("command-prefix");
  // A blank value, such as --action "", counts as not given and becomes "allow"; other text is
  // passed on exactly as typed, surrounding spaces included. Scope follows the same rule with
  // "project".
  rule.Action = base::TrimSpace(in.Flag("action")).empty() ? "allow" : in.Flag("action");
  rule.Scope = base::TrimSpace(in.Flag("scope")).empty() ? "project" : in.Flag("scope");
  // Project and session are filled in whatever the scope, so a global rule carries them too.
  rule.Project = *project;
  rule.SessionID = in.opts.session_id;
  return (*store)->AddRule(std::move(rule));
}

base::Status PermissionsRemove(Invocation& in) {
  auto store = safeguard::NewPermissionStore();
  if (!store) return base::Fail(store.error());
  // The spec's ExactlyArgs(1) guarantees this element; indexing an empty list would be undefined
  // behaviour.
  return (*store)->RemoveRule(in.args[0]);
}

// The manager over the user's mcp_settings.json; the folder is made when missing, since
// writers need it.
base::Result<mcp::Manager> McpManager() {
  auto dir = paths::GetGlobalDir();
  // Mode 0700 gives access to the owner alone. A failure here stops the command before a manager
  // exists.
  if (auto st = platform::MakeDirs(dir, 0700); !st) {
    return base::Fail(base::Error::Wrap("failed to create config dir", st.error()));
  }
  return mcp::Manager(dir / "mcp_settings.json");
}

// The result is an object keyed by server name, and with no servers it prints as an empty object
// rather than null.
base::Status McpList(Invocation& in) {
  auto m = McpManager();
  if (!m) return base::Fail(m.error());
  auto s = m->LoadSettings();
  if (!s) return base::Fail(s.error());
  Json servers = Json::object();
  for (const auto& [name, c] : s->servers) servers[name] = mcp::EncodeServerConfig(c);
  in.out += WriteJSON(RedactSecrets(servers));
  return base::Ok();
}

// Takes two forms. With --url the first word is the name and the server is remote. Without it,
// "files node srv.js -v" gives the name files, the command node and the arguments srv.js and -v.
base::Status McpAdd(Invocation& in) {
  mcp::McpServerConfig c;
  const std::string& url = in.Flag("url");
  if (!url.empty()) {
    c.type = "sse";
    c.url = url;
  } else {
    // The spec guarantees only the name, so this guards both the read of the second word and the
    // iterator two places in. With exactly two words that iterator equals the end and the argument
    // list is empty.
    if (in.args.size() < 2) return base::Fail("command is required unless --url is set");
    c.type = "stdio";
    c.command = in.args[1];
    c.args.assign(in.args.begin() + 2, in.args.end());
  }
  // Reached only once the arguments are known to be usable, so a mistyped call does not create the
  // config folder.
  auto m = McpManager();
  if (!m) return base::Fail(m.error());
  return m->AddServer(in.args[0], c);
}

base::Status McpRemove(Invocation& in) {
  auto m = McpManager();
  if (!m) return base::Fail(m.error());
  return m->RemoveServer(in.args[0]);
}

// One builder serves both words, and anything other than "disable" builds the enabling command.
// The word must not be empty, because its first letter is overwritten to make the description:
// "enable" becomes "Enable an MCP server".
CommandSpec McpToggleCommand(const std::string& word) {
  bool disable = word == "disable";
  std::string help = word;
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF, which a plain char can hold.
  help[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(help[0])));
  return {.name = word,
          .description = help + " an MCP server",
          .check = ExactlyArgs(1),
          .run = [disable](Invocation& in) -> base::Status {
            auto m = McpManager();
            if (!m) return base::Fail(m.error());
            const std::string& name = in.args[0];
            // Read, change and write under the file's lock; a missing server leaves the
            // file as it was.
            return mcp::UpdateSettingsFile(m->Path(), [&](mcp::McpSettings& s) -> base::Status {
              // Uses find because indexing the map by name would insert an empty server for a
              // mistyped one.
              auto it = s.servers.find(name);
              if (it == s.servers.end()) return base::Fail(fmt::format("MCP server {} not found", base::Quote(name)));
              // Only this flag changes; the command, URL and arguments stay in the entry, so
              // enabling a server again needs no new setup.
              it->second.disabled = disable;
              return base::Ok();
            });
          },
          .ends_at_once = true};
}

// The reply is collected in a local string and added to the output only on success, so text from a
// failed request never precedes the settings printed instead.
base::Status LiveStatus(Invocation& in) {
  std::string reply;
  if (RequestAndPrint(in.ctx, in.opts, "get_live_mode_status", nullptr, reply)) {
    in.out += reply;
    return base::Ok();
  }
  // No daemon, or one that could not answer: the settings as they stand.
  auto store = config::NewStore();
  if (!store) return base::Fail(store.error());
  // Picks out the live_mode section first, so the other settings are not printed.
  in.out += WriteJSON(RedactSecrets(config::SettingsToJson((*store)->Get())["live_mode"]));
  return base::Ok();
}

// The setting is saved before the daemon is told. If saving fails, the daemon is never contacted;
// if the request fails, the command still succeeds, since the choice is already on disk.
CommandSpec LiveToggleCommand(const std::string& word) {
  // Captured by value below, since the handler runs after this function's parameter may be gone.
  bool enable = word == "enable";
  std::string help = word;
  help[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(help[0])));
  return {.name = word,
          .description = help + " Live/Halvo mode",
          .run = [enable](Invocation& in) -> base::Status {
            auto store = config::NewStore();
            if (!store) return base::Fail(store.error());
            if (auto st = (*store)->Update([&](config::Settings& s) { s.live_mode.enabled = enable; }); !st) {
              return st;
            }
            Json payload = Json::object();
            payload["enabled"] = enable;
            std::string reply;
            if (RequestAndPrint(in.ctx, in.opts, "set_live_mode", payload, reply)) {
              in.out += reply;
            } else {
              // Without a daemon, "live enable" prints "live mode setting saved: enabled=true
              // (daemon is not reachable)".
              in.out += fmt::format("live mode setting saved: enabled={} (daemon is not reachable)\n", enable);
            }
            return base::Ok();
          }};
}

// Looks only at the saved settings and sends nothing to Telegram, so success means a token is
// present, not that it works. The token itself is not printed, only the chat ID.
base::Status LiveTest(Invocation& in) {
  auto store = config::NewStore();
  if (!store) return base::Fail(store.error());
  // Should Get return a temporary, binding a reference to its data member keeps the whole object
  // alive until the function ends.
  const auto& live = (*store)->Get().live_mode;
  if (live.telegram_token.empty()) return base::Fail("telegram token is not configured");
  in.out += fmt::format("Telegram token configured: yes\nTelegram chat ID: {}\n", live.telegram_chat_id);
  return base::Ok();
}

}  // namespace

std::vector<CommandSpec> NewIntegrationCommands() {
  CommandSpec permissions{.name = "permissions", .description = "Manage persistent permission rules"};
  // The defaults for action and scope also appear in PermissionsAdd, which applies them to blank
  // values; change both places together.
  permissions.subcommands = {
      {.name = "list",
       .description = "List permission rules and audit entries",
       .run = PermissionsList,
       .ends_at_once = true},
      {.name = "add",
       .description = "Add an allow/deny rule",
       .flags = {{.name = "tool", .help = "tool name, e.g. execute_command"},
                 {.name = "path", .help = "path/glob target"},
                 {.name = "command-prefix", .help = "allowed command prefix"},
                 {.name = "action", .help = "allow or deny", .default_value = "allow"},
                 {.name = "scope", .help = "global, project, or session", .default_value = "project"}},
       .run = PermissionsAdd,
       .ends_at_once = true},
      {.name = "remove",
       .description = "Remove a permission rule",
       .check = ExactlyArgs(1),
       .run = PermissionsRemove,
       .ends_at_once = true},
      {.name = "mode",
       .description = "Set coarse approval mode",
       .check = ExactlyArgs(1),
       .run = [](Invocation& in) { return SetApprovalMode(in.args[0]); },
       .ends_at_once = true},
  };

  CommandSpec mcp{.name = "mcp", .description = "Manage MCP server settings"};
  // "add" asks for just one word because the --url form needs only a name; McpAdd itself checks
  // for the command in the other form.
  mcp.subcommands = {
      {.name = "list", .description = "List MCP servers", .run = McpList, .ends_at_once = true},
      {.name = "add",
       .description = "Add an MCP server",
       .flags = {{.name = "url", .help = "remote MCP server URL"}},
       .check = AtLeastArgs(1),
       .run = McpAdd,
       .ends_at_once = true},
      {.name = "remove",
       .description = "Remove an MCP server",
       .check = ExactlyArgs(1),
       .run = McpRemove,
       .ends_at_once = true},
      McpToggleCommand("enable"),
      McpToggleCommand("disable"),
  };

  CommandSpec live{.name = "live", .description = "Manage Live/Halvo mode", .aliases = {"halvo"}};
  // Status, enable and disable may send a request to the daemon and leave ends_at_once unset; the
  // other subcommands here set it.
  live.subcommands = {
      {.name = "status", .description = "Show Live/Halvo status", .run = LiveStatus},
      LiveToggleCommand("enable"),
      LiveToggleCommand("disable"),
      {.name = "test",
       .description = "Show configured Live/Halvo transport readiness",
       .run = LiveTest,
       .ends_at_once = true},
  };
  return {permissions, mcp, live};
}

}  // namespace quorvane::cmd
