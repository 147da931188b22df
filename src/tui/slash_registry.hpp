// The slash-command registry: one constant row per command of the terminal UI, the
// single source for which typed words are commands, what the suggestion list offers,
// what /help prints and which commands cannot run at the moment and why. The rows are
// in a fixed order that suggestions and help follow. A row that is not Implemented is
// never listed and never runs.
//
//   auto row = FindSlashCommand("/models");           // the "/model" row, by alias
//   auto names = SlashCommandSuggestions("/he", false);  // {"/help"}
//   std::string md = RenderSlashHelp("all");
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::tui {

struct SlashCommandSpec {
  std::string Name;                  // with its slash
  std::vector<std::string> Aliases;  // "?" has none
  std::string Usage;
  std::string Description;
  std::string Group;
  std::string Tier;  // "primary" or "advanced"
  bool AllowedWhileRunning = false;
  std::string Source = "builtin";
  bool Implemented = false;
  bool Hidden = false;
  bool DevOnly = false;
  std::string Details;  // more of `/help <name>`: how to set it up; may be empty
};

// The model name that marks the development lab.
inline constexpr std::string_view kLabModelName = "terminal-lab";

const std::vector<SlashCommandSpec>& SlashCommandRegistry();

// The first row whose name, or one of whose aliases, is exactly `word`.
const SlashCommandSpec* FindSlashCommand(std::string_view word);

// Implemented, not hidden, and not development-only outside the lab.
bool VisibleInContext(const SlashCommandSpec& row, bool lab);
// The names of the visible rows that are primary (or development-only in the lab).
std::vector<std::string> SlashCommandNamesForContext(bool lab);
// Whether the row's name or an alias begins with `input`.
bool SlashCommandMatchesInput(const SlashCommandSpec& row, std::string_view input);
// The canonical names offered for the typed text (trimmed): every primary name for ""
// and "/", nothing for text that starts with neither "/" nor "?", else every visible
// row whose name or alias begins with the text, advanced rows included.
std::vector<std::string> SlashCommandSuggestions(std::string_view input, bool lab);

// What the UI's state means for a row (the parts of the model it looks at).
struct SlashContext {
  bool is_loading = false;
  bool has_controller = false;
  bool has_channel = false;
};
// Why the command cannot run now; empty when it can.
std::string SlashCommandDisabledReason(const SlashCommandSpec& row, const SlashContext& ctx);

// The Markdown /help shows for its argument: the short list (""), the full list ("all",
// "--all", "-a"), or one command's help.
std::string RenderSlashHelp(std::string_view argument);
std::string RenderSlashHelpList(bool all);

}  // namespace quorvane::tui
