/*
 * Replays terminal output onto a grid of cells and keeps the first thing it can't interpret in
 * `error`. Feed splits the bytes into control sequences, titles, carriage returns and runs of
 * text; Csi moves the cursor, erases or changes the pen, and Put writes text clusters with that
 * pen. The grid, cursor, pen and pending wrap last from one Feed to the next, so frames build on
 * each other, but a sequence must be complete within one call. Diff then compares the result with
 * the intended frame, so a test should check `error` as well as Diff.
 */
#include "screen_emulator.hpp"

#include <charconv>

#include <fmt/core.h>

#include "tui/kit/text.hpp"

namespace quorvane::test {

using tui::kit::Cell;
using tui::kit::CellStyle;
using tui::kit::Color;

ScreenEmulator::ScreenEmulator(int width, int height)
    : width_(width), height_(height), cells_(static_cast<size_t>(width * height)) {}

// The right half of a wide cluster has empty text and adds nothing, while erased cells add a
// blank. The result can thus be padded at the end, and its length is not a column count.
std::string ScreenEmulator::RowText(int row) const {
  std::string s;
  for (int c = 0; c < width_; ++c) s += At(row, c).text;
  return s;
}

// Goes by the emulator's size, so the frame should have the same width and height. The first
// difference found is returned, cells before cursor.
std::string ScreenEmulator::Diff(const tui::kit::Frame& f) const {
  for (int r = 0; r < height_; ++r) {
    for (int c = 0; c < width_; ++c) {
      const Cell& want = f.At(r, c);
      const Cell& got = At(r, c);
      // A plain blank is a plain blank whatever the pen was for erased cells.
      if (want.IsBlank() && want.style.IsPlain() && got.IsBlank() && got.style.IsPlain()) continue;
      if (!(want == got)) {
        return fmt::format("cell {},{}: want {:?} [{}] got {:?} [{}]", r, c, want.text,
                           tui::kit::Describe(want.style), got.text, tui::kit::Describe(got.style));
      }
    }
  }
  if (f.cursor.has_value() != cursor_visible) return "cursor visibility differs";
  if (f.cursor && !(*f.cursor == cursor)) {
    return fmt::format("cursor at {},{} want {},{}", cursor.row, cursor.col, f.cursor->row, f.cursor->col);
  }
  return "";
}

// Writes one cluster of one or two cells at the cursor and moves on, keeping the rule that a cell
// of width 2 is followed by its empty half of width 0.
void ScreenEmulator::Put(std::string_view cluster, int w) {
  // Writing the last column leaves the wrap pending, and only the next cluster carries it out. On
  // the bottom row nothing scrolls: the text goes on at column 0 of the same row.
  if (wrap_pending_) {
    wrap_pending_ = false;
    cursor.col = 0;
    if (cursor.row + 1 < height_) ++cursor.row;
  }
  if (cursor.col + w > width_) {
    if (error.empty()) error = fmt::format("wide cluster at the last column {},{}", cursor.row, cursor.col);
    return;
  }
  auto& base = cells_[static_cast<size_t>(cursor.row * width_ + cursor.col)];
  // Overwriting half of a wide cluster blanks its other half, as terminals do.
  if (base.width == 0 && cursor.col > 0) cells_[static_cast<size_t>(cursor.row * width_ + cursor.col - 1)] = Cell{};
  if (base.width == 2 && cursor.col + 1 < width_) cells_[static_cast<size_t>(cursor.row * width_ + cursor.col + 1)] = Cell{};
  base = Cell{std::string(cluster), static_cast<uint8_t>(w), pen_};
  if (w == 2) {
    auto& next = cells_[static_cast<size_t>(cursor.row * width_ + cursor.col + 1)];
    // The new right half may land on the start of another wide cluster, whose own right half would
    // be left over. With one at columns 1 and 2, writing a wide cluster at column 0 blanks column
    // 2.
    if (next.width == 2 && cursor.col + 2 < width_) cells_[static_cast<size_t>(cursor.row * width_ + cursor.col + 2)] = Cell{};
    next = Cell{"", 0, pen_};
  }
  cursor.col += w;
  // In a grid of 12 columns, a narrow cluster at column 11 moves the cursor to 12; it is put back
  // to 11 with the wrap pending.
  if (cursor.col >= width_) {
    cursor.col = width_ - 1;
    wrap_pending_ = true;
  }
}

namespace {
// Splits at semicolons and reads a missing number as 0: "2;1" gives 2 and 1, ";5" gives 0 and 5,
// and "" gives a single 0. The result is never empty, so Csi can read n[0] without a check.
std::vector<int> Nums(std::string_view p) {
  std::vector<int> out;
  size_t i = 0;
  while (true) {
    size_t j = p.find(';', i);
    std::string_view part = p.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    int v = 0;
    if (!part.empty()) std::from_chars(part.data(), part.data() + part.size(), v);
    out.push_back(v);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}
}  // namespace

void ScreenEmulator::Csi(std::string_view params, char final) {
  auto fail = [&] {
    if (error.empty()) error = fmt::format("unknown CSI {:?} {}", std::string(params), final);
  };
  if (params == "?25" && final == 'h') {
    cursor_visible = true;
    return;
  }
  if (params == "?25" && final == 'l') {
    cursor_visible = false;
    return;
  }
  if (!params.empty() && params[0] == '?') return fail();
  auto n = Nums(params);
  switch (final) {
    case 'H':
      wrap_pending_ = false;
      // Positions count from 1 on the wire and from 0 here, and a missing or zero number means 1:
      // "2;1" is row 1, column 0.
      cursor.row = std::max(1, n[0]) - 1;
      cursor.col = std::max(1, n.size() > 1 ? n[1] : 1) - 1;
      if (cursor.row >= height_ || cursor.col >= width_) fail();
      return;
    case 'C':
      wrap_pending_ = false;
      cursor.col = std::min(width_ - 1, cursor.col + std::max(1, n[0]));
      return;
    case 'J':
      if (n[0] != 2) return fail();
      // Erased cells take only the pen's background, not its other looks. A writer that wants
      // plain blanks has to reset the pen first. The cursor stays where it is.
      for (auto& c : cells_) c = Cell{" ", 1, CellStyle{.bg = pen_.bg}};
      ++full_clears;
      return;
    case 'K':
      if (n[0] != 0) return fail();
      for (int c = cursor.col; c < width_; ++c) cells_[static_cast<size_t>(cursor.row * width_ + c)] = Cell{" ", 1, CellStyle{.bg = pen_.bg}};
      return;
    case 'm': {
      // Numbers apply from left to right, so in "0;1" the reset comes first and bold stays.
      for (size_t i = 0; i < n.size(); ++i) {
        int v = n[i];
        if (v == 0) pen_ = {};
        else if (v == 1) pen_.attrs |= tui::kit::kBold;
        else if (v == 2) pen_.attrs |= tui::kit::kFaint;
        else if (v == 3) pen_.attrs |= tui::kit::kItalic;
        else if (v == 4) pen_.attrs |= tui::kit::kUnderline;
        else if (v == 7) pen_.attrs |= tui::kit::kReverse;
        else if (v == 9) pen_.attrs |= tui::kit::kStrike;
        else if (v == 39) pen_.fg = {};
        else if (v == 49) pen_.bg = {};
        else if ((v == 38 || v == 48) && i + 1 < n.size()) {
          Color col;
          // The numbers that belong to the colour are skipped; otherwise the 5 and 236 of
          // "48;5;236" would be read as looks of their own.
          if (n[i + 1] == 5 && i + 2 < n.size()) {
            col = Color::Index(static_cast<uint8_t>(n[i + 2]));
            i += 2;
          } else if (n[i + 1] == 2 && i + 4 < n.size()) {
            col = Color::RGB(static_cast<uint8_t>(n[i + 2]), static_cast<uint8_t>(n[i + 3]), static_cast<uint8_t>(n[i + 4]));
            i += 4;
          } else {
            return fail();
          }
          (v == 38 ? pen_.fg : pen_.bg) = col;
        } else if (v >= 30 && v <= 37) pen_.fg = Color::Index(static_cast<uint8_t>(v - 30));
        else if (v >= 90 && v <= 97) pen_.fg = Color::Index(static_cast<uint8_t>(v - 82));
        else if (v >= 40 && v <= 47) pen_.bg = Color::Index(static_cast<uint8_t>(v - 40));
        else if (v >= 100 && v <= 107) pen_.bg = Color::Index(static_cast<uint8_t>(v - 92));
        else return fail();
      }
      return;
    }
    default:
      fail();
  }
}

void ScreenEmulator::Feed(std::string_view b) {
  size_t i = 0;
  while (i < b.size()) {
    auto c = static_cast<unsigned char>(b[i]);
    if (c == 0x1b) {
      if (i + 1 < b.size() && b[i + 1] == '[') {
        // The first byte from 0x40 to 0x7e ends the sequence; what stands before it is passed on
        // as parameters.
        size_t j = i + 2;
        while (j < b.size() && (static_cast<unsigned char>(b[j]) < 0x40 || static_cast<unsigned char>(b[j]) > 0x7e)) ++j;
        if (j >= b.size()) {
          if (error.empty()) error = "unfinished CSI";
          return;
        }
        Csi(b.substr(i + 2, j - i - 2), b[j]);
        i = j + 1;
        continue;
      }
      if (i + 1 < b.size() && b[i + 1] == ']') {
        size_t j = b.find('\x07', i);
        if (j == std::string_view::npos) {
          if (error.empty()) error = "unfinished OSC";
          return;
        }
        std::string_view body = b.substr(i + 2, j - i - 2);
        if (body.substr(0, 2) != "0;") {
          if (error.empty()) error = "unknown OSC";
        } else {
          title = std::string(body.substr(2));
          if (!tui::kit::IsNeutral(title) && error.empty()) error = "title with control characters";
        }
        i = j + 1;
        continue;
      }
      if (error.empty()) error = "lone ESC";
      ++i;
      continue;
    }
    if (c == '\r') {
      wrap_pending_ = false;
      cursor.col = 0;
      ++i;
      continue;
    }
    // A line feed counts as an error too: rows are expected to be reached by cursor moves.
    if (c < 0x20 || c == 0x7f) {
      if (error.empty()) error = fmt::format("control byte {:#x}", c);
      ++i;
      continue;
    }
    // Bytes from 0x80 up belong to the run, so UTF-8 text reaches the grapheme splitter whole.
    size_t j = i;
    while (j < b.size() && static_cast<unsigned char>(b[j]) >= 0x20 && b[j] != 0x7f) ++j;
    if (!tui::kit::IsNeutral(b.substr(i, j - i)) && error.empty()) error = "C1 control in text";
    tui::kit::ForEachGrapheme(b.substr(i, j - i), [&](const tui::kit::Grapheme& g) { Put(g.text, g.width); });
    i = j;
  }
}

}  // namespace quorvane::test
