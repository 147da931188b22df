#include "context/tokenizer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <utf8proc.h>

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

// Calls emit(begin, end) for every piece of the split pattern.
template <typename Emit>
void SplitPieces(std::string_view text, Emit&& emit) {
  const uint8_t* const base = reinterpret_cast<const uint8_t*>(text.data());
  const uint8_t* const end = base + text.size();
  const uint8_t* p = base;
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

  while (p < end) {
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

    emit(p, q);
    p = q;
  }
}

// ---------------------------------------------------------------------------------------
// Hashing of byte spans.

inline uint64_t Mix(uint64_t x) {
  x ^= x >> 32;
  x *= 0xD6E8FEB86659FD93ull;
  x ^= x >> 32;
  return x;
}

inline uint64_t HashBytes(const uint8_t* p, size_t n) {
  uint64_t h = static_cast<uint64_t>(n) * 0x9E3779B97F4A7C15ull;
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    h = Mix(h ^ v) + 0x9E3779B97F4A7C15ull;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    uint64_t v = 0;
    std::memcpy(&v, p, n);
    h = Mix(h ^ v);
  }
  return Mix(h);
}

constexpr std::string_view kMagic = "QVBPE1\n";

}  // namespace

struct BpeEncoder::Impl {
  struct Slot {
    uint32_t tag;
    uint32_t rank;
  };
  const uint8_t* table = nullptr;  // start of the entries
  std::vector<uint32_t> offset;    // per rank: offset of the token bytes in `table`
  std::vector<uint8_t> length;     // per rank: token length (0: none)
  std::vector<Slot> slots;
  uint64_t mask = 0;
  size_t max_len = 0;

  uint32_t Lookup(const uint8_t* p, size_t n) const {
    if (n == 0 || n > max_len) return kNoRank;
    const uint64_t h = HashBytes(p, n);
    const uint32_t tag = static_cast<uint32_t>(h >> 32);
    for (uint64_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots[i];
      if (s.rank == kNoRank) return kNoRank;
      if (s.tag == tag && length[s.rank] == n && std::memcmp(table + offset[s.rank], p, n) == 0) {
        return s.rank;
      }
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

  size_t cap = 1;
  while (cap < tokens * 2 + 2) cap <<= 1;
  impl->slots.assign(cap, Impl::Slot{0, kNoRank});
  impl->mask = cap - 1;
  bool have_byte[256] = {};
  for (uint32_t r = 0; r < count; ++r) {
    const size_t n = impl->length[r];
    if (n == 0) continue;
    const uint8_t* p = bytes + impl->offset[r];
    if (impl->Lookup(p, n) != kNoRank) return base::Fail(base::Errorf("token table repeats the token of rank {}", r));
    const uint64_t h = HashBytes(p, n);
    uint64_t i = h & impl->mask;
    while (impl->slots[i].rank != kNoRank) i = (i + 1) & impl->mask;
    impl->slots[i] = Impl::Slot{static_cast<uint32_t>(h >> 32), r};
    if (n == 1) have_byte[p[0]] = true;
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
    parts[i] = Part{static_cast<uint32_t>(i), impl_->Lookup(p + i, 2)};
  }
  parts[n - 1] = Part{static_cast<uint32_t>(n - 1), kNoRank};
  parts[n] = Part{static_cast<uint32_t>(n), kNoRank};

  // Rank of parts i and i+1 merged, given the current array.
  auto pair_rank = [&](size_t i) -> uint32_t {
    if (i + 2 >= count) return kNoRank;
    return impl_->Lookup(p + parts[i].start, parts[i + 2].start - parts[i].start);
  };

  while (count > 2) {
    uint32_t best = kNoRank;
    size_t at = 0;
    for (size_t i = 0; i + 1 < count; ++i) {
      if (parts[i].rank < best) {
        best = parts[i].rank;
        at = i;
      }
    }
    if (best == kNoRank) break;
    // Remove part at+1, then refresh the ranks that involve the merged part.
    std::memmove(parts + at + 1, parts + at + 2, (count - at - 2) * sizeof(Part));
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

// The heap strategy: the same merges in the same order, but the parts form a linked
// list and the candidate pairs sit in a min-heap keyed by (rank, start). Entries made
// stale by a merge are skipped when popped. n log n in the piece length.
int64_t BpeEncoder::MergePieceHeap(std::string_view piece, std::vector<uint32_t>* out) const {
  const auto* p = reinterpret_cast<const uint8_t*>(piece.data());
  const size_t n = piece.size();
  if (n == 0) return 0;
  // A part is named by its first byte's offset, which a merge never changes.
  std::vector<uint32_t> next(n), prev(n), rank(n);
  std::vector<uint64_t> heap;
  heap.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    next[i] = static_cast<uint32_t>(i + 1);
    prev[i] = static_cast<uint32_t>(i) - 1;  // wraps for i == 0: no predecessor
    rank[i] = i + 1 < n ? impl_->Lookup(p + i, 2) : kNoRank;
    if (rank[i] != kNoRank) heap.push_back((static_cast<uint64_t>(rank[i]) << 32) | i);
  }
  constexpr uint32_t kNone = 0xFFFFFFFFu;
  auto greater = std::greater<uint64_t>();
  std::make_heap(heap.begin(), heap.end(), greater);
  auto pair_rank = [&](uint32_t i) -> uint32_t {
    const uint32_t j = next[i];
    if (j >= n) return kNoRank;
    const uint32_t k = next[j];
    return impl_->Lookup(p + i, k - i);
  };
  auto push = [&](uint32_t i) {
    if (rank[i] == kNoRank) return;
    heap.push_back((static_cast<uint64_t>(rank[i]) << 32) | i);
    std::push_heap(heap.begin(), heap.end(), greater);
  };
  int64_t parts = static_cast<int64_t>(n);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), greater);
    const uint64_t top = heap.back();
    heap.pop_back();
    const uint32_t i = static_cast<uint32_t>(top);
    const uint32_t r = static_cast<uint32_t>(top >> 32);
    if (rank[i] != r) continue;  // stale (merged away parts carry kNoRank)
    const uint32_t j = next[i];
    // Merge j into i.
    next[i] = next[j];
    if (next[j] < n) prev[next[j]] = i;
    rank[j] = kNoRank;
    --parts;
    rank[i] = pair_rank(i);
    push(i);
    if (prev[i] != kNone) {
      const uint32_t h = prev[i];
      rank[h] = pair_rank(h);
      push(h);
    }
  }
  if (out) {
    for (uint32_t i = 0; i < n; i = next[i]) out->push_back(impl_->Lookup(p + i, next[i] - i));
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
  return MergePieceHeap(piece, out);
}

int64_t BpeEncoder::CountTokens(std::string_view text) const {
  int64_t total = 0;
  SplitPieces(text, [&](const uint8_t* b, const uint8_t* e) {
    total += EncodePiece(std::string_view(reinterpret_cast<const char*>(b), static_cast<size_t>(e - b)), nullptr);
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

std::vector<std::string_view> SplitCl100kPieces(std::string_view text) {
  std::vector<std::string_view> out;
  SplitPieces(text, [&](const uint8_t* b, const uint8_t* e) {
    out.emplace_back(reinterpret_cast<const char*>(b), static_cast<size_t>(e - b));
  });
  return out;
}

}  // namespace quorvane::context
