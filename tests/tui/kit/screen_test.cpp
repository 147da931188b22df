// The frame writer: what it sends brings a terminal to the frame, only changes are
// written, and nothing but its own sequences goes out.
#include <gtest/gtest.h>

#include <random>

#include "screen_emulator.hpp"
#include "tui/kit/block.hpp"
#include "tui/kit/screen.hpp"
#include "tui/kit/style.hpp"

namespace quorvane::tui::kit {
namespace {

// Builds a frame of w by h from lines in a single look. Without a cursor argument the frame has
// none, and Diff then expects the terminal's cursor to be hidden.
Frame FrameOf(const std::vector<std::string>& lines, int w, int h, std::optional<Point> cursor = std::nullopt,
              const CellStyle& look = {}) {
  Block b;
  for (const auto& l : lines) b.rows.push_back(TextRow(l, look));
  b.FitWidth();
  return Frame::FromBlock(b, w, h, cursor);
}

TEST(FrameWriterTest, FramesReachTheScreenExactly) {
  const int w = 12, h = 4;
  std::vector<Frame> frames = {
      FrameOf({"hello", "world"}, w, h, Point{1, 5}),
      FrameOf({"hello", "wOrld", "", "日本語"}, w, h, Point{0, 0}),
      FrameOf({"he", "wOrld!", "x", "a日本b"}, w, h),  // wide clusters shift by one
      FrameOf({"he", "", "x", "ab日本"}, w, h, Point{3, 4}),
      FrameOf({"abcdefghijkl", "", "", "日日日日日日"}, w, h, Point{3, 0}),  // full rows
      FrameOf({"", "", "", ""}, w, h),
  };
  CellStyle red{.fg = Color::Index(1), .attrs = kBold};
  frames.push_back(FrameOf({"styled", "row"}, w, h, Point{1, 3}, red));
  frames.push_back(FrameOf({"styled", "row"}, w, h, Point{1, 3}));  // same text, look removed

  // One emulator and one writer serve the whole series, because each frame is sent as a change to
  // the one before. A cell left wrong by one frame would still show in the next comparison.
  test::ScreenEmulator term(w, h);
  FrameWriter writer;
  for (size_t i = 0; i < frames.size(); ++i) {
    term.Feed(writer.Render(frames[i]));
    EXPECT_EQ(term.error, "") << "frame " << i;
    EXPECT_EQ(term.Diff(frames[i]), "") << "frame " << i;
  }
  // Only the first frame may clear the screen; the others have to be reached by changes alone.
  EXPECT_EQ(term.full_clears, 1);
}

TEST(FrameWriterTest, RandomFramesWithWideClustersStayExact) {
  const int w = 9, h = 3;
  const std::vector<std::string> pieces = {"a", "b", " ", "日", "😀", "é", "x"};
  // The fixed seed gives the same frames in each run, so a failing frame number can be reproduced.
  std::mt19937 rng(7);
  test::ScreenEmulator term(w, h);
  FrameWriter writer;
  for (int i = 0; i < 300; ++i) {
    std::vector<std::string> lines;
    for (int r = 0; r < h; ++r) {
      std::string l;
      // Up to nine pieces on nine columns: with wide clusters a line can need 18, so some lines
      // are cut at the edge, at times in the middle of a cluster.
      int n = static_cast<int>(rng() % 10);
      for (int k = 0; k < n; ++k) l += pieces[rng() % pieces.size()];
      lines.push_back(l);
    }
    CellStyle look;
    if (rng() % 3 == 0) look.fg = Color::Index(static_cast<uint8_t>(rng() % 16));
    if (rng() % 4 == 0) look.bg = Color::Parse("#1F2937");
    Frame f = FrameOf(lines, w, h, std::nullopt, look);
    term.Feed(writer.Render(f));
    // Stops at the first bad frame, since the later ones are drawn on top of it and would only
    // repeat the failure.
    ASSERT_EQ(term.error, "") << "frame " << i;
    ASSERT_EQ(term.Diff(f), "") << "frame " << i;
  }
}

TEST(FrameWriterTest, WritesOnlyWhatChanged) {
  FrameWriter writer;
  const int w = 120, h = 40;
  // With the prompt this makes 40 lines, the height of the screen, so the prompt is row 39.
  std::vector<std::string> lines(39, "some text on a line that stays the same");
  lines.push_back("> hel");
  (void)writer.Render(FrameOf(lines, w, h, Point{39, 5}));
  // The frame before left the cursor at column 5, just behind "> hel". The new letter belongs
  // there and writing it moves the cursor to column 6, where the frame wants it, so no move is
  // sent.
  lines.back() = "> hell";
  // One typed character at the cursor: the character itself, nothing else.
  EXPECT_EQ(writer.Render(FrameOf(lines, w, h, Point{39, 6})), "l");
  // A change followed by a long unchanged stretch: the change alone is rewritten.
  lines[1] = "Some text on a line that stays the same";
  // Moves to row 1, column 0, which is 2;1 on the wire, writes the one changed letter, and returns
  // the cursor to row 39, column 6.
  EXPECT_EQ(writer.Render(FrameOf(lines, w, h, Point{39, 6})), "\x1b[2;1HS\x1b[40;7H");
  // Nothing changed: nothing written.
  EXPECT_EQ(writer.Render(FrameOf(lines, w, h, Point{39, 6})), "");
  // A cleared tail is erased in one go.
  lines[0] = "some";
  std::string out = writer.Render(FrameOf(lines, w, h, Point{39, 6}));
  // The line shrinks from 39 cells to 4. Blanking the other 35 with spaces would already break the
  // limit of 24 bytes.
  EXPECT_NE(out.find("\x1b[K"), std::string::npos);
  EXPECT_LT(out.size(), 24u);
}

TEST(FrameWriterTest, SizeChangeRepaintsWholeAndTitleIsNeutralised) {
  FrameWriter writer;
  test::ScreenEmulator small(10, 2);
  Frame a = FrameOf({"abc"}, 10, 2);
  // Sent raw, the BEL would end the title sequence early and the rest would land on the screen as
  // text. The escape and the BEL must arrive as visible symbols instead.
  a.title = "Quorvane \x1b]0;evil\x07 ◇ Ready";
  small.Feed(writer.Render(a));
  EXPECT_EQ(small.error, "");
  EXPECT_EQ(small.title, "Quorvane ␛]0;evil␇ ◇ Ready");
  // Same title again: not resent.
  Frame a2 = a;
  EXPECT_EQ(writer.Render(a2).find("\x1b]"), std::string::npos);

  // A new, empty emulator takes the larger frame, so the writer can't lean on what it drew at 10
  // by 2: anything it left out as unchanged would be missing here.
  test::ScreenEmulator big(14, 3);
  Frame b = FrameOf({"abc", "def"}, 14, 3);
  big.Feed(writer.Render(b));
  EXPECT_EQ(big.full_clears, 1);
  EXPECT_EQ(big.Diff(b), "");
}

TEST(FrameWriterTest, TallBlocksShowTheirLastRowsAndTinyScreensWork) {
  Block b = Text("1\n2\n3\n4\n5");
  // Two rows for five lines: the first three drop out, so the cursor's row 4 becomes row 1.
  Frame f = Frame::FromBlock(b, 3, 2, Point{4, 1});
  EXPECT_EQ(f.At(0, 0).text, "4");
  EXPECT_EQ(f.At(1, 0).text, "5");
  ASSERT_TRUE(f.cursor);
  EXPECT_EQ(f.cursor->row, 1);
  // The cursor of a row that scrolled away is hidden.
  EXPECT_FALSE(Frame::FromBlock(b, 3, 2, Point{0, 0}).cursor);

  FrameWriter writer;
  test::ScreenEmulator one(1, 1);
  // A wide cluster can't fit into a single cell. The frame must already have replaced it, or the
  // emulator would report a wide cluster at the last column.
  Frame tiny = Frame::FromBlock(Text("日本"), 1, 1, Point{0, 0});
  one.Feed(writer.Render(tiny));
  EXPECT_EQ(one.error, "");
  EXPECT_EQ(one.Diff(tiny), "");
  // Even a frame without cells resets the looks, clears the screen and hides the cursor.
  EXPECT_EQ(writer.Render(Frame::FromBlock(Block{}, 0, 0)), "\x1b[0m\x1b[H\x1b[2J\x1b[?25l");
}

TEST(FrameWriterTest, SgrTransitionsAreMinimal) {
  CellStyle plain;
  CellStyle bold{.attrs = kBold};
  CellStyle bold_red{.fg = Color::Index(1), .attrs = kBold};
  CellStyle rgb{.fg = Color::Parse("#38BDF8"), .bg = Color::Index(236)};
  EXPECT_EQ(SgrTransition(plain, plain), "");
  EXPECT_EQ(SgrTransition(plain, bold), "\x1b[1m");
  EXPECT_EQ(SgrTransition(bold, bold_red), "\x1b[31m");
  // Taking a look away goes through a full reset, while adding one sends just the addition, as in
  // the two checks above.
  EXPECT_EQ(SgrTransition(bold_red, plain), "\x1b[0m");
  EXPECT_EQ(SgrTransition(plain, rgb), "\x1b[38;2;56;189;248;48;5;236m");
  // Bold has to go, so the reset leads and both colours follow in the same sequence. The hex
  // colour #38BDF8 is sent as 56, 189 and 248.
  EXPECT_EQ(SgrTransition(bold, rgb), "\x1b[0;38;2;56;189;248;48;5;236m");
}

TEST(ScreenModesTest, LeaveUndoesEnter) {
  ScreenModes m{.alt_screen = true, .bracketed_paste = true, .mouse = true};
  std::string enter = EnterScreen(m), leave = LeaveScreen(m);
  // Each mode is switched on with a final h and off with a final l. Mouse support takes two of
  // them, 1002 and 1006.
  for (const char* mode : {"?1049", "?2004", "?1002", "?1006"}) {
    EXPECT_NE(enter.find(std::string(mode) + "h"), std::string::npos) << mode;
    EXPECT_NE(leave.find(std::string(mode) + "l"), std::string::npos) << mode;
  }
  // Leaving also shows the cursor again, which a frame without a cursor may have hidden.
  EXPECT_NE(leave.find("\x1b[?25h"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::tui::kit
