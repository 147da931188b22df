// What the model is about to see, measured: the context build report (every contributor
// of the system prompt and the messages, sorted by size, with warnings and suggestions),
// and fragments of extra context cut to a token budget.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/events.hpp"
#include "protocol/records.hpp"

namespace quorvane::context {

// A fragment's token budget when none is set.
inline constexpr int64_t kDefaultFragmentTokens = 10000;

// One piece of extra context (a file attached to a prompt), measured, hashed and cut to
// its budget.
struct ContextFragment {
  std::string ID;
  std::string Type;
  std::string Source;
  int64_t Priority = 0;   // kept as given; nothing here reads it
  int64_t Tokens = 0;     // budgeted estimate of Content
  int64_t MaxTokens = 0;  // the budget in force
  std::string Hash;       // FragmentHash of the content as given (before any cut)
  std::string Content;    // the content as kept
  bool Truncated = false; // the content's estimate exceeded the budget
};

// Breaks the system prompt and the messages into contributors and measures them.
// `window_tokens` is the context window size; `fragment_limit` (below 1: 10000) is the
// size above which a contributor is reported as large. Leaves SessionID, RunID and
// Compression empty.
protocol::ContextBuildReport BuildContextReport(std::string_view system_prompt,
                                                const std::vector<protocol::Message>& messages,
                                                int64_t window_tokens, int64_t fragment_limit);

// A fragment of `content`; a budget below 1 means 10000.
ContextFragment NewContextFragment(std::string id, std::string type, std::string source, std::string_view content,
                                   int64_t priority, int64_t budget);

// `text` cut to about `budget` tokens (4 bytes a token; 0 or less means 10000): a text
// of at most 4 x budget bytes is kept; otherwise its first max(4 x budget, 80) bytes
// (backed off to a character boundary), trimmed, plus a truncation line.
std::string TrimToApproxTokens(std::string_view text, int64_t budget);

// The first 8 bytes of the text's SHA-1 digest as 16 lower-case hex digits.
std::string FragmentHash(std::string_view text);

// Each text trimmed; empty texts and repeats dropped; first occurrences in order.
std::vector<std::string> DedupeStrings(const std::vector<std::string>& texts);

}  // namespace quorvane::context
