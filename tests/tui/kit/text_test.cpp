// Cell widths of clusters and the neutraliser.
#include <gtest/gtest.h>

#include <string>

#include "tui/kit/block.hpp"
#include "tui/kit/style.hpp"
#include "tui/kit/text.hpp"

namespace quorvane::tui::kit {
namespace {

TEST(TextWidthTest, ClustersFillOneOrTwoCells) {
  struct Case {
    const char* name;
    std::string text;
    int width;
    int clusters;
  };
  // A mark without a base takes a cell of its own, so with the x after it there are two clusters.
  // Ill-formed bytes count singly: the a and two bad bytes make three.
  const Case cases[] = {
      {"ascii", "abc", 3, 3},
      {"cjk", "日本語", 6, 3},
      {"emoji", "😀", 2, 1},
      {"combining mark rides on its base", "e\xCC\x81", 1, 1},
      {"two marks on one base", "a\xCC\x81\xCC\xA3", 1, 1},
      {"variation selector 16 makes two cells", "\xE2\x9D\xA4\xEF\xB8\x8F", 2, 1},
      {"zwj family is one cluster", "👨\u200D👩\u200D👧", 2, 1},
      {"flag", "🇩🇪", 2, 1},
      {"skin tone", "👍🏽", 2, 1},
      {"hangul syllables", "한국", 4, 2},
      {"lone combining mark on a dotted circle", "\xCC\x81x", 2, 2},
      {"zero-width space is dropped", "a\u200Bb", 2, 2},
      {"ill-formed bytes", "a\xFF\xFE", 3, 3},
  };
  for (const auto& c : cases) {
    int n = 0;
    int w = 0;
    // Adds up the widths cluster by cluster, so that the sum can be held against StringWidth: both
    // ways of measuring must agree.
    ForEachGrapheme(c.text, [&](const Grapheme& g) {
      ++n;
      w += g.width;
      EXPECT_TRUE(g.width == 1 || g.width == 2) << c.name;
      EXPECT_TRUE(IsNeutral(g.text)) << c.name;
    });
    EXPECT_EQ(w, c.width) << c.name;
    EXPECT_EQ(StringWidth(c.text), c.width) << c.name;
    EXPECT_EQ(n, c.clusters) << c.name;
  }
}

TEST(NeutraliseTest, ControlsBecomeVisible) {
  struct Case {
    std::string in, out;
  };
  // The text with a NUL is given its length, as a plain literal would end there. The C1 text is
  // split in two because "\x9B31" would be read as one long hex escape.
  const Case cases[] = {
      {"plain\ntext", "plain\ntext"},
      {"\x1b[31mred\x1b[0m", "␛[31mred␛[0m"},
      {"\x1b]0;evil title\x07", "␛]0;evil title␇"},
      {std::string("nul\0x", 5), "nul␀x"},
      {"a\tb", "a    b"},
      {"del\x7f", "del␡"},
      {"cr\rbs\b", "cr␍bs␈"},
      {"c1 \xC2\x9B" "31m \xC2\x85", "c1 �31m �"},
      {"bad \xC3\x28 utf8", "bad �( utf8"},
      {"unicode kept: é 日本 😀", "unicode kept: é 日本 😀"},
  };
  for (const auto& c : cases) {
    std::string got = Neutralise(c.in);
    EXPECT_EQ(got, c.out) << c.in;
    EXPECT_TRUE(IsNeutral(got));
  }
  EXPECT_FALSE(IsNeutral("\x1b"));
  EXPECT_FALSE(IsNeutral("\xC2\x90"));
  EXPECT_TRUE(IsNeutral("line\nbreak"));
}

TEST(NeutraliseTest, RawClustersMatchTheNeutralisedWidth) {
  const std::string raw = "a\tb\x1b日\xCC\x81";
  int raw_width = 0;
  // The widths are 1 for a, 4 for the tab, 1 for b, 1 for the escape and 2 for the marked 日, so 9
  // in both forms.
  for (const auto& c : Clusters(raw)) raw_width += c.width;
  EXPECT_EQ(raw_width, StringWidth(Neutralise(raw)));
  auto cs = Clusters(raw);
  ASSERT_EQ(cs.size(), 5u);  // a, tab, b, ESC, 日 with its mark
  EXPECT_EQ(cs[1].width, 4);
  // `end` is a byte offset: the last cluster reaches the end of the raw text, its combining mark
  // included.
  EXPECT_EQ(cs[4].end, raw.size());
}

TEST(StyledTextTest, OwnLooksBecomeCellsAndForeignEscapesShowAsText) {
  // Bold covers columns 0 to 3 and the colour columns 5 to 8, so columns 4 and 9 show that each
  // look ends where it should. The title and erase sequences are not looks and stay as visible
  // text.
  Block b = StyledText("\x1b[1mbold\x1b[22m \x1b[36mcode\x1b[39m \x1b]0;t\x07 \x1b[2J");
  ASSERT_EQ(b.Height(), 1);
  EXPECT_EQ(PlainText(b), "bold code ␛]0;t␇ ␛[2J");
  EXPECT_EQ(b.At(0, 0).style.attrs, kBold);
  EXPECT_EQ(b.At(0, 4).style.attrs, 0);
  EXPECT_EQ(b.At(0, 5).style.fg, Color::Index(6));
  EXPECT_FALSE(b.At(0, 9).style.fg.IsSet());
  for (const auto& row : b.rows) {
    for (const auto& cell : row) EXPECT_TRUE(IsNeutral(cell.text));
  }
  // A reset returns to the base look, not to nothing.
  CellStyle base{.fg = Color::Parse("#E6EAF0")};
  Block c = StyledText("a\x1b[31mb\x1b[0mc", base);
  EXPECT_EQ(c.At(0, 0).style.fg, base.fg);
  EXPECT_EQ(c.At(0, 1).style.fg, Color::Index(1));
  EXPECT_EQ(c.At(0, 2).style.fg, base.fg);
}

TEST(ColorTest, ParsesHexAndPaletteIndexes) {
  EXPECT_EQ(Color::Parse("#38BDF8"), Color::RGB(0x38, 0xBD, 0xF8));
  EXPECT_EQ(Color::Parse("245"), Color::Index(245));
  EXPECT_FALSE(Color::Parse("").IsSet());
  // Palette indexes end at 255, so 256 leaves the colour unset instead of wrapping round to 0.
  EXPECT_FALSE(Color::Parse("256").IsSet());
  EXPECT_FALSE(Color::Parse("#12345G").IsSet());
  EXPECT_EQ(Color::Parse("#38bdf8").ToString(), "#38BDF8");
}

TEST(WrapTest, BreaksAtBlanksAndNeverSplitsACluster) {
  Block words = Text("alpha beta gamma");
  // "alpha beta" takes 10 columns and "gamma" would need 16, so it moves down. The second row is
  // padded to the 10 columns of the longer one, not to the limit of 11.
  EXPECT_EQ(PlainText(Wrap(words, 11)), "alpha beta\ngamma     ");
  // A wide cluster that does not fit moves to the next line whole.
  Block cjk = Text("日本語の文");
  Block w = Wrap(cjk, 5);
  // Two wide clusters fill 4 of the 5 columns and a third would need 6, so the five clusters fall
  // into rows of two, two and one.
  ASSERT_EQ(w.Height(), 3);
  EXPECT_EQ(RowWidth(w.rows[0]), 4);
  for (const auto& r : w.rows) {
    ASSERT_FALSE(r.empty());
    // A row starting with a cell of width 0 would start with the right half of a split cluster.
    EXPECT_NE(r.front().width, 0);
  }
  // A one-column line cannot hold a wide cluster: it shows a blank, nothing overflows.
  Block tiny = Wrap(Text("日"), 1);
  EXPECT_EQ(tiny.width, 1);
}

}  // namespace
}  // namespace quorvane::tui::kit
