/*
 * Checks, cuts, splits, re-cases and escapes text held as raw bytes. The UTF-8 functions mostly
 * step through a string with SeqLen, which gives 0 for an ill-formed sequence, and the caller
 * decides what that means: ValidUTF8 and Printable fail, SanitizeUTF8 substitutes, RuneCount
 * counts one byte, Quote escapes it. LowerUTF8 decodes through utf8proc instead. For display,
 * Shown picks between the plain text and Quote by asking Printable, and both consult Hidden, so
 * the invisible characters that one refuses are the ones the other escapes. Functions that return
 * a string_view point into the caller's text, which must outlive the result.
 */
#include "base/text.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>
#include <utf8proc.h>

namespace quorvane::base {
namespace {

// Length of the well-formed sequence starting at s[i], or 0 when ill-formed.
size_t SeqLen(std::string_view s, size_t i) {
  // Requires i < s.size(), because the lead byte is read before any length is checked. Bytes go
  // through unsigned char so that values from 0x80 up do not compare as negative.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = s.size() - i;
  // C0 and C1 are left out of the lead bytes: they could only encode values below 0x80, which a
  // single byte already covers.
  if (c >= 0xC2 && c <= 0xDF) {
    return (n >= 2 && (b(i + 1) & 0xC0) == 0x80) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3) return 0;
    unsigned char c1 = b(i + 1);
    // Narrowing the second byte gives each value one encoding and keeps surrogates out: E0 80 80
    // would be an overlong zero, and ED A0 80 would be U+D800.
    if (c == 0xE0 && (c1 < 0xA0 || c1 > 0xBF)) return 0;
    if (c == 0xED && (c1 < 0x80 || c1 > 0x9F)) return 0;
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4) return 0;
    unsigned char c1 = b(i + 1);
    // The same for four bytes: F0 80 would start an overlong form of a value below U+10000, and F4
    // 90 would start one past U+10FFFF.
    if (c == 0xF0 && (c1 < 0x90 || c1 > 0xBF)) return 0;
    if (c == 0xF4 && (c1 < 0x80 || c1 > 0x8F)) return 0;
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
    return 4;
  }
  return 0;
}

// Length of the maximal subpart of an ill-formed sequence at i (at least 1).
size_t BadLen(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // Counts bytes for as long as they could still begin a valid character, with the same
  // second-byte limits as SeqLen; the two must change together. E2 82 41 gives 2, so SanitizeUTF8
  // writes one U+FFFD and keeps the 41 as "A". ED A0 80 gives 1, since A0 cannot follow ED, and
  // the stray bytes after it are then replaced one by one.
  size_t want = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 1;
  size_t k = 1;
  while (k < want && i + k < s.size()) {
    unsigned char ck = b(i + k);
    unsigned char lo = 0x80, hi = 0xBF;
    if (k == 1) {
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (ck < lo || ck > hi) break;
    ++k;
  }
  return k;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Plain ASCII eight bytes at a time.
    uint64_t word = 0;
    while (i + 8 <= s.size()) {
      std::memcpy(&word, s.data() + i, 8);
      // The mask picks the top bit of all eight bytes, so zero means pure ASCII whatever the
      // machine's byte order. memcpy loads the word without needing s.data() + i to be aligned.
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    // The word loop can consume the text exactly, as with 16 ASCII bytes, and s[i] below would
    // then read past the end.
    if (i == s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = SeqLen(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string SanitizeUTF8(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t n = SeqLen(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // BadLen is at least 1, so the loop moves on even when a single byte is wrong.
      i += BadLen(s, i);
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

size_t RuneBoundaryBefore(std::string_view s, size_t pos) {
  if (pos >= s.size()) return s.size();
  // Step back over at most three continuation bytes to the lead byte.
  size_t start = pos;
  // Three steps are enough because a character has at most four bytes. In "a" followed by E2 82
  // AC, pos 3 steps back to the E2 at 1; that character ends at 4, past pos, so the cut falls at
  // 1.
  for (int k = 0; k < 3 && start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80; ++k) --start;
  if (start == pos) return pos;
  size_t n = SeqLen(s, start);
  // A well-formed character that straddles pos: cut before it.
  if (n > 0 && start + n > pos) return start;
  return pos;  // stray continuation bytes: cutting between them creates nothing new
}

std::string_view TruncateUTF8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  return s.substr(0, RuneBoundaryBefore(s, max_bytes));
}

std::string_view TailUTF8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t start = s.size() - max_bytes;
  // Move forward past continuation bytes of a character cut at the front.
  size_t b = RuneBoundaryBefore(s, start);
  // A boundary before start means a well-formed character straddles it, so SeqLen is not 0 here
  // and the suffix begins after that character. The result may be empty: the last 2 bytes of "a"
  // plus E2 82 AC hold no whole character.
  if (b != start) {
    start = b + SeqLen(s, b);
  }
  return s.substr(start);
}

void AppendUTF8(std::string& out, uint32_t cp) {
  // The replacement is made before the size is chosen, so U+FFFD itself is written by the
  // three-byte branch below.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // The lead byte carries the high bits and each following byte six more: U+00E9 becomes C3 A9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    size_t n = SeqLen(s, i);
    // Advances one byte on bad input, not BadLen bytes, so a truncated E2 82 counts as two here
    // although SanitizeUTF8 turns it into one U+FFFD.
    i += n == 0 ? 1 : n;
  }
  return count;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required: std::tolower is undefined for negative values other
  // than EOF, which a signed char from 0x80 up would give.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Besides being a quick answer, this keeps b[i] in range in the loop, which is bounded by
  // a.size() alone.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  // b and e close in from both ends and stop when they meet, so all-blank text gives an empty
  // view.
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

bool OneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

bool StartsWith(std::string_view s, std::string_view p) { return s.starts_with(p); }
bool EndsWith(std::string_view s, std::string_view p) { return s.ends_with(p); }
bool Contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }
bool ContainsFold(std::string_view s, std::string_view p) { return Contains(ToLower(s), ToLower(p)); }

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator is found at every position without moving start, so the loop below would
  // never end; the whole text is returned as one piece instead.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      // The rest is added even when empty, so "a," gives "a" and "", and n separators always give
      // n + 1 pieces.
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t b = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    // After trailing white space i equals b at the end of the text, and this test keeps that empty
    // piece out.
    if (i > b) out.emplace_back(s.substr(b, i - b));
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // As in Split, an empty pattern would match forever at the same place.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(from, start);
    if (p == std::string_view::npos) break;
    out.append(s.substr(start, p - start)).append(to);
    // The search resumes after the match in the source and never looks at inserted text, so
    // replacing "a" with "aa" ends. Matches do not overlap: "aaa" with "aa" replaced by "b" gives
    // "ba".
    start = p + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t p = s.find('\n', start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      break;
    }
    size_t e = p;
    // Only a carriage return directly before the line feed is dropped, and e > start keeps the
    // look-back inside this line. "a\r\n\nb" gives "a", "" and "b".
    if (e > start && s[e - 1] == '\r') --e;
    out.push_back(s.substr(start, e - start));
    start = p + 1;
  }
  return out;
}

namespace {

// The code point of a well-formed sequence of `len` bytes at `p`.
uint32_t CodePoint(std::string_view seq) {
  // Expects exactly one sequence that SeqLen accepted and checks nothing itself; the masks strip
  // the length and continuation bits. E2 80 8B gives 0x2000 + 0 + 0x0B, which is U+200B.
  const auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(seq[k])); };
  switch (seq.size()) {
    case 2: return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3: return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    case 4: return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    default: return seq.empty() ? 0 : b(0);
  }
}

// Characters that change how the text around them shows without showing themselves:
// the C1 controls, every invisible format character (Unicode category Cf: the zero-width
// space, joiners and non-joiners, the marks, embeddings, overrides and isolates of
// bidirectional text, the soft hyphen, the byte order mark, tags, ...), and the line and
// paragraph separators, which break a line as a line feed does.
bool Hidden(uint32_t cp) {
  // The C1 controls have category Cc, which the switch does not list, so they need this range
  // test. Controls below 0x80 are left to the callers, which test them as single bytes.
  if (cp >= 0x80 && cp <= 0x9F) return true;
  if (cp < 0xA0) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool Printable(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return false;
    if (b < 0x80) {
      ++i;
      continue;
    }
    const size_t len = SeqLen(s, i);
    if (len == 0 || Hidden(CodePoint(s.substr(i, len)))) return false;
    i += len;
  }
  return true;
}

std::string Shown(std::string_view s) { return Printable(s) ? std::string(s) : Quote(s); }

std::string ShownLines(std::string_view text) {
  if (Printable(ReplaceAll(text, "\n", ""))) return std::string(text);
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    // Line feeds are split off before Shown, so they stay real line breaks while a line that needs
    // it is quoted alone. A final line feed leaves an empty last piece, which Shown returns
    // unchanged.
    out += Shown(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // For a byte from 0x80 up SeqLen gives 0 or at least 2. On 0 the byte falls through to the
      // switch and is escaped alone, so a truncated E2 82 shows as \xe2\x82.
      if (size_t len = SeqLen(s, i); len > 1) {
        if (const uint32_t cp = CodePoint(s.substr(i, len)); Hidden(cp)) {
          out += cp > 0xFFFF ? fmt::format("\\U{:08x}", cp) : fmt::format("\\u{:04x}", cp);
        } else {
          out.append(s.substr(i, len));
        }
        i += len;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Also catches DEL and the ill-formed high bytes from above. The two nibbles index kHex,
        // so 0x1B gives \x1b.
        if (c < 0x20 || c >= 0x7F) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string LowerUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // A negative result marks invalid UTF-8. Copying one byte and retrying at the next keeps bad
    // bytes intact and guarantees progress.
    if (n <= 0) {
      out.push_back(static_cast<char>(*p));
      ++p;
      --left;
      continue;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
    } else {
      utf8proc_uint8_t buf[4];
      // The lower-case form can differ in length, as U+023A (two bytes) maps to U+2C65 (three), so
      // offsets into the input do not carry over to the result. Four bytes hold any code point.
      utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    }
    p += n;
    left -= n;
  }
  return out;
}

}  // namespace quorvane::base
