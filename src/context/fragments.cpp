/*
 * Fits single texts into token budgets and reports how a prompt fills the context window.
 * NewContextFragment measures a text and has it cut when it is over its budget. BuildContextReport
 * measures the system prompt, message texts, tool arguments and tool results separately, then
 * derives totals, warnings and a ranking from that one list; it cuts nothing. Both use the same
 * budgeted estimate, so their token figures are comparable.
 */
#include "context/fragments.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "context/tokens.hpp"

namespace quorvane::context {

namespace {

constexpr size_t kTopContributors = 8;
constexpr std::string_view kTruncationLine = "\n[...fragment truncated by Quorvane context budget...]";

}  // namespace

std::string FragmentHash(std::string_view text) { return base::Sha1Hex(text).substr(0, 16); }

std::vector<std::string> DedupeStrings(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  // The views point into `texts`, which doesn't change here, so growth of `out` can't invalidate
  // them.
  std::unordered_set<std::string_view> seen;
  for (const auto& t : texts) {
    std::string_view s = base::TrimSpace(t);
    if (s.empty() || seen.count(s) > 0) continue;
    seen.insert(s);
    out.emplace_back(s);
  }
  return out;
}

std::string TrimToApproxTokens(std::string_view text, int64_t budget) {
  if (budget <= 0) budget = kDefaultFragmentTokens;
  // Counts 4 bytes per token. A budget too large to multiply by 4 within int64_t means no limit.
  const uint64_t limit = budget > std::numeric_limits<int64_t>::max() / 4 ? std::numeric_limits<uint64_t>::max()
                                                                          : static_cast<uint64_t>(budget) * 4;
  if (text.size() <= limit) return std::string(text);
  // A cut text keeps about 80 bytes even under a tiny budget. Budget 10 gives a limit of 40: a
  // text of 60 bytes comes back whole, one of 100 bytes is cut at 80 and gets the note on top.
  const uint64_t cut = std::max<uint64_t>(limit, 80);
  if (text.size() < cut) return std::string(text);
  std::string out(base::TrimSpace(base::TruncateUTF8(text, static_cast<size_t>(cut))));
  out += kTruncationLine;
  return out;
}

ContextFragment NewContextFragment(std::string id, std::string type, std::string source, std::string_view content,
                                   int64_t priority, int64_t budget) {
  ContextFragment f;
  f.ID = std::move(id);
  f.Type = std::move(type);
  f.Source = std::move(source);
  f.Priority = priority;
  // Taken from the full content before any cut, so texts that differ only in the part cut off
  // still get different inputs to the hash.
  f.Hash = FragmentHash(content);
  f.MaxTokens = budget < 1 ? kDefaultFragmentTokens : budget;
  f.Tokens = EstimateBudgetedTokens(content);
  if (f.Tokens > f.MaxTokens) {
    f.Content = TrimToApproxTokens(content, f.MaxTokens);
    // Measured again because the content is now shorter and includes the truncation note.
    f.Tokens = EstimateBudgetedTokens(f.Content);
    f.Truncated = true;
  } else {
    f.Content = std::string(content);
  }
  return f;
}

protocol::ContextBuildReport BuildContextReport(std::string_view system_prompt,
                                                const std::vector<protocol::Message>& messages,
                                                int64_t window_tokens, int64_t fragment_limit) {
  if (fragment_limit < 1) fragment_limit = kDefaultFragmentTokens;
  protocol::ContextBuildReport report;
  std::vector<protocol::ContextContributor> contributors;
  std::vector<std::string> warnings;
  std::vector<std::string> suggestions;

  auto add = [&](std::string id, std::string_view type, std::string_view source, std::string_view content) {
    const int64_t tokens = EstimateBudgetedTokens(content);
    if (tokens == 0 && base::TrimSpace(content).empty()) return;
    protocol::ContextContributor c;
    c.ID = std::move(id);
    c.Type = std::string(type);
    c.Source = std::string(source);
    c.Tokens = tokens;
    c.Percent = window_tokens < 1 ? 0 : static_cast<double>(tokens) / static_cast<double>(window_tokens) * 100;
    if (tokens > fragment_limit) warnings.push_back(fmt::format("{} is large ({} tokens)", c.ID, tokens));
    // The share is an integer division: in a window of 100000, 20000 tokens pass and 20001 bring
    // the suggestion. Without a window there is no share to judge.
    if (window_tokens > 0 && tokens > window_tokens / 5) {
      suggestions.push_back(
          fmt::format("Reduce {} before the next turn; it is using more than 20% of the context window.", c.ID));
    }
    contributors.push_back(std::move(c));
  };

  add("system_prompt", "system", "prompt", system_prompt);
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    // The number is the position in the list counted from 1, so a first message without an ID
    // becomes message_001.
    const std::string msg_id = m.ID.empty() ? fmt::format("message_{:03d}", i + 1) : m.ID;
    if (!m.Content.empty()) add(msg_id, "message", m.Role, m.Content);
    for (const auto& use : m.ToolUse) add(fmt::format("{}:{}:args", msg_id, use.Name), "tool_use", use.Name, use.Input.text);
    for (const auto& r : m.ToolResults) {
      add(fmt::format("{}:{}:result", msg_id, r.ToolUseID), "tool_result", r.ToolUseID, r.Content);
    }
  }

  // Summed over all contributors, not just the top ones. Percentage stays 0 without a window, so
  // the warning at 80 can't appear then.
  int64_t used = 0;
  for (const auto& c : contributors) used += c.Tokens;
  report.TokensUsed = used;
  report.TokensMax = window_tokens;
  report.Percentage = window_tokens < 1 ? 0 : static_cast<double>(used) / static_cast<double>(window_tokens) * 100;
  if (report.Percentage >= 80) {
    warnings.push_back(fmt::format("Context is {:.0f}% full", report.Percentage));
    suggestions.push_back("Run compaction or narrow file/tool output before starting broad work.");
  }

  // Stable, so equal sizes keep their order in the prompt, with the system prompt first.
  std::stable_sort(contributors.begin(), contributors.end(),
                   [](const auto& a, const auto& b) { return a.Tokens > b.Tokens; });
  // Copied before the full list is moved into Fragments, which therefore has the same order,
  // largest first.
  report.TopContributors.assign(contributors.begin(),
                                contributors.begin() + static_cast<std::ptrdiff_t>(std::min(contributors.size(), kTopContributors)));
  report.Fragments = std::move(contributors);
  report.Warnings = DedupeStrings(warnings);
  report.Suggestions = DedupeStrings(suggestions);
  report.GeneratedAt = base::UnixMilli();
  return report;
}

}  // namespace quorvane::context
