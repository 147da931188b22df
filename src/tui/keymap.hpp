// The key bindings of the terminal UI as a table: the help that "?", /shortcuts and
// /keymap show, and the key hints of the header. The table describes keys; the update
// loop routes them.
//
//   std::string md = keymap::RenderHelp();
//   std::string key = keymap::Shortcut("Global", "app:togglePlan", "ctrl+p");
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::tui::keymap {

struct Binding {
  std::string Context;  // "Global", "Chat", "Autocomplete", "Picker", "Timeline", "Approval", "Plan", "Help"
  std::string Key;
  std::string Action;
  std::string Label;
};

const std::vector<Binding>& DefaultBindings();

// "**Shortcuts**" and one group per context (Global, Chat, Autocomplete, Picker,
// Approval, Plan, Timeline; never Help), keys in byte order within a group.
std::string RenderHelp();

// The label of the first binding of `context` with `action`; else of the first binding
// with `action` anywhere; else `fallback`.
std::string Shortcut(std::string_view context, std::string_view action, std::string_view fallback);

}  // namespace quorvane::tui::keymap
