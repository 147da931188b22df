// Fuzz target: model and tool text on its way to the user's terminal. The input is taken
// as Markdown for the closing rendering and as a chat-stream envelope (JSON). Whatever it
// holds, the styled Markdown may carry no escape sequence but the renderer's own colour
// codes, and a timeline or approval line for a terminal carries no control character
// at all.
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "fuzz_check.hpp"
#include "tui/markdown.hpp"
#include "tui/render.hpp"
#include "tui/stream.hpp"

namespace {

// Every ESC starts "ESC [ digits m"; no other C0 but tab and line break.
bool OnlyOwnEscapes(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x1b) {
      if (i + 1 >= s.size() || s[i + 1] != '[') return false;
      size_t j = i + 2;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
      if (j == i + 2 || j >= s.size() || s[j] != 'm') return false;
      i = j;
    } else if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) {
      return false;
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane;
  std::string_view text = fuzz::AsText(data, size);
  if (auto styled = tui::RenderMarkdown(text, {.width = 40, .styled = true})) QV_FUZZ_CHECK(OnlyOwnEscapes(*styled));
  (void)tui::RenderMarkdown(text, {.width = 100, .styled = false});
  QV_FUZZ_CHECK(OnlyOwnEscapes(tui::VisibleControls(text)));
  if (auto env = base::json::Parse(text); env && env->is_object()) {
    tui::RenderState st{.terminal = true};
    std::string out = tui::RenderTimelineEvent(st, *env);
    QV_FUZZ_CHECK(out.find('\x1b') == std::string::npos);
    QV_FUZZ_CHECK(OnlyOwnEscapes(out));
    // A question of the agent, shown before the person answers it.
    if (auto q = tui::ApprovalOf(*env, "s")) {
      std::string lines = tui::RenderApproval(*q, true);
      QV_FUZZ_CHECK(lines.find('\x1b') == std::string::npos);
      QV_FUZZ_CHECK(OnlyOwnEscapes(lines));
      (void)tui::RefusalFor(*q);
    }
  }
  return 0;
}
