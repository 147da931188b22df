// The colour palette of the terminal UI's current theme and the named styles every
// renderer draws with. Process-wide: SetTheme writes them on the UI loop (and once at
// start), the renderers read them on the same loop; there is no lock.
//
//   style::SetTheme(settings.theme);                  // "dark", "mono" or "classic"
//   kit::Block b = style::Styles().UserStyle.Render("hello");
//
// NO_COLOR or QUORVANE_NO_COLOR set to anything but the empty text makes every theme
// "mono". The boxed styles have a rounded border in ColorBorder and one blank column
// inside it on each side.
#pragma once

#include <string>
#include <string_view>

#include "tui/kit/block.hpp"
#include "tui/kit/style.hpp"

namespace quorvane::tui::style {

struct Palette {
  std::string name;  // "dark", "mono" or "classic"
  kit::Color ColorText, ColorMuted, ColorBorder, ColorAccent, ColorInfo, ColorWarning, ColorError, ColorSuccess,
      ColorSurface;
  // Copies of ColorSuccess and ColorWarning, taken at every theme change.
  kit::Color ColorPositive, ColorCaution;
};

struct StyleSet {
  kit::Style UserStyle, AssistantStyle, MutedStyle, ErrorStyle, SpinnerStyle, PlanBadgeStyle, ActBadgeStyle,
      BusyStyle, DetailStyle, WarningStyle, PanelStyle, TitleStyle, StatusIdleStyle, ToolNameStyle, GutterStyle,
      BoxStyle, PlanMutedStyle, SuccessStyle, PlanAccentStyle, RunningStyle, TimelineMutedStyle,
      TimelineErrorStyle, TimelineCommandStyle, SelectedStyle, PlanCursorStyle;
};

// Chooses the palette for a theme name (trimmed, any case; empty or unknown: "dark")
// and rebuilds the styles.
void SetTheme(std::string_view name);
const Palette& Colors();
const StyleSet& Styles();
// Bumped by every SetTheme, so cached renderings know when they are stale.
unsigned Generation();

}  // namespace quorvane::tui::style
