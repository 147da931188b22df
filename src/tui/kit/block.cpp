/*
 * Turns text into rows of styled terminal cells and places such blocks beside or below one
 * another. Text and StyledText neutralise their input, split it into lines and pass the pieces to
 * a shared grapheme loop that keeps a cell's index equal to its column. The joins rely on this:
 * they pad a row to a column and append cells. Short rows are stored as they are, and At supplies
 * the missing cells when PlainText and Dump read a block back. Width is a separate field, so code
 * that pushes rows directly must update it too.
 */
#include "tui/kit/block.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/core.h>

#include "tui/kit/text.hpp"

namespace quorvane::tui::kit {
namespace {

const Cell kBlank{};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A cluster of width 2 is followed by an empty cell of width 0, so the next cluster lands at the
// right index. The empty text lets PlainText join cell texts and still print the cluster once.
void AppendGraphemes(Row& row, std::string_view text, const CellStyle& style) {
  ForEachGrapheme(text, [&](const Grapheme& g) {
    row.push_back(Cell{std::string(g.text), static_cast<uint8_t>(g.width), style});
    if (g.width == 2) row.push_back(Cell{"", 0, style});
  });
}

// Applies one SGR parameter list to `st`; false when a parameter is not one of ours.
bool ApplySGR(std::string_view params, CellStyle& st, const CellStyle& base) {
  std::vector<int> ps;
  size_t i = 0;
  if (params.empty()) ps.push_back(0);
  while (i < params.size()) {
    size_t j = params.find(';', i);
    if (j == std::string_view::npos) j = params.size();
    std::string_view p = params.substr(i, j - i);
    int v = 0;
    // An empty parameter between semicolons counts as 0: "1;;4" becomes 1, 0, 4, which sets bold,
    // returns to the base look and then underlines.
    if (p.empty()) {
      v = 0;
    } else {
      auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
      if (ec != std::errc() || ptr != p.data() + p.size() || v > 255) return false;
    }
    ps.push_back(v);
    i = j + 1;
    if (j == params.size()) break;
  }
  // Changes gather in a copy and reach `st` only after every parameter was accepted, so a refused
  // list leaves the look untouched.
  CellStyle next = st;
  for (size_t k = 0; k < ps.size(); ++k) {
    int v = ps[k];
    // Reads the rest of an extended colour and leaves k on its last parameter, so the loop's ++k
    // reaches the next one. In "38;5;208;1", k goes from 0 to 2, the colour becomes index 208, and
    // the 1 is then read as bold. A list that ends too early returns false.
    auto colour = [&](Color& c) -> bool {
      if (k + 1 < ps.size() && ps[k + 1] == 5 && k + 2 < ps.size()) {
        c = Color::Index(static_cast<uint8_t>(ps[k + 2]));
        k += 2;
        return true;
      }
      if (k + 1 < ps.size() && ps[k + 1] == 2 && k + 4 < ps.size()) {
        c = Color::RGB(static_cast<uint8_t>(ps[k + 2]), static_cast<uint8_t>(ps[k + 3]),
                       static_cast<uint8_t>(ps[k + 4]));
        k += 4;
        return true;
      }
      return false;
    };
    switch (v) {
      case 0: next = base; break;
      case 1: next.attrs |= kBold; break;
      case 2: next.attrs |= kFaint; break;
      case 3: next.attrs |= kItalic; break;
      case 4: next.attrs |= kUnderline; break;
      case 7: next.attrs |= kReverse; break;
      case 9: next.attrs |= kStrike; break;
      // 22 ends bold and faint together, then puts back whichever the base has, so cells over a
      // bold base stay bold. The cases down to 29 do the same for one attribute each.
      case 22: next.attrs &= static_cast<uint8_t>(~(kBold | kFaint)); next.attrs |= base.attrs & (kBold | kFaint); break;
      case 23: next.attrs &= static_cast<uint8_t>(~kItalic); next.attrs |= base.attrs & kItalic; break;
      case 24: next.attrs &= static_cast<uint8_t>(~kUnderline); next.attrs |= base.attrs & kUnderline; break;
      case 27: next.attrs &= static_cast<uint8_t>(~kReverse); next.attrs |= base.attrs & kReverse; break;
      case 29: next.attrs &= static_cast<uint8_t>(~kStrike); next.attrs |= base.attrs & kStrike; break;
      case 39: next.fg = base.fg; break;
      case 49: next.bg = base.bg; break;
      case 38:
        if (!colour(next.fg)) return false;
        break;
      case 48:
        if (!colour(next.bg)) return false;
        break;
      default:
        // Bright colours map to indexes 8 to 15: 94 gives 94 - 90 + 8 = 12, while 34 gives 4.
        if (v >= 30 && v <= 37) next.fg = Color::Index(static_cast<uint8_t>(v - 30));
        else if (v >= 90 && v <= 97) next.fg = Color::Index(static_cast<uint8_t>(v - 90 + 8));
        else if (v >= 40 && v <= 47) next.bg = Color::Index(static_cast<uint8_t>(v - 40));
        else if (v >= 100 && v <= 107) next.bg = Color::Index(static_cast<uint8_t>(v - 100 + 8));
        else return false;
    }
  }
  st = next;
  return true;
}

std::string AttrNames(uint8_t a) {
  std::string s;
  auto add = [&](uint8_t bit, const char* name) {
    if (a & bit) {
      if (!s.empty()) s += ' ';
      s += name;
    }
  };
  add(kBold, "bold");
  add(kFaint, "faint");
  add(kItalic, "italic");
  add(kUnderline, "underline");
  add(kReverse, "reverse");
  add(kStrike, "strike");
  return s;
}

template <typename List>
Block JoinH(VAlign align, const List& blocks) {
  Block out;
  int height = 0;
  for (const Block* b : blocks) height = std::max(height, b->Height());
  out.rows.assign(static_cast<size_t>(height), Row{});
  for (const Block* b : blocks) {
    int top = 0;
    // An odd spare row goes below: a block of height 2 in 5 starts at row (5 - 2) / 2 = 1, with
    // one row above and two below.
    if (align == VAlign::kMiddle) top = (height - b->Height()) / 2;
    if (align == VAlign::kBottom) top = height - b->Height();
    for (int r = 0; r < height; ++r) {
      Row& dst = out.rows[static_cast<size_t>(r)];
      // out.width is still the left edge of this block. Padding up to it fills the gaps left by
      // shorter rows and blocks, so the new cells start in the right column; the width may grow
      // only after the last row.
      PadRow(dst, out.width);
      int src = r - top;
      if (src >= 0 && src < b->Height()) {
        const Row& row = b->rows[static_cast<size_t>(src)];
        dst.insert(dst.end(), row.begin(), row.end());
      }
    }
    out.width += b->width;
  }
  // Rows keep only the cells they were given; trailing blanks need not be stored.
  return out;
}

template <typename List>
Block JoinV(HAlign align, const List& blocks) {
  Block out;
  // Each shift is measured against the final width, so this pass must finish before any row is
  // placed.
  for (const Block* b : blocks) out.width = std::max(out.width, b->width);
  for (const Block* b : blocks) {
    int shift = 0;
    if (align == HAlign::kCenter) shift = (out.width - b->width) / 2;
    if (align == HAlign::kRight) shift = out.width - b->width;
    for (const Row& row : b->rows) {
      if (shift == 0) {
        out.rows.push_back(row);
        continue;
      }
      Row r;
      PadRow(r, shift);
      r.insert(r.end(), row.begin(), row.end());
      out.rows.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace

Color Color::Parse(std::string_view text) {
  if (text.size() == 7 && text[0] == '#') {
    int v[6];
    for (int i = 0; i < 6; ++i) {
      v[i] = HexDigit(text[static_cast<size_t>(i + 1)]);
      if (v[i] < 0) return {};
    }
    // Each pair of digits makes one byte: "5E" gives 5 * 16 + 14 = 94.
    return RGB(static_cast<uint8_t>(v[0] * 16 + v[1]), static_cast<uint8_t>(v[2] * 16 + v[3]),
               static_cast<uint8_t>(v[4] * 16 + v[5]));
  }
  int n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character it cannot use, so comparing ptr with the end is what
  // refuses "12x".
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || n < 0 || n > 255) return {};
  return Index(static_cast<uint8_t>(n));
}

std::string Color::ToString() const {
  switch (kind) {
    case Kind::kIndex: return std::to_string(r);
    case Kind::kRGB: return fmt::format("#{:02X}{:02X}{:02X}", r, g, b);
    case Kind::kNone: break;
  }
  return "";
}

// Colours are filled in only where unset, but attributes are combined with OR, so an inner look
// can add attributes and cannot switch off an outer one.
CellStyle CellStyle::Under(const CellStyle& outer) const {
  CellStyle s = *this;
  if (!s.fg.IsSet()) s.fg = outer.fg;
  if (!s.bg.IsSet()) s.bg = outer.bg;
  s.attrs |= outer.attrs;
  return s;
}

// Negative positions are accepted too. The result may refer into the row's own storage, so it must
// not be kept across changes to the rows.
const Cell& Block::At(int row, int col) const {
  if (row < 0 || row >= Height() || col < 0) return kBlank;
  const Row& r = rows[static_cast<size_t>(row)];
  if (col >= static_cast<int>(r.size())) return kBlank;
  return r[static_cast<size_t>(col)];
}

// The width must be set beforehand: in a block still at width 0, an added row is cut to nothing.
void Block::AddRow(Row row) {
  if (RowWidth(row) > width) ClipRow(row, width);
  rows.push_back(std::move(row));
}

void Block::FitWidth() {
  width = 0;
  for (const Row& r : rows) width = std::max(width, RowWidth(r));
}

Row TextRow(std::string_view text, const CellStyle& style) {
  Row row;
  row.reserve(text.size());
  AppendGraphemes(row, text, style);
  return row;
}

int RowWidth(const Row& row) { return static_cast<int>(row.size()); }

Block Text(std::string_view text, const CellStyle& style) {
  std::string safe = Neutralise(text);
  Block b;
  size_t start = 0;
  // A row is added before the end is tested, so text without a line break still gives one row.
  while (true) {
    size_t nl = safe.find('\n', start);
    std::string_view line = std::string_view(safe).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    b.rows.push_back(TextRow(line, style));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  b.FitWidth();
  return b;
}

Block StyledText(std::string_view text, const CellStyle& base) {
  Block b;
  Row row;
  CellStyle st = base;
  std::string run;  // text waiting to become cells in the current look
  // Must run before `st` changes or a row ends; otherwise the waiting text would take the wrong
  // look or land in the next row.
  auto flush = [&] {
    if (!run.empty()) AppendGraphemes(row, Neutralise(run), st);
    run.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n') {
      flush();
      b.rows.push_back(std::move(row));
      row = Row{};
      continue;
    }
    if (c == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
      if (j < text.size() && text[j] == 'm' && j - i <= 64) {
        CellStyle next = st;
        if (ApplySGR(text.substr(i + 2, j - i - 2), next, base)) {
          flush();
          st = next;
          // Leaves i on the final m, which the loop's ++i then steps past.
          i = j;
          continue;
        }
      }
    }
    run += c;  // anything else, escapes included, is shown as text
  }
  flush();
  b.rows.push_back(std::move(row));
  b.FitWidth();
  return b;
}

void ClipRow(Row& row, int width) {
  if (width < 0) width = 0;
  if (static_cast<int>(row.size()) <= width) return;
  row.resize(static_cast<size_t>(width));
  // A wide cell in the last column has just lost its continuation. The blank that replaces it
  // keeps the row's length and the cell's style.
  if (!row.empty() && row.back().width == 2) {
    CellStyle s = row.back().style;
    row.back() = Cell{" ", 1, s};
  }
}

void PadRow(Row& row, int width, const CellStyle& style) {
  while (static_cast<int>(row.size()) < width) row.push_back(Cell{" ", 1, style});
}

Block JoinHorizontal(VAlign align, std::initializer_list<const Block*> blocks) { return JoinH(align, blocks); }
Block JoinHorizontal(VAlign align, const std::vector<const Block*>& blocks) { return JoinH(align, blocks); }
Block JoinVertical(HAlign align, std::initializer_list<const Block*> blocks) { return JoinV(align, blocks); }
Block JoinVertical(HAlign align, const std::vector<const Block*>& blocks) { return JoinV(align, blocks); }

void AppendBelow(Block& dst, Block below) {
  for (auto& r : below.rows) dst.rows.push_back(std::move(r));
  dst.width = std::max(dst.width, below.width);
}

std::string PlainText(const Block& b) {
  std::string out;
  for (int r = 0; r < b.Height(); ++r) {
    if (r > 0) out += '\n';
    for (int c = 0; c < b.width; ++c) out += b.At(r, c).text;
  }
  return out;
}

std::string Describe(const CellStyle& s) {
  std::string d;
  if (s.fg.IsSet()) d += "fg=" + s.fg.ToString();
  if (s.bg.IsSet()) d += std::string(d.empty() ? "" : " ") + "bg=" + s.bg.ToString();
  std::string a = AttrNames(s.attrs);
  if (!a.empty()) d += std::string(d.empty() ? "" : " ") + a;
  return d;
}

std::string Dump(const Block& b) {
  std::string out = fmt::format("size {}x{}\n", b.width, b.Height());
  for (int r = 0; r < b.Height(); ++r) {
    out += fmt::format("{:3} |", r);
    for (int c = 0; c < b.width; ++c) out += b.At(r, c).text;
    out += "|\n";
  }
  out += "looks\n";
  for (int r = 0; r < b.Height(); ++r) {
    int c = 0;
    while (c < b.width) {
      const CellStyle& s = b.At(r, c).style;
      // `end` is exclusive, so the last column is printed as end - 1: a look on columns 2 to 14
      // has c = 2 and end = 15.
      int end = c + 1;
      while (end < b.width && b.At(r, end).style == s) ++end;
      if (!s.IsPlain()) out += fmt::format("{:3} {:3}-{:<3} {}\n", r, c, end - 1, Describe(s));
      c = end;
    }
  }
  return out;
}

}  // namespace quorvane::tui::kit
