/*
 * Matches a name against a pattern by cutting the pattern into chunks, each a run of text with the
 * stars before it. GlobMatchOrThrow loops: ScanChunk takes the next chunk off the pattern,
 * MatchChunk tries it on the name, and what is left of the name goes into the next round. A
 * malformed pattern raises BadPattern inside these helpers, and GlobMatchChecked turns it into an
 * Error, so callers never see the exception.
 */
#include "base/glob.hpp"

#include <optional>
#include <utility>

#include "base/text.hpp"

namespace quorvane::base {
namespace {

constexpr char kSeparator = '/';

// One UTF-8 character: its code point (U+FFFD for a bad byte) and length.
std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  unsigned char c = static_cast<unsigned char>(s[0]);
  size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 1) return {c, 1};
  if (len == 0 || len > s.size() || !base::ValidUTF8(s.substr(0, len))) return {0xFFFD, 1};
  // Keeps the payload bits of the lead byte: for 0xC3, len is 2 and 0x7F >> 2 is 0x1F, leaving 3;
  // with 0xA9 after it that gives U+00E9.
  char32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
  return {cp, len};
}

struct BadPattern {};

// A set member, with a backslash escape.
char32_t SetChar(std::string_view& chunk) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') throw BadPattern{};
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) throw BadPattern{};
  }
  auto [r, n] = DecodeRune(chunk);
  // A real U+FFFD in the pattern is three bytes long, so length 1 marks a bad byte.
  if (r == 0xFFFD && n == 1 && static_cast<unsigned char>(chunk[0]) >= 0x80) throw BadPattern{};
  chunk.remove_prefix(n);
  // A set still needs its closing bracket, so running out here is an error; the check also lets
  // the caller read chunk[0] after each call.
  if (chunk.empty()) throw BadPattern{};
  return r;
}

// Matches `chunk` (no star) at the start of `s`; the rest of `s` on success. Reads the
// whole chunk either way so a malformed one is always noticed.
std::optional<std::string_view> MatchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          auto [cp, n] = DecodeRune(s);
          r = cp;
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int ranges = 0;
        for (;;) {
          // A ']' closes the set only after at least one member, so "[]" goes on to SetChar, which
          // throws.
          if (!chunk.empty() && chunk[0] == ']' && ranges > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = SetChar(chunk), hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            hi = SetChar(chunk);
          }
          if (lo <= r && r <= hi) match = true;
          ++ranges;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == kSeparator) failed = true;
          s.remove_prefix(DecodeRune(s).second);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) throw BadPattern{};
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
    }
  }
  if (failed) return std::nullopt;
  return s;
}

// Splits off the leading stars and the text up to the next star outside a set.
void ScanChunk(std::string_view& pattern, bool& star, std::string_view& chunk) {
  star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool in_set = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      // Skips the escaped character, so "\*" does not end the chunk.
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      in_set = true;
    } else if (c == ']') {
      in_set = false;
    } else if (c == '*' && !in_set) {
      break;
    }
  }
  chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

bool GlobMatchOrThrow(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star;
    std::string_view chunk;
    ScanChunk(pattern, star, chunk);
    // A closing star takes all that is left, provided it holds no '/'.
    if (star && chunk.empty()) return name.find(kSeparator) == std::string_view::npos;
    auto rest = MatchChunk(chunk, name);
    // The last chunk must use up the name; otherwise a longer star run is tried. For "*b" on
    // "bab", the first try leaves "ab", so the loop below moves on and matches the final "b".
    if (rest && (rest->empty() || !pattern.empty())) {
      name = *rest;
      continue;
    }
    bool advanced = false;
    if (star) {
      for (size_t i = 0; i < name.size() && name[i] != kSeparator; ++i) {
        auto t = MatchChunk(chunk, name.substr(i + 1));
        if (t) {
          if (pattern.empty() && !t->empty()) continue;
          name = *t;
          advanced = true;
          break;
        }
      }
    }
    if (advanced) continue;
    // Check that the rest of the pattern is well formed before saying no.
    while (!pattern.empty()) {
      ScanChunk(pattern, star, chunk);
      // The result is dropped; the call is made for its throw: "a*[" on "b" fails at "a", yet is
      // reported as malformed.
      MatchChunk(chunk, "");
    }
    return false;
  }
  return name.empty();
}

}  // namespace

Result<bool> GlobMatchChecked(std::string_view pattern, std::string_view name) {
  try {
    return GlobMatchOrThrow(pattern, name);
  } catch (const BadPattern&) {
    return Fail("syntax error in pattern");
  }
}

bool GlobMatch(std::string_view pattern, std::string_view name) {
  auto r = GlobMatchChecked(pattern, name);
  return r && *r;
}

}  // namespace quorvane::base
