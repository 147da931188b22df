/*
 * Edits text of several lines, kept raw, with the cursor as a line index and a byte offset into
 * that line. Update turns keys and pastes into edits and moves; Layout cuts the lines into display
 * rows, CursorCell finds the cursor among them and ScrollToCursor shifts the visible window. View
 * and CursorPosition build the same layout again, so text and cursor agree. Text is neutralised
 * only when drawn, so Value gives back the raw text. `lines_` must hold at least one line, since
 * `row_` indexes it unchecked.
 */
#include <algorithm>

#include "base/text.hpp"
#include "tui/kit/text.hpp"
#include "tui/kit/widgets.hpp"

namespace quorvane::tui::kit {
namespace {

bool IsBlankCluster(std::string_view line, const ClusterSpan& c) {
  std::string_view s = line.substr(c.begin, c.end - c.begin);
  return s == " " || s == "\t";
}

// Gives the start of the cluster that ends at `pos` or contains it, and 0 at the start of the
// line. Backspace relies on this to remove a base and its marks together.
size_t PrevBoundary(std::string_view line, size_t pos) {
  size_t prev = 0;
  for (const auto& c : Clusters(line)) {
    if (c.end >= pos) return c.end == pos ? c.begin : prev;
    prev = c.end;
  }
  return prev;
}

// Gives the end of the first cluster that begins at or after `pos`, or the line's end when there
// is none.
size_t NextBoundary(std::string_view line, size_t pos) {
  for (const auto& c : Clusters(line)) {
    if (c.begin >= pos) return c.end;
  }
  return line.size();
}

// Steps back over clusters at or after `pos`, then blanks, then the word itself. In "foo bar  "
// with `pos` 9 it passes two blanks and "bar", stops at the blank before it and returns 4.
size_t WordLeft(std::string_view line, size_t pos) {
  auto cs = Clusters(line);
  int i = static_cast<int>(cs.size()) - 1;
  while (i >= 0 && cs[static_cast<size_t>(i)].begin >= pos) --i;
  while (i >= 0 && IsBlankCluster(line, cs[static_cast<size_t>(i)])) --i;
  while (i >= 0 && !IsBlankCluster(line, cs[static_cast<size_t>(i)])) --i;
  return i < 0 ? 0 : cs[static_cast<size_t>(i)].end;
}

// Skips blanks first and then a word, so it lands at a word's end: in "foo bar" it goes from 0 to
// 3, and from 3 to 7.
size_t WordRight(std::string_view line, size_t pos) {
  auto cs = Clusters(line);
  size_t i = 0;
  while (i < cs.size() && cs[i].end <= pos) ++i;
  while (i < cs.size() && IsBlankCluster(line, cs[i])) ++i;
  while (i < cs.size() && !IsBlankCluster(line, cs[i])) ++i;
  return i < cs.size() ? cs[i].begin : line.size();
}

// Counts raw text, where a tab is four cells as drawn; StringWidth would count it as one.
int WidthOf(std::string_view text) {
  int w = 0;
  for (const auto& c : Clusters(text)) w += c.width;
  return w;
}

}  // namespace

TextArea::TextArea() = default;

void TextArea::SetWidth(int w) {
  width_ = std::max(1, w);
  ScrollToCursor(Layout(width_));
}

// A taller area shows more of the value above the cursor: the scroll is set again.
void TextArea::SetHeight(int h) {
  height_ = std::max(1, h);
  ScrollToCursor(Layout(width_));
}

std::string TextArea::Value() const { return base::Join(lines_, "\n"); }

// The cursor goes to the end of the new value, and the scroll starts from 0 before it follows the
// cursor there.
void TextArea::SetValue(std::string_view v) {
  lines_ = base::Split(v, "\n");
  row_ = static_cast<int>(lines_.size()) - 1;
  col_ = lines_.back().size();
  scroll_ = 0;
  ScrollToCursor(Layout(width_));
}

// The text after the cursor is set aside and put back behind the last inserted part. Inserting
// "x\ny" between "ab" and "cd" gives the lines "abx" and "ycd", with the cursor after "y".
void TextArea::InsertString(std::string_view s) {
  std::string& cur = lines_[static_cast<size_t>(row_)];
  std::string after = cur.substr(col_);
  cur.erase(col_);
  auto parts = base::Split(s, "\n");
  cur += parts[0];
  for (size_t i = 1; i < parts.size(); ++i) {
    lines_.insert(lines_.begin() + row_ + 1, parts[i]);
    ++row_;
  }
  // The line is looked up again because inserting into `lines_` can leave `cur` dangling. The
  // column is taken before the tail goes back, or the cursor would end up behind it.
  col_ = lines_[static_cast<size_t>(row_)].size();
  lines_[static_cast<size_t>(row_)] += after;
  ScrollToCursor(Layout(width_));
}

// Goes to the end of the whole line, not of its display row, and leaves the scroll as it is.
void TextArea::CursorEnd() { col_ = lines_[static_cast<size_t>(row_)].size(); }

// Rows break between clusters, not at words: at width 4, "abcdef" gives the byte ranges 0 to 4 and
// 4 to 6. The rows of a line join without gaps, and an empty line still gets one row for the
// cursor to stand on.
std::vector<TextArea::DisplayRow> TextArea::Layout(int width) const {
  width = std::max(1, width);
  std::vector<DisplayRow> rows;
  for (int l = 0; l < static_cast<int>(lines_.size()); ++l) {
    const std::string& line = lines_[static_cast<size_t>(l)];
    size_t begin = 0;
    int acc = 0;
    for (const auto& c : Clusters(line)) {
      // Without the test for `acc`, a cluster wider than the area, such as a tab at width 3, would
      // put an empty row before itself.
      if (acc > 0 && acc + c.width > width) {
        rows.push_back({l, begin, c.begin});
        begin = c.begin;
        acc = 0;
      }
      acc += c.width;
    }
    rows.push_back({l, begin, line.size()});
  }
  return rows;
}

int TextArea::WrappedRows(int width) const { return static_cast<int>(Layout(width).size()); }

Point TextArea::CursorCell(const std::vector<DisplayRow>& rows) const {
  for (size_t r = 0; r < rows.size(); ++r) {
    const DisplayRow& d = rows[r];
    if (d.line != row_) continue;
    bool last_of_line = r + 1 == rows.size() || rows[r + 1].line != row_;
    // An offset where two rows meet belongs to the later one; only a line's last row owns its end.
    // With "abcdef" at width 4, offset 4 is row 1, column 0, and offset 6 is row 1, column 2.
    if (col_ >= d.begin && (col_ < d.end || (col_ == d.end && last_of_line))) {
      const std::string& line = lines_[static_cast<size_t>(row_)];
      return {static_cast<int>(r), WidthOf(std::string_view(line).substr(d.begin, col_ - d.begin))};
    }
  }
  return {0, 0};
}

// Moves the window just far enough: with a height of 3 and the cursor on row 5, the scroll becomes
// 3. The final clamp pulls the window back when rows were removed, so no space is left below the
// text.
void TextArea::ScrollToCursor(const std::vector<DisplayRow>& rows) {
  Point p = CursorCell(rows);
  if (p.row < scroll_) scroll_ = p.row;
  if (p.row >= scroll_ + height_) scroll_ = p.row - height_ + 1;
  int max_scroll = std::max(0, static_cast<int>(rows.size()) - height_);
  scroll_ = std::clamp(scroll_, 0, max_scroll);
}

// Moves by display rows, so a wrapped line takes several steps. Beyond the first or last row the
// cursor goes to the start or end of its line. The caller sets the scroll afterwards.
void TextArea::MoveVertical(int delta) {
  auto rows = Layout(width_);
  Point p = CursorCell(rows);
  int target = p.row + delta;
  if (target < 0) {
    col_ = 0;
    return;
  }
  if (target >= static_cast<int>(rows.size())) {
    col_ = lines_[static_cast<size_t>(row_)].size();
    return;
  }
  const DisplayRow& d = rows[static_cast<size_t>(target)];
  const std::string& line = lines_[static_cast<size_t>(d.line)];
  row_ = d.line;
  col_ = d.begin;
  int x = 0;
  for (const auto& c : Clusters(std::string_view(line).substr(d.begin, d.end - d.begin))) {
    // Stops before a cluster that would pass the old column, so the cursor never lands inside a
    // wide one.
    if (x + c.width > p.col) break;
    x += c.width;
    col_ = d.begin + c.end;
  }
}

Cmd TextArea::Update(const Msg& msg) {
  if (!focused_) return {};
  // Pastes and plain characters return early because InsertString has already set the scroll.
  if (const auto* paste = std::any_cast<Paste>(&msg)) {
    InsertString(paste->text);
    return {};
  }
  const auto* key = std::any_cast<Key>(&msg);
  if (key == nullptr) return {};
  // This reference is stale once InsertString or an erase has changed `lines_`, so the branches do
  // not use it after that.
  std::string& line = lines_[static_cast<size_t>(row_)];
  const std::string name = key->String();
  if (key->type == KeyType::kRune && !key->alt) {
    InsertString(key->text);
    return {};
  }
  if (name == "space") {
    InsertString(" ");
  } else if (name == "enter") {
    InsertString("\n");
  } else if (name == "backspace" || name == "ctrl+h") {
    if (col_ > 0) {
      size_t p = PrevBoundary(line, col_);
      line.erase(p, col_ - p);
      col_ = p;
    } else if (row_ > 0) {
      // The text is moved out before its line is erased, then joined to the line above. At the
      // very start of the value nothing happens.
      std::string rest = std::move(line);
      lines_.erase(lines_.begin() + row_);
      --row_;
      col_ = lines_[static_cast<size_t>(row_)].size();
      lines_[static_cast<size_t>(row_)] += rest;
    }
  } else if (name == "delete") {
    if (col_ < line.size()) {
      line.erase(col_, NextBoundary(line, col_) - col_);
    } else if (row_ + 1 < static_cast<int>(lines_.size())) {
      line += lines_[static_cast<size_t>(row_ + 1)];
      lines_.erase(lines_.begin() + row_ + 1);
    }
  } else if (name == "left" || name == "ctrl+b") {
    if (col_ > 0) {
      col_ = PrevBoundary(line, col_);
    } else if (row_ > 0) {
      --row_;
      col_ = lines_[static_cast<size_t>(row_)].size();
    }
  } else if (name == "right" || name == "ctrl+f") {
    if (col_ < line.size()) {
      col_ = NextBoundary(line, col_);
    } else if (row_ + 1 < static_cast<int>(lines_.size())) {
      ++row_;
      col_ = 0;
    }
  } else if (name == "alt+left" || name == "ctrl+left" || name == "alt+b") {
    col_ = WordLeft(line, col_);
  } else if (name == "alt+right" || name == "ctrl+right" || name == "alt+f") {
    col_ = WordRight(line, col_);
  } else if (name == "up") {
    MoveVertical(-1);
  } else if (name == "down") {
    MoveVertical(1);
  } else if (name == "home" || name == "ctrl+a") {
    col_ = 0;
  } else if (name == "end" || name == "ctrl+e") {
    col_ = line.size();
  } else if (name == "ctrl+u") {
    line.erase(0, col_);
    col_ = 0;
  } else if (name == "ctrl+k") {
    // Cuts to the end of this line only; the line break after it stays.
    line.erase(col_);
  } else if (name == "ctrl+w" || name == "alt+backspace") {
    size_t p = WordLeft(line, col_);
    line.erase(p, col_ - p);
    col_ = p;
  }
  ScrollToCursor(Layout(width_));
  return {};
}

Block TextArea::View() const {
  Block b;
  b.width = width_;
  // The placeholder shows only for a single empty line; a lone line break is already a value.
  if (lines_.size() == 1 && lines_[0].empty() && !placeholder_.empty()) {
    Row r = TextRow(Neutralise(placeholder_), placeholder_look_);
    ClipRow(r, width_);
    b.rows.push_back(std::move(r));
  } else {
    auto rows = Layout(width_);
    for (int i = scroll_; i < static_cast<int>(rows.size()) && i < scroll_ + height_; ++i) {
      const DisplayRow& d = rows[static_cast<size_t>(i)];
      std::string_view part = std::string_view(lines_[static_cast<size_t>(d.line)]).substr(d.begin, d.end - d.begin);
      Row r = TextRow(Neutralise(part), text_look_);
      // Layout can leave a cluster wider than the area on its own row, and this cuts it to fit.
      ClipRow(r, width_);
      b.rows.push_back(std::move(r));
    }
  }
  while (b.Height() < height_) b.rows.emplace_back();
  return b;
}

std::optional<Point> TextArea::CursorPosition() const {
  if (!focused_) return std::nullopt;
  Point p = CursorCell(Layout(width_));
  // CursorCell counts from the first row of the value, so the scroll is taken off to get a place
  // inside the area.
  p.row -= scroll_;
  if (p.row < 0 || p.row >= height_) return std::nullopt;
  return p;
}

}  // namespace quorvane::tui::kit
