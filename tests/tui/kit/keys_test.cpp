// The key decoder: names of keys, sequences, pastes, mouse reports, the lone ESC.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/kit/keys.hpp"

namespace quorvane::tui::kit {
namespace {

// Each event as a short text: a key's name, "paste:<text>", "mouse:<button>@row,col".
std::string Name(const InputEvent& ev) {
  if (const auto* k = std::get_if<Key>(&ev)) return k->String();
  if (const auto* p = std::get_if<Paste>(&ev)) return "paste:" + p->text;
  const auto& m = std::get<Mouse>(ev);
  static const char* kButtons[] = {"none", "left", "middle", "right", "wheelup", "wheeldown", "wheelleft", "wheelright"};
  static const char* kActions[] = {"press", "release", "motion"};
  return std::string("mouse:") + kButtons[static_cast<int>(m.button)] + "/" + kActions[static_cast<int>(m.action)] +
         "@" + std::to_string(m.row) + "," + std::to_string(m.col);
}

std::vector<std::string> Decode(std::string_view bytes, bool flush = true) {
  KeyDecoder d;
  std::vector<InputEvent> evs;
  d.Feed(bytes, evs);
  if (flush) d.Flush(evs);
  std::vector<std::string> names;
  for (const auto& e : evs) names.push_back(Name(e));
  return names;
}

using Names = std::vector<std::string>;

TEST(KeyDecoderTest, NamesKeysAsTheUpdateLoopExpects) {
  struct Case {
    std::string bytes;
    Names want;
  };
  const Case cases[] = {
      {"a?Z", {"a", "?", "Z"}},
      {"\r", {"enter"}},
      {"\t", {"tab"}},
      {"\x1b[Z", {"shift+tab"}},
      {" ", {"space"}},
      {"\x7f", {"backspace"}},
      {"\x03\x04\x05\x10\x12", {"ctrl+c", "ctrl+d", "ctrl+e", "ctrl+p", "ctrl+r"}},
      {"\x1b\r", {"alt+enter"}},
      {"\x1bm\x1bp\x1b"
       "e",
       {"alt+m", "alt+p", "alt+e"}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
      {"\x1bOA\x1bOB", {"up", "down"}},
      {"\x1b[1;5A\x1b[1;2B\x1b[1;3C", {"ctrl+up", "shift+down", "alt+right"}},
      {"\x1b[H\x1b[F\x1b[1~\x1b[4~", {"home", "end", "home", "end"}},
      {"\x1b[5~\x1b[6~\x1b[3~\x1b[2~", {"pgup", "pgdown", "delete", "insert"}},
      {"\x1bOP\x1b[15~\x1b[24~", {"f1", "f5", "f12"}},
      {"\x1b[27;3;13~", {"alt+enter"}},
      {"é日😀", {"é", "日", "😀"}},
      {"\x1b\xC3\xA9", {"alt+é"}},
      {"\xFF", {"\xEF\xBF\xBD"}},
      {"\xC2\x9B", {}},                            // C1 control: dropped
      {"\x1b[?1;2c\x1b[I\x1b[O", {}},              // terminal replies and focus reports
      {"\x1b[99x", {}},                            // unknown sequence, dropped whole
      {"\x1b[<0;5;3M\x1b[<0;5;3m", {"mouse:left/press@2,4", "mouse:left/release@2,4"}},
      {"\x1b[<64;1;1M\x1b[<65;1;1M", {"mouse:wheelup/press@0,0", "mouse:wheeldown/press@0,0"}},
      {"\x1b[<32;2;2M", {"mouse:left/motion@1,1"}},
      {"\x1b[M`!!", {"mouse:wheelup/press@0,0"}},  // the X10 form
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.bytes), c.want) << testing::PrintToString(c.bytes);
}

TEST(KeyDecoderTest, LoneEscWaitsForTheFlush) {
  KeyDecoder d;
  std::vector<InputEvent> evs;
  d.Feed("\x1b", evs);
  EXPECT_TRUE(evs.empty());
  EXPECT_TRUE(d.Pending());
  d.Flush(evs);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(Name(evs[0]), "esc");
  EXPECT_FALSE(d.Pending());
  // An ESC that is followed in time is part of the next key.
  evs.clear();
  d.Feed("\x1b", evs);
  d.Feed("[A", evs);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(Name(evs[0]), "up");
  // Two ESC in a row: the first is a key of its own.
  EXPECT_EQ(Decode("\x1b\x1b"), (Names{"esc", "esc"}));
  // A prefix that turns out to be nothing more: alt with the bracket.
  EXPECT_EQ(Decode("\x1b["), (Names{"alt+["}));
  EXPECT_EQ(Decode("\x1b[1;"), (Names{}));
}

TEST(KeyDecoderTest, BracketedPasteIsOneEventWhateverItHolds) {
  // Line breaks, ESC, key names and a second start marker inside stay text.
  const std::string body = "line one\r\nline two\ry\n\x1b[A enter \x1b[200~";
  EXPECT_EQ(Decode("\x1b[200~" + body + "\x1b[201~x"),
            (Names{"paste:line one\nline two\ny\n\x1b[A enter \x1b[200~", "x"}));
  // An open paste stays open across a flush.
  KeyDecoder d;
  std::vector<InputEvent> evs;
  d.Feed("\x1b[200~abc", evs);
  d.Flush(evs);
  EXPECT_TRUE(evs.empty());
  d.Feed("def\x1b[20", evs);
  d.Feed("1~", evs);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(Name(evs[0]), "paste:abcdef");
}

TEST(KeyDecoderTest, SplittingTheBytesChangesNothing) {
  const std::string stream =
      "ab\x1b[1;5A\x1bOB\x1b\r日本\x1b[200~pa\r\nste\x1b[201~\x1b[<64;3;4M\x1b[M`!!\x1b[15~é\x1b[99x\x03";
  const Names whole = Decode(stream, false);
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    KeyDecoder d;
    std::vector<InputEvent> evs;
    d.Feed(stream.substr(0, cut), evs);
    d.Feed(stream.substr(cut), evs);
    Names got;
    for (const auto& e : evs) got.push_back(Name(e));
    EXPECT_EQ(got, whole) << "cut at " << cut;
  }
  // Byte by byte too.
  KeyDecoder d;
  std::vector<InputEvent> evs;
  for (char c : stream) d.Feed(std::string_view(&c, 1), evs);
  Names got;
  for (const auto& e : evs) got.push_back(Name(e));
  EXPECT_EQ(got, whole);
}

TEST(KeyDecoderTest, RunawaySequencesAreBounded) {
  std::string junk = "\x1b[" + std::string(500, '1') + "A";
  auto names = Decode(junk);
  // The first bytes are dropped as one broken sequence; what follows is typed text.
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "1");
  EXPECT_EQ(names.back(), "A");
}

}  // namespace
}  // namespace quorvane::tui::kit
