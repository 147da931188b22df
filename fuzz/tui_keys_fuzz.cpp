// Fuzz target: the bytes a terminal sends to a full-screen program. Whatever they are,
// decoding them in one piece or split anywhere gives the same events, a key's
// character is one printable character, and every event is one the update loop can
// route (a paste holds text only, its line ends made "\n").
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "tui/kit/keys.hpp"
#include "tui/kit/text.hpp"

namespace {

using quorvane::tui::kit::InputEvent;
using quorvane::tui::kit::Key;
using quorvane::tui::kit::KeyDecoder;
using quorvane::tui::kit::KeyType;
using quorvane::tui::kit::Paste;

std::vector<InputEvent> Decode(std::string_view a, std::string_view b) {
  KeyDecoder d;
  std::vector<InputEvent> evs;
  d.Feed(a, evs);
  d.Feed(b, evs);
  d.Flush(evs);
  return evs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = quorvane::fuzz::AsText(data, size);
  size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  auto whole = Decode(in, {});
  auto split = Decode(in.substr(0, cut), in.substr(cut));
  QV_FUZZ_CHECK(whole == split);
  for (const auto& ev : whole) {
    if (const auto* k = std::get_if<Key>(&ev)) {
      std::string name = k->String();
      QV_FUZZ_CHECK(!name.empty());
      if (k->type == KeyType::kRune) {
        QV_FUZZ_CHECK(!k->text.empty() && quorvane::tui::kit::IsNeutral(k->text));
        QV_FUZZ_CHECK(k->text.find('\n') == std::string::npos);
      }
    } else if (const auto* p = std::get_if<Paste>(&ev)) {
      QV_FUZZ_CHECK(p->text.find('\r') == std::string::npos);
      QV_FUZZ_CHECK(p->text.size() <= KeyDecoder::kMaxPaste);
    }
  }
  return 0;
}
