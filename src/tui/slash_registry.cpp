/*
 * Answers which commands exist, which to offer for typed text, which are blocked right now and
 * what help to print, all from one table. The table is built on the first call of
 * SlashCommandRegistry and is read-only from then on, so the other functions keep no state and can
 * hand out pointers into it. FindSlashCommand matches whole words and ignores a row's flags, while
 * suggestions and the help list filter by them. Callers that look a row up must therefore test
 * Implemented themselves, as RenderSlashHelp does.
 */
#include "tui/slash_registry.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "base/text.hpp"

namespace quorvane::tui {
namespace {

// The compact form the table is written in. Rows are filled by position, so the three flags after
// the group are primary, while_running and implemented; the last two may be left off and are then
// false. `/demo` has to spell out hidden as false to reach dev_only. Neighbouring flags share a
// type, so swapping two fields would still compile but change what the rows mean.
struct Row {
  const char* name;
  std::vector<std::string> aliases;
  const char* usage;
  const char* description;
  const char* group;
  bool primary;
  bool while_running;
  bool implemented;
  bool hidden = false;
  bool dev_only = false;
};

// Copies the literals into owned strings and turns the primary flag into the Tier word that the
// filters below compare with. Source keeps its default, and Details stays empty until the registry
// fills it.
SlashCommandSpec Spec(const Row& r) {
  SlashCommandSpec s;
  s.Name = r.name;
  s.Aliases = r.aliases;
  s.Usage = r.usage;
  s.Description = r.description;
  s.Group = r.group;
  s.Tier = r.primary ? "primary" : "advanced";
  s.AllowedWhileRunning = r.while_running;
  s.Implemented = r.implemented;
  s.Hidden = r.hidden;
  s.DevOnly = r.dev_only;
  return s;
}

// Every row's handler is in this build.
constexpr bool kHere = true;

constexpr std::string_view kLiveModeSetup =
    "A Telegram chat (or Discord channel) drives Quorvane while live mode is on. Set it up from a shell, then "
    "restart Quorvane:\n"
    "- `quorvane config set live_mode.telegram_token <token from @BotFather>`\n"
    "- `quorvane config set live_mode.telegram_chat_id <chat id>`\n"
    "- `quorvane config set live_mode.allowed_user_ids '[<your Telegram user id>]'`\n"
    "- `quorvane config set live_mode.allow_remote_session_start true` (the chat may start sessions)\n"
    "- Discord: `live_mode.discord_token`, `live_mode.discord_application_id`, "
    "`live_mode.discord_allowed_user_ids`\n\n"
    "Then `/halvo enable` (or `quorvane live enable`); `/halvo status` shows the state.";

}  // namespace

// The first caller builds the table; the language makes concurrent first calls wait for it. The
// vector is never changed afterwards, so pointers to its rows stay valid until the program's
// statics are destroyed.
const std::vector<SlashCommandSpec>& SlashCommandRegistry() {
  static const std::vector<SlashCommandSpec> kRows = [] {
    const Row rows[] = {
        {"/help", {"?"}, "/help [all|command]", "Show commands or details for one command.", "Core", true, true, kHere},
        {"/shortcuts", {}, "/shortcuts", "Show configured keyboard shortcuts.", "Core", false, true, kHere},
        {"/keymap", {}, "/keymap", "Show keymap contexts and bindings.", "Core", false, true, kHere},
        {"/version", {}, "/version", "Show core version and executable diagnostics.", "Core", false, true, kHere},
        {"/status", {}, "/status", "Show session, model, usage, provider key, and Live/Halvo state.", "Core", true,
         true, kHere},
        {"/usage", {}, "/usage", "Show usage snapshot.", "Core", false, true, kHere},
        {"/doctor", {}, "/doctor", "Check local configuration health.", "Core", false, false, kHere},
        {"/login", {}, "/login", "Sign in to Vorn in your browser with Google-backed device approval.", "Account",
         false, false, kHere},
        {"/logout", {}, "/logout", "Remove the saved Vorn Account token.", "Account", false, false, kHere},
        {"/account", {}, "/account [billing|models]", "Show Vorn Account billing and hosted Quorvane models.",
         "Account", true, false, kHere},
        {"/billing", {}, "/billing", "Show Vorn Account credits and entitlements.", "Account", false, false, kHere},
        {"/provider", {"/providers"}, "/provider [set|test|models] [provider]",
         "Choose or inspect the default provider.", "Models", true, false, kHere},
        {"/model", {"/models"}, "/model [provider:model|model provider]", "Choose or inspect the default model.",
         "Models", true, false, kHere},
        {"/apikey", {}, "/apikey <status|set|remove> [provider] [key]", "Manage BYOK provider keys.", "Models", false,
         false, kHere},
        {"/permissions", {}, "/permissions [mode ask|auto|full]", "Show permission rules or set approval mode.",
         "Security", true, false, kHere},
        {"/config", {}, "/config", "Show active settings summary.", "Settings", false, false, kHere, true},
        {"/mcp", {"/extensions"}, "/mcp [list|discover|install|uninstall]", "Manage MCP servers.", "Integrations",
         true, false, kHere},
        {"/halvo", {"/live"}, "/halvo [enable|disable|status]", "Manage Live/Halvo remote control.", "Integrations",
         true, false, kHere},
        {"/sessions", {}, "/sessions", "List local sessions.", "Session", true, false, kHere},
        {"/new", {}, "/new", "Create a new session.", "Session", true, false, kHere},
        {"/resume", {}, "/resume <session-id>", "Switch to an existing session.", "Session", true, false, kHere},
        {"/clear", {}, "/clear", "Clear the TUI history.", "Session", true, true, kHere},
        {"/compact", {}, "/compact", "Compact current context now.", "Session", true, false, kHere},
        {"/checkpoint", {}, "/checkpoint [list|name]", "Save or list workspace checkpoints.", "Workspace", false,
         false, kHere},
        {"/restore", {}, "/restore <hash>", "Restore to a checkpoint.", "Workspace", false, false, kHere},
        {"/diff", {}, "/diff", "Show local git diff.", "Workspace", true, false, kHere},
        {"/review", {}, "/review [scope]", "Ask Quorvane to review a scope.", "Agent", true, false, kHere},
        {"/steer", {}, "/steer <message>", "Send a message that runs before the queued ones.", "Agent", false,
         true, kHere},
        {"/plan", {}, "/plan [add|done|rm]", "Toggle or manage Plan Mode.", "Agent", true, true, kHere},
        {"/transcript", {}, "/transcript", "Show transcript/output view hint.", "View", false, true, kHere},
        {"/raw", {}, "/raw", "Toggle raw timeline/debug view.", "View", false, true, kHere},
        {"/copy", {}, "/copy", "Show copy shortcut for last assistant response/output.", "View", false, true, kHere},
        {"/ps", {}, "/ps", "Show active agent/task state.", "Agent", false, true, kHere},
        {"/stop", {}, "/stop", "Abort the active agent run.", "Agent", true, true, kHere},
        {"/theme", {}, "/theme [dark|mono|classic]", "Switch the TUI color theme.", "Settings", true, true, kHere},
        {"/demo", {}, "/demo [all|vexmoor|failed|slash-menu]", "Replay terminal dev lab fixtures.", "View", false,
         true, kHere, false, true},
        {"/exit", {}, "/exit", "Quit Quorvane.", "Core", true, true, kHere},
    };
    std::vector<SlashCommandSpec> out;
    for (const auto& r : rows) out.push_back(Spec(r));
    for (auto& row : out) {
      // Details has no column in Row, so it is set by name here. Renaming `/halvo` in the table
      // alone would drop the setup text without any error.
      if (row.Name == "/halvo") row.Details = std::string(kLiveModeSetup);
    }
    return out;
  }();
  return kRows;
}

// Compares exactly, case included and without trimming, and tests a row's name and aliases before
// moving to the next row. Hidden and development-only rows are found too: `/config` is in no list,
// yet `/help config` describes it. The result points into the static table, is null when nothing
// matches and must not be freed.
const SlashCommandSpec* FindSlashCommand(std::string_view word) {
  for (const auto& row : SlashCommandRegistry()) {
    if (row.Name == word) return &row;
    for (const auto& a : row.Aliases) {
      if (a == word) return &row;
    }
  }
  return nullptr;
}

bool VisibleInContext(const SlashCommandSpec& row, bool lab) {
  return row.Implemented && !row.Hidden && (!row.DevOnly || lab);
}

std::vector<std::string> SlashCommandNamesForContext(bool lab) {
  std::vector<std::string> out;
  for (const auto& row : SlashCommandRegistry()) {
    // `/demo` is an advanced row, so only the second half of this test lets it in, and only when
    // lab is true.
    if (VisibleInContext(row, lab) && (row.Tier == "primary" || (lab && row.DevOnly))) out.push_back(row.Name);
  }
  return out;
}

// An empty input is a prefix of every name and would match each row; SlashCommandSuggestions deals
// with that case before it calls this.
bool SlashCommandMatchesInput(const SlashCommandSpec& row, std::string_view input) {
  if (base::StartsWith(row.Name, input)) return true;
  for (const auto& a : row.Aliases) {
    if (base::StartsWith(a, input)) return true;
  }
  return false;
}

// Tier is not tested for a typed prefix, so `/v` offers the advanced `/version`. A match through
// an alias still yields the row's main name: `/ex` gives `/mcp`, by way of `/extensions`, and then
// `/exit`, in table order.
std::vector<std::string> SlashCommandSuggestions(std::string_view input, bool lab) {
  input = base::TrimSpace(input);
  // Has to come before the next check, which reads the first character and needs a non-empty text.
  if (input.empty() || input == "/") return SlashCommandNamesForContext(lab);
  if (input[0] != '/' && input[0] != '?') return {};
  std::vector<std::string> out;
  for (const auto& row : SlashCommandRegistry()) {
    if (!VisibleInContext(row, lab) || !SlashCommandMatchesInput(row, input)) continue;
    if (std::find(out.begin(), out.end(), row.Name) == out.end()) out.push_back(row.Name);
  }
  return out;
}

// The first reason that applies wins, so the order of the tests decides the message. During a run
// `/review` is told to wait even if the channel is missing as well, whereas `/plan` is allowed
// while running, passes that test and can still report the missing controller.
std::string SlashCommandDisabledReason(const SlashCommandSpec& row, const SlashContext& ctx) {
  if (row.Name == "/stop" && !ctx.is_loading) return "no active run.";
  if (ctx.is_loading && !row.AllowedWhileRunning) return "wait for the active run to finish, or use `/stop` first.";
  if (!ctx.has_controller) {
    if (row.Name == "/new" || row.Name == "/resume" || row.Name == "/sessions") return "session controller is not initialized.";
    if (row.Name == "/plan") return "plan manager is not initialized.";
    if (row.Name == "/compact") return "context controller is not initialized.";
  }
  if (row.Name == "/review" && !ctx.has_channel) return "TUI message channel is not initialized.";
  return "";
}

std::string RenderSlashHelpList(bool all) {
  std::string out = "**Available Commands**\n";
  std::string group;
  bool any_heading = false;
  for (const auto& row : SlashCommandRegistry()) {
    if (!row.Implemented || row.Hidden || row.DevOnly) continue;
    if (!all && row.Tier != "primary") continue;
    // A heading is written whenever the group differs from that of the last listed row, not once
    // per group. Core therefore heads both the start of the list and `/exit` at its end; rows
    // meant to share a heading must stand together in the table.
    if (!row.Group.empty() && row.Group != group) {
      if (any_heading) out += "\n";
      out += fmt::format("**{}**\n", row.Group);
      group = row.Group;
      any_heading = true;
    }
    out += fmt::format("- `{}` - {}\n", row.Usage, row.Description);
  }
  if (!all) out += "\nType `/help all` to show advanced commands.";
  // The full list ends with the newline of its last row, which the trim removes.
  return std::string(base::TrimSpace(out));
}

std::string RenderSlashHelp(std::string_view argument) {
  std::string_view arg = base::TrimSpace(argument);
  if (arg.empty()) return RenderSlashHelpList(false);
  if (arg == "all" || arg == "--all" || arg == "-a") return RenderSlashHelpList(true);
  // A command is asked about with its slash or without it ("/help restore").
  const SlashCommandSpec* row = FindSlashCommand(arg);
  // The exact lookup goes first because `?` is an alias without a slash; as `/?` it would not be
  // found. A word such as `models` fails there, is retried as `/models` and reaches the `/model`
  // row.
  if (row == nullptr && !arg.starts_with('/')) row = FindSlashCommand("/" + std::string(arg));
  if (row == nullptr) {
    return fmt::format("Unknown command `{}`. Type `/help` to list available commands.", arg);
  }
  if (!row->Implemented) {
    return fmt::format("Command `{}` is not available in this TUI build. Type `/help` to list working commands.", arg);
  }
  std::string aliases;
  // The separator closes one code span and opens the next, so each alias gets its own pair of
  // backticks.
  if (!row->Aliases.empty()) aliases = fmt::format("\nAliases: `{}`", base::Join(row->Aliases, "`, `"));
  std::string details;
  if (!row->Details.empty()) details = "\n\n" + row->Details;
  return fmt::format("**{}**\nUsage: `{}`{}\n\n{}{}", row->Name, row->Usage, aliases, row->Description, details);
}

}  // namespace quorvane::tui
