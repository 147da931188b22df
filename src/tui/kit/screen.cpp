#include "tui/kit/screen.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "tui/kit/text.hpp"

namespace quorvane::tui::kit {
namespace {

void ColourParams(std::string& p, const Color& c, bool bg) {
  if (!p.empty()) p += ';';
  switch (c.kind) {
    case Color::Kind::kIndex:
      if (c.r < 8) p += std::to_string((bg ? 40 : 30) + c.r);
      else if (c.r < 16) p += std::to_string((bg ? 100 : 90) + c.r - 8);
      else p += fmt::format("{};5;{}", bg ? 48 : 38, c.r);
      break;
    case Color::Kind::kRGB:
      p += fmt::format("{};2;{};{};{}", bg ? 48 : 38, c.r, c.g, c.b);
      break;
    case Color::Kind::kNone:
      p += bg ? "49" : "39";
      break;
  }
}

void AttrParams(std::string& p, uint8_t attrs) {
  static constexpr std::pair<uint8_t, const char*> kCodes[] = {
      {kBold, "1"}, {kFaint, "2"}, {kItalic, "3"}, {kUnderline, "4"}, {kReverse, "7"}, {kStrike, "9"}};
  for (auto [bit, code] : kCodes) {
    if (attrs & bit) {
      if (!p.empty()) p += ';';
      p += code;
    }
  }
}

// A row's first column from which every cell is a plain blank.
int BlankTail(const Frame& f, int row) {
  int c = f.width;
  while (c > 0) {
    const Cell& cell = f.At(row, c - 1);
    if (!cell.IsBlank() || !cell.style.IsPlain()) break;
    --c;
  }
  return c;
}

}  // namespace

std::string SgrTransition(const CellStyle& from, const CellStyle& to) {
  if (from == to) return "";
  std::string p;
  bool reset = (from.attrs & ~to.attrs) != 0 || (from.fg.IsSet() && !to.fg.IsSet()) ||
               (from.bg.IsSet() && !to.bg.IsSet());
  if (reset) {
    p = "0";
    AttrParams(p, to.attrs);
    if (to.fg.IsSet()) ColourParams(p, to.fg, false);
    if (to.bg.IsSet()) ColourParams(p, to.bg, true);
  } else {
    AttrParams(p, static_cast<uint8_t>(to.attrs & ~from.attrs));
    if (to.fg != from.fg) ColourParams(p, to.fg, false);
    if (to.bg != from.bg) ColourParams(p, to.bg, true);
  }
  return "\x1b[" + p + "m";
}

Frame Frame::FromBlock(const Block& b, int width, int height, std::optional<Point> cursor, std::string title) {
  Frame f;
  f.width = std::max(0, width);
  f.height = std::max(0, height);
  f.cells.assign(static_cast<size_t>(f.width) * static_cast<size_t>(f.height), Cell{});
  int skip = std::max(0, b.Height() - f.height);
  for (int r = 0; r < f.height && r + skip < b.Height(); ++r) {
    Row row = b.rows[static_cast<size_t>(r + skip)];
    ClipRow(row, f.width);
    std::copy(row.begin(), row.end(), f.cells.begin() + static_cast<long>(r * f.width));
  }
  if (cursor) {
    cursor->row -= skip;
    if (cursor->row >= 0 && cursor->row < f.height && cursor->col >= 0 && cursor->col < f.width) {
      f.cursor = cursor;
    }
  }
  f.title = std::move(title);
  return f;
}

void FrameWriter::MoveTo(std::string& out, int row, int col) {
  if (at_ && *at_ == Point{row, col}) return;
  if (at_ && at_->row == row && col == 0) {
    out += '\r';
  } else if (at_ && at_->row == row && col > at_->col) {
    int n = col - at_->col;
    out += n == 1 ? "\x1b[C" : fmt::format("\x1b[{}C", n);
  } else {
    out += fmt::format("\x1b[{};{}H", row + 1, col + 1);
  }
  at_ = Point{row, col};
}

void FrameWriter::Pen(std::string& out, const CellStyle& st) {
  if (!pen_known_) {
    out += SgrTransition(CellStyle{.attrs = 0xFF}, st);  // forces a full reset
    pen_ = st;
    pen_known_ = true;
    return;
  }
  out += SgrTransition(pen_, st);
  pen_ = st;
}

void FrameWriter::Put(std::string& out, const Cell& c, int width) {
  if (c.width == 0) return;  // drawn with its wide cell
  Pen(out, c.style);
  // Cells hold neutral clusters; anything else would be a fault upstream, shown as "�".
  if (IsNeutral(c.text) && c.text.find('\n') == std::string::npos && !c.text.empty()) {
    out += c.text;
  } else {
    out += "\xEF\xBF\xBD";
  }
  int col = at_ ? at_->col + c.width : 0;
  // Writing the last column leaves the cursor in a state terminals disagree about.
  if (!at_ || col >= width) {
    at_.reset();
  } else {
    at_->col = col;
  }
}

std::string FrameWriter::Render(const Frame& next) {
  std::string out;
  const bool full = !have_prev_ || prev_.width != next.width || prev_.height != next.height;
  if (full) {
    out += "\x1b[0m\x1b[H\x1b[2J";
    pen_ = {};
    pen_known_ = true;
    at_ = Point{0, 0};
    for (int r = 0; r < next.height; ++r) {
      int tail = BlankTail(next, r);
      for (int c = 0; c < tail; ++c) {
        const Cell& cell = next.At(r, c);
        if (cell.width == 0) continue;
        MoveTo(out, r, c);
        Put(out, cell, next.width);
      }
    }
  } else {
    for (int r = 0; r < next.height; ++r) {
      int tail = BlankTail(next, r);
      int prev_tail = BlankTail(prev_, r);
      int c = 0;
      while (c < next.width) {
        if (next.At(r, c) == prev_.At(r, c)) {
          ++c;
          continue;
        }
        if (c >= tail) {
          // The rest of the row is blank now: erase it in one go.
          if (c < prev_tail) {
            MoveTo(out, r, c);
            Pen(out, CellStyle{});
            out += "\x1b[K";
          }
          break;
        }
        int start = c;
        // A wide cluster is drawn whole: start at its first cell, also when a wide
        // cluster of the previous frame is being overwritten in its second cell.
        for (int k = 0; k < 2 && start > 0 && (next.At(r, start).width == 0 || prev_.At(r, start).width == 0); ++k) {
          --start;
        }
        // Extend the run over changed cells and short stretches of equal ones, which
        // cost less to rewrite than to jump over.
        int end = c + 1;  // one past the last changed cell of the run
        int same = 0;
        for (int probe = c + 1; probe < tail; ++probe) {
          if (next.At(r, probe) == prev_.At(r, probe)) {
            if (++same > 4) break;
          } else {
            same = 0;
            end = probe + 1;
          }
        }
        // A wide cluster whose first cell ends the run is drawn whole, and so is the
        // old wide cluster right after it, whose second cell would be left behind.
        while (end < next.width && (next.At(r, end).width == 0 || prev_.At(r, end).width == 0)) ++end;
        for (int k = start; k < end; ++k) {
          const Cell& cell = next.At(r, k);
          if (cell.width == 0) continue;
          MoveTo(out, r, k);
          Put(out, cell, next.width);
        }
        c = end;
      }
    }
  }

  if (next.title != title_ && !next.title.empty()) {
    std::string t = Neutralise(next.title);
    std::replace(t.begin(), t.end(), '\n', ' ');
    out += "\x1b]0;" + t + "\x07";
    title_ = next.title;
  }
  if (next.cursor) {
    MoveTo(out, next.cursor->row, next.cursor->col);
    if (!cursor_shown_) out += "\x1b[?25h";
    cursor_shown_ = true;
  } else if (cursor_shown_ || full) {
    out += "\x1b[?25l";
    cursor_shown_ = false;
  }
  prev_ = next;
  have_prev_ = true;
  return out;
}

std::string MouseReporting(bool on) { return on ? "\x1b[?1002h\x1b[?1006h" : "\x1b[?1002l\x1b[?1006l"; }

std::string EnterScreen(const ScreenModes& m) {
  std::string s = "\x1b[22;0t";  // keep the window title to put back later
  if (m.alt_screen) s += "\x1b[?1049h";
  if (m.bracketed_paste) s += "\x1b[?2004h";
  if (m.mouse) s += MouseReporting(true);
  s += "\x1b[?25l";
  return s;
}

std::string LeaveScreen(const ScreenModes& m) {
  std::string s;
  if (m.mouse) s += MouseReporting(false);
  if (m.bracketed_paste) s += "\x1b[?2004l";
  s += "\x1b[0m\x1b[?25h";
  if (m.alt_screen) s += "\x1b[?1049l";
  s += "\x1b[23;0t";
  return s;
}

}  // namespace quorvane::tui::kit
