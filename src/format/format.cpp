#include "format/format.hpp"

#include <vector>

#include "base/text.hpp"

namespace quorvane::format {

std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// Replaces each pair of `delim` by open + inner + close, pairing from the first
// remaining delimiter. Everything before a replaced pair is free of the delimiter and
// the tags contain none, so the search resumes after the pair.
std::string PairPass(const std::string& in, std::string_view delim, std::string_view open,
                     std::string_view close, bool drop_first_line = false) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t a = in.find(delim, pos);
    if (a == std::string::npos) break;
    size_t b = in.find(delim, a + delim.size());
    if (b == std::string::npos) break;
    std::string_view inner(in.data() + a + delim.size(), b - a - delim.size());
    if (drop_first_line) {
      if (size_t nl = inner.find('\n'); nl != std::string_view::npos) inner.remove_prefix(nl + 1);
    }
    out.append(in, pos, a - pos);
    out += open;
    out += inner;
    out += close;
    pos = b + delim.size();
  }
  out.append(in, pos, std::string::npos);
  return out;
}

// Length of the UTF-8 sequence starting with lead byte `c` (input already well formed).
size_t SeqLen(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c >> 5) == 0x6) return 2;
  if ((c >> 4) == 0xE) return 3;
  return 4;
}

void ReplayLine(std::string_view line, std::string& out) {
  std::vector<std::string_view> buf;
  size_t cursor = 0;
  for (size_t i = 0; i < line.size();) {
    size_t n = SeqLen(static_cast<unsigned char>(line[i]));
    if (i + n > line.size()) n = line.size() - i;
    std::string_view ch = line.substr(i, n);
    i += n;
    if (ch == "\b") {
      if (cursor > 0) --cursor;
    } else if (ch == "\r") {
      cursor = 0;
    } else {
      if (cursor < buf.size()) {
        buf[cursor] = ch;
      } else {
        buf.push_back(ch);
      }
      ++cursor;
    }
  }
  for (auto ch : buf) out += ch;
}

}  // namespace

std::string ToTelegramHTML(std::string_view text) {
  std::string s = EscapeHTML(text);
  s = PairPass(s, "```", "<pre>", "</pre>", /*drop_first_line=*/true);
  s = PairPass(s, "**", "<b>", "</b>");
  s = PairPass(s, "_", "<i>", "</i>");
  s = PairPass(s, "`", "<code>", "</code>");
  return s;
}

std::string ProcessTerminalOutput(std::string_view text) {
  if (text.find('\r') == std::string_view::npos && text.find('\b') == std::string_view::npos) {
    return std::string(text);
  }
  const std::string clean = base::SanitizeUTF8(text);
  std::string out;
  out.reserve(clean.size());
  std::string_view rest = clean;
  for (;;) {
    size_t nl = rest.find('\n');
    ReplayLine(rest.substr(0, nl), out);
    if (nl == std::string_view::npos) break;
    out += '\n';
    rest.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace quorvane::format
