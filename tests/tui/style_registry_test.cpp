// Themes, the key map's help and hints, and the slash-command registry.
#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "tui/keymap.hpp"
#include "tui/slash_registry.hpp"
#include "tui/style.hpp"

namespace quorvane::tui {
namespace {

// A theme name is trimmed and matched without regard to case, and an empty or unknown name falls
// back to dark. Either environment variable, once it holds a value, overrides the name with mono.
TEST(ThemeTest, NamesChooseAPaletteAndNoColorMeansMono) {
  struct Case {
    const char* name;
    const char* no_color;
    const char* want;
  };
  // Columns are name, NO_COLOR value and expected palette. "yes" works as well as "1", so the
  // variable's presence counts and not a particular value.
  const Case cases[] = {
      {"  CLASSIC ", "", "classic"}, {"", "", "dark"},    {"pink", "", "dark"},
      {"mono", "", "mono"},          {"dark", "1", "mono"}, {"classic", "yes", "mono"},
  };
  for (const auto& c : cases) {
    // Declared ahead of the two calls so that the variable is in force both when the theme is set
    // and when the palette is read.
    test::ScopedEnv env("NO_COLOR", c.no_color);
    style::SetTheme(c.name);
    EXPECT_EQ(style::Colors().name, c.want) << c.name;
  }
  {
    test::ScopedEnv env("QUORVANE_NO_COLOR", "1");
    style::SetTheme("classic");
    EXPECT_EQ(style::Colors().name, "mono");
  }
  style::SetTheme("mono");
  const auto& p = style::Colors();
  // Mono keeps every one of these roles but gives them the same white, so code that asks for a
  // warning or error color needs no special case.
  for (const auto* c : {&p.ColorAccent, &p.ColorWarning, &p.ColorError, &p.ColorSuccess, &p.ColorPositive, &p.ColorCaution}) {
    EXPECT_EQ(c->ToString(), "#FFFFFF");
  }
  style::SetTheme("classic");
  EXPECT_EQ(style::Colors().ColorError.ToString(), "196");
  // Styles are checked next to colors because both must follow the latest SetTheme; a style still
  // holding the former palette would fail here.
  EXPECT_EQ(style::Styles().SelectedStyle.Look().bg.ToString(), "236");
  style::SetTheme("dark");
  EXPECT_EQ(style::Styles().PlanBadgeStyle.Look().fg.ToString(), "#38BDF8");
  EXPECT_EQ(style::Colors().ColorCaution.ToString(), "#FACC15");
}

TEST(KeymapTest, HelpGroupsAndShortcuts) {
  std::string help = keymap::RenderHelp();
  // Rows are ordered by key and not by action, so app:toggleHalvo, bound to two keys, is listed
  // twice with other rows in between.
  EXPECT_TRUE(help.starts_with("**Shortcuts**\n\n**Global**\n- `?` - app:shortcuts\n- `alt+e` - app:toggleHalvo\n"
                               "- `ctrl+c` - app:interrupt\n- `ctrl+d` - app:exit\n- `ctrl+e` - app:toggleHalvo\n"
                               "- `ctrl+p` - app:togglePlan\n"))
      << help;
  EXPECT_EQ(help.find("**Help**"), std::string::npos);
  size_t groups = 0;
  // The title "**Shortcuts**" opens the text with no newline before it, so it is not counted and
  // the total is the number of groups. Searching from p + 1 steps past the heading just found.
  for (size_t p = help.find("\n**"); p != std::string::npos; p = help.find("\n**", p + 1)) ++groups;
  EXPECT_EQ(groups, 7u);
  size_t approval = help.find("**Approval**\n");
  std::string order;
  // Each search starts where the previous key was found, so the keys must appear in this order.
  // The opening "- `" keeps "d" from matching inside "ctrl+d", and the closing backtick keeps "a"
  // from matching "alt+e".
  for (const char* k : {"a`", "ctrl+d`", "ctrl+e`", "d`", "enter`", "esc`", "n`", "p`", "y`"}) {
    size_t at = help.find(std::string("- `") + k, approval);
    ASSERT_NE(at, std::string::npos) << k;
    order += std::to_string(at) + " ";
    approval = at;
  }
  // A fixed total, so adding or removing a default binding means changing this number too.
  EXPECT_EQ(keymap::DefaultBindings().size(), 42u);
  // The last argument is the fallback, returned only when no binding for the action is found; "x"
  // therefore must not come back here.
  EXPECT_EQ(keymap::Shortcut("Global", "app:togglePlan", "x"), "ctrl+p");
  EXPECT_EQ(keymap::Shortcut("Chat", "app:togglePlan", "x"), "ctrl+p");  // found in another context
  EXPECT_EQ(keymap::Shortcut("Global", "app:nothing", "ctrl+z"), "ctrl+z");
}

TEST(SlashRegistryTest, SuggestionsFollowTheRows) {
  struct Case {
    const char* input;
    bool lab;
    std::vector<std::string> want;
  };
  // These are the rows offered before anything specific is typed, in the order of the registry.
  // The comparison is of whole vectors, so a moved row fails as surely as a missing one.
  const std::vector<std::string> primary = {"/help",  "/status",  "/account", "/provider", "/model",
                                            "/permissions", "/mcp", "/halvo", "/sessions", "/new",
                                            "/resume", "/clear", "/compact", "/diff", "/review",
                                            "/plan",  "/stop",   "/theme",   "/exit"};
  std::vector<std::string> lab = primary;
  // Inserting before the last element puts /demo between /theme and /exit, its place when the lab
  // flag is on.
  lab.insert(lab.end() - 1, "/demo");
  // Input is trimmed, then matched as a prefix against names and aliases, and the row's own name
  // is what comes back: "/ext" finds the alias /extensions and yields /mcp. Results keep registry
  // order, not the alphabet, so "/s" gives /status before /sessions. Text without a slash yields
  // nothing, except the alias "?".
  const Case cases[] = {
      {"", false, primary},
      {" / ", false, primary},
      {"/", true, lab},
      {"/ver", false, {"/version"}},  // an advanced row, offered once typed
      {"/co", false, {"/compact", "/copy"}},  // never the hidden /config
      {"/s", false, {"/shortcuts", "/status", "/sessions", "/steer", "/stop"}},
      {"?", false, {"/help"}},
      {"/ext", false, {"/mcp"}},
      {"/live", false, {"/halvo"}},
      {"/providers", false, {"/provider"}},
      {"/de", true, {"/demo"}},
      {"/de", false, {}},
      {"hello", false, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SlashCommandSuggestions(c.input, c.lab), c.want) << c.input;
  // The registry holds more than the 19 primary rows, because advanced, lab and hidden commands
  // are rows too.
  ASSERT_EQ(SlashCommandRegistry().size(), 37u);
  EXPECT_EQ(FindSlashCommand("/models")->Name, "/model");
  EXPECT_EQ(FindSlashCommand("?")->Name, "/help");
  // Lookup is exact: it respects case and wants the slash, and a miss gives nullptr.
  // RenderSlashHelp is more lenient and also takes a bare name.
  EXPECT_EQ(FindSlashCommand("/Help"), nullptr);
  EXPECT_EQ(FindSlashCommand("providers"), nullptr);
}

TEST(SlashRegistryTest, DisabledReasonsInOrder) {
  struct Case {
    // Must be a registered name with its slash, since the result of the lookup is dereferenced in
    // the loop.
    const char* row;
    SlashContext ctx;
    const char* want;
  };
  // An empty reason means the command may run. The same missing controller is reported in
  // different words by /new, /plan and /compact, while /usage does without it and /help stays
  // available during a run.
  const Case cases[] = {
      {"/stop", {.is_loading = false, .has_controller = true, .has_channel = true}, "no active run."},
      {"/doctor", {.is_loading = true, .has_controller = true, .has_channel = true},
       "wait for the active run to finish, or use `/stop` first."},
      {"/new", {.is_loading = false, .has_controller = false, .has_channel = true}, "session controller is not initialized."},
      {"/plan", {.is_loading = false, .has_controller = false, .has_channel = true}, "plan manager is not initialized."},
      {"/compact", {.is_loading = false, .has_controller = false, .has_channel = true},
       "context controller is not initialized."},
      {"/review", {.is_loading = false, .has_controller = true, .has_channel = false},
       "TUI message channel is not initialized."},
      {"/usage", {.is_loading = false, .has_controller = false, .has_channel = true}, ""},
      {"/help", {.is_loading = true, .has_controller = true, .has_channel = true}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SlashCommandDisabledReason(*FindSlashCommand(c.row), c.ctx), c.want) << c.row;
}

TEST(SlashRegistryTest, HelpTexts) {
  const std::string short_help = RenderSlashHelp("");
  // Cutting at the next section's heading pins the whole opening section, so an extra Core row
  // would show up here.
  EXPECT_EQ(short_help.substr(0, short_help.find("**Account**")),
            "**Available Commands**\n**Core**\n- `/help [all|command]` - Show commands or details for one command.\n"
            "- `/status` - Show session, model, usage, provider key, and Live/Halvo state.\n\n");
  // "Core" comes back for /exit at the end, after "Settings".
  EXPECT_NE(short_help.find("**Settings**\n- `/theme [dark|mono|classic]` - Switch the TUI color theme.\n\n**Core**\n"
                            "- `/exit` - Quit Quorvane.\n\nType `/help all` to show advanced commands."),
            std::string::npos);
  EXPECT_EQ(short_help.find("/version"), std::string::npos);
  EXPECT_EQ(short_help.find("/demo"), std::string::npos);
  // "--all" asks for the full listing, which adds the advanced rows and drops the closing hint
  // about `/help all`.
  std::string all = RenderSlashHelp("--all");
  EXPECT_NE(all.find("- `/version` - Show core version and executable diagnostics."), std::string::npos);
  EXPECT_EQ(all.find("Type `/help all`"), std::string::npos);
  EXPECT_EQ(RenderSlashHelp(" /help "), "**/help**\nUsage: `/help [all|command]`\nAliases: `?`\n\nShow commands or details for one command.");
  // The "Aliases:" line is left out altogether for a command that has none.
  EXPECT_EQ(RenderSlashHelp("/clear"), "**/clear**\nUsage: `/clear`\n\nClear the TUI history.");
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // A section whose rows are separated by another section's rows gets its heading again, which
  // makes two here.
  EXPECT_EQ(count(all, "**Core**"), 2u);
  EXPECT_EQ(count(all, "**Agent**"), 2u);
  // Hidden rows stay out of the full listing as well as out of the suggestions.
  EXPECT_EQ(all.find("/config"), std::string::npos);
  EXPECT_EQ(RenderSlashHelp("/mcp"),
            "**/mcp**\nUsage: `/mcp [list|discover|install|uninstall]`\nAliases: `/extensions`\n\nManage MCP servers.");
  // A lab command can still be looked up by name, though the short listing leaves it out.
  EXPECT_EQ(RenderSlashHelp("/demo"),
            "**/demo**\nUsage: `/demo [all|vexmoor|failed|slash-menu]`\n\nReplay terminal dev lab fixtures.");
  EXPECT_EQ(RenderSlashHelp("?").substr(0, 10), "**/help**\n");
  // A command is asked about with its slash or without it.
  EXPECT_EQ(RenderSlashHelp("model"), RenderSlashHelp("/model"));
  EXPECT_EQ(RenderSlashHelp("nope"), "Unknown command `nope`. Type `/help` to list available commands.");
}

}  // namespace
}  // namespace quorvane::tui
