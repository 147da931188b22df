// The context window manager. Before every model request the agent core hands it the
// conversation and the system prompt and gets back the messages to send, the figures
// for the context status and a build report. Three tiers:
//   1. on every call: earlier outputs of repeated read-only tool calls and heavy old
//      tool results are cleared, large texts are compressed with stored originals;
//   2. at the condensation threshold, with automatic condensation on: the model
//      summarises the older history;
//   3. at the threshold without a condensation, when the window is at least 90 % full
//      or over its size: the history is pruned to the newest messages that fit, and
//      when messages were hidden the model summarises the older history for the caller.
// Nothing here changes the list it is given; every step returns a new one.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "context/condense.hpp"
#include "protocol/events.hpp"
#include "protocol/records.hpp"

namespace quorvane::context {

struct ContextSettings {
  bool AutoCondense = false;        // tier 2 may run
  int64_t CondenseThreshold = 0;    // percent; below it only tier 1 runs
  int64_t SlidingWindowSize = 0;    // carried, not read here
  bool ShowContextIndicator = false;  // carried, not read here
  int64_t MaxFragmentTokens = 0;    // preview cap (1400 when 0 or less) and report limit (10000)
  bool ShowContributorPanel = false;  // carried, not read here
};

struct ContextResult {
  std::vector<protocol::Message> Messages;  // what to send
  bool WasCondensed = false;  // tier 2 replaced the older history by a summary message
  bool WasTruncated = false;  // tier 3 hid older messages
  std::string Summary;        // the tier-2 summary, or the tier-3 summary of the hidden history
  std::string SystemPrompt;
  int64_t TokensBefore = 0;   // after the clean-ups, before compression
  int64_t TokensUsed = 0;     // what is sent
  int64_t TokensMax = 0;
  double Percentage = 0;      // TokensUsed / TokensMax * 100
  protocol::ContextBuildReport Report;
};

// What a condensation left behind when it did not bring the window under the
// threshold: the length of the history it produced, and its first message. Condensing
// a history that only grew from that one, by fewer new messages than the condensation
// keeps word for word, would summarise the summary and the same kept messages again and
// shrink nothing: the manager skips it (and pays for no summary) until the kept
// messages have moved out of the newest, or another condensation or a pruning changed
// the history. (The clean-ups of every turn may rewrite older messages in place, so
// the record is the length, not the content.) One per conversation; shared by its turns.
class CondenseMemo {
 public:
  // True when condensing `history` would repeat the remembered condensation.
  bool Repeats(const std::vector<protocol::Message>& history, int64_t keep_recent) const;
  // A condensation produced `messages` and left the window at or above the threshold.
  void Remember(const std::vector<protocol::Message>& messages);
  // The history was condensed under the threshold, or pruned.
  void Forget();

 private:
  mutable std::mutex mu_;
  size_t length_ = 0;  // 0: nothing remembered
  protocol::Message first_;
};

struct WindowManager {
  int64_t MaxTokens = 0;
  // Shared with the caller: NewWindowManagerWithSettings writes an environment override
  // of the threshold into it.
  std::shared_ptr<ContextSettings> Settings;
  std::shared_ptr<context::CondenseManager> CondenseManager;
  // The conversation's record of condensations that did not shrink enough; may be null.
  std::shared_ptr<CondenseMemo> Memo;

  // Measures and trims the conversation; never fails.
  ContextResult ManageContext(const base::Context& ctx, const std::vector<protocol::Message>& messages,
                              std::string_view system_prompt) const;
  // Cuts the history to a window of the newest messages that fits (see window.cpp).
  std::vector<protocol::Message> PruneMessages(const std::vector<protocol::Message>& messages,
                                               std::string_view system_prompt) const;
  // The settings' MaxFragmentTokens when above 0, else 10000.
  int64_t MaxFragmentTokens() const;

  struct Pruned {
    std::vector<protocol::Message> Messages;
    int64_t Hidden = 0;  // messages of the input not in the result
  };
  Pruned PruneWithCount(std::vector<protocol::Message> messages, std::string_view system_prompt) const;
  // Compression of tier 1; the list is replaced by the compressed list when anything
  // was compressed, and the report returned.
  std::optional<protocol::ContextCompressionReport> CompressMessages(std::vector<protocol::Message>& messages) const;
};

// A manager with automatic condensation at QUORVANE_COMPACT_PCT percent (an integer from
// 1 to 100) or 70, and no condense manager.
WindowManager NewWindowManager(int64_t max_tokens);
// A manager over the caller's settings (may be null). A QUORVANE_COMPACT_PCT holding any
// decimal integer is written into the settings' CondenseThreshold. A condense manager
// (keeping the 8 newest messages) is attached when settings are given, AutoCondense is
// on and a provider is given.
WindowManager NewWindowManagerWithSettings(int64_t max_tokens, std::shared_ptr<ContextSettings> settings,
                                           std::shared_ptr<CondenseProvider> provider);

// The earlier output of a repeated read-only tool call (read_file, list_dir, grep_search,
// find_by_name with byte-identical input) is replaced by a short note; the newest stays.
std::vector<protocol::Message> OptimizeToolResults(const std::vector<protocol::Message>& messages);
// Tool results over 1024 bytes in user messages other than the first and the 6 newest
// are cleared.
std::vector<protocol::Message> Microcompact(const std::vector<protocol::Message>& messages);

}  // namespace quorvane::context
