/*
 * Keeps one fixed table of key bindings and answers two queries from it: a Markdown list of
 * shortcuts and the label of the key for an action. Both scan the table from the top, so a changed
 * row reaches both, and the order of rows decides which key is named when several share an action.
 */
#include "tui/keymap.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "base/text.hpp"

namespace quorvane::tui::keymap {
namespace {

// The key serves as its own label, so help and hints show the key's name as written in the table.
Binding B(const char* ctx, const char* key, const char* action) { return Binding{ctx, key, action, key}; }

}  // namespace

const std::vector<Binding>& DefaultBindings() {
  // Built on the first call and never changed, so references and pointers into it stay valid.
  // Order matters: "ctrl+e" stands before "alt+e", so a lookup of "app:toggleHalvo" names
  // "ctrl+e".
  static const std::vector<Binding> kBindings = {
      B("Global", "ctrl+c", "app:interrupt"),
      B("Global", "ctrl+d", "app:exit"),
      B("Global", "?", "app:shortcuts"),
      B("Global", "ctrl+p", "app:togglePlan"),
      B("Global", "ctrl+e", "app:toggleHalvo"),
      B("Global", "alt+e", "app:toggleHalvo"),
      B("Chat", "enter", "chat:submit"),
      B("Chat", "alt+enter", "chat:newline"),
      B("Chat", "up", "history:previous"),
      B("Chat", "down", "history:next"),
      B("Chat", "alt+m", "chat:modelPicker"),
      B("Chat", "alt+p", "chat:providerPicker"),
      B("Autocomplete", "tab", "autocomplete:accept"),
      B("Autocomplete", "enter", "autocomplete:accept"),
      B("Autocomplete", "esc", "autocomplete:dismiss"),
      B("Autocomplete", "up", "select:previous"),
      B("Autocomplete", "down", "select:next"),
      B("Picker", "up", "select:previous"),
      B("Picker", "down", "select:next"),
      B("Picker", "k", "select:previous"),
      B("Picker", "j", "select:next"),
      B("Picker", "tab", "select:next"),
      B("Picker", "shift+tab", "select:previous"),
      B("Picker", "enter", "select:accept"),
      B("Picker", "esc", "autocomplete:dismiss"),
      B("Timeline", "ctrl+r", "timeline:expand"),
      B("Timeline", "ctrl+o", "timeline:copy"),
      B("Approval", "y", "approval:approve"),
      B("Approval", "enter", "approval:approve"),
      B("Approval", "a", "approval:approveSession"),
      B("Approval", "p", "approval:approvePrefix"),
      B("Approval", "d", "approval:deny"),
      B("Approval", "n", "approval:deny"),
      B("Approval", "esc", "approval:deny"),
      B("Approval", "ctrl+d", "approval:debug"),
      B("Approval", "ctrl+e", "approval:explain"),
      B("Plan", "a", "chat:submit"),
      B("Plan", "d", "approval:deny"),
      B("Plan", "enter", "select:accept"),
      B("Plan", "up", "select:previous"),
      B("Plan", "down", "select:next"),
      B("Help", "esc", "autocomplete:dismiss"),
  };
  return kBindings;
}

std::string RenderHelp() {
  // A new context must be added here too, or its rows stay out of the help.
  static constexpr const char* kOrder[] = {"Global", "Chat", "Autocomplete", "Picker", "Approval", "Plan", "Timeline"};
  std::string out = "**Shortcuts**\n";
  for (const char* ctx : kOrder) {
    std::vector<const Binding*> group;
    for (const auto& b : DefaultBindings()) {
      if (b.Context == ctx) group.push_back(&b);
    }
    if (group.empty()) continue;
    // Sorts pointers, leaving the table's order alone. The Chat keys come out as alt+enter, alt+m,
    // alt+p, down, enter, up.
    std::stable_sort(group.begin(), group.end(), [](const Binding* a, const Binding* b) { return a->Key < b->Key; });
    out += fmt::format("\n**{}**\n", ctx);
    for (const Binding* b : group) out += fmt::format("- `{}` - {}\n", b->Label, b->Action);
  }
  return std::string(base::TrimSpace(out));
}

std::string Shortcut(std::string_view context, std::string_view action, std::string_view fallback) {
  for (const auto& b : DefaultBindings()) {
    if (b.Context == context && b.Action == action) return b.Label;
  }
  // Second pass, ignoring the context: "select:next" asked for in "Help" has no row there and
  // yields "down", from the Autocomplete row that comes first.
  for (const auto& b : DefaultBindings()) {
    if (b.Action == action) return b.Label;
  }
  return std::string(fallback);
}

}  // namespace quorvane::tui::keymap
