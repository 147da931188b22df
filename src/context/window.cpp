/*
 * Fits a conversation into the model's token window in escalating steps. ManageContext works on a
 * copy of the history: repeated and bulky tool results become short notes, big texts are
 * compressed, and the rest is measured against the threshold. Below it the list is returned at
 * once; otherwise condensation is tried, and pruning follows only when that gave no result and the
 * window is nearly full. The order matters because each step measures what the earlier ones left.
 * CondenseMemo carries the outcome of a condensation from one turn to the next, under its own
 * lock.
 */
#include "context/window.hpp"

#include <cmath>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "context/compressor.hpp"
#include "context/fragments.hpp"
#include "context/tokens.hpp"
#include "platform/env.hpp"

namespace quorvane::context {

namespace {

using protocol::Message;

constexpr int64_t kDefaultThreshold = 70;
constexpr size_t kMicrocompactKeep = 6;       // newest messages never cleared
constexpr size_t kMicrocompactMaxBytes = 1024;
constexpr int64_t kPruneReserve = 1000;      // tokens kept free for the reply
constexpr size_t kTier3SummaryMin = 10;      // more messages than this: summarise
constexpr size_t kTier3SummaryKeep = 6;      // newest messages left out of that summary

// An optional sign and decimal digits that fit in 64 bits, nothing else.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  // The largest magnitude allowed: a negative number may reach 2^63, one more than a positive one.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying: v * 10 + d stays within limit exactly when v is at
    // most (limit - d) / 10, rounded down.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // A magnitude of 2^63 has no positive int64_t counterpart to negate, so the minimum is returned
  // directly.
  if (negative) return v == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

std::optional<int64_t> CompactPercentFromEnv() { return ParseDecimal(platform::env::Get("QUORVANE_COMPACT_PCT")); }

// A window size of 0 or less gives 0 percent instead of a division by zero.
double PercentOf(int64_t used, int64_t max) {
  return max > 0 ? static_cast<double>(used) / static_cast<double>(max) * 100 : 0;
}

// Budgeted estimate of the system prompt plus every message.
int64_t EstimateList(const std::vector<Message>& messages, std::string_view system_prompt) {
  int64_t total = EstimateBudgetedTokens(system_prompt);
  for (const auto& m : messages) total += EstimateMessageBudgetedTokens(m);
  return total;
}

bool IsReadOnlyTool(std::string_view name) {
  return name == "read_file" || name == "list_dir" || name == "grep_search" || name == "find_by_name";
}

// One forward pass, relying on a call standing before its result. With the same read_file input
// answered in messages 2, 5 and 8, the result in 2 is replaced on reaching 5, and the one in 5 on
// reaching 8.
void OptimizeToolResultsInPlace(std::vector<Message>& messages) {
  struct Call {
    std::string name;
    std::string args;
  };
  struct ResultPos {
    size_t msg_idx;
    size_t result_idx;
  };
  std::unordered_map<std::string, Call> calls;
  std::map<std::pair<std::string, std::string>, ResultPos> newest;  // (tool, input) -> newest result
  for (size_t i = 0; i < messages.size(); ++i) {
    Message& m = messages[i];
    if (m.Role == "assistant") {
      for (const auto& use : m.ToolUse) calls[use.ID] = Call{use.Name, use.Input.text};
    }
    if (m.Role != "user") continue;
    for (size_t k = 0; k < m.ToolResults.size(); ++k) {
      auto it = calls.find(m.ToolResults[k].ToolUseID);
      // A result with no earlier call, or from a tool outside the read-only list, stays as it is:
      // other tools may have effects that make each output matter.
      if (it == calls.end() || !IsReadOnlyTool(it->second.name)) continue;
      const Call& call = it->second;
      auto key = std::make_pair(call.name, call.args);
      auto prev = newest.find(key);
      if (prev != newest.end()) {
        // Only the text changes. The result block and its ToolUseID stay, so the call still has
        // its answer and PruneWithCount can still pair the two.
        messages[prev->second.msg_idx].ToolResults[prev->second.result_idx].Content =
            fmt::format("[Previous output from {} for {} removed to save context. See latest version below.]",
                        call.name, call.args);
        base::log::Printf("[Memory] Optimized redundant {} for {}", call.name, call.args);
        prev->second = ResultPos{i, k};
      } else {
        newest.emplace(std::move(key), ResultPos{i, k});
      }
    }
  }
}

void MicrocompactInPlace(std::vector<Message>& messages) {
  if (messages.size() < kMicrocompactKeep + 1) return;
  int cleared = 0;
  // Index 0 and the newest six are skipped. With 8 messages only index 1 is looked at; with 7,
  // none. Adding to i instead of subtracting from size() avoids unsigned wraparound.
  for (size_t i = 1; i + kMicrocompactKeep < messages.size(); ++i) {
    Message& m = messages[i];
    if (m.Role != "user") continue;
    for (auto& r : m.ToolResults) {
      if (r.Content.size() <= kMicrocompactMaxBytes) continue;
      // The note is fully formatted before the assignment, so the size it reports is that of the
      // old content.
      r.Content = fmt::format("[History: Tool Result from {} cleared (was {} chars) for context window efficiency]",
                              r.ToolUseID, r.Content.size());
      ++cleared;
    }
  }
  if (cleared > 0) base::log::Printf("[Context] Microcompact: Cleared {} heavy tool results from history.", cleared);
}

}  // namespace

WindowManager NewWindowManager(int64_t max_tokens) {
  auto settings = std::make_shared<ContextSettings>();
  settings->AutoCondense = true;
  settings->CondenseThreshold = kDefaultThreshold;
  // A missing, malformed or out-of-range percentage leaves the default in place.
  if (auto pct = CompactPercentFromEnv(); pct && *pct >= 1 && *pct <= 100) settings->CondenseThreshold = *pct;
  settings->SlidingWindowSize = 20;
  settings->ShowContextIndicator = true;
  settings->MaxFragmentTokens = kDefaultFragmentTokens;
  settings->ShowContributorPanel = true;
  WindowManager w;
  w.MaxTokens = max_tokens;
  w.Settings = std::move(settings);
  return w;
}

WindowManager NewWindowManagerWithSettings(int64_t max_tokens, std::shared_ptr<ContextSettings> settings,
                                           std::shared_ptr<CondenseProvider> provider) {
  WindowManager w;
  w.MaxTokens = max_tokens;
  if (settings) {
    // No range check here, unlike NewWindowManager. The value must be written before the condense
    // manager is built below, because that takes its threshold from the same field, as a fraction:
    // 70 becomes 0.7.
    if (auto pct = CompactPercentFromEnv()) settings->CondenseThreshold = *pct;
    if (settings->AutoCondense && provider) {
      w.CondenseManager = std::make_shared<CondenseManager>(NewCondenseManager(
          max_tokens, static_cast<double>(settings->CondenseThreshold) / 100.0, std::move(provider)));
    }
  }
  w.Settings = std::move(settings);
  return w;
}

// With a remembered length of 9 and keep_recent 8, histories of 9 to 16 messages count as repeats;
// at 17 there are 8 new ones and condensing is worthwhile again. A shorter history or a different
// first message is not the remembered one.
bool CondenseMemo::Repeats(const std::vector<Message>& history, int64_t keep_recent) const {
  std::lock_guard lock(mu_);
  if (length_ == 0 || history.size() < length_) return false;
  if (static_cast<int64_t>(history.size() - length_) >= keep_recent) return false;
  return history.front() == first_;
}

// An empty list stores length 0, which is the same state as after Forget.
void CondenseMemo::Remember(const std::vector<Message>& messages) {
  std::lock_guard lock(mu_);
  length_ = messages.size();
  first_ = messages.empty() ? Message{} : messages.front();
}

void CondenseMemo::Forget() {
  std::lock_guard lock(mu_);
  length_ = 0;
  first_ = Message{};
}

std::vector<Message> OptimizeToolResults(const std::vector<Message>& messages) {
  std::vector<Message> out = messages;
  OptimizeToolResultsInPlace(out);
  return out;
}

std::vector<Message> Microcompact(const std::vector<Message>& messages) {
  std::vector<Message> out = messages;
  MicrocompactInPlace(out);
  return out;
}

int64_t WindowManager::MaxFragmentTokens() const {
  return Settings && Settings->MaxFragmentTokens > 0 ? Settings->MaxFragmentTokens : kDefaultFragmentTokens;
}

std::optional<protocol::ContextCompressionReport> WindowManager::CompressMessages(std::vector<Message>& messages) const {
  ContextCompressor c = NewContextCompressor(DefaultCompressionStoreDir());
  // The same setting as in MaxFragmentTokens(), but with a different fallback when it is unset:
  // the preview default, not the fragment default.
  c.MaxPreviewTokens = Settings && Settings->MaxFragmentTokens > 0 ? Settings->MaxFragmentTokens : kDefaultPreviewTokens;
  c.CompressAtTokens = 3200;
  c.HeadLines = 80;
  c.TailLines = 40;
  // The list is moved into the compressor, so it has to be taken back from the outcome even when
  // there is no report.
  auto outcome = c.CompressMessages(std::move(messages));
  messages = std::move(outcome.Messages);
  return std::move(outcome.Report);
}

std::vector<Message> WindowManager::PruneMessages(const std::vector<Message>& messages,
                                                  std::string_view system_prompt) const {
  return PruneWithCount(messages, system_prompt).Messages;
}

// The window walk: the first message always stays; a short user message right after a
// leading system message is pinned; then the newest messages that fit the budget, a
// tool call pulled in with its result, orphaned results stripped, and a notice of how
// many messages were hidden.
WindowManager::Pruned WindowManager::PruneWithCount(std::vector<Message> messages,
                                                    std::string_view system_prompt) const {
  // Runs on this function's own copy, and first, so the estimates below count the shortened
  // results.
  MicrocompactInPlace(messages);
  const size_t count = messages.size();
  const int64_t available = MaxTokens - EstimateBudgetedTokens(system_prompt);
  // The prompt leaves no more than the reply reserve, so only the newest message is kept, without
  // checking its size. The empty case comes first because back() needs an element.
  if (available <= kPruneReserve) {
    if (count == 0) return {};
    Pruned p;
    p.Messages.push_back(std::move(messages.back()));
    p.Hidden = static_cast<int64_t>(count) - 1;
    return p;
  }
  if (count <= 2) return Pruned{std::move(messages), 0};

  // The budget can go negative: 1500 available, a first message of 800 and the reserve of 1000
  // leave -300. The walk below then keeps just the newest message as its starting window.
  int64_t budget = available - EstimateMessageBudgetedTokens(messages[0]) - kPruneReserve;
  bool pinned = false;
  if (messages[0].Role == "system" && messages[1].Role == "user") {
    const int64_t second = EstimateMessageBudgetedTokens(messages[1]);
    // Pinned only when it costs less than half the remaining budget, so that a long opening
    // request cannot crowd out recent messages.
    if (second < budget / 2) {
      pinned = true;
      budget -= second;
    }
  }

  const size_t lowest = pinned ? 2 : 1;
  size_t start = lowest;
  int64_t sum = 0;
  // Walks from the newest message down to lowest. If the budget is never exceeded the loop runs
  // out and start stays at lowest, so nothing is cut.
  for (size_t i = count; i-- > lowest;) {
    const int64_t e = EstimateMessageBudgetedTokens(messages[i]);
    sum += e;
    if (sum <= budget) continue;
    // With a budget of 1000, a message among the three newest that costs under 200 is kept even
    // after the sum has passed the budget. Its cost stays in the sum, so an older message beyond
    // those three ends the walk.
    if (i + 3 >= count && e < budget / 5) continue;  // one of the three newest, and small
    // The message that broke the budget is left out, unless it is the newest, which is kept
    // whatever its size.
    start = (i == count - 1) ? count - 1 : i + 1;
    break;
  }

  // A tool result in the window whose call sits just before it pulls that call in.
  while (start > 1 && messages[start - 1].Role == "assistant") {
    // Views are enough here, as no message is moved while the set lives. Message 0 is never pulled
    // in, since it is added separately, and a pinned message 1 stops the loop by its user role.
    std::unordered_set<std::string_view> ids;
    for (const auto& use : messages[start - 1].ToolUse) ids.insert(use.ID);
    bool answers = false;
    for (size_t i = start; i < count && !answers; ++i) {
      if (messages[i].Role != "user") continue;
      for (const auto& r : messages[i].ToolResults) {
        if (ids.count(r.ToolUseID) > 0) {
          answers = true;
          break;
        }
      }
    }
    if (!answers) break;
    --start;
  }

  // Holds copies, not views: the loop below moves messages out while still looking up their IDs.
  std::unordered_set<std::string> call_ids;
  for (size_t i = start; i < count; ++i) {
    if (messages[i].Role != "assistant") continue;
    for (const auto& use : messages[i].ToolUse) call_ids.insert(use.ID);
  }
  std::vector<Message> window;
  window.reserve(count - start);
  for (size_t i = start; i < count; ++i) {
    Message& m = messages[i];
    if (m.Role == "user") {
      const protocol::ToolResultBlock* orphan = nullptr;
      for (const auto& r : m.ToolResults) {
        if (call_ids.count(r.ToolUseID) == 0) {
          orphan = &r;
          break;
        }
      }
      // One unmatched result reduces the message to its role and text; with no text it is dropped
      // and counts as hidden. The warning reads the orphan before anything is moved out of the
      // message.
      if (orphan != nullptr) {
        base::log::Warnf("removing orphaned tool result for tool call {}", orphan->ToolUseID);
        Message reduced;
        reduced.Role = std::move(m.Role);
        reduced.Content = std::move(m.Content);
        if (!reduced.Content.empty()) window.push_back(std::move(reduced));
        continue;
      }
    }
    window.push_back(std::move(m));
  }

  Pruned p;
  // Counts messages cut by the walk and those dropped as orphans. With 12 messages, a window of 6
  // and a pinned second message, 12 - 6 - 1 - 1 = 4 are hidden.
  p.Hidden = static_cast<int64_t>(count) - static_cast<int64_t>(window.size()) - 1 - (pinned ? 1 : 0);
  p.Messages.reserve(window.size() + 3);
  p.Messages.push_back(std::move(messages[0]));
  if (pinned) p.Messages.push_back(std::move(messages[1]));
  if (p.Hidden > 0) {
    Message notice;
    notice.Role = "user";
    notice.Content = fmt::format(
        "[Notice: {} older messages were hidden to stay within context limits. Context safety margin (fudge) "
        "applied.]",
        p.Hidden);
    p.Messages.push_back(std::move(notice));
  }
  for (auto& m : window) p.Messages.push_back(std::move(m));
  return p;
}

ContextResult WindowManager::ManageContext(const base::Context& ctx, const std::vector<Message>& messages,
                                           std::string_view system_prompt) const {
  // Without settings the defaults of NewWindowManager apply.
  ContextSettings settings;
  if (Settings) {
    // A copy, so the threshold and the AutoCondense switch stay the same for the whole call even
    // though the settings object is shared.
    settings = *Settings;
  } else {
    settings = *NewWindowManager(MaxTokens).Settings;
  }

  ContextResult result;
  result.SystemPrompt = std::string(system_prompt);
  result.TokensMax = MaxTokens;

  std::vector<Message> list = messages;
  OptimizeToolResultsInPlace(list);
  MicrocompactInPlace(list);
  result.TokensBefore = EstimateList(list, system_prompt);

  const auto compression = CompressMessages(list);
  const int64_t fragment_limit = MaxFragmentTokens();
  // Called again whenever the list to send changes, so the report describes the messages returned;
  // the compression part stays that of tier 1.
  auto report = [&](const std::vector<Message>& msgs) {
    auto r = BuildContextReport(system_prompt, msgs, MaxTokens, fragment_limit);
    r.Compression = compression;
    return r;
  };

  // Measured again only when compression changed the list.
  result.TokensUsed = compression ? EstimateList(list, system_prompt) : result.TokensBefore;
  result.Percentage = PercentOf(result.TokensUsed, MaxTokens);
  base::log::Printf("[Context] Tier 1 usage: {}/{} ({:.1f}%)", result.TokensUsed, MaxTokens, result.Percentage);
  result.Report = report(list);
  // The usual way out: 69,000 of 100,000 tokens is 69 percent, under a threshold of 70, and no
  // model call is made.
  if (result.Percentage < static_cast<double>(settings.CondenseThreshold)) {
    result.Messages = std::move(list);
    return result;
  }

  const bool due =
      settings.AutoCondense && CondenseManager && CondenseManager->ShouldCondense(list, system_prompt).first;
  // The check uses the caller's history, not the cleaned list, because the memo compares the first
  // message for equality. A skip does not return: tier 3 below may still prune.
  if (due && Memo && Memo->Repeats(messages, CondenseManager->KeepRecent)) {
    base::log::Printf("[Context] Tier 2: skipped, the last condensation of this history did not bring it under the "
                      "threshold.");
  } else if (due) {
    base::log::Printf("[Context] Tier 2: Threshold reached, attempting LLM condensation...");
    CondenseResult c = CondenseManager->Condense(ctx, list, system_prompt);
    if (!c.Error && c.WasCondensed) {
      result.Messages = std::move(c.Messages);
      result.WasCondensed = true;
      result.Summary = std::move(c.Summary);
      // Replaces the figure measured above with the condense manager's own, so before and after
      // come from the same source.
      result.TokensBefore = c.TokensBefore;
      result.TokensUsed = c.TokensAfter;
      result.Percentage = PercentOf(c.TokensAfter, MaxTokens);
      result.Report = report(result.Messages);
      // Still at or above the threshold: remember this result so the next turn does not pay for
      // the same summary. This works only if the next history begins with these messages.
      if (Memo && result.Percentage >= static_cast<double>(settings.CondenseThreshold)) {
        Memo->Remember(result.Messages);
      } else if (Memo) {
        Memo->Forget();
      }
      return result;
    }
    base::log::Printf("[Context] Tier 2: Full condensation failed/skipped. Falling back to Tier 3.");
  }

  // Between the threshold and 90 percent, a history that was not condensed goes out unpruned.
  if (result.Percentage >= 90 || result.TokensUsed > MaxTokens) {
    base::log::Printf("[Context] Tier 3: Emergency limit reached, snipping history...");
    // Prune first: only when messages are actually hidden is the history marked
    // truncated and a summary of it paid for.
    Pruned pruned = PruneWithCount(list, system_prompt);
    if (pruned.Hidden > 0 && CondenseManager && CondenseManager->Provider && list.size() > kTier3SummaryMin) {
      // PruneWithCount received a copy, so list is still whole here. Of 25 messages the first 19
      // are summarised, whichever ones the window kept. The minimum of more than 10 keeps the
      // subtraction of 6 inside the list.
      const std::vector<Message> older(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kTier3SummaryKeep));
      auto summary = CondenseManager->Provider->Summarize(ctx, CondenseManager->BuildCondensePrompt(older));
      if (summary) {
        // The summary is handed back only in result.Summary and is not inserted into the messages.
        // If summarising fails, the pruning still stands.
        result.Summary = std::move(*summary);
        base::log::Printf("[Context] Tier 3: Successfully generated tombstone summary for pruned history.");
      } else {
        base::log::Printf("[Context] Tier 3: Failed to generate summary: {}", summary.error());
      }
    }
    list = std::move(pruned.Messages);
    // The pruned list is used even when nothing was hidden, but then the history is not marked
    // truncated and the memo stays valid.
    result.WasTruncated = pruned.Hidden > 0;
    if (Memo && result.WasTruncated) Memo->Forget();
    result.TokensUsed = EstimateList(list, system_prompt);
    result.Percentage = PercentOf(result.TokensUsed, MaxTokens);
    result.Report = report(list);
  }
  result.Messages = std::move(list);
  return result;
}

}  // namespace quorvane::context
