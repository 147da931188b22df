// The widgets: text area editing and wrapping, the masked line, the viewport, the spinner.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/kit/keys.hpp"
#include "tui/kit/widgets.hpp"

namespace quorvane::tui::kit {
namespace {

// Feeds keys given as the bytes a terminal sends.
void Type(TextArea& ta, std::string_view bytes) {
  KeyDecoder d;
  std::vector<InputEvent> evs;
  d.Feed(bytes, evs);
  d.Flush(evs);
  // Unwraps each variant so that Update gets a Msg holding the concrete event type, not the
  // variant. What Update returns is dropped, as nothing here runs follow-up work.
  for (auto& e : evs) std::visit([&](auto& v) { (void)ta.Update(Msg(v)); }, e);
}

// Keys are raw bytes: 0x7f is backspace, ESC [ D is left, 0x01 and 0x05 go to the line's start and
// end, ESC [ 3 ~ is delete. In the first cluster case CC 81 is a combining accent on the e, so one
// backspace must take three bytes.
TEST(TextAreaTest, EditsByClusters) {
  struct Case {
    const char* name;
    std::string keys;
    std::string value;
  };
  // "\x05" "d" is split on purpose: a hex escape swallows every hex digit after it, so joined it
  // would read as the single escape \x05d.
  const Case cases[] = {
      {"typing", "hello", "hello"},
      {"backspace removes a whole cluster", "cafe\xCC\x81\x7f", "caf"},
      {"backspace over a wide cluster", "日本\x7f", "日"},
      {"left then insert", "ac\x1b[Db", "abc"},
      {"home and end", "bc\x01" "a\x05" "d", "abcd"},
      {"delete at the cursor", "abc\x1b[D\x1b[D\x1b[3~", "ac"},
      {"ctrl+w deletes the word before", "one two\x17", "one "},
      {"ctrl+u clears to the line start", "abc\x1b[D\x15", "c"},
      {"ctrl+k clears to the line end", "abc\x1b[D\x1b[D\x0b", "a"},
      {"enter makes a new line", "a\rb", "a\nb"},
      {"backspace joins lines", "a\rb\x1b[D\x7f", "ab"},
      {"space key", "a b", "a b"},
      {"alt keys do not type", "a\x1bx", "a"},
  };
  for (const auto& c : cases) {
    TextArea ta;
    ta.SetWidth(20);
    ta.Focus();
    Type(ta, c.keys);
    EXPECT_EQ(ta.Value(), c.value) << c.name;
  }
  TextArea blurred;
  Type(blurred, "abc");
  EXPECT_EQ(blurred.Value(), "") << "a blurred area ignores keys";
}

TEST(TextAreaTest, PasteKeepsLineBreaksAndWrapsForDisplay) {
  TextArea ta;
  ta.SetWidth(5);
  ta.SetHeight(3);
  ta.Focus();
  (void)ta.Update(Msg(Paste{"abcdefgh\nij"}));
  EXPECT_EQ(ta.Value(), "abcdefgh\nij");
  EXPECT_EQ(ta.LineCount(), 2);
  EXPECT_EQ(ta.WrappedRows(5), 3);  // "abcde", "fgh", "ij"
  Block v = ta.View();
  ASSERT_EQ(v.Height(), 3);
  // Short rows are padded with spaces to the width of 5. Eight letters take two rows and "ij" a
  // third, so the height of 3 is just filled and nothing scrolls.
  EXPECT_EQ(PlainText(v), "abcde\nfgh  \nij   ");
  auto cur = ta.CursorPosition();
  ASSERT_TRUE(cur);
  // Row and column on the wrapped display, not in the text: "ij" is the second line of the value
  // but display row 2, counted from 0.
  EXPECT_EQ(*cur, (Point{2, 2}));
  // Controls in the value show neutralised; the value keeps them.
  ta.SetWidth(20);
  ta.SetValue("a\x1b[2Jb");
  EXPECT_EQ(ta.Value(), "a\x1b[2Jb");
  EXPECT_TRUE(PlainText(ta.View()).starts_with("a␛[2Jb")) << PlainText(ta.View());
}

TEST(TextAreaTest, GrowingShowsTheLinesAboveTheCursor) {
  TextArea ta;
  ta.SetWidth(10);
  ta.SetHeight(1);
  ta.Focus();
  (void)ta.Update(Msg(Paste{"one\ntwo\nthree"}));
  EXPECT_EQ(PlainText(ta.View()), "three     ");
  // At height 1 the view had scrolled down to the cursor's line. Growing must pull that scroll
  // back, or "three" would stay on top with blank rows under it.
  ta.SetHeight(3);
  EXPECT_EQ(PlainText(ta.View()), "one       \ntwo       \nthree     ");
  EXPECT_EQ(*ta.CursorPosition(), (Point{2, 5}));
}

TEST(TextAreaTest, PlaceholderAndScrollingToTheCursor) {
  TextArea ta;
  ta.SetWidth(10);
  ta.SetHeight(1);
  ta.SetPlaceholder("Ask Quorvane...");
  ta.Focus();
  EXPECT_EQ(PlainText(ta.View()), "Ask Quorva");
  EXPECT_EQ(*ta.CursorPosition(), (Point{0, 0}));
  // SetValue leaves the cursor at the end of the text, which is why the one visible row is the
  // last line.
  ta.SetValue("one\ntwo\nthree");
  EXPECT_EQ(PlainText(ta.View()), "three     ");
  Type(ta, "\x1b[A");
  EXPECT_EQ(PlainText(ta.View()), "two       ");
  // Column 5 of "three" is clamped to 3, the end of "two". The row is 0 because it counts from the
  // top of the visible window.
  EXPECT_EQ(*ta.CursorPosition(), (Point{0, 3}));
  ta.Blur();
  EXPECT_FALSE(ta.CursorPosition());
}

TEST(LineInputTest, MasksEveryCharacter) {
  LineInput in;
  in.SetMask("*");
  in.SetPlaceholder("API key");
  EXPECT_EQ(PlainText(in.View()), "API key");
  in.Focus();
  for (const char* k : {"s", "k", "-", "日"}) (void)in.Update(Msg(Key{.type = KeyType::kRune, .text = k}));
  EXPECT_EQ(in.Value(), "sk-日");
  EXPECT_EQ(PlainText(in.View()), "****");
  // One mask character stands for each typed character, so the double-width 日 moves the cursor by
  // one column, giving 4 and not 5.
  EXPECT_EQ(in.CursorPosition()->col, 4);
  (void)in.Update(Msg(Key{.type = KeyType::kBackspace}));
  EXPECT_EQ(in.Value(), "sk-");
  (void)in.Update(Msg(Paste{"a\nb"}));
  EXPECT_EQ(in.Value(), "sk-a b");
}

TEST(ViewportTest, ScrollsWithinItsContent) {
  Viewport vp;
  vp.SetSize(4, 3);
  vp.SetContent(Text("1\n2\n3\n4\n5\n6"));
  vp.GotoBottom();
  EXPECT_EQ(PlainText(vp.View()), "4   \n5   \n6   ");
  EXPECT_TRUE(vp.AtBottom());
  (void)vp.Update(Msg(Key{.type = KeyType::kUp}));
  EXPECT_EQ(vp.Offset(), 2);
  (void)vp.Update(Msg(Mouse{.button = MouseButton::kWheelUp}));
  // Offset 2 drops to 0 in one event, so a wheel notch moves at least two rows and the offset
  // stops at the top.
  EXPECT_EQ(vp.Offset(), 0);
  (void)vp.Update(Msg(Key{.type = KeyType::kPgDown}));
  EXPECT_EQ(vp.Offset(), 3);
  vp.SetContent(Text("only"));
  // The old offset of 3 lies past the end of one-row content, so it must be pulled back when the
  // content is replaced. The view still fills its three rows.
  EXPECT_EQ(vp.Offset(), 0);
  EXPECT_EQ(vp.View().Height(), 3);
}

// A piece that counts how often its rows are asked for, and may draw fewer rows than
// it claims.
class CountingPiece : public Piece {
 public:
  CountingPiece(std::string text, int height) : rows_(std::make_shared<const Block>(Text(text))), height_(height) {}
  int Height() const override { return height_; }
  std::shared_ptr<const Block> Rows() const override {
    ++asked;
    return rows_;
  }
  // Mutable because Rows is const in the interface, yet has to count its calls.
  mutable int asked = 0;

 private:
  std::shared_ptr<const Block> rows_;
  int height_;
};

TEST(ViewportTest, PiecesAreDrawnOnlyWhileInView) {
  auto a = std::make_shared<CountingPiece>("a1\na2", 2);
  auto empty = std::make_shared<CountingPiece>("", 0);
  auto b = std::make_shared<CountingPiece>("b1\nb2\nb3", 3);
  auto short_piece = std::make_shared<CountingPiece>("c1", 2);  // claims a row it does not draw
  auto d = std::make_shared<CountingPiece>("d1", 1);
  Viewport vp;
  vp.SetSize(2, 3);
  vp.SetPieces({a, empty, b, short_piece, d});
  // The sum of the claimed heights, 2+0+3+2+1. A piece's missing row still counts, or the pieces
  // after it would shift.
  EXPECT_EQ(vp.ContentHeight(), 8);
  vp.GotoBottom();
  EXPECT_EQ(PlainText(vp.View()), "c1\n  \nd1");
  // The bottom offset is 8-3 = 5. a covers rows 0-1 and b rows 2-4, so both lie wholly above the
  // view and must not be asked for rows.
  EXPECT_EQ(a->asked + empty->asked + b->asked, 0);
  vp.ScrollBy(-4);  // offset 1: across the first boundary, past the empty piece
  EXPECT_EQ(PlainText(vp.View()), "a2\nb1\nb2");
  EXPECT_EQ(empty->asked, 0);
  EXPECT_EQ(PlainText(vp.Content()), "a1\na2\nb1\nb2\nb3\nc1\n  \nd1");
}

TEST(SpinnerTest, OnlyTheCurrentTickAdvances) {
  Spinner s({"a", "b", "c"}, std::chrono::milliseconds(10));
  EXPECT_EQ(s.Frame(), "a");
  // An accepted tick moves the expected tag from 0 to 1, so the same tick sent again is refused
  // below.
  EXPECT_TRUE(s.Update(Msg(SpinnerTick{.id = s.Id(), .tag = 0})));  // advances and asks for the next
  EXPECT_EQ(s.Frame(), "b");
  // A second tick of the same chain (asked for twice) is stale: no double speed.
  EXPECT_FALSE(s.Update(Msg(SpinnerTick{.id = s.Id(), .tag = 0})));
  EXPECT_EQ(s.Frame(), "b");
  // Tag 1 is the one now expected, so only the foreign id can make this tick be refused.
  EXPECT_FALSE(s.Update(Msg(SpinnerTick{.id = s.Id() + 1, .tag = 1})));  // another spinner's
  EXPECT_TRUE(s.Update(Msg(SpinnerTick{.id = s.Id(), .tag = 1})));
  EXPECT_EQ(s.Frame(), "c");
  EXPECT_TRUE(s.Update(Msg(SpinnerTick{.id = s.Id(), .tag = 2})));
  // The third accepted tick wraps from the last frame to the first.
  EXPECT_EQ(s.Frame(), "a");
}

}  // namespace
}  // namespace quorvane::tui::kit
