// Blocks, looks, joins and the width rule of styles, with golden grids.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/golden.hpp"
#include "tui/kit/block.hpp"
#include "tui/kit/style.hpp"
#include "tui/kit/text.hpp"

namespace quorvane::tui::kit {
namespace {

// QV_GOLDEN_DIR is a macro that the build has to define.
std::filesystem::path Golden(const std::string& name) { return std::filesystem::path(QV_GOLDEN_DIR) / name; }

// Leaves the width unset; a caller that sets one gets two border columns on top of it.
Style Box(const char* border) {
  return Style().SetBorder(RoundedBorder(), Color::Parse(border)).Padding(0, 1, 0, 1);
}

TEST(StyleTest, WidthCountsPaddingButNotTheBorder) {
  struct Case {
    int width;
    int pad;
    bool border;
    int total;
  };
  // Width 10 includes the padding, so the total is 10 bare and 10 + 2 = 12 with a border. Width 0
  // fits the content: 5 for "hello", 2 of padding and 2 of border make 9.
  const Case cases[] = {{10, 1, true, 12}, {10, 1, false, 10}, {10, 0, true, 12}, {0, 1, true, 9}};
  for (const auto& c : cases) {
    Style s = Style().Width(c.width).Padding(0, c.pad, 0, c.pad);
    if (c.border) s.SetBorder(SquareBorder());
    Block b = s.Render("hello");
    EXPECT_EQ(b.width, c.total) << c.width << " " << c.pad << " " << c.border;
    for (const auto& r : b.rows) EXPECT_LE(RowWidth(r), c.total);
  }
  // Text wider than the text area wraps inside it.
  Block wrapped = Style().Width(8).Padding(0, 1, 0, 1).Render("one two three");
  // Width 8 less 2 of padding leaves 6 columns. "one two" needs 7, so each word gets its own row,
  // filled up to 8.
  EXPECT_EQ(PlainText(wrapped), " one    \n two    \n three  ");
}

TEST(StyleTest, OuterLookFillsWhatTheContentLeavesUnset) {
  Style outer = Style().Foreground(Color::Parse("#E6EAF0")).Bold();
  Block inner = StyledText("a\x1b[36mb\x1b[39m");
  Block b = outer.Render(inner);
  EXPECT_EQ(b.At(0, 0).style.fg, Color::Parse("#E6EAF0"));
  // The inner colour wins where the content set one. Bold reaches both cells, as the content set
  // no attributes.
  EXPECT_EQ(b.At(0, 1).style.fg, Color::Index(6));
  EXPECT_EQ(b.At(0, 0).style.attrs, kBold);
  EXPECT_EQ(b.At(0, 1).style.attrs, kBold);
}

TEST(BlockGoldenTest, WideAndCombiningTextInABox) {
  const std::string text =
      "日本語のテキスト mixed with emoji 😀👍🏽 and 👨\u200D👩\u200D👧, flags 🇯🇵🇩🇪, "
      "combining cafe\u0301 and a\u0308\u0323, a wide cluster at the edge: ab日本語";
  Block b = Box("#2A2F35").Width(18).Render(text);
  for (const auto& r : b.rows) {
    // 18 columns plus 2 of border. A wide or joined cluster that was measured wrongly at a wrap
    // would push the right border off this count.
    EXPECT_EQ(RowWidth(r), 20);
    EXPECT_NE(r.back().width, 0);
  }
  test::ExpectGolden(Golden("wide_text_box.txt"), Dump(b));
}

TEST(BlockGoldenTest, JoinsPlaceBlocksByAlignment) {
  Block mark = Style().Width(2).Align(HAlign::kCenter).Foreground(Color::Parse("#38BDF8")).Render(">");
  Block gap = Text(" ");
  Block body = Text("first line\nsecond, longer line\nthird");
  // 2 + 1 + 19 columns make a row 22 wide and three lines high, with the mark on the first line.
  Block row = JoinHorizontal(VAlign::kTop, {&mark, &gap, &body});
  Block footer = Style().Foreground(Color::Parse("245")).Render("centred footer");
  // The footer is 14 wide, so centring it under 22 columns leaves 4 on each side.
  Block page = JoinVertical(HAlign::kCenter, {&row, &footer});
  // Here the one-line footer sits beside the body's last line, and the block is 14 + 1 + 19 = 34
  // wide. The narrower page is then set against its left edge.
  Block bottom = JoinHorizontal(VAlign::kBottom, {&footer, &gap, &body});
  Block both = JoinVertical(HAlign::kLeft, {&page, &bottom});
  test::ExpectGolden(Golden("joins.txt"), Dump(both));
}

}  // namespace
}  // namespace quorvane::tui::kit
