#include "tui/style.hpp"

#include "base/text.hpp"
#include "platform/env.hpp"

namespace quorvane::tui::style {
namespace {

using kit::Color;

Palette Make(std::string name, const char* text, const char* muted, const char* border, const char* accent,
             const char* info, const char* warning, const char* error, const char* success, const char* surface) {
  Palette p;
  p.name = std::move(name);
  p.ColorText = Color::Parse(text);
  p.ColorMuted = Color::Parse(muted);
  p.ColorBorder = Color::Parse(border);
  p.ColorAccent = Color::Parse(accent);
  p.ColorInfo = Color::Parse(info);
  p.ColorWarning = Color::Parse(warning);
  p.ColorError = Color::Parse(error);
  p.ColorSuccess = Color::Parse(success);
  p.ColorSurface = Color::Parse(surface);
  return p;
}

Palette Dark() {
  return Make("dark", "#E6EAF0", "#8A929E", "#2A2F35", "#38BDF8", "#5EEAD4", "#FACC15", "#EF4444", "#22C55E", "#1F2937");
}
Palette Mono() {
  return Make("mono", "#FFFFFF", "245", "238", "#FFFFFF", "#FFFFFF", "#FFFFFF", "#FFFFFF", "#FFFFFF", "236");
}
Palette Classic() {
  return Make("classic", "#FFFFFF", "245", "#38BDF8", "#38BDF8", "#38BDF8", "#FACC15", "196", "#2E8B57", "236");
}

struct State {
  Palette palette = Dark();
  StyleSet styles;
  unsigned generation = 0;
};

State& S() {
  static State s;
  return s;
}

kit::Style Fg(const Color& c) { return kit::Style().Foreground(c); }

kit::Style Box(const Palette& p) {
  return kit::Style().SetBorder(kit::RoundedBorder(), p.ColorBorder).Padding(0, 1, 0, 1);
}

void RebuildStyles() {
  const Palette& p = S().palette;
  StyleSet& s = S().styles;
  s.UserStyle = Fg(p.ColorText);
  s.AssistantStyle = Fg(p.ColorText);
  s.MutedStyle = Fg(p.ColorMuted);
  s.ErrorStyle = Fg(p.ColorError);
  s.SpinnerStyle = Fg(p.ColorInfo);
  s.PlanBadgeStyle = Fg(p.ColorAccent).Bold();
  s.ActBadgeStyle = Fg(p.ColorSuccess).Bold();
  s.BusyStyle = Fg(p.ColorAccent);
  s.DetailStyle = Fg(p.ColorMuted);
  s.WarningStyle = Fg(p.ColorWarning).Bold();
  s.PanelStyle = Box(p).Foreground(p.ColorText);
  s.TitleStyle = Fg(p.ColorInfo).Bold();
  s.StatusIdleStyle = Fg(p.ColorMuted);
  s.ToolNameStyle = Fg(p.ColorAccent);
  s.GutterStyle = Fg(p.ColorBorder);
  s.BoxStyle = Box(p);
  s.PlanMutedStyle = Fg(p.ColorMuted);
  s.SuccessStyle = Fg(p.ColorSuccess);
  s.PlanAccentStyle = Fg(p.ColorInfo);
  s.RunningStyle = Fg(p.ColorAccent);
  s.TimelineMutedStyle = Fg(p.ColorMuted);
  s.TimelineErrorStyle = Fg(p.ColorError);
  s.TimelineCommandStyle = Fg(p.ColorAccent);
  s.SelectedStyle = Fg(p.ColorText).Background(p.ColorSurface);
  s.PlanCursorStyle = Fg(p.ColorText).Bold().Background(p.ColorSurface);
}

// The palette and styles hold the "dark" theme before anything else runs, with the
// no-colour variables already applied.
const bool kStarted = [] {
  SetTheme("dark");
  return true;
}();

}  // namespace

void SetTheme(std::string_view name) {
  std::string n = base::ToLower(base::TrimSpace(name));
  if (!platform::env::Get("NO_COLOR").empty() || !platform::env::Get("QUORVANE_NO_COLOR").empty()) n = "mono";
  if (n == "mono") {
    S().palette = Mono();
  } else if (n == "classic") {
    S().palette = Classic();
  } else {
    S().palette = Dark();
  }
  S().palette.ColorPositive = S().palette.ColorSuccess;
  S().palette.ColorCaution = S().palette.ColorWarning;
  RebuildStyles();
  ++S().generation;
}

const Palette& Colors() {
  (void)kStarted;
  return S().palette;
}

const StyleSet& Styles() {
  (void)kStarted;
  return S().styles;
}

unsigned Generation() { return S().generation; }

}  // namespace quorvane::tui::style
