/*
 * Splits UTF-8 text into grapheme clusters with their cell widths, and replaces control characters
 * by visible ones. Scan does the splitting for ForEachGrapheme, which hands out what is shown, and
 * for Clusters, which keeps byte ranges of the raw text. Neutralise and Scan's raw mode have to
 * agree on what a tab or a control character becomes, or widths counted on raw text would not
 * match the text drawn from it.
 */
#include "tui/kit/text.hpp"

#include <utf8proc.h>

#include <cstdint>

#include "base/text.hpp"

namespace quorvane::tui::kit {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kDottedCircle = "\xE2\x97\x8C";  // U+25CC

// Decodes one code point at `i`; an ill-formed sequence gives -1 and one byte.
int32_t Decode(std::string_view s, size_t i, size_t& len) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  // A length of one byte lets the caller step over the bad byte and try again at the next.
  if (n <= 0) {
    len = 1;
    return -1;
  }
  len = static_cast<size_t>(n);
  return cp;
}

bool IsRegionalIndicator(int32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

bool IsMark(int32_t cp) {
  auto cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_MC || cat == UTF8PROC_CATEGORY_ME;
}

// The control picture of a C0 byte or DEL.
std::string ControlPicture(unsigned char c) {
  if (c == 0x7F) return "\xE2\x90\xA1";  // U+2421
  std::string out = "\xE2\x90";
  // ESC (0x1B) gives the last byte 0x9B, which makes U+241B. DEL is handled apart because its
  // picture does not follow this sum.
  out += static_cast<char>(0x80 + c);  // U+2400 + c
  return out;
}

}  // namespace

namespace {

// Walks the clusters of `text`: `fn(begin, end, shown, width)` with the cluster's byte
// range, what shows for it and its cells; dropped clusters come with width 0. With
// `raw`, a tab is one cluster of four cells (as Neutralise shows it).
template <typename Fn>
void Scan(std::string_view text, bool raw, Fn&& fn) {
  size_t i = 0;
  std::string scratch;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      if (raw && c == '\t') {
        fn(i, i + 1, std::string_view("    "), 4);
      } else {
        scratch = ControlPicture(c);
        fn(i, i + 1, std::string_view(scratch), 1);
      }
      ++i;
      continue;
    }
    size_t len = 0;
    int32_t first = Decode(text, i, len);
    if (first < 0 || (first >= 0x80 && first <= 0x9F)) {
      fn(i, i + len, kReplacement, 1);
      i += len;
      continue;
    }
    // Extend the cluster while utf8proc sees no break.
    size_t start = i;
    size_t end = i + len;
    // The state carries what a pair of code points cannot tell, such as how regional indicators
    // pair up: four in a row make two flags, not one cluster. It starts afresh for each cluster.
    utf8proc_int32_t state = 0;
    int32_t prev = first;
    bool vs16 = false;
    while (end < text.size()) {
      auto nc = static_cast<unsigned char>(text[end]);
      // Controls and ill-formed bytes end the cluster here, so the outer loop handles each one on
      // its own.
      if (nc < 0x20 || nc == 0x7F) break;
      size_t nlen = 0;
      int32_t next = Decode(text, end, nlen);
      if (next < 0 || (next >= 0x80 && next <= 0x9F)) break;
      if (utf8proc_grapheme_break_stateful(prev, next, &state)) break;
      if (next == 0xFE0F) vs16 = true;
      prev = next;
      end += nlen;
    }
    i = end;
    std::string_view cluster = text.substr(start, end - start);
    int w = utf8proc_charwidth(first);
    // The width comes from the first code point alone, so "e" with U+0301 stays at 1. Flags and a
    // one-cell base followed by U+FE0F are raised to 2.
    if (IsRegionalIndicator(first) || (vs16 && w == 1)) w = 2;
    if (w > 2) w = 2;
    if (w <= 0) {
      if (IsMark(first)) {
        scratch = std::string(kDottedCircle) + std::string(cluster);
        fn(start, end, std::string_view(scratch), 1);
      } else if (utf8proc_category(first) == UTF8PROC_CATEGORY_CN) {
        fn(start, end, kReplacement, 1);
      } else {
        fn(start, end, std::string_view(), 0);  // format characters and the like fill nothing
      }
      continue;
    }
    fn(start, end, cluster, w);
  }
}

}  // namespace

// The text in each Grapheme is valid only during the call. A tab counts as a control here and
// shows as its picture, one cell wide.
void ForEachGrapheme(std::string_view text, const std::function<void(const Grapheme&)>& fn) {
  Scan(text, false, [&](size_t, size_t, std::string_view shown, int w) {
    if (w > 0) fn({shown, w});
  });
}

std::vector<ClusterSpan> Clusters(std::string_view text) {
  std::vector<ClusterSpan> out;
  Scan(text, true, [&](size_t b, size_t e, std::string_view, int w) { out.push_back({b, e, w}); });
  return out;
}

int StringWidth(std::string_view text) {
  int w = 0;
  ForEachGrapheme(text, [&w](const Grapheme& g) { w += g.width; });
  return w;
}

std::string Neutralise(std::string_view text) {
  std::string in;
  // `in` is declared outside the branch because `text` may view it for the rest of the function.
  if (!base::ValidUTF8(text)) {
    in = base::SanitizeUTF8(text);
    text = in;
  }
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += '\n';
    } else if (c == '\t') {
      out += "    ";
    } else if (c < 0x20 || c == 0x7F) {
      // The tab and line break tests must come first, as both are below 0x20 too.
      out += ControlPicture(c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // C1 controls are two bytes in UTF-8, 0xC2 and then 0x80 to 0x9F. In valid UTF-8 0xC2 only
      // ever leads a sequence, so a byte test is enough; the extra step skips the second byte.
      out += kReplacement;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool IsNeutral(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // A tab fails this test; Neutralise has to turn it into blanks first.
    if ((c < 0x20 && c != '\n') || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      return false;
    }
  }
  return true;
}

}  // namespace quorvane::tui::kit
