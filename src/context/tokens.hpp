// Token estimates. Every token figure of the context machinery comes from here: the
// cl100k_base count of a text (special-token look-alikes counted as ordinary text), or,
// when the encoder cannot be loaded, the text's length in bytes divided by 4.
// Budgeted estimates add a 5 % safety margin; a message costs its pieces plus 4.
#pragma once

#include <cstdint>
#include <string_view>

#include "context/tokenizer.hpp"
#include "protocol/records.hpp"

namespace quorvane::context {

// The plain estimate of a text (0 for empty text).
int64_t EstimateTokens(std::string_view text);
// The plain estimate times 1.05, truncated toward zero.
int64_t EstimateBudgetedTokens(std::string_view text);
// The estimate of one message: content, each tool use's name and input, each tool
// result's content, each measured on its own (budgeted when `budgeted`), plus 4.
int64_t EstimateMessageTokensWithFudge(const protocol::Message& m, bool budgeted);
int64_t EstimateMessageTokens(const protocol::Message& m);
int64_t EstimateMessageBudgetedTokens(const protocol::Message& m);

// The process-wide encoder, loaded on the first call; nullptr when loading failed (one
// warning is logged and every estimate uses the byte heuristic from then on).
const BpeEncoder* GetTokenizer();

// For tests: every estimate uses `encoder` (nullptr: the byte heuristic) while the
// object lives. Not for concurrent use with other overrides.
class ScopedTokenizerOverride {
 public:
  explicit ScopedTokenizerOverride(const BpeEncoder* encoder);
  ~ScopedTokenizerOverride();
  ScopedTokenizerOverride(const ScopedTokenizerOverride&) = delete;
  ScopedTokenizerOverride& operator=(const ScopedTokenizerOverride&) = delete;

 private:
  const BpeEncoder* previous_;
  bool had_previous_;
};

namespace detail {
// Settles the encoder from a load result: the encoder, or nullptr after logging the
// warning line. Used by GetTokenizer; exposed for tests of the failure path.
std::unique_ptr<BpeEncoder> SettleTokenizer(base::Result<std::unique_ptr<BpeEncoder>> loaded);
}  // namespace detail

}  // namespace quorvane::context
