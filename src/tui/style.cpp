/*
 * Holds the theme state of the process: a palette, the styles built from it and a counter. A theme
 * change goes through Apply, which replaces the palette, rebuilds the styles and raises the
 * counter, so the three stay in step. The state is built by whichever accessor or SetTheme call
 * comes first. The accessors hand out references into it, so a reference kept across a theme
 * change shows the new theme's values.
 */
#include "tui/style.hpp"

#include "base/text.hpp"
#include "platform/env.hpp"

namespace quorvane::tui::style {
namespace {

using kit::Color;

// The nine colours share one type, so two swapped arguments still compile; keep the order text,
// muted, border, accent, info, warning, error, success, surface.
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
  Palette palette;
  StyleSet styles;
  unsigned generation = 0;
};

void RebuildStyles(State& st);

// A variable set to the empty text counts as unset.
bool NoColor() { return !platform::env::Get("NO_COLOR").empty() || !platform::env::Get("QUORVANE_NO_COLOR").empty(); }

// The palette of the theme `name` (lower case) and the styles made from it.
void Apply(State& st, std::string_view name) {
  // The comparison is exact, so callers pass the name trimmed and in lower case.
  if (name == "mono") {
    st.palette = Mono();
  } else if (name == "classic") {
    st.palette = Classic();
  } else {
    st.palette = Dark();
  }
  // Make leaves these two unset and each palette assignment above overwrites them, so they are
  // filled again every time.
  st.palette.ColorPositive = st.palette.ColorSuccess;
  st.palette.ColorCaution = st.palette.ColorWarning;
  RebuildStyles(st);
  ++st.generation;
}

// Whether the process started under the no-colour variables.
const bool kMonoAtStart = NoColor();

// The "dark" theme, with the no-colour variables as they stood when the process started,
// made on first use: most commands never draw.
State& S() {
  // A function-local static is initialised once, even with several threads, but later changes by
  // SetTheme have no such protection. The counter stands at 1 after this first Apply.
  static State s = [] {
    State st;
    Apply(st, kMonoAtStart ? "mono" : "dark");
    return st;
  }();
  return s;
}

kit::Style Fg(const Color& c) { return kit::Style().Foreground(c); }

kit::Style Box(const Palette& p) {
  return kit::Style().SetBorder(kit::RoundedBorder(), p.ColorBorder).Padding(0, 1, 0, 1);
}

// Reads the palette, so it must run after the palette and its copies are in place.
void RebuildStyles(State& st) {
  const Palette& p = st.palette;
  StyleSet& s = st.styles;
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
  // The panel also colours its text, while BoxStyle further down leaves that to its contents.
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

}  // namespace

// The variables are read again on each call, so one set after the start still forces "mono".
// Otherwise " Classic " becomes "classic".
void SetTheme(std::string_view name) { Apply(S(), NoColor() ? "mono" : base::ToLower(base::TrimSpace(name))); }

const Palette& Colors() { return S().palette; }

const StyleSet& Styles() { return S().styles; }

unsigned Generation() { return S().generation; }

}  // namespace quorvane::tui::style
