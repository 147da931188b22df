// The slash-command dispatcher and the handlers of the commands this build has.
#include <fmt/core.h>

#include "base/text.hpp"
#include "config/settings.hpp"
#include "tui/keymap.hpp"
#include "tui/model.hpp"
#include "tui/style.hpp"
#include "version/version.hpp"

namespace quorvane::tui {

SlashContext Model::SlashState() const {
  return {.is_loading = IsLoading, .has_controller = Controller != nullptr, .has_channel = MsgChan != nullptr};
}

std::pair<std::string, kit::Cmd> Model::HandleSlashCommand(std::string_view line) {
  auto words = base::Fields(line);
  if (words.empty()) return {"", {}};
  const std::string& word = words[0];
  const std::string arg = words.size() > 1 ? words[1] : "";
  const SlashCommandSpec* row = FindSlashCommand(word);
  if (row == nullptr || !row->Implemented || (row->DevOnly && !IsLab())) {
    return {fmt::format("Command `{}` is not available in this TUI build. Type `/help` to list working commands.",
                        word),
            {}};
  }
  if (std::string why = SlashCommandDisabledReason(*row, SlashState()); !why.empty()) {
    return {fmt::format("Command `{}` is unavailable: {}", row->Name, why), {}};
  }
  const std::string& name = row->Name;

  if (name == "/help") return {RenderSlashHelp(arg), {}};
  if (name == "/shortcuts" || name == "/keymap") {
    ShowShortcuts = true;
    return {keymap::RenderHelp(), {}};
  }
  if (name == "/version") {
    auto info = version::Get();
    return {fmt::format("**Quorvane Core**\n- Version: `{}`\n- Commit: `{}`\n- Build time: `{}`\n- Executable: `{}`",
                        info.Version, info.Commit, info.BuildTime, info.ExecutablePath),
            {}};
  }
  if (name == "/clear") {
    auto b = std::make_shared<HistoryBlock>();
    b->Type = BlockType::kText;
    b->Content = WelcomeText();
    Blocks = {b};
    UpdateViewport();
    return {"Cleared history.", {}};
  }
  if (name == "/stop") {
    if (!Controller || !IsLoading) return {"No active run.", {}};
    Controller->AbortCurrentSession();
    IsLoading = false;
    CurrentAction.clear();
    FinishActiveBlocks();
    return {"Active run aborted.", {}};
  }
  if (name == "/theme") {
    if (!SettingsStore) return {"Settings store unavailable.", {}};
    if (arg.empty()) {
      std::string current = SettingsStore->Get().theme;
      return {fmt::format("Current theme: `{}`\nUsage: `/theme dark`, `/theme mono`, or `/theme classic`.",
                          current.empty() ? "dark" : current),
              {}};
    }
    std::string theme = base::ToLower(base::TrimSpace(arg));
    if (theme != "dark" && theme != "mono" && theme != "classic") {
      return {"Unknown theme. Use `dark`, `mono`, or `classic`.", {}};
    }
    if (auto st = SettingsStore->Update([&](config::Settings& s) { s.theme = theme; }); !st) {
      return {fmt::format("Failed to save theme: {}", st.error().message()), {}};
    }
    style::SetTheme(theme);
    UpdateViewport();
    return {fmt::format("Theme set to `{}`.", theme), {}};
  }
  if (name == "/exit") return {"Goodbye!", kit::Cmd::Quit()};
  return {fmt::format("Command `{}` is not available in this TUI build. Type `/help` to list working commands.", word),
          {}};
}

}  // namespace quorvane::tui
