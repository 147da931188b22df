#include "context/tokenizer.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <utf8proc.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvane::context {

namespace detail {
// Generated at build time (see gen/cl100k_gen.cpp).
extern const char kCl100kTable[];
extern const size_t kCl100kTableSize;
}  // namespace detail

namespace {

// ---------------------------------------------------------------------------------------
// Character classes of the split pattern.

enum class Cls : uint8_t {
  kLetter,   // \p{L}
  kNumber,   // \p{N}
  kNewline,  // \r or \n
  kSpace,    // any other White_Space character
  kOther,    // everything else, ill-formed bytes included
};

struct Char {
  uint32_t cp = 0;  // code point (0xFFFFFFFF for an ill-formed byte)
  uint32_t len = 0;  // bytes
  Cls cls = Cls::kOther;
};

constexpr uint32_t kBadByte = 0xFFFFFFFFu;

// White_Space, as the pattern's \s understands it (Unicode property).
bool IsUnicodeSpace(uint32_t cp) {
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

Cls ClassifyNonAscii(uint32_t cp) {
  if (IsUnicodeSpace(cp)) return Cls::kSpace;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
      return Cls::kLetter;
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return Cls::kNumber;
    default:
      return Cls::kOther;
  }
}

struct AsciiTable {
  Cls cls[128];
  constexpr AsciiTable() : cls() {
    for (int c = 0; c < 128; ++c) {
      Cls k = Cls::kOther;
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) k = Cls::kLetter;
      else if (c >= '0' && c <= '9') k = Cls::kNumber;
      else if (c == '\r' || c == '\n') k = Cls::kNewline;
      else if (c == ' ' || c == '\t' || c == '\v' || c == '\f') k = Cls::kSpace;
      cls[c] = k;
    }
  }
};
constexpr AsciiTable kAscii;

// Decodes the character at p (p < end). Ill-formed sequences yield one bad byte.
inline Char Decode(const uint8_t* p, const uint8_t* end) {
  const uint8_t b0 = p[0];
  if (b0 < 0x80) return Char{b0, 1, kAscii.cls[b0]};
  const size_t avail = static_cast<size_t>(end - p);
  uint32_t cp = 0;
  uint32_t len = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (avail >= 2 && (p[1] & 0xC0) == 0x80) {
      cp = ((b0 & 0x1Fu) << 6) | (p[1] & 0x3Fu);
      len = 2;
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (avail >= 3 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
      cp = ((b0 & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
      if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) len = 3;
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (avail >= 4 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80 && (p[3] & 0xC0) == 0x80) {
      cp = ((b0 & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
      if (cp >= 0x10000 && cp <= 0x10FFFF) len = 4;
    }
  }
  if (len == 0) return Char{kBadByte, 1, Cls::kOther};
  return Char{cp, len, ClassifyNonAscii(cp)};
}

// Case-insensitive letters of the contractions: simple case folding also maps the long
// s (U+017F) to s.
inline bool FoldIs(const Char& c, char lower) {
  if (c.cp < 0x80) return (c.cp | 0x20u) == static_cast<uint32_t>(lower);
  return lower == 's' && c.cp == 0x17F;
}

// The end of the piece that starts at p (p < end), one character at a time: every
// character is decoded and classified. This is the reference the fast splitter below is
// checked against, and the fast one's path for pieces that start with a non-ASCII
// character.
[[gnu::noinline]] const uint8_t* NextPieceByCharacter(const uint8_t* p, const uint8_t* end) {
  auto at = [&](const uint8_t* q) { return q < end ? Decode(q, end) : Char{0, 0, Cls::kOther}; };
  auto scan = [&](const uint8_t* q, Cls k) {
    while (q < end) {
      Char c = Decode(q, end);
      if (c.cls != k) break;
      q += c.len;
    }
    return q;
  };
  auto scan_newlines = [&](const uint8_t* q) {
    while (q < end && (*q == '\r' || *q == '\n')) ++q;
    return q;
  };

  const Char c = Decode(p, end);
  const uint8_t* q = nullptr;

  // (?i:'s|'t|'re|'ve|'m|'ll|'d)
  if (c.cp == '\'' && p + 1 < end) {
    const Char d = at(p + 1);
    const uint8_t* after_d = p + 1 + d.len;
    if (FoldIs(d, 's') || FoldIs(d, 't') || FoldIs(d, 'm') || FoldIs(d, 'd')) {
      q = after_d;
    } else if (FoldIs(d, 'r') || FoldIs(d, 'v')) {
      if (after_d < end && FoldIs(at(after_d), 'e')) q = after_d + 1;
    } else if (FoldIs(d, 'l')) {
      if (after_d < end && FoldIs(at(after_d), 'l')) q = after_d + 1;
    }
  }

  if (q == nullptr) {
    switch (c.cls) {
      case Cls::kLetter:  // \p{L}+
        q = scan(p + c.len, Cls::kLetter);
        break;
      case Cls::kNumber: {  // \p{N}{1,3}
        q = p + c.len;
        for (int n = 1; n < 3 && q < end; ++n) {
          Char d = Decode(q, end);
          if (d.cls != Cls::kNumber) break;
          q += d.len;
        }
        break;
      }
      case Cls::kOther:
      case Cls::kSpace: {
        const Char d = at(p + c.len);
        if (d.len > 0 && d.cls == Cls::kLetter) {
          // [^\r\n\p{L}\p{N}]?\p{L}+ with the optional character present.
          q = scan(p + c.len + d.len, Cls::kLetter);
        } else if (c.cls == Cls::kOther) {
          // ?[^\s\p{L}\p{N}]+[\r\n]* without the optional space.
          q = scan_newlines(scan(p + c.len, Cls::kOther));
        } else if (c.cp == ' ' && d.len > 0 && d.cls == Cls::kOther) {
          // ?[^\s\p{L}\p{N}]+[\r\n]* with the optional space.
          q = scan_newlines(scan(p + 1 + d.len, Cls::kOther));
        }
        break;
      }
      case Cls::kNewline:
        break;
    }
  }

  if (q == nullptr) {
    // A run of white space: \s*[\r\n]+ | \s+(?!\S) | \s+
    const uint8_t* r = p;
    const uint8_t* last_newline_end = nullptr;
    const uint8_t* last_start = p;
    size_t chars = 0;
    while (r < end) {
      Char d = Decode(r, end);
      if (d.cls != Cls::kSpace && d.cls != Cls::kNewline) break;
      last_start = r;
      r += d.len;
      ++chars;
      if (d.cls == Cls::kNewline) last_newline_end = r;
    }
    if (last_newline_end != nullptr) q = last_newline_end;
    else if (r == end) q = r;
    else if (chars >= 2) q = last_start;
    else q = r;
  }
  return q;
}

// The fast splitter. Bytes below 0x80 are classified by one table look-up and scanned
// in tight loops; only bytes from 0x80 up are decoded (and classified by their Unicode
// category). A piece that starts with a non-ASCII character goes the per-character way.
enum class Byte : uint8_t {
  kLetter,      // A-Z a-z
  kDigit,       // 0-9
  kNewline,     // \r \n
  kSpace,       // space, \t, \v, \f
  kApostrophe,  // ' (a contraction may start here; otherwise punctuation)
  kOther,       // the rest of ASCII
  kHigh,        // 0x80 and up: decode
};

struct ByteTable {
  Byte cls[256];
  constexpr ByteTable() : cls() {
    for (int c = 0; c < 256; ++c) {
      Byte k = Byte::kHigh;
      if (c < 0x80) {
        switch (kAscii.cls[c]) {
          case Cls::kLetter: k = Byte::kLetter; break;
          case Cls::kNumber: k = Byte::kDigit; break;
          case Cls::kNewline: k = Byte::kNewline; break;
          case Cls::kSpace: k = Byte::kSpace; break;
          case Cls::kOther: k = c == '\'' ? Byte::kApostrophe : Byte::kOther; break;
        }
      }
      cls[c] = k;
    }
  }
};
constexpr ByteTable kBytes;

inline bool IsAsciiLetter(uint8_t b) { return kBytes.cls[b] == Byte::kLetter; }
inline bool IsAsciiOther(uint8_t b) {
  return kBytes.cls[b] == Byte::kOther || kBytes.cls[b] == Byte::kApostrophe;
}

// The first byte from q on that is no ASCII letter (A-Z a-z), or end. Sixteen bytes a
// step where there are as many: a run's end is found without a branch per byte.
inline const uint8_t* SkipAsciiLetters(const uint8_t* q, const uint8_t* end) {
#if defined(__SSE2__)
  // b | 0x20 maps the capitals onto the small letters; adding 0x80 - 'a' then puts
  // exactly the letters at -128 to -103 as signed bytes.
  const __m128i fold = _mm_set1_epi8(0x20);
  const __m128i shift = _mm_set1_epi8(static_cast<char>(0x80 - 'a'));
  const __m128i limit = _mm_set1_epi8(static_cast<char>(-128 + 26));
  while (end - q >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m128i x = _mm_add_epi8(_mm_or_si128(v, fold), shift);
    const unsigned letters = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(x, limit)));
    if (letters != 0xFFFFu) return q + __builtin_ctz(~letters);
    q += 16;
  }
#endif
  while (q < end && IsAsciiLetter(*q)) ++q;
  return q;
}

// The first byte from q on that is no ASCII space, or end.
inline const uint8_t* SkipSpaces(const uint8_t* q, const uint8_t* end) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' ');
  while (end - q >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const unsigned spaces = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, space)));
    if (spaces != 0xFFFFu) return q + __builtin_ctz(~spaces);
    q += 16;
  }
#endif
  while (q < end && *q == ' ') ++q;
  return q;
}

// \p{L}* from q.
inline const uint8_t* ScanLetters(const uint8_t* q, const uint8_t* end) {
  for (;;) {
    q = SkipAsciiLetters(q, end);
    if (q == end || *q < 0x80) return q;
    const Char c = Decode(q, end);
    if (c.cls != Cls::kLetter) return q;
    q += c.len;
  }
}

// [^\s\p{L}\p{N}]* from q.
inline const uint8_t* ScanOther(const uint8_t* q, const uint8_t* end) {
  for (;;) {
    while (q < end && IsAsciiOther(*q)) ++q;
    if (q == end || *q < 0x80) return q;
    const Char c = Decode(q, end);
    if (c.cls != Cls::kOther) return q;
    q += c.len;
  }
}

// [\r\n]* from q.
inline const uint8_t* ScanNewlines(const uint8_t* q, const uint8_t* end) {
  while (q < end && kBytes.cls[*q] == Byte::kNewline) ++q;
  return q;
}

// The end of the letter at q, or nullptr when q holds no letter.
inline const uint8_t* LetterAt(const uint8_t* q, const uint8_t* end) {
  if (q == end) return nullptr;
  if (*q < 0x80) return IsAsciiLetter(*q) ? q + 1 : nullptr;
  const Char c = Decode(q, end);
  return c.cls == Cls::kLetter ? q + c.len : nullptr;
}

// The end of a punctuation character ([^\s\p{L}\p{N}]) at q, or nullptr.
inline const uint8_t* OtherAt(const uint8_t* q, const uint8_t* end) {
  if (q == end) return nullptr;
  if (*q < 0x80) return IsAsciiOther(*q) ? q + 1 : nullptr;
  const Char c = Decode(q, end);
  return c.cls == Cls::kOther ? q + c.len : nullptr;
}

// A run of white space from p: \s*[\r\n]+ | \s+(?!\S) | \s+
inline const uint8_t* WhiteSpaceRun(const uint8_t* p, const uint8_t* end) {
  const uint8_t* r = p;
  const uint8_t* last_newline_end = nullptr;
  const uint8_t* last_start = p;
  size_t chars = 0;
  while (r < end) {
    const uint8_t* const start = r;
    const Byte k = kBytes.cls[*r];
    if (*r == ' ') {
      // A run of plain spaces (indentation): its last one may be wanted alone.
      r = SkipSpaces(r + 1, end);
      chars += static_cast<size_t>(r - start);
      last_start = r - 1;
      continue;
    }
    if (k == Byte::kSpace) {
      ++r;
    } else if (k == Byte::kNewline) {
      last_newline_end = ++r;
    } else if (k == Byte::kHigh) {
      const Char d = Decode(r, end);
      if (d.cls != Cls::kSpace) break;  // no character from 0x80 up is \r or \n
      r += d.len;
    } else {
      break;
    }
    last_start = start;
    ++chars;
  }
  if (last_newline_end != nullptr) return last_newline_end;
  if (r == end) return r;
  // \s+(?!\S): all but the last white-space character, which goes with what follows.
  if (chars >= 2) return last_start;
  return r;
}

// The end of the piece that starts at p (p < end).
[[gnu::always_inline]] inline const uint8_t* NextPiece(const uint8_t* p, const uint8_t* end) {
  const uint8_t b = *p;
  switch (kBytes.cls[b]) {
    case Byte::kLetter:  // \p{L}+
      return ScanLetters(p + 1, end);
    case Byte::kDigit: {  // \p{N}{1,3}
      const uint8_t* q = p + 1;
      for (int n = 1; n < 3 && q < end; ++n) {
        if (*q < 0x80) {
          if (kBytes.cls[*q] != Byte::kDigit) break;
          ++q;
        } else {
          const Char d = Decode(q, end);
          if (d.cls != Cls::kNumber) break;
          q += d.len;
        }
      }
      return q;
    }
    case Byte::kApostrophe:
      // (?i:'s|'t|'re|'ve|'m|'ll|'d); b | 0x20 folds only the capitals onto these letters.
      if (p + 1 < end) {
        if (p[1] >= 0x80) return NextPieceByCharacter(p, end);  // the long s folds to s
        const uint8_t d = p[1] | 0x20;
        if (d == 's' || d == 't' || d == 'm' || d == 'd') return p + 2;
        if (p + 2 < end) {
          const uint8_t e = p[2] | 0x20;
          if ((d == 'r' || d == 'v') && e == 'e') return p + 3;
          if (d == 'l' && e == 'l') return p + 3;
        }
      }
      [[fallthrough]];
    case Byte::kOther: {
      // [^\r\n\p{L}\p{N}]?\p{L}+ with the optional character present, or
      // [^\s\p{L}\p{N}]+[\r\n]*
      if (const uint8_t* l = LetterAt(p + 1, end)) return ScanLetters(l, end);
      return ScanNewlines(ScanOther(p + 1, end), end);
    }
    case Byte::kSpace: {
      if (const uint8_t* l = LetterAt(p + 1, end)) return ScanLetters(l, end);
      if (b == ' ') {
        // ?[^\s\p{L}\p{N}]+[\r\n]* with the optional space.
        if (const uint8_t* o = OtherAt(p + 1, end)) return ScanNewlines(ScanOther(o, end), end);
      }
      return WhiteSpaceRun(p, end);
    }
    case Byte::kNewline:
      return WhiteSpaceRun(p, end);
    case Byte::kHigh:
      break;
  }
  return NextPieceByCharacter(p, end);
}

// The split of 64 bytes of ASCII at once. The bytes are classified into one bit mask per
// class, and the piece starts of the block come out of a few shifts and adds of those
// masks: where a piece starts depends only on the piece start before it and on one or two
// bytes before and after, except for three kinds of runs (digits go three at a time,
// punctuation takes the newlines after it, and a run of white space ends after its last
// newline), which shifts and carries handle too. The block's first byte is a piece start;
// what lies before it does not matter. NextPiece stays the way for blocks with bytes
// from 0x80 up and for pieces longer than a block.
struct BlockMasks {
  uint64_t letter = 0;      // A-Z a-z
  uint64_t digit = 0;       // 0-9
  uint64_t other = 0;       // [^\s\p{L}\p{N}] within ASCII (apostrophe included)
  uint64_t apostrophe = 0;  // '
  uint64_t space = 0;       // ' '
  uint64_t blank = 0;       // white space but newlines: ' ' \t \v \f
  uint64_t newline = 0;     // \r \n
  uint64_t high = 0;        // 0x80 and up
};

#if defined(__SSE2__)
inline BlockMasks ClassifyBlock(const uint8_t* p) {
  const __m128i fold = _mm_set1_epi8(0x20);
  const __m128i letter_shift = _mm_set1_epi8(static_cast<char>(0x80 - 'a'));
  const __m128i letter_limit = _mm_set1_epi8(static_cast<char>(-128 + 26));
  const __m128i digit_shift = _mm_set1_epi8(static_cast<char>(0x80 - '0'));
  const __m128i digit_limit = _mm_set1_epi8(static_cast<char>(-128 + 10));
  const __m128i sp = _mm_set1_epi8(' ');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i vt = _mm_set1_epi8('\v');
  const __m128i ff = _mm_set1_epi8('\f');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i apostrophe = _mm_set1_epi8('\'');
  BlockMasks m;
  for (int i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    auto bits = [&](__m128i x) {
      return static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(x))) << (16 * i);
    };
    m.letter |= bits(_mm_cmplt_epi8(_mm_add_epi8(_mm_or_si128(v, fold), letter_shift), letter_limit));
    m.digit |= bits(_mm_cmplt_epi8(_mm_add_epi8(v, digit_shift), digit_limit));
    const __m128i is_space = _mm_cmpeq_epi8(v, sp);
    m.space |= bits(is_space);
    m.blank |= bits(_mm_or_si128(_mm_or_si128(is_space, _mm_cmpeq_epi8(v, tab)),
                                 _mm_or_si128(_mm_cmpeq_epi8(v, vt), _mm_cmpeq_epi8(v, ff))));
    m.newline |= bits(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)));
    m.apostrophe |= bits(_mm_cmpeq_epi8(v, apostrophe));
    m.high |= bits(v);
  }
  m.other = ~(m.letter | m.digit | m.blank | m.newline | m.high);
  return m;
}
#endif

// Bytes of a block from which a piece start is trusted: a start further on may still
// depend on bytes past the block.
constexpr unsigned kBlock = 64;
constexpr unsigned kBlockTrusted = 62;

// The piece starts of an ASCII block that starts with a piece (bit i: byte i), trusted
// below the returned limit (*trusted); bit 0 is always set.
inline uint64_t BlockPieceStarts(const BlockMasks& m, const uint8_t* p, unsigned* trusted) {
  const uint64_t white = m.blank | m.newline;
  // Punctuation takes the newlines right after it: a run of newlines that starts after
  // punctuation is no start of its own (the carry of the add runs through the run).
  const uint64_t after_other = m.newline & (m.other << 1);
  const uint64_t taken = m.newline & ((m.newline + after_other) ^ m.newline);
  const uint64_t own_white = white & ~taken;
  uint64_t starts = own_white & ~(own_white << 1);  // a run of white space
  // Its last character when something other than white space follows: \s+(?!\S) leaves
  // it to the next piece (with letters, or with punctuation after a space), or it is a
  // piece by itself.
  starts |= m.blank & ~(white >> 1);
  // Punctuation not right after punctuation or a space (a space takes it along).
  const uint64_t other_starts = m.other & ~(m.other << 1) & ~(m.space << 1);
  starts |= other_starts;
  // Letters not right after a letter, unless the character before them starts a piece
  // and goes with them: a space or other blank, or punctuation that starts a piece.
  const uint64_t prefix = m.blank | other_starts;
  starts |= m.letter & ~(m.letter << 1) & ~(prefix << 1);
  // Digits, three at a time from the start of their run.
  uint64_t digits = m.digit & ~(m.digit << 1);
  const uint64_t three = m.digit & (m.digit << 1) & (m.digit << 2);
  for (uint64_t d = (digits << 3) & three; d != 0; d = (d << 3) & three) digits |= d;
  starts |= digits;
  starts |= 1;

  unsigned limit = kBlockTrusted;
  // A run of white space ends after its last newline: blanks right after a newline of
  // the run start a piece when no newline follows them in the run.
  for (uint64_t after = m.blank & ((m.newline & ~taken) << 1); after != 0; after &= after - 1) {
    const unsigned i = static_cast<unsigned>(__builtin_ctzll(after));
    if (i >= limit) break;
    const unsigned end = i + static_cast<unsigned>(__builtin_ctzll(~(m.blank >> i) | (uint64_t{1} << 63)));
    if (end >= kBlock - 1) {
      limit = i;  // decided past the block
      break;
    }
    if (((m.newline >> end) & 1) == 0) starts |= uint64_t{1} << i;
  }
  // Contractions ('s 't 're 've 'm 'll 'd, any case) where an apostrophe starts a piece:
  // the piece ends after them, even within a run of letters.
  for (uint64_t a = m.apostrophe & other_starts; a != 0; a &= a - 1) {
    const unsigned i = static_cast<unsigned>(__builtin_ctzll(a));
    if (i >= limit) break;
    const uint8_t d = p[i + 1] | 0x20;
    const uint8_t e = p[i + 2] | 0x20;
    unsigned end = 0;
    if (d == 's' || d == 't' || d == 'm' || d == 'd') end = i + 2;
    else if (((d == 'r' || d == 'v') && e == 'e') || (d == 'l' && e == 'l')) end = i + 3;
    if (end != 0 && end < kBlock) starts |= uint64_t{1} << end;  // one past the block is untrusted anyway
  }
  *trusted = limit;
  return starts;
}

[[gnu::noinline]] const uint8_t* NextPieceOutOfLine(const uint8_t* p, const uint8_t* end) {
  return NextPiece(p, end);
}

// Calls emit(begin, end) for pieces one at a time, and block(base, ends) for the pieces of
// an ASCII block: the first starts at base, and each set bit of `ends` (not 0) is where
// one piece ends and the next starts; the last set bit ends the block's pieces.
template <typename Emit, typename Block>
void SplitPiecesBy(std::string_view text, Emit&& emit, Block&& block) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text.data());
  const uint8_t* const end = p + text.size();
#if defined(__SSE2__)
  while (end - p >= kBlock) {
    const BlockMasks m = ClassifyBlock(p);
    if (m.high != 0) {
      // Not ASCII: piece by piece over the block's first part.
      const uint8_t* const stop = p + kBlockTrusted;
      while (p < stop) {
        const uint8_t* q = NextPieceOutOfLine(p, end);
        emit(p, q);
        p = q;
      }
      continue;
    }
    unsigned trusted = 0;
    const uint64_t starts = BlockPieceStarts(m, p, &trusted);
    uint64_t rest = starts & ~uint64_t{1} & ((uint64_t{1} << trusted) - 1);
    if (rest == 0) {  // a piece longer than the block's trusted part
      const uint8_t* q = NextPieceOutOfLine(p, end);
      emit(p, q);
      p = q;
      continue;
    }
    block(p, rest);
    p += 63 - __builtin_clzll(rest);
  }
#endif
  while (p < end) {
    const uint8_t* q = NextPiece(p, end);
    emit(p, q);
    p = q;
  }
}

// Calls emit(begin, end) for every piece of the split pattern.
template <typename Emit>
void SplitPieces(std::string_view text, Emit&& emit) {
  SplitPiecesBy(text, emit, [&](const uint8_t* base, uint64_t ends) {
    const uint8_t* p = base;
    do {
      const uint8_t* q = base + __builtin_ctzll(ends);
      emit(p, q);
      p = q;
      ends &= ends - 1;
    } while (ends != 0);
  });
}

// ---------------------------------------------------------------------------------------
// Hashing of byte spans.

inline uint64_t Mix(uint64_t x) {
  x ^= x >> 32;
  x *= 0xD6E8FEB86659FD93ull;
  x ^= x >> 32;
  return x;
}

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Up to 7 bytes folded into one word with in-bounds loads only (overlapping where n is
// not a power of two).
inline uint64_t LoadTail(const uint8_t* p, size_t n) {
  if (n >= 4) return static_cast<uint64_t>(Load32(p)) | (static_cast<uint64_t>(Load32(p + n - 4)) << 32);
  if (n > 0) return static_cast<uint64_t>(p[0]) | (static_cast<uint64_t>(p[n / 2]) << 8) | (static_cast<uint64_t>(p[n - 1]) << 16);
  return 0;
}

// 1 to 8 bytes as one little-endian word, zero-padded, with in-bounds loads only.
inline uint64_t LoadShort(const uint8_t* p, size_t n) {
  if (n >= 4) {
    return static_cast<uint64_t>(Load32(p)) | (static_cast<uint64_t>(Load32(p + n - 4)) << (8 * (n - 4)));
  }
  return static_cast<uint64_t>(p[0]) | (static_cast<uint64_t>(p[n / 2]) << (8 * (n / 2))) |
         (static_cast<uint64_t>(p[n - 1]) << (8 * (n - 1)));
}

inline uint64_t HashBytes(const uint8_t* p, size_t n) {
  uint64_t h = static_cast<uint64_t>(n) * 0x9E3779B97F4A7C15ull;
  while (n >= 8) {
    h = Mix(h ^ Load64(p)) + 0x9E3779B97F4A7C15ull;
    p += 8;
    n -= 8;
  }
  return Mix(h ^ LoadTail(p, n));
}

inline bool EqualBytes(const uint8_t* a, const uint8_t* b, size_t n) {
  if (n <= 16) {
    if (n >= 8) return Load64(a) == Load64(b) && Load64(a + n - 8) == Load64(b + n - 8);
    if (n >= 4) return Load32(a) == Load32(b) && Load32(a + n - 4) == Load32(b + n - 4);
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  return std::memcmp(a, b, n) == 0;
}

constexpr std::string_view kMagic = "QVBPE1\n";

}  // namespace

struct BpeEncoder::Impl {
  // Tells the encoders apart for the per-thread count cache (an address may be reused).
  const uint64_t id = [] {
    static std::atomic<uint64_t> next{1};
    return next++;
  }();
  // A slot of the open-addressed token table holds what a look-up compares, so that
  // finding a token of up to 8 bytes reads one slot and nothing else: the token's first
  // 8 bytes (zero-padded), its length and the offset of its bytes in `table` (for the
  // rest of a longer token).
  struct Slot {
    uint64_t head = 0;
    uint32_t rank = kNoRank;   // kNoRank: empty
    uint32_t len_offset = 0;   // length | offset << 8
  };
  static constexpr size_t kMaxOffset = (size_t{1} << 24) - 1;
  const uint8_t* table = nullptr;  // start of the entries
  std::vector<uint32_t> offset;    // per rank: offset of the token bytes in `table`
  std::vector<uint8_t> length;     // per rank: token length (0: none)
  std::vector<Slot> slots;
  uint64_t mask = 0;
  size_t max_len = 0;
  // The rank of every two-byte token, indexed by its bytes (first byte lowest): the
  // first look-ups of every merge, without hashing.
  std::vector<uint32_t> pairs;

  uint32_t PairRank(const uint8_t* p) const { return pairs[p[0] | (static_cast<size_t>(p[1]) << 8)]; }

  // The slot index to start from and the head word of the bytes p[0, n), 0 < n. Up to
  // 16 bytes are two words, the second zero up to 8 bytes.
  static constexpr uint64_t kSecondWord = 0xC2B2AE3D27D4EB4Full;
  static uint64_t HashTwoWords(uint64_t first, uint64_t second, size_t n) {
    return Mix(first + second * kSecondWord + static_cast<uint64_t>(n) * 0x9E3779B97F4A7C15ull);
  }
  static uint64_t Hash(const uint8_t* p, size_t n, uint64_t* head) {
    if (n <= 8) {
      *head = LoadShort(p, n);
      return HashTwoWords(*head, 0, n);
    }
    *head = Load64(p);
    if (n <= 16) return HashTwoWords(*head, LoadShort(p + 8, n - 8), n);
    return HashBytes(p, n);
  }

  // Hash() for a string with at least 16 readable bytes from p (within its text): a
  // string of up to 16 bytes is read as two words and masked, without a branch on its
  // length.
  static uint64_t HashReadable(const uint8_t* p, size_t n, uint64_t* head) {
    if (n <= 16) {
      static constexpr uint64_t kMask[9] = {0,
                                            0xFFull,
                                            0xFFFFull,
                                            0xFFFFFFull,
                                            0xFFFFFFFFull,
                                            0xFFFFFFFFFFull,
                                            0xFFFFFFFFFFFFull,
                                            0xFFFFFFFFFFFFFFull,
                                            ~uint64_t{0}};
      *head = Load64(p) & kMask[std::min<size_t>(n, 8)];
      return HashTwoWords(*head, Load64(p + 8) & kMask[n > 8 ? n - 8 : 0], n);
    }
    *head = Load64(p);
    return HashBytes(p, n);
  }

  uint32_t Lookup(const uint8_t* p, size_t n) const {
    if (n == 0 || n > max_len) return kNoRank;
    uint64_t head = 0;
    const uint64_t h = Hash(p, n, &head);
    if (!MayHold(h)) return kNoRank;
    return Probe(p, n, head, h);
  }

  // One bit per hash value of any token (other bits of the hash than the slot's): most
  // byte strings that are no token are told so by a bit in a small array that stays in
  // the nearer caches, where the table would need a probe of a cache line or more far
  // away. Merging a piece asks mostly for such strings.
  static constexpr unsigned kFilterBits = 21;
  std::vector<uint64_t> filter = std::vector<uint64_t>((size_t{1} << kFilterBits) / 64);
  static size_t FilterBit(uint64_t h) { return (h >> 40) & ((size_t{1} << kFilterBits) - 1); }
  bool MayHold(uint64_t h) const {
    const size_t bit = FilterBit(h);
    return (filter[bit / 64] >> (bit % 64)) & 1u;
  }

  // The look-up with the hash and head word already computed (0 < n <= max_len).
  uint32_t Probe(const uint8_t* p, size_t n, uint64_t head, uint64_t h) const {
    for (uint64_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots[i];
      if (s.head == head && (s.len_offset & 0xFFu) == n &&
          (n <= 8 || EqualBytes(table + (s.len_offset >> 8) + 8, p + 8, n - 8))) {
        return s.rank;
      }
      if (s.rank == kNoRank) return kNoRank;
    }
  }
};

BpeEncoder::BpeEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BpeEncoder::~BpeEncoder() = default;

base::Result<std::unique_ptr<BpeEncoder>> BpeEncoder::FromTable(std::string_view table) {
  if (table.size() < kMagic.size() + 4 || table.substr(0, kMagic.size()) != kMagic) {
    return base::Fail("token table has no valid header");
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(table.data());
  size_t pos = kMagic.size();
  uint32_t count = 0;
  for (int i = 0; i < 4; ++i) count |= static_cast<uint32_t>(bytes[pos + i]) << (8 * i);
  pos += 4;
  if (count == 0 || count >= kNoRank) return base::Fail("token table is empty");

  auto impl = std::make_unique<Impl>();
  impl->table = bytes;
  impl->offset.resize(count);
  impl->length.resize(count);
  size_t tokens = 0;
  for (uint32_t r = 0; r < count; ++r) {
    if (pos >= table.size()) return base::Fail(base::Errorf("token table ends early at rank {}", r));
    const uint8_t len = bytes[pos++];
    if (len > table.size() - pos) return base::Fail(base::Errorf("token table ends early at rank {}", r));
    impl->offset[r] = static_cast<uint32_t>(pos);
    impl->length[r] = len;
    impl->max_len = std::max<size_t>(impl->max_len, len);
    pos += len;
    if (len > 0) ++tokens;
  }
  if (pos != table.size()) return base::Fail("token table has trailing bytes");

  if (pos > Impl::kMaxOffset) return base::Fail("token table is too large");

  size_t cap = 1;
  while (cap < tokens + tokens / 4 + 2) cap <<= 1;
  impl->slots.assign(cap, Impl::Slot{});
  impl->pairs.assign(size_t{1} << 16, kNoRank);
  impl->mask = cap - 1;
  bool have_byte[256] = {};
  for (uint32_t r = 0; r < count; ++r) {
    const size_t n = impl->length[r];
    if (n == 0) continue;
    const uint8_t* p = bytes + impl->offset[r];
    if (impl->Lookup(p, n) != kNoRank) return base::Fail(base::Errorf("token table repeats the token of rank {}", r));
    uint64_t head = 0;
    const uint64_t h = Impl::Hash(p, n, &head);
    uint64_t i = h & impl->mask;
    while (impl->slots[i].rank != kNoRank) i = (i + 1) & impl->mask;
    impl->slots[i] = Impl::Slot{head, r, static_cast<uint32_t>(n | (impl->offset[r] << 8))};
    const size_t bit = Impl::FilterBit(h);
    impl->filter[bit / 64] |= uint64_t{1} << (bit % 64);
    if (n == 1) have_byte[p[0]] = true;
    if (n == 2) impl->pairs[p[0] | (static_cast<size_t>(p[1]) << 8)] = r;
  }
  // Every byte must be a token of its own, or some texts could not be encoded.
  for (int b = 0; b < 256; ++b) {
    if (!have_byte[b]) return base::Fail(base::Errorf("token table lacks the single byte {}", b));
  }
  return std::unique_ptr<BpeEncoder>(new BpeEncoder(std::move(impl)));
}

base::Result<std::unique_ptr<BpeEncoder>> BpeEncoder::LoadCl100kBase() {
  return FromTable(std::string_view(detail::kCl100kTable, detail::kCl100kTableSize));
}

size_t BpeEncoder::VocabularySize() const { return impl_->length.size(); }

std::string_view BpeEncoder::TokenBytes(uint32_t rank) const {
  if (rank >= impl_->length.size()) return {};
  return std::string_view(reinterpret_cast<const char*>(impl_->table + impl_->offset[rank]),
                          impl_->length[rank]);
}

uint32_t BpeEncoder::Rank(std::string_view bytes) const {
  return impl_->Lookup(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The direct strategy: the piece's parts in an array; each round merges the
// lowest-ranked adjacent pair (the leftmost among equals). Quadratic in the piece
// length, and the fastest for the short pieces that make up almost all text.
int64_t BpeEncoder::MergePieceDirect(std::string_view piece, std::vector<uint32_t>* out) const {
  const auto* p = reinterpret_cast<const uint8_t*>(piece.data());
  const size_t n = piece.size();
  if (n == 0) return 0;
  if (n == 1) {
    if (out) out->push_back(impl_->Lookup(p, 1));
    return 1;
  }
  struct Part {
    uint32_t start;
    uint32_t rank;  // rank of this part merged with the next one
  };
  constexpr size_t kInline = 64;
  Part inline_parts[kInline + 1];
  std::vector<Part> heap_parts;
  Part* parts = inline_parts;
  if (n + 1 > kInline + 1) {
    heap_parts.resize(n + 1);
    parts = heap_parts.data();
  }
  size_t count = n + 1;  // parts[count-1] is the end marker
  for (size_t i = 0; i + 1 < n; ++i) {
    parts[i] = Part{static_cast<uint32_t>(i), impl_->PairRank(p + i)};
  }
  parts[n - 1] = Part{static_cast<uint32_t>(n - 1), kNoRank};
  parts[n] = Part{static_cast<uint32_t>(n), kNoRank};

  // Rank of parts i and i+1 merged, given the current array.
  auto pair_rank = [&](size_t i) -> uint32_t {
    if (i + 2 >= count) return kNoRank;
    return impl_->Lookup(p + parts[i].start, parts[i + 2].start - parts[i].start);
  };

  while (count > 2) {
    // The lowest (rank, position): rank in the high half, so that the leftmost of equal
    // ranks wins, and a minimum without a branch per part.
    uint64_t lowest = ~uint64_t{0};
    for (size_t i = 0; i + 1 < count; ++i) {
      lowest = std::min(lowest, (static_cast<uint64_t>(parts[i].rank) << 32) | i);
    }
    if ((lowest >> 32) == kNoRank) break;
    const size_t at = static_cast<size_t>(lowest & 0xFFFFFFFFu);
    // Remove part at+1, then refresh the ranks that involve the merged part.
    if (n <= 16) {
      // A fixed size is copied inline, not through a call; the inline array has the
      // room (at most part 33 of 65 is read).
      std::memmove(parts + at + 1, parts + at + 2, 16 * sizeof(Part));
    } else {
      std::memmove(parts + at + 1, parts + at + 2, (count - at - 2) * sizeof(Part));
    }
    --count;
    parts[at].rank = pair_rank(at);
    if (at > 0) parts[at - 1].rank = pair_rank(at - 1);
  }
  const int64_t tokens = static_cast<int64_t>(count - 1);
  if (out) {
    for (size_t i = 0; i + 1 < count; ++i) {
      out->push_back(impl_->Lookup(p + parts[i].start, parts[i + 1].start - parts[i].start));
    }
  }
  return tokens;
}

// The queued strategy, for long pieces: the same merges in the same order, but the
// parts form a linked list and the candidate pairs wait in one queue per rank, the
// ranks themselves in a small min-heap. A merge of rank r never creates another pair of
// rank r (the new pairs are longer than r's token), and the pairs it creates lie at or
// after the previous merge's position while one rank is being worked through, so
// nearly every queue is filled in position order and consumed from its front; the rare
// out-of-order entry goes to a per-queue heap. Entries made stale by a merge are skipped
// when taken. About linear in the piece length.
namespace {

// Scratch memory of up to this many entries is kept per thread for the next piece:
// fresh memory costs page faults, and the window manager counts the same long outputs
// again on every turn.
constexpr size_t kKeepScratch = size_t{1} << 20;

struct RankQueue {
  std::vector<uint32_t> sorted;  // positions in ascending order, consumed from `head`
  size_t head = 0;
  std::vector<uint32_t> late;    // min-heap of positions that came out of order
  size_t Pending() const { return sorted.size() - head + late.size(); }
  void Push(uint32_t pos) {
    if (head == sorted.size()) {
      sorted.clear();
      head = 0;
    }
    if (sorted.empty() || pos >= sorted.back()) {
      sorted.push_back(pos);
    } else {
      late.push_back(pos);
      std::push_heap(late.begin(), late.end(), std::greater<uint32_t>());
    }
  }
  uint32_t Take() {
    if (!late.empty() && (head == sorted.size() || late.front() < sorted[head])) {
      std::pop_heap(late.begin(), late.end(), std::greater<uint32_t>());
      const uint32_t pos = late.back();
      late.pop_back();
      return pos;
    }
    return sorted[head++];
  }
  void Reset() {
    head = 0;
    sorted.clear();
    late.clear();
    if (sorted.capacity() > kKeepScratch) std::vector<uint32_t>().swap(sorted);
    if (late.capacity() > kKeepScratch) std::vector<uint32_t>().swap(late);
  }
};

// Working memory of the queued strategy, kept per thread between calls.
struct MergeScratch {
  // Per byte position, meaningful where a part starts: the part's length, the previous
  // part's length (0: none) and the rank of the part merged with the next one. A part
  // is always a token, so its length fits in a byte.
  std::vector<uint8_t> len, prev_len;
  std::vector<uint32_t> rank;
  std::vector<int32_t> queue_of;  // rank -> index into `queues`, -1 when none
  std::vector<uint32_t> used_ranks;
  std::vector<RankQueue> queues;
  std::vector<uint32_t> ranks;  // min-heap of ranks whose queue has entries
};

}  // namespace

int64_t BpeEncoder::MergePieceQueued(std::string_view piece, std::vector<uint32_t>* out) const {
  const auto* p = reinterpret_cast<const uint8_t*>(piece.data());
  const size_t n = piece.size();
  if (n == 0) return 0;
  thread_local MergeScratch s;
  // A part is named by its first byte's offset, which a merge never changes.
  s.len.resize(n);
  s.prev_len.resize(n);
  s.rank.resize(n);
  if (s.queue_of.size() != impl_->length.size()) s.queue_of.assign(impl_->length.size(), -1);
  uint8_t* const len = s.len.data();
  uint8_t* const prev_len = s.prev_len.data();
  uint32_t* const rank = s.rank.data();
  size_t queues_used = 0;
  auto queue_for = [&](uint32_t r) -> RankQueue& {
    int32_t q = s.queue_of[r];
    if (q < 0) {
      q = static_cast<int32_t>(queues_used++);
      if (s.queues.size() < queues_used) s.queues.emplace_back();
      s.queue_of[r] = q;
      s.used_ranks.push_back(r);
    }
    return s.queues[static_cast<size_t>(q)];
  };
  auto push = [&](uint32_t i) {
    const uint32_t r = rank[i];
    if (r == kNoRank) return;
    RankQueue& q = queue_for(r);
    if (q.Pending() == 0) {
      s.ranks.push_back(r);
      std::push_heap(s.ranks.begin(), s.ranks.end(), std::greater<uint32_t>());
    }
    q.Push(i);
  };
  // Rank of part i merged with its successor.
  auto pair_rank = [&](size_t i) -> uint32_t {
    const size_t j = i + len[i];
    if (j >= n) return kNoRank;
    return impl_->Lookup(p + i, len[i] + len[j]);
  };

  for (size_t i = 0; i < n; ++i) {
    len[i] = 1;
    prev_len[i] = i == 0 ? 0 : 1;
    rank[i] = i + 1 < n ? impl_->PairRank(p + i) : kNoRank;
    push(static_cast<uint32_t>(i));
  }

  int64_t parts = static_cast<int64_t>(n);
  while (!s.ranks.empty()) {
    const uint32_t r = s.ranks.front();
    RankQueue& q = s.queues[static_cast<size_t>(s.queue_of[r])];
    const uint32_t i = q.Take();
    if (q.Pending() == 0) {
      std::pop_heap(s.ranks.begin(), s.ranks.end(), std::greater<uint32_t>());
      s.ranks.pop_back();
    }
    if (rank[i] != r) continue;  // stale (merged-away parts carry kNoRank)
    // Merge the successor j into i; the merged part is the token of rank r.
    const size_t j = i + len[i];
    rank[j] = kNoRank;
    len[i] = static_cast<uint8_t>(len[i] + len[j]);
    const size_t k = i + len[i];
    if (k < n) prev_len[k] = len[i];
    --parts;
    rank[i] = pair_rank(i);
    push(i);
    if (prev_len[i] != 0) {
      const size_t h = i - prev_len[i];
      rank[h] = pair_rank(h);
      push(static_cast<uint32_t>(h));
    }
  }
  if (out) {
    for (size_t i = 0; i < n; i += len[i]) out->push_back(impl_->Lookup(p + i, len[i]));
  }
  for (uint32_t r : s.used_ranks) s.queue_of[r] = -1;
  s.used_ranks.clear();
  for (size_t k = 0; k < queues_used; ++k) s.queues[k].Reset();
  if (n > kKeepScratch) {  // do not keep more than a few megabytes per thread
    std::vector<uint8_t>().swap(s.len);
    std::vector<uint8_t>().swap(s.prev_len);
    std::vector<uint32_t>().swap(s.rank);
  }
  return parts;
}

int64_t BpeEncoder::EncodePiece(std::string_view piece, std::vector<uint32_t>* out) const {
  const uint32_t whole = Rank(piece);
  if (whole != kNoRank) {
    if (out) out->push_back(whole);
    return 1;
  }
  if (piece.size() <= 48) return MergePieceDirect(piece, out);
  return MergePieceQueued(piece, out);
}

namespace {

// A direct-mapped table of entries by hash, emptied when it is asked for another
// encoder's counts (an entry's `len` 0 is empty).
template <typename Entry, size_t kEntries>
class EncoderCache {
 protected:
  Entry& Slot(uint64_t owner, uint64_t hash) {
    if (owner != owner_) {
      for (auto& e : entries_) e.len = 0;
      owner_ = owner;
    }
    return entries_[hash & (kEntries - 1)];
  }
  Entry& Slot(uint64_t hash) { return entries_[hash & (kEntries - 1)]; }

 private:
  uint64_t owner_ = 0;
  std::vector<Entry> entries_ = std::vector<Entry>(kEntries);
};

// The token counts of short pieces that are no token of their own, kept per thread: the
// same identifiers and words come back all through a text and from one text to the
// next, and merging a piece costs many look-ups where finding its count here costs one.
// Direct-mapped by the piece's hash; an entry holds the piece's bytes, so a collision
// only replaces it. 8,192 entries of 64 bytes (512 KiB).
struct CountEntry {
  static constexpr size_t kMaxPiece = 48;  // the pieces the direct strategy merges
  uint64_t hash = 0;
  uint32_t count = 0;
  uint8_t len = 0;
  uint8_t bytes[kMaxPiece];
};
class CountCache : EncoderCache<CountEntry, 8192> {
 public:
  static constexpr size_t kMaxPiece = CountEntry::kMaxPiece;

  // The count of `piece` for the encoder `owner`, or -1.
  int64_t Find(uint64_t owner, uint64_t hash, const uint8_t* piece, size_t n) {
    const CountEntry& e = Slot(owner, hash);
    if (e.len != n || e.hash != hash || std::memcmp(e.bytes, piece, n) != 0) return -1;
    return e.count;
  }
  void Put(uint64_t hash, const uint8_t* piece, size_t n, int64_t count) {
    CountEntry& e = Slot(hash);
    e.hash = hash;
    e.count = static_cast<uint32_t>(count);
    e.len = static_cast<uint8_t>(n);
    std::memcpy(e.bytes, piece, n);
  }
};

// The same for pieces of up to 16 bytes, which are most of the merged ones: an entry
// holds the piece as two zero-padded words and is compared as such, and at 24 bytes
// against 64 four times as many entries fit in one and a half times the memory
// (16,384 entries, 384 KiB).
struct ShortCountEntry {
  uint64_t first = 0;
  uint64_t second = 0;
  uint32_t len = 0;
  uint32_t count = 0;
};
class ShortCountCache : EncoderCache<ShortCountEntry, 16384> {
 public:
  static constexpr size_t kMaxPiece = 16;

  int64_t Find(uint64_t owner, uint64_t hash, uint64_t first, uint64_t second, size_t n) {
    const ShortCountEntry& e = Slot(owner, hash);
    if (e.first != first || e.second != second || e.len != n) return -1;
    return e.count;
  }
  void Put(uint64_t hash, uint64_t first, uint64_t second, size_t n, int64_t count) {
    Slot(hash) = ShortCountEntry{first, second, static_cast<uint32_t>(n), static_cast<uint32_t>(count)};
  }
};

}  // namespace

int64_t BpeEncoder::CountTokens(std::string_view text) const {
  thread_local std::unique_ptr<CountCache> cache;
  thread_local std::unique_ptr<ShortCountCache> short_cache;
  const Impl& impl = *impl_;
  int64_t total = 0;
  const uint8_t* const text_end = reinterpret_cast<const uint8_t*>(text.data()) + text.size();
  auto hash_piece = [&](const uint8_t* b, size_t n, uint64_t* head) __attribute__((always_inline)) {
    return text_end - b >= 16 ? Impl::HashReadable(b, n, head) : Impl::Hash(b, n, head);
  };
  // The token count of a piece of 3 to CountCache::kMaxPiece bytes, its hash and head
  // word computed.
  auto count_hashed = [&](const uint8_t* b, size_t n, uint64_t h, uint64_t head)
                          __attribute__((always_inline)) -> int64_t {
    // Most pieces are a token of their own, in their home slot of the table.
    if (n <= impl.max_len) {
      // The home slot first; past it, the filter ends the search for most strings that
      // are no token, which would walk the whole run of full slots.
      const Impl::Slot& home = impl.slots[h & impl.mask];
      if (home.head == head && (home.len_offset & 0xFFu) == n &&
          (n <= 8 || EqualBytes(impl.table + (home.len_offset >> 8) + 8, b + 8, n - 8))) {
        return 1;
      }
      if (home.rank != kNoRank && impl.MayHold(h) && impl.Probe(b, n, head, h) != kNoRank) return 1;
    }
    if (n <= ShortCountCache::kMaxPiece) {
      if (!short_cache) short_cache = std::make_unique<ShortCountCache>();
      const uint64_t second = n > 8 ? LoadShort(b + 8, n - 8) : 0;
      int64_t count = short_cache->Find(impl.id, h, head, second, n);
      if (count < 0) {
        count = MergePieceDirect(std::string_view(reinterpret_cast<const char*>(b), n), nullptr);
        short_cache->Put(h, head, second, n, count);
      }
      return count;
    }
    if (!cache) cache = std::make_unique<CountCache>();
    int64_t count = cache->Find(impl.id, h, b, n);
    if (count < 0) {
      count = MergePieceDirect(std::string_view(reinterpret_cast<const char*>(b), n), nullptr);
      cache->Put(h, b, n, count);
    }
    return count;
  };
  // The token count of one piece.
  auto count_piece = [&](const uint8_t* b, const uint8_t* e) __attribute__((always_inline)) -> int64_t {
    const size_t n = static_cast<size_t>(e - b);
    if (n == 1) return 1;  // every single byte is a token (the table was checked for it)
    if (n == 2) return impl.PairRank(b) != kNoRank ? 1 : 2;  // a token, or its two bytes
    if (n > CountCache::kMaxPiece) {
      return EncodePiece(std::string_view(reinterpret_cast<const char*>(b), n), nullptr);
    }
    uint64_t head = 0;
    const uint64_t h = hash_piece(b, n, &head);
    return count_hashed(b, n, h, head);
  };
  SplitPiecesBy(
      text, [&](const uint8_t* b, const uint8_t* e) { total += count_piece(b, e); },
      [&](const uint8_t* base, uint64_t ends) {
        // One-byte pieces are one token each, two-byte ones are found in the pair table,
        // and only the longer ones go through the whole count (without a branch on the
        // length that mispredicts).
        const uint64_t starts = (ends | 1) & ~(uint64_t{1} << (63 - __builtin_clzll(ends)));
        const uint64_t two = starts & (ends >> 2) & ~(ends >> 1);
        uint64_t longer = starts & ~(ends >> 1) & ~two;
        total += __builtin_popcountll(ends) - __builtin_popcountll(longer);
        for (uint64_t t = two; t != 0; t &= t - 1) {
          total += impl.PairRank(base + __builtin_ctzll(t)) == kNoRank;
        }
        // The home slots of a block's longer pieces are mostly out of the nearer caches:
        // all of them are hashed and asked for first, so that their reads overlap, and
        // looked at after.
        struct Hashed {
          const uint8_t* b;
          size_t n;
          uint64_t h;
          uint64_t head;
        };
        Hashed hashed[kBlock / 3 + 1];  // a longer piece has at least 3 bytes
        size_t pending = 0;
        for (; longer != 0; longer &= longer - 1) {
          const unsigned i = static_cast<unsigned>(__builtin_ctzll(longer));
          const unsigned e = i + 1 + static_cast<unsigned>(__builtin_ctzll(ends >> (i + 1)));
          const size_t n = e - i;
          if (n > CountCache::kMaxPiece) {
            total += count_piece(base + i, base + e);
            continue;
          }
          Hashed& x = hashed[pending++];
          x.b = base + i;
          x.n = n;
          x.h = hash_piece(x.b, n, &x.head);
          __builtin_prefetch(&impl.slots[x.h & impl.mask]);
        }
        for (size_t k = 0; k < pending; ++k) {
          total += count_hashed(hashed[k].b, hashed[k].n, hashed[k].h, hashed[k].head);
        }
      });
  return total;
}

std::vector<uint32_t> BpeEncoder::Encode(std::string_view text) const {
  std::vector<uint32_t> out;
  SplitPieces(text, [&](const uint8_t* b, const uint8_t* e) {
    EncodePiece(std::string_view(reinterpret_cast<const char*>(b), static_cast<size_t>(e - b)), &out);
  });
  return out;
}

std::vector<std::string_view> SplitCl100kPiecesByCharacter(std::string_view text) {
  std::vector<std::string_view> out;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text.data());
  const uint8_t* const end = p + text.size();
  while (p < end) {
    const uint8_t* q = NextPieceByCharacter(p, end);
    out.emplace_back(reinterpret_cast<const char*>(p), static_cast<size_t>(q - p));
    p = q;
  }
  return out;
}

std::vector<std::string_view> SplitCl100kPieces(std::string_view text) {
  std::vector<std::string_view> out;
  SplitPieces(text, [&](const uint8_t* b, const uint8_t* e) {
    out.emplace_back(reinterpret_cast<const char*>(b), static_cast<size_t>(e - b));
  });
  return out;
}

}  // namespace quorvane::context
