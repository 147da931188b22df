#include "format/format.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include <fmt/core.h>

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

namespace {

// A piece of text on its way to HTML: plain text, a code span or block (content only
// escaped), or a ** or _ delimiter that becomes a tag once paired.
struct Piece {
  enum Kind { kText, kCode, kPre, kBold, kItalic } kind;
  std::string_view text;  // as written; for code, the content
  bool paired = false;
  bool opens = false;
};

bool WordByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || std::isalnum(u) != 0;
}

bool SpaceByte(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::vector<Piece> Pieces(std::string_view s) {
  std::vector<Piece> out;
  size_t text_from = 0;
  auto flush = [&](size_t to) {
    if (to > text_from) out.push_back({Piece::kText, s.substr(text_from, to - text_from)});
  };
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (s.substr(i, 3) == "```") {
      if (size_t end = s.find("```", i + 3); end != std::string_view::npos) {
        std::string_view inner = s.substr(i + 3, end - i - 3);
        if (size_t nl = inner.find('\n'); nl != std::string_view::npos) inner.remove_prefix(nl + 1);
        flush(i);
        out.push_back({Piece::kPre, inner});
        i = text_from = end + 3;
        continue;
      }
      i += 3;  // unclosed: text
      continue;
    }
    if (c == '`') {
      if (size_t end = s.find('`', i + 1); end != std::string_view::npos && end > i + 1) {
        flush(i);
        out.push_back({Piece::kCode, s.substr(i + 1, end - i - 1)});
        i = text_from = end + 1;
        continue;
      }
      ++i;
      continue;
    }
    if (s.substr(i, 2) == "__") {
      // A run of underscores (__init__, __main__) is text, not emphasis.
      while (i < s.size() && s[i] == '_') ++i;
      continue;
    }
    const bool bold = s.substr(i, 2) == "**";
    if (bold || c == '_') {
      const size_t n = bold ? 2 : 1;
      const char before = i > 0 ? s[i - 1] : ' ';
      const char after = i + n < s.size() ? s[i + n] : ' ';
      Piece p{bold ? Piece::kBold : Piece::kItalic, s.substr(i, n)};
      // An underscore between two word characters is part of the word.
      const bool in_word = !bold && WordByte(before) && WordByte(after);
      if (!in_word && (!SpaceByte(after) || !SpaceByte(before))) {
        flush(i);
        out.push_back(p);
        i = text_from = i + n;
        continue;
      }
      i += n;
      continue;
    }
    ++i;
  }
  flush(s.size());
  return out;
}

// Pairs the delimiters: a closer takes the newest open delimiter of its kind, and the
// ones opened after that stay text, so the pairs nest. A block ends all open ones.
void Pair(std::vector<Piece>& pieces, std::string_view whole) {
  std::vector<size_t> open;
  for (size_t i = 0; i < pieces.size(); ++i) {
    Piece& p = pieces[i];
    if (p.kind == Piece::kPre) {
      open.clear();
      continue;
    }
    if (p.kind != Piece::kBold && p.kind != Piece::kItalic) continue;
    const size_t at = static_cast<size_t>(p.text.data() - whole.data());
    const bool space_before = at == 0 || SpaceByte(whole[at - 1]);
    const bool space_after = at + p.text.size() >= whole.size() || SpaceByte(whole[at + p.text.size()]);
    const bool word_after = !space_after && WordByte(whole[at + p.text.size()]);
    const bool word_before = !space_before && WordByte(whole[at - 1]);
    // An underscore closes only at a word's end and opens only at its start.
    const bool can_close = !space_before && (p.kind == Piece::kBold || !word_after);
    const bool can_open = !space_after && (p.kind == Piece::kBold || !word_before);
    if (can_close) {
      auto it = std::find_if(open.rbegin(), open.rend(), [&](size_t o) { return pieces[o].kind == p.kind; });
      if (it != open.rend() && *it + 1 < i) {
        const size_t o = *it;
        open.erase(std::next(it).base(), open.end());
        pieces[o].paired = pieces[o].opens = true;
        p.paired = true;
        continue;
      }
    }
    if (can_open) open.push_back(i);
  }
}

}  // namespace

std::string ToTelegramHTML(std::string_view text) {
  std::vector<Piece> pieces = Pieces(text);
  Pair(pieces, text);
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (const Piece& p : pieces) {
    switch (p.kind) {
      case Piece::kText: out += EscapeHTML(p.text); break;
      case Piece::kCode: out += "<code>" + EscapeHTML(p.text) + "</code>"; break;
      case Piece::kPre: out += "<pre>" + EscapeHTML(p.text) + "</pre>"; break;
      case Piece::kBold:
      case Piece::kItalic:
        if (!p.paired) {
          out += p.text;
        } else {
          const char* tag = p.kind == Piece::kBold ? "b" : "i";
          out += p.opens ? fmt::format("<{}>", tag) : fmt::format("</{}>", tag);
        }
        break;
    }
  }
  return out;
}

size_t UTF16Length(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;  // a lead byte or a lone one
    if (c >= 0xF0) ++n;           // beyond the basic plane: a surrogate pair
  }
  return n;
}

namespace {

bool FenceLine(std::string_view line) { return base::StartsWith(base::TrimSpace(line), "```"); }

// The longest head of `line` that `fits`: up to its last space when that head fits too,
// else as many whole characters as fit (at least one, so the split always moves on).
size_t HeadThatFits(std::string_view line, const std::function<bool(std::string_view)>& fits) {
  size_t lo = 0;
  size_t hi = line.size();
  while (lo < hi) {  // the longest byte length whose cut fits
    const size_t mid = lo + (hi - lo + 1) / 2;
    if (fits(line.substr(0, base::RuneBoundaryBefore(line, mid)))) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  size_t cut = base::RuneBoundaryBefore(line, lo);
  if (cut < line.size()) {
    // The space ends this head, when the head up to it fits as well: a shorter head can
    // measure more than a longer one (a mark the longer head pairs stays bare).
    if (size_t space = line.substr(0, cut).find_last_of(' ');
        space != std::string_view::npos && space > 0 && fits(line.substr(0, space + 1))) {
      cut = space + 1;
    }
  }
  if (cut == 0) {
    cut = 1;
    while (cut < line.size() && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) ++cut;
  }
  return cut;
}

}  // namespace

std::vector<std::string> SplitMessage(std::string_view text, size_t limit,
                                      const std::function<size_t(std::string_view)>& size) {
  if (size(text) <= limit) return {std::string(text)};
  std::vector<std::string> parts;
  std::string part;
  std::string fence;  // the opening line of the block the part is inside, if any
  bool has_lines = false;  // the part holds a line beyond a reopened fence
  bool closed = false;     // the part was measured with a closing fence
  auto sent = [&](const std::string& body, bool in_block) { return in_block ? body + "\n```" : body; };
  auto flush = [&]() {
    parts.push_back(sent(part, closed));
    part = fence;
    has_lines = false;
    closed = !fence.empty();
  };
  for (const std::string_view whole : base::SplitLines(text)) {
    std::string_view line = whole;
    const bool toggles = FenceLine(line);
    const bool in_block_after = toggles ? fence.empty() : !fence.empty();
    for (;;) {
      std::string candidate = part.empty() && !has_lines && fence.empty() ? std::string(line)
                                                                            : part + "\n" + std::string(line);
      if (size(sent(candidate, in_block_after)) <= limit) {
        part = std::move(candidate);
        has_lines = true;
        closed = in_block_after;
        break;
      }
      if (has_lines) {
        flush();
        continue;
      }
      // The line alone is too long: its head goes as a part of its own.
      const std::string lead = part.empty() ? std::string() : part + "\n";
      const size_t cut = HeadThatFits(
          line, [&](std::string_view head) { return size(sent(lead + std::string(head), !fence.empty())) <= limit; });
      part = lead + std::string(line.substr(0, cut));
      has_lines = true;
      closed = !fence.empty();
      line.remove_prefix(cut);
      if (line.empty()) break;
      flush();
    }
    // A block's opening line is repeated in the parts it spans unless it is too long
    // to leave room for the block's own lines.
    if (toggles) {
      fence = !in_block_after ? std::string() : size(whole) <= limit / 4 ? std::string(whole) : std::string("```");
    }
  }
  // The last part goes as it was measured: a block the text leaves open is closed there
  // too.
  if (has_lines || parts.empty()) parts.push_back(sent(part, closed));
  return parts;
}

std::string CodeBlock(std::string_view text) {
  static constexpr std::string_view kZeroWidthSpace = "\u200b";
  std::string out = "```\n";
  if (base::StartsWith(text, "`")) out += kZeroWidthSpace;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '`' && i > 0 && text[i - 1] == '`') out += kZeroWidthSpace;
    out += text[i];
  }
  if (base::EndsWith(text, "`")) out += kZeroWidthSpace;
  out += "\n```";
  return out;
}

std::vector<std::string> TelegramParts(std::string_view text) {
  return SplitMessage(text, kTelegramMessageLimit,
                      [](std::string_view part) { return UTF16Length(ToTelegramHTML(part)); });
}

std::string EscapeDiscordUnderscoreRuns(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // Code is shown as written: fenced blocks and spans are copied whole.
    if (text.substr(i, 3) == "```") {
      const size_t end = text.find("```", i + 3);
      const size_t to = end == std::string_view::npos ? text.size() : end + 3;
      out.append(text.substr(i, to - i));
      i = to;
      continue;
    }
    if (text[i] == '`') {
      const size_t end = text.find('`', i + 1);
      if (end != std::string_view::npos) {
        out.append(text.substr(i, end + 1 - i));
        i = end + 1;
        continue;
      }
    }
    // A web address keeps its underscores: an escape would change where it leads.
    if (text.substr(i, 3) == "://") {
      size_t end = i;
      while (end < text.size() && !SpaceByte(text[end])) ++end;
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    if (text.substr(i, 2) == "__") {
      while (i < text.size() && text[i] == '_') {
        out += "\\_";
        ++i;
      }
      continue;
    }
    out += text[i++];
  }
  return out;
}

std::vector<std::string> DiscordParts(std::string_view text) {
  const std::string escaped = EscapeDiscordUnderscoreRuns(text);
  return SplitMessage(escaped, kDiscordMessageLimit, [](std::string_view part) { return base::RuneCount(part); });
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
