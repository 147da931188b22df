// Byte-pair encoder for the cl100k_base encoding.
//
// The token ranks are compiled into the executable (a table generated at build time
// from the pinned npm tiktoken package). Text is first split into pieces exactly as the
// encoding's split pattern does
//
//   (?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}|
//    ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+
//
// and each piece is then merged pair by pair, lowest rank first. Special tokens are
// never split out: "<|endoftext|>" is encoded as ordinary text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quorvane::context {

class BpeEncoder {
 public:
  // Builds an encoder over a rank table in the generated layout. The table's bytes must
  // outlive the encoder (the embedded table is static). Fails on a malformed table.
  static base::Result<std::unique_ptr<BpeEncoder>> FromTable(std::string_view table);
  // The encoder over the embedded cl100k_base table.
  static base::Result<std::unique_ptr<BpeEncoder>> LoadCl100kBase();

  ~BpeEncoder();
  BpeEncoder(const BpeEncoder&) = delete;
  BpeEncoder& operator=(const BpeEncoder&) = delete;

  // Number of tokens of `text`. Allocates nothing for ordinary pieces.
  int64_t CountTokens(std::string_view text) const;
  // The token ranks of `text`, in order.
  std::vector<uint32_t> Encode(std::string_view text) const;
  // The bytes of the token with rank `rank` (empty when there is none).
  std::string_view TokenBytes(uint32_t rank) const;
  // Number of ranks in the table.
  size_t VocabularySize() const;

  // The rank of exactly these bytes, or kNoRank.
  static constexpr uint32_t kNoRank = 0xFFFFFFFFu;
  uint32_t Rank(std::string_view bytes) const;

  // Merging of one piece, exposed so tests can check the two strategies agree: the
  // direct one (cheap for short pieces, quadratic in the length) and the queued one
  // used for long pieces (about linear). Both return the token count and, when `out`
  // is not null, append the ranks.
  int64_t MergePieceDirect(std::string_view piece, std::vector<uint32_t>* out) const;
  int64_t MergePieceQueued(std::string_view piece, std::vector<uint32_t>* out) const;

 private:
  struct Impl;
  explicit BpeEncoder(std::unique_ptr<Impl> impl);
  int64_t EncodePiece(std::string_view piece, std::vector<uint32_t>* out) const;
  std::unique_ptr<Impl> impl_;
};

// The pieces of `text` under the cl100k_base split pattern, in order; together they
// cover the text byte for byte. Ill-formed UTF-8 bytes count as one symbol each.
std::vector<std::string_view> SplitCl100kPieces(std::string_view text);
// The same split done one decoded character at a time: the plain form of the pattern
// that the fast splitter (ASCII split 64 bytes at a time from bit masks, only bytes from
// 0x80 up decoded) is checked against in tests and fuzzing.
std::vector<std::string_view> SplitCl100kPiecesByCharacter(std::string_view text);

}  // namespace quorvane::context
