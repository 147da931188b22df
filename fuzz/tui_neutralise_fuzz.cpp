// Fuzz target: outside text on its way to the screen of the full-screen UI. Whatever it
// holds, the neutraliser leaves no control byte, styled text yields neutral cells, and
// the frame writer's bytes hold its own sequences only (cursor moves, erase, looks,
// cursor show and hide, the title) with the text between them free of control bytes.
#include <string>

#include "fuzz_check.hpp"
#include "tui/kit/block.hpp"
#include "tui/kit/screen.hpp"
#include "tui/kit/style.hpp"
#include "tui/kit/text.hpp"

namespace {

namespace kit = quorvane::tui::kit;

// Every ESC starts one of the writer's sequences; no other control byte appears.
bool OnlyWriterSequences(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x1b) {
      if (i + 1 >= s.size()) return false;
      if (s[i + 1] == '[') {
        size_t j = i + 2;
        if (j < s.size() && s[j] == '?') ++j;
        while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
        if (j >= s.size() || std::string_view("HJKmChl").find(s[j]) == std::string_view::npos) return false;
        i = j;
      } else if (s[i + 1] == ']') {
        if (s.compare(i, 4, "\x1b]0;") != 0) return false;
        size_t bel = s.find('\x07', i);
        if (bel == std::string::npos || !kit::IsNeutral(std::string_view(s).substr(i + 4, bel - i - 4))) return false;
        if (s.find('\n', i) < bel) return false;
        i = bel;
      } else {
        return false;
      }
    } else if ((c < 0x20 && c != '\r') || c == 0x7f) {
      return false;
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = quorvane::fuzz::AsText(data, size);
  std::string safe = kit::Neutralise(in);
  QV_FUZZ_CHECK(kit::IsNeutral(safe));
  kit::Block styled = kit::StyledText(in);
  kit::Block boxed = kit::Style().SetBorder(kit::RoundedBorder()).Width(14).Padding(0, 1, 0, 1).Render(in);
  for (const kit::Block* b : {&styled, &boxed}) {
    for (const auto& row : b->rows) {
      for (const auto& cell : row) {
        QV_FUZZ_CHECK(kit::IsNeutral(cell.text));
        QV_FUZZ_CHECK(cell.text.find('\n') == std::string::npos);
      }
    }
  }
  kit::FrameWriter w;
  kit::Frame first = kit::Frame::FromBlock(styled, 20, 6, kit::Point{0, 0}, std::string(in));
  kit::Frame second = kit::Frame::FromBlock(boxed, 20, 6, std::nullopt, "t");
  QV_FUZZ_CHECK(OnlyWriterSequences(w.Render(first)));
  QV_FUZZ_CHECK(OnlyWriterSequences(w.Render(second)));
  return 0;
}
