// Fuzz target: a model's answer on its way to a messenger. Whatever the text, its
// Telegram HTML has only the tags the converter writes, each closed inside the one it
// was opened in, and no bare "<" or ">"; and split for a service, every part is within
// the limit and the parts hold every non-blank character of the text, in order. As an
// approval question's code block it is one <pre> that nothing inside closes early.
#include <functional>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "format/format.hpp"
#include "fuzz_check.hpp"

namespace {

bool Nests(const std::string& html) {
  std::vector<std::string> open;
  for (size_t i = 0; i < html.size(); ++i) {
    if (html[i] == '>') return false;
    if (html[i] != '<') continue;
    const size_t end = html.find('>', i);
    if (end == std::string::npos) return false;
    std::string tag = html.substr(i + 1, end - i - 1);
    const bool closing = !tag.empty() && tag[0] == '/';
    if (closing) tag.erase(0, 1);
    if (tag != "b" && tag != "i" && tag != "code" && tag != "pre") return false;
    if (closing) {
      if (open.empty() || open.back() != tag) return false;
      open.pop_back();
    } else {
      open.push_back(tag);
    }
    i = end;
  }
  return open.empty();
}

std::string NonBlank(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane;
  const std::string text = base::SanitizeUTF8(fuzz::AsText(data, size));
  QV_FUZZ_CHECK(Nests(format::ToTelegramHTML(text)));
  const std::string block = format::CodeBlock(text);
  QV_FUZZ_CHECK(block.substr(4, block.size() - 8).find("``") == std::string::npos);
  const std::string pre = format::ToTelegramHTML(block);
  QV_FUZZ_CHECK(pre.starts_with("<pre>") && pre.ends_with("</pre>") && pre.find("<pre>", 1) == std::string::npos);

  // Small limits, so that short inputs split too.
  const std::function<size_t(std::string_view)> measures[] = {
      [](std::string_view p) { return format::UTF16Length(format::ToTelegramHTML(p)); },
      [](std::string_view p) { return base::RuneCount(p); },
  };
  const std::string want = NonBlank(text);
  for (size_t limit : {64, 200}) {
    for (const auto& measure : measures) {
      std::string joined;
      for (const auto& p : format::SplitMessage(text, limit, measure)) {
        QV_FUZZ_CHECK(measure(p) <= limit);
        QV_FUZZ_CHECK(Nests(format::ToTelegramHTML(p)));
        joined += p;
      }
      // Blocks closed and opened again at the cuts add fences; nothing else is added
      // and nothing is lost.
      size_t w = 0;
      for (char c : NonBlank(joined)) {
        if (w < want.size() && c == want[w]) ++w;
      }
      QV_FUZZ_CHECK(w == want.size());
    }
  }
  return 0;
}
