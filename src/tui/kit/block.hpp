// Styled cells and blocks of them: what every widget and view of a full-screen program
// draws, before the frame writer turns the screen into bytes. A Block is rows of
// cells; a cell holds one grapheme cluster, the cells it fills and its look. A wide
// cluster (two cells) is a cell of width 2 followed by a continuation cell of width 0,
// so a cell's index in its row is its column.
//
//   auto title = kit::Text("Quorvane dev", {.fg = kit::Color::Parse("#5EEAD4"), .attrs = kit::kBold});
//   auto row = kit::JoinHorizontal(kit::VAlign::kTop, {&mark, &gap, &body});
//   auto page = kit::JoinVertical(kit::HAlign::kLeft, {&header, &row});
//
// Rows may be shorter than the block's width: the missing cells are blanks without a
// look of their own. Text from outside reaches cells only through Text and StyledText,
// which neutralise it (kit/text.hpp), so no cell ever holds a control character.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::tui::kit {

// A colour of the terminal: none (the terminal's own), an index of the 256-colour
// palette, or 24-bit.
struct Color {
  enum class Kind : uint8_t { kNone, kIndex, kRGB };
  Kind kind = Kind::kNone;
  uint8_t r = 0, g = 0, b = 0;  // kIndex keeps the index in r

  // "#RRGGBB" (24-bit) or a decimal index "0".."255"; anything else is none.
  static Color Parse(std::string_view text);
  static Color Index(uint8_t i) { return {Kind::kIndex, i, 0, 0}; }
  static Color RGB(uint8_t r, uint8_t g, uint8_t b) { return {Kind::kRGB, r, g, b}; }
  bool IsSet() const { return kind != Kind::kNone; }
  // The text Parse reads ("#E6EAF0", "245"); empty for none.
  std::string ToString() const;
  bool operator==(const Color&) const = default;
};

enum Attr : uint8_t {
  kBold = 1,
  kFaint = 2,
  kItalic = 4,
  kUnderline = 8,
  kReverse = 16,
  kStrike = 32,
};

// The look of one cell.
struct CellStyle {
  Color fg, bg;
  uint8_t attrs = 0;
  bool operator==(const CellStyle&) const = default;
  bool IsPlain() const { return !fg.IsSet() && !bg.IsSet() && attrs == 0; }
  // This look with the colours it leaves unset taken from `outer`, and outer's
  // attributes added.
  CellStyle Under(const CellStyle& outer) const;
};

struct Cell {
  std::string text = " ";  // one grapheme cluster; empty in a continuation cell
  uint8_t width = 1;       // 1, 2, or 0 for the continuation of a wide cell
  CellStyle style;
  bool operator==(const Cell&) const = default;
  bool IsBlank() const { return width == 1 && text == " "; }
};

using Row = std::vector<Cell>;

struct Block {
  int width = 0;          // columns; no row is wider
  std::vector<Row> rows;  // a row may be shorter: the rest is blank

  int Height() const { return static_cast<int>(rows.size()); }
  bool Empty() const { return rows.empty(); }
  // The cell at a place, a plain blank where the row is short.
  const Cell& At(int row, int col) const;
  // Appends a row (cut at the width when it is wider, widening nothing).
  void AddRow(Row row);
  // Recomputes the width from the rows.
  void FitWidth();
};

// Cells of one line of neutral text (no line break), each with `style`.
Row TextRow(std::string_view text, const CellStyle& style = {});
// Columns a row fills.
int RowWidth(const Row& row);

// The text split at line breaks, neutralised, one row per line.
Block Text(std::string_view text, const CellStyle& style = {});
// Like Text, but SGR sequences that set or reset bold, faint, italic, underline,
// reverse, strike-through and colours (ESC [ … m) become the cells' look, starting
// from `base`. Every other escape sequence, and every control character, is shown
// as text (neutralised).
Block StyledText(std::string_view text, const CellStyle& base = {});

// Cuts a row to `width` columns; a wide cell that would be split becomes a blank.
void ClipRow(Row& row, int width);
// Pads a row with blanks of `style` to `width` columns.
void PadRow(Row& row, int width, const CellStyle& style = {});

enum class HAlign { kLeft, kCenter, kRight };
enum class VAlign { kTop, kMiddle, kBottom };

// Blocks side by side; shorter blocks are padded to the tallest by `align`, and every
// block keeps its own width.
Block JoinHorizontal(VAlign align, std::initializer_list<const Block*> blocks);
Block JoinHorizontal(VAlign align, const std::vector<const Block*>& blocks);
// Blocks one under another; narrower blocks are placed in the widest by `align`.
Block JoinVertical(HAlign align, std::initializer_list<const Block*> blocks);
Block JoinVertical(HAlign align, const std::vector<const Block*>& blocks);
// Puts `below`'s rows under `dst`'s, left-aligned, widening `dst` to the wider of the two.
void AppendBelow(Block& dst, Block below);

// The rows' text without looks, one line each, trailing blanks kept to the width.
std::string PlainText(const Block& b);
// A readable dump for golden files: the size, every row between bars, then the looks
// as runs of cells per row ("  3  2-14 fg=#5EEAD4 bold"); plain cells are not listed.
std::string Dump(const Block& b);
// "fg=#E6EAF0 bg=236 bold italic"; empty for a plain look.
std::string Describe(const CellStyle& s);

}  // namespace quorvane::tui::kit
