// The screen: header, scrollback, status bar and framed input, and the rebuild of the
// scrollback from the history.
#include <algorithm>

#include <fmt/core.h>

#include "base/text.hpp"
#include "terminal/terminal.hpp"
#include "tui/keymap.hpp"
#include "tui/kit/text.hpp"
#include "tui/markdown.hpp"
#include "tui/model.hpp"
#include "tui/style.hpp"
#include "tui/timeline_view.hpp"

namespace quorvane::tui {

namespace {

// Trailing and leading blank rows of a rendering go, as trimming its text would.
void TrimRows(kit::Block& b) {
  auto blank = [](const kit::Row& r) {
    return std::all_of(r.begin(), r.end(), [](const kit::Cell& c) { return c.IsBlank() && c.style.IsPlain(); });
  };
  while (!b.rows.empty() && blank(b.rows.back())) b.rows.pop_back();
  while (!b.rows.empty() && blank(b.rows.front())) b.rows.erase(b.rows.begin());
  for (auto& r : b.rows) {
    while (!r.empty() && r.back().IsBlank() && r.back().style.IsPlain()) r.pop_back();
  }
  b.FitWidth();
}

kit::Block Blank(int rows) {
  kit::Block b;
  b.rows.resize(static_cast<size_t>(std::max(0, rows)));
  return b;
}

kit::Block Stack(std::initializer_list<const kit::Block*> parts) {
  std::vector<const kit::Block*> v;
  for (const kit::Block* p : parts) {
    if (p != nullptr && !p->Empty()) v.push_back(p);
  }
  return kit::JoinVertical(kit::HAlign::kLeft, v);
}

// A question's box: as wide as its text, but never wider than the screen, so a long
// question (a whole command) wraps inside it instead of being cut off.
kit::Block QuestionBox(kit::Style box, const kit::Block& panel, int screen_width) {
  if (screen_width > 0 && panel.width + 4 > screen_width) box.Width(std::max(1, screen_width - 2));
  return box.Render(panel);
}

}  // namespace

namespace {

// Markdown drawn in `width` columns, its line breaks kept as written; a text the
// renderer refuses is shown as it came.
kit::Block MarkdownRows(const std::string& content, int width) {
  width = std::max(1, width);
  kit::Block text;
  if (auto md = RenderMarkdown(content, {.width = static_cast<size_t>(width), .styled = true, .line_breaks = true})) {
    // Lines the renderer could not break (long words) still fit: they wrap by cells.
    text = kit::Wrap(kit::StyledText(*md), width);
  } else {
    text = kit::Wrap(kit::Text(content), width);
  }
  TrimRows(text);
  return text;
}

// A question as it stands, never read as Markdown: the command, path or address it
// names shows exactly as it will run.
// Lines break at spaces where they can (the spaces kept at the break), a word wider than
// the box by cells.
kit::Block VerbatimRows(const std::string& content, int width) {
  auto trailing_spaces_off = [](std::string_view s) {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return std::string(s);
  };
  width = std::max(1, width);
  const std::string shown = base::ShownLines(content);
  std::string wrapped;
  for (std::string_view line : base::SplitLines(shown)) {
    std::string row;
    int row_width = 0;
    size_t i = 0;
    while (i <= line.size()) {
      size_t end = line.find(' ', i);
      if (end == std::string_view::npos) end = line.size();
      // The word with the space after it, when there is one.
      std::string_view word = line.substr(i, std::min(end + 1, line.size()) - i);
      const int w = kit::StringWidth(trailing_spaces_off(word));
      if (row_width > 0 && row_width + w > width) {
        wrapped += trailing_spaces_off(row) + "\n";
        row.clear();
        row_width = 0;
      }
      row += word;
      row_width += kit::StringWidth(word);
      if (end >= line.size()) break;
      i = end + 1;
    }
    wrapped += trailing_spaces_off(row) + "\n";
  }
  if (!wrapped.empty()) wrapped.pop_back();
  kit::Block text = kit::Wrap(kit::Text(wrapped), width);
  TrimRows(text);
  return text;
}

// A history block's text beside its mark.
kit::Block MarkedBlock(const std::string& content, const kit::Style& look, std::string_view mark, int width) {
  kit::Block body = look.Render(MarkdownRows(content, width));
  kit::Block m = kit::Style(look).Width(2).Align(kit::HAlign::kCenter).Render(std::string(mark));
  kit::Block gap = kit::Text(" ");
  return kit::JoinHorizontal(kit::VAlign::kTop, {&m, &gap, &body});
}

const std::shared_ptr<const kit::Piece>& Gap(int rows) {
  static const std::shared_ptr<const kit::Piece> one = kit::MakePiece(Blank(1)), two = kit::MakePiece(Blank(2));
  return rows == 1 ? one : two;
}

// What a task tree's rows depend on, but for the spinner's frame; and whether the
// frame shows in them.
std::pair<uint64_t, bool> TreeDigest(const HistoryBlock& b) {
  uint64_t h = std::hash<bool>{}(b.IsActive);
  bool spins = false;
  auto mix = [&h](std::string_view s) { h = h * 1099511628211ULL ^ std::hash<std::string_view>{}(s); };
  auto walk = [&](auto& self, const std::vector<std::shared_ptr<TaskNode>>& nodes) -> void {
    for (const auto& n : nodes) {
      mix(n->Name);
      mix(n->Status);
      mix(n->AgentName);
      mix(n->AgentColor);
      mix(n->Expanded ? "+" : "-");
      mix(std::to_string(n->Children.size()));
      if (n->Status != "done" && n->Status != "failed") spins = true;
      if (n->Expanded) self(self, n->Children);
    }
  };
  walk(walk, b.TaskTree);
  // The working line after a finished last node.
  if (b.IsActive && !b.TaskTree.empty()) {
    const TaskNode& last = *b.TaskTree.back();
    if (last.Status != "running" && last.Children.empty()) spins = true;
  }
  return {h, spins};
}

}  // namespace

bool Model::ScrollbackSpins() const {
  if (IsPlanMode) return false;
  if (!Blocks.empty() && IsLoading && Blocks.back()->Type == BlockType::kText &&
      base::TrimSpace(Blocks.back()->Content).empty()) {
    return true;
  }
  return std::any_of(Blocks.begin(), Blocks.end(), [](const std::shared_ptr<HistoryBlock>& b) {
    return b->Type == BlockType::kTaskTree && !b->TaskTree.empty() && TreeDigest(*b).second;
  });
}

void Model::UpdateViewport() { BuildViewport(true); }

void Model::RefreshViewport() { BuildViewport(false); }

void Model::BuildViewport(bool to_bottom) {
  const auto& S = style::Styles();
  const auto& P = style::Colors();
  const unsigned theme = style::Generation();
  std::vector<std::shared_ptr<const kit::Piece>> pieces;
  if (IsPlanMode) {
    pieces.push_back(kit::MakePiece(RenderPlan()));
    Viewport.SetPieces(std::move(pieces));
    if (to_bottom) Viewport.GotoBottom();
    return;
  }
  std::erase_if(Blocks, [](const std::shared_ptr<HistoryBlock>& b) {
    return b->Type == BlockType::kTaskTree && !b->IsActive && b->TaskTree.empty();
  });
  const int text_width = std::clamp(TerminalWidth > 0 ? TerminalWidth - 3 : 80, 1, 80);
  pieces.reserve(Blocks.size() * 2 + Timeline.size() + 8);
  // The newest output's block among the pieces, and its first row.
  const std::shared_ptr<HistoryBlock> newest = newest_output_ ? newest_output_->block.lock() : nullptr;
  std::shared_ptr<const kit::Piece> newest_piece;
  int newest_row = 0;
  for (const auto& b : Blocks) {
    switch (b->Type) {
      case BlockType::kUser:
      case BlockType::kText: {
        const bool user = b->Type == BlockType::kUser;
        if (!user && base::TrimSpace(b->Content).empty()) break;
        PieceStamp stamp{std::hash<std::string>{}(b->Content) ^ b->Content.size(), text_width, theme,
                         user ? ">" : "●"};
        // The slot belongs to the block: its drawing holds the block weakly.
        pieces.push_back(pieces_->Get(b->Slot, stamp, [w = std::weak_ptr(b), user, text_width] {
          auto blk = w.lock();
          if (!blk) return kit::Block{};
          const auto& look = user ? style::Styles().UserStyle : style::Styles().AssistantStyle;
          return MarkedBlock(blk->Content, look, user ? ">" : "●", text_width);
        }));
        if (b == newest) {
          newest_piece = pieces.back();
          newest_row = 0;
          for (size_t i = 0; i + 1 < pieces.size(); ++i) newest_row += pieces[i]->Height();
        }
        pieces.push_back(Gap(2));
        break;
      }
      case BlockType::kTaskTree: {
        if (b->TaskTree.empty()) break;
        auto [digest, spins] = TreeDigest(*b);
        const bool active = b->IsActive;
        // The rows hold the spinner's frame only while something in them spins.
        PieceStamp stamp{digest, 0, theme, spins ? Spinner.Frame() : std::string()};
        pieces.push_back(pieces_->Get(b->Slot, stamp,
                                      [w = std::weak_ptr(b), active, frame = Spinner.Frame(), look = Spinner.Look()] {
                                        auto blk = w.lock();
                                        if (!blk) return kit::Block{};
                                        // The frame of the moment the rows stand for.
                                        const kit::Spinner still({frame}, std::chrono::milliseconds(1), look);
                                        return RenderTaskTree(blk->TaskTree, "", active, still);
                                      }));
        pieces.push_back(Gap(1));
        break;
      }
    }
  }
  // The working line while the run has said nothing yet.
  if (!Blocks.empty() && IsLoading && Blocks.back()->Type == BlockType::kText &&
      base::TrimSpace(Blocks.back()->Content).empty()) {
    kit::Block spin = kit::Style(S.AssistantStyle).Width(2).Align(kit::HAlign::kCenter).Render(Spinner.Frame());
    kit::Block gap = kit::Text(" ");
    kit::Block action = S.BusyStyle.Render(CurrentAction.empty() ? "Working..." : CurrentAction);
    pieces.push_back(kit::MakePiece(kit::JoinHorizontal(kit::VAlign::kTop, {&spin, &gap, &action})));
    pieces.push_back(Gap(1));
  }
  if (!Timeline.empty()) {
    const int width = TerminalWidth - 4;
    for (const auto& item : Timeline) {
      pieces.push_back(pieces_->Get(item->Slot, {item->Revision, width, theme, {}}, [w = std::weak_ptr(item), width] {
        auto it = w.lock();
        return it ? RenderTimelineItem(*it, width) : kit::Block{};
      }));
    }
    // No blank row after it: at the bottom of the scrollback its last row stands right
    // above the status bar, and a panel after it brings its own.
  }
  // What a box's text may fill: the screen less the border and the padding.
  const int panel_width = std::max(10, TerminalWidth - 4);
  kit::Block tail;
  int help_row = -1;  // where the help's box starts in the tail
  if (ShowShortcuts) {
    kit::AppendBelow(tail, Blank(1));
    help_row = tail.Height();
    kit::Block help = MarkdownRows(keymap::RenderHelp(), panel_width);
    kit::AppendBelow(tail, kit::Style(S.BoxStyle).BorderForeground(P.ColorAccent).Render(help));
    kit::AppendBelow(tail, Blank(1));
  }
  if (PendingChoice) {
    kit::Block mark = kit::Style(S.UserStyle).Bold().Render("? ");
    kit::Block question = kit::Style(S.UserStyle).Bold().Render(VerbatimRows(PendingChoice->Question, panel_width - 2));
    kit::Block panel = kit::JoinHorizontal(kit::VAlign::kTop, {&mark, &question});
    kit::AppendBelow(panel, Blank(1));
    for (size_t i = 0; i < PendingChoice->Choices.size(); ++i) {
      bool on = static_cast<int>(i) == ConfirmationIdx;
      kit::Block marker = kit::Text(on ? ">" : " ");
      kit::Block gap = kit::Text(" ");
      kit::Block choice = (on ? S.UserStyle : S.MutedStyle).Render(PendingChoice->Choices[i]);
      kit::AppendBelow(panel, kit::JoinHorizontal(kit::VAlign::kTop, {&marker, &gap, &choice}));
    }
    kit::AppendBelow(panel, Blank(1));
    kit::AppendBelow(panel, S.MutedStyle.Render("[Up/Down] Select  [Enter] Confirm  [Esc] Deny"));
    kit::AppendBelow(tail, Blank(1));
    kit::AppendBelow(tail, QuestionBox(kit::Style(S.BoxStyle).BorderForeground(P.ColorAccent), panel, TerminalWidth));
    kit::AppendBelow(tail, Blank(1));
  } else if (PendingApproval) {
    kit::Block panel = S.WarningStyle.Render("⚠ INTERCEPTION: SENSITIVE ACTION");
    kit::AppendBelow(panel, Blank(1));
    kit::AppendBelow(panel, VerbatimRows(PendingApproval->Question, panel_width));
    kit::AppendBelow(panel, Blank(1));
    kit::AppendBelow(panel, S.MutedStyle.Render("[Y] Confirm  [N] Deny  [A] Always Allow"));
    kit::AppendBelow(tail, Blank(1));
    kit::AppendBelow(tail, QuestionBox(kit::Style(S.BoxStyle).BorderForeground(P.ColorCaution), panel, TerminalWidth));
    kit::AppendBelow(tail, Blank(1));
  }
  int tail_row = 0;  // the tail's first row in the content
  for (const auto& p : pieces) tail_row += p->Height();
  if (!tail.Empty()) pieces.push_back(kit::MakePiece(std::move(tail)));
  Viewport.SetPieces(std::move(pieces));
  if (!to_bottom) return;
  std::optional<int> newest_at;
  if (newest_piece) newest_at = NewestOutputOffset(*newest_piece, newest_row, text_width);
  if (PendingChoice || PendingApproval) {
    // An open question needs the bottom.
    Viewport.GotoBottom();
  } else if (help_row >= 0) {
    // The help is read from its top.
    Viewport.GotoTop();
    Viewport.ScrollBy(tail_row + help_row);
  } else if (newest_at) {
    // The newest output in view, what came after it below (ScrollBy stops at the bottom).
    Viewport.GotoTop();
    Viewport.ScrollBy(*newest_at);
  } else {
    Viewport.GotoBottom();
  }
}

std::optional<int> Model::NewestOutputOffset(const kit::Piece& block_piece, int block_row, int text_width) {
  NewestOutput& n = *newest_output_;
  auto block = n.block.lock();
  const int height = block_piece.Height();
  if (!block || height == 0) return std::nullopt;
  int start = 0;
  const std::string& content = block->Content;
  if (n.from > 0 && n.from < content.size()) {
    if (n.rows_before < 0 || n.width != text_width) {
      n.rows_before = MarkdownRows(content.substr(0, n.from), text_width).Height();
      n.width = text_width;
    }
    // Output that goes on on a line of the text before it starts on that line's row;
    // output on lines of its own starts after the blank rows that part it from it.
    start = content[n.from] == '\n' ? n.rows_before : n.rows_before - 1;
    start = std::clamp(start, 0, height - 1);
    if (content[n.from] == '\n') {
      auto rows = block_piece.Rows();
      auto blank = [&](int r) {
        if (r >= rows->Height()) return true;
        const kit::Row& row = rows->rows[static_cast<size_t>(r)];
        return std::all_of(row.begin(), row.end(), [](const kit::Cell& c) { return c.IsBlank(); });
      };
      while (start < height - 1 && blank(start)) ++start;
    }
  }
  const int first = block_row + start, end = block_row + height;
  return n.streamed && end - first > Viewport.Height() ? end - Viewport.Height() : first;
}

kit::Block Model::RenderDashboard() const {
  const auto& S = style::Styles();
  if (TerminalWidth <= 0) return {};
  // The panel spans the screen as the input box does: its width counts the padding, the
  // border adds two columns, and the text fills the width less the padding.
  const int w = std::max(0, TerminalWidth - 2);
  const int room = std::max(0, w - 2);
  if (TerminalWidth - 10 < 50) {
    return kit::Style(S.PanelStyle).Width(w).Render(fmt::format("Quorvane {} • {}", Version, ModelName));
  }
  kit::Block title = S.TitleStyle.Render("Quorvane " + Version);
  kit::Block sep = kit::Text(IsLoading ? fmt::format(" {} ", Spinner.Frame()) : " • ");
  kit::Block model = S.MutedStyle.Render("Model: " + ModelName);
  kit::Block left = kit::JoinHorizontal(kit::VAlign::kTop, {&title, &sep, &model});
  std::vector<std::string> hints = {keymap::Shortcut("Global", "app:togglePlan", "ctrl+p") + " Plan",
                                    keymap::Shortcut("Global", "app:toggleHalvo", "ctrl+e") + " Halvo",
                                    keymap::Shortcut("Chat", "chat:modelPicker", "alt+m") + " Model", "/help"};
  // Hints that do not fit beside the title go whole, the first ones first, so none is
  // ever cut inside a word.
  std::string shown;
  while (!hints.empty()) {
    shown = base::Join(hints, " • ");
    if (left.width + 1 + kit::StringWidth(shown) <= room) break;
    hints.erase(hints.begin());
    shown.clear();
  }
  kit::Block right = S.MutedStyle.Render(shown);
  kit::Block gap = kit::Text(std::string(static_cast<size_t>(std::max(1, room - left.width - right.width)), ' '));
  kit::Block line = kit::JoinHorizontal(kit::VAlign::kTop, {&left, &gap, &right});
  kit::Block panel = kit::Style(S.PanelStyle).Width(w).Render(line);
  kit::Block lead = Blank(1);
  return Stack({&lead, &panel});
}

kit::Block Model::RenderStatusBar() const {
  const auto& S = style::Styles();
  kit::Block state;
  if (IsLoading) {
    state = S.BusyStyle.Render(fmt::format(" {} ", CurrentAction.empty() ? "Working" : CurrentAction));
  } else {
    const char* idle = PendingApproval || PendingChoice ? "Waiting approval" : APIKeyEntry ? "Waiting API key" : "Ready";
    state = S.StatusIdleStyle.Render(fmt::format(" {} ", idle));
  }
  kit::Block mode = IsPlanMode ? S.PlanBadgeStyle.Render("[PLAN] ") : S.ActBadgeStyle.Render("[ACT] ");
  // The badge claims nothing while live mode is off, and says why when a messenger's bot
  // does not reach this program.
  kit::Block live;
  if (IsHalvoMode && LiveCtrl) {
    const LiveStatus st = LiveCtrl->Status();
    if (st.Enabled && st.Problem.empty()) live = S.TimelineMutedStyle.Render("[LIVE] ");
    if (st.Enabled && !st.Problem.empty()) live = S.WarningStyle.Render("[LIVE: " + st.Problem + "] ");
  }
  int gap_w = std::max(0, TerminalWidth - (state.width + mode.width + live.width));
  kit::Block gap = kit::Text(std::string(static_cast<size_t>(gap_w), ' '));
  return kit::JoinHorizontal(kit::VAlign::kBottom, {&state, &gap, &live, &mode});
}

kit::Block Model::RenderSuggestions() const {
  const auto& S = style::Styles();
  if (Suggestions.empty()) return {};
  // The box has the rows the layout keeps for it: a window of the list that follows
  // the highlight (a longer list would push the header off the screen).
  constexpr int kRows = 4;
  const int n = static_cast<int>(Suggestions.size());
  const int first = std::clamp(SelectedSuggestion - kRows + 1, 0, std::max(0, n - kRows));
  kit::Block list;
  for (int i = first; i < n && i < first + kRows; ++i) {
    bool on = i == SelectedSuggestion;
    const std::string& name = Suggestions[static_cast<size_t>(i)];
    kit::AppendBelow(list, on ? S.SelectedStyle.Render("> " + name) : S.MutedStyle.Render("  " + name));
  }
  kit::AppendBelow(list, Blank(1));  // the list's text ends in a line break
  return S.BoxStyle.Render(list);
}

kit::Screen Model::View() {
  kit::Screen screen;
  if (TerminalWidth < 1) {
    screen.body = kit::Text("Initializing...");
    return screen;
  }
  const auto& S = style::Styles();
  const auto& P = style::Colors();
  kit::Block header = RenderDashboard();
  kit::Block board = RenderTaskDashboard();
  // The plan's tasks come and go during a run: the scrollback gives up the board's rows.
  const bool at_bottom = Viewport.AtBottom();
  RecalculateViewportHeight();
  if (at_bottom) Viewport.GotoBottom();
  kit::Block input = APIKeyEntry ? Secret.View() : Textarea.View();
  kit::Block box = kit::Style(S.BoxStyle).Width(TerminalWidth - 2).Render(input);
  kit::Block suggestions = ShowSuggestions ? RenderSuggestions() : kit::Block{};
  kit::Block vp = Viewport.View();
  if (IsShellFocused) {
    box = kit::Style().Foreground(kit::Color::Index(240)).Render(box);
    // The frame goes inside the scrollback's place, so the screen keeps its size.
    kit::Viewport inner = Viewport;
    inner.SetSize(std::max(0, Viewport.Width() - 2), std::max(1, Viewport.Height() - 2));
    if (Viewport.AtBottom()) inner.GotoBottom();
    vp = kit::Style().SetBorder(kit::SquareBorder(), P.ColorAccent).Render(inner.View());
  }
  kit::Block status = RenderStatusBar();
  screen.body = Stack({&header, &vp, &board, &suggestions, &status, &box});

  std::optional<kit::Point> cur = APIKeyEntry ? Secret.CursorPosition() : Textarea.CursorPosition();
  if (cur) {
    int top = header.Height() + vp.Height() + board.Height() + suggestions.Height() + status.Height();
    screen.cursor = kit::Point{top + 1 + cur->row, 2 + cur->col};
  }
  std::string_view state = terminal::kReady;
  if (IsLoading) state = terminal::kWorking;
  if (PendingApproval || PendingChoice) state = terminal::kActionRequired;
  screen.title = fmt::format("Quorvane {}", state);
  return screen;
}

}  // namespace quorvane::tui
