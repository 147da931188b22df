/*
 * Turns text or a block into a finished block: wrapped, padded, coloured and framed. The text
 * forms of Render build a block and hand it to Render(const Block&), which works out the text
 * area, calls Wrap when the content is too wide, sets each row between its padding and puts the
 * border on last. Wrap sends only the rows that are too wide through WrapRow. Rows may stay
 * shorter than the block's width while no background is set; the border step fills them.
 */
#include "tui/kit/style.hpp"

#include <algorithm>

namespace quorvane::tui::kit {
namespace {

// Wraps one row into `out`.
void WrapRow(const Row& row, int width, std::vector<Row>& out) {
  size_t start = 0;
  const size_t n = row.size();
  // An empty row still gives one line, so blank lines are kept.
  if (n == 0) {
    out.emplace_back();
    return;
  }
  while (start < n) {
    if (n - start <= static_cast<size_t>(width)) {
      out.emplace_back(row.begin() + static_cast<long>(start), row.end());
      return;
    }
    size_t limit = start + static_cast<size_t>(width);  // first column that does not fit
    // The last blank at or before the limit breaks the line there.
    size_t brk = std::string::npos;
    // The search begins one column past the line, because a blank there is dropped anyway: at
    // width 5, "hello world" breaks at column 5 into "hello" and "world". It stops short of
    // `start`, where a break would give an empty line.
    for (size_t c = limit + 1; c-- > start + 1;) {
      if (c < n && row[c].IsBlank()) {
        brk = c;
        break;
      }
    }
    if (brk != std::string::npos) {
      out.emplace_back(row.begin() + static_cast<long>(start), row.begin() + static_cast<long>(brk));
      start = brk + 1;
      continue;
    }
    // No blank: break between clusters, never inside a wide one.
    size_t end = limit;
    // A cell of width 0 is the second half of a wide cluster, so the break moves back one cell to
    // keep the halves together.
    if (end < n && row[end].width == 0) --end;
    // Taking both cells keeps the loop moving; with `end` equal to `start` it would never finish.
    if (end == start) end = start + 2;  // a wide cluster on a one-column line
    end = std::min(end, n);
    Row piece(row.begin() + static_cast<long>(start), row.begin() + static_cast<long>(end));
    ClipRow(piece, width);
    out.push_back(std::move(piece));
    start = end;
  }
}

}  // namespace

const Border& RoundedBorder() {
  static const Border b{"─", "─", "│", "│", "╭", "╮", "╰", "╯"};
  return b;
}

const Border& SquareBorder() {
  static const Border b{"─", "─", "│", "│", "┌", "┐", "└", "┘"};
  return b;
}

Style& Style::Padding(int top, int right, int bottom, int left) {
  pad_top_ = std::max(0, top);
  pad_right_ = std::max(0, right);
  pad_bottom_ = std::max(0, bottom);
  pad_left_ = std::max(0, left);
  return *this;
}

// This sets the edge colour as well, so a call without `fg` clears a colour given earlier through
// BorderForeground.
Style& Style::SetBorder(const Border& b, Color fg) {
  has_border_ = true;
  border_ = b;
  border_fg_ = fg;
  return *this;
}

Block Style::Render(std::string_view text) const { return Render(Text(text)); }

Block Style::RenderStyled(std::string_view text) const { return Render(StyledText(text)); }

Block Wrap(const Block& b, int width) {
  if (width < 1) width = 1;
  Block out;
  for (const Row& r : b.rows) {
    if (RowWidth(r) <= width) {
      out.rows.push_back(r);
    } else {
      WrapRow(r, width, out.rows);
    }
  }
  out.FitWidth();
  return out;
}

Block Style::Render(const Block& content) const {
  int area = content.width;
  Block body = content;
  if (width_ > 0) {
    // With a width of 78 and one column of padding on each side, the area is 76 and `inner` is 78;
    // a border then makes 80.
    area = std::max(0, width_ - pad_left_ - pad_right_);
    if (content.width > area) body = Wrap(content, area);
  }
  const int inner = area + pad_left_ + pad_right_;
  const CellStyle pad_look{.bg = look_.bg};
  Block out;
  out.width = inner;
  auto blank_row = [&] {
    Row r;
    if (look_.bg.IsSet()) PadRow(r, inner, pad_look);
    return r;
  };
  for (int i = 0; i < pad_top_; ++i) out.rows.push_back(blank_row());
  for (Row& src : body.rows) {
    // When the padding takes the whole width the area is 0, yet Wrap still makes one-column lines.
    // The cut keeps `free` from going negative.
    ClipRow(src, area);
    int free = area - RowWidth(src);
    int before = 0;
    // An odd remainder goes to the right: 5 free columns give 2 before the text and 3 after.
    if (align_ == HAlign::kCenter) before = free / 2;
    if (align_ == HAlign::kRight) before = free;
    Row r;
    r.reserve(static_cast<size_t>(inner));
    PadRow(r, pad_left_ + before, pad_look);
    for (Cell& c : src) {
      c.style = c.style.Under(look_);
      r.push_back(std::move(c));
    }
    // Cells past the text take the look too when it has a background, so the block
    // reads as one area; without one, a short row stays short.
    if (look_.bg.IsSet()) PadRow(r, inner, pad_look);
    out.rows.push_back(std::move(r));
  }
  for (int i = 0; i < pad_bottom_; ++i) out.rows.push_back(blank_row());
  if (!has_border_) return out;

  const CellStyle edge{.fg = border_fg_};
  Block framed;
  framed.width = inner + 2;
  auto line = [&](const std::string& left, const std::string& mid, const std::string& right) {
    Row r;
    r.push_back(Cell{left, 1, edge});
    for (int i = 0; i < inner; ++i) r.push_back(Cell{mid, 1, edge});
    r.push_back(Cell{right, 1, edge});
    return r;
  };
  framed.rows.push_back(line(border_.top_left, border_.top, border_.top_right));
  for (Row& r : out.rows) {
    Row fr;
    fr.reserve(static_cast<size_t>(inner + 2));
    fr.push_back(Cell{border_.left, 1, edge});
    // Rows without a background can be short here; filling them lines up the right edge.
    PadRow(r, inner, pad_look);
    fr.insert(fr.end(), r.begin(), r.end());
    fr.push_back(Cell{border_.right, 1, edge});
    framed.rows.push_back(std::move(fr));
  }
  framed.rows.push_back(line(border_.bottom_left, border_.bottom, border_.bottom_right));
  return framed;
}

}  // namespace quorvane::tui::kit
