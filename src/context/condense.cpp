/*
 * Replaces the older part of a long conversation by a summary that a provider writes.
 * ShouldCondense measures how full the window is; Condense repairs unanswered tool calls, builds a
 * prompt from the older messages, sends it to the provider and puts the answer between the first
 * message and the newest ones. The caller's list is only read and nothing is kept between calls.
 * The remaining functions are plain passes over texts and lists that serve these steps.
 */
#include "context/condense.hpp"

#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "context/tokens.hpp"

namespace quorvane::context {

namespace {

using protocol::Message;

// Ends on the history heading because BuildCondensePrompt appends the messages straight after it.
constexpr std::string_view kPreamble =
    "Your task is to create a detailed summary of the conversation so far. Capture the technical details, the "
    "architectural decisions and the current state of progress, so that the work can continue without losing "
    "context.\n"
    "\n"
    "Structure the summary in these sections:\n"
    "1. Previous Conversation: the high-level details of what was discussed throughout the conversation.\n"
    "2. Current Work: in detail, what was being worked on before this summary was requested.\n"
    "3. Key Technical Concepts: the frameworks, coding conventions and architectural patterns discussed.\n"
    "4. Relevant Files: the files examined or modified, and why they matter.\n"
    "5. Pending Tasks & Next Steps: the outstanding work. For the next steps, include direct quotes or specific "
    "instructions from the most recent messages, so that nothing is lost.\n"
    "\n"
    "Focus on what is essential for continuing the task without losing context. Keep the summary concise but "
    "informative.\n"
    "\n"
    "=== Conversation History ===\n";

// The first `max` bytes (backed off to a character boundary) and `marker`, when the
// text is longer than `max`.
std::string Cut(std::string_view text, size_t max, std::string_view marker) {
  // The marker comes on top of `max`, so a cut text can end up longer than `max` bytes.
  if (text.size() <= max) return std::string(text);
  std::string out(base::TruncateUTF8(text, max));
  out += marker;
  return out;
}

// Used for the fill ratio and for both token counts of a result, so these figures can be compared.
int64_t PlainTotal(const std::vector<Message>& messages, std::string_view system_prompt) {
  int64_t total = EstimateTokens(system_prompt);
  for (const auto& m : messages) total += EstimateMessageTokens(m);
  return total;
}

}  // namespace

CondenseManager NewCondenseManager(int64_t max_tokens, double threshold, std::shared_ptr<CondenseProvider> provider) {
  return CondenseManager{max_tokens, threshold, std::move(provider), 8};
}

std::pair<bool, double> CondenseManager::ShouldCondense(const std::vector<Message>& messages,
                                                        std::string_view system_prompt) const {
  if (static_cast<int64_t>(messages.size()) <= KeepRecent) return {false, 0};
  const int64_t tokens = PlainTotal(messages, system_prompt);
  double ratio;
  // 150000 tokens in a window of 200000 give 0.75, which is due at a Threshold of 0.75. A window
  // of 0 or less can't be divided by, so tokens then give an infinite ratio, and no tokens give 0.
  if (MaxTokens > 0) ratio = static_cast<double>(tokens) / static_cast<double>(MaxTokens);
  else ratio = tokens > 0 ? std::numeric_limits<double>::infinity() : 0;
  return {ratio >= Threshold, ratio};
}

CondenseResult CondenseManager::Condense(const base::Context& ctx, const std::vector<Message>& messages,
                                         std::string_view system_prompt) const {
  CondenseResult result;
  // Done before the first return, so the caller gets the repaired list even when the provider is
  // absent or fails. The repair can add messages, so the size check below counts the repaired
  // list.
  result.Messages = InjectSyntheticToolResults(messages);
  const auto& repaired = result.Messages;
  // A negative KeepRecent would turn into a huge size_t, so it counts as 0.
  const size_t keep = static_cast<size_t>(std::max<int64_t>(KeepRecent, 0));
  if (repaired.size() <= keep) return result;

  result.TokensBefore = PlainTotal(repaired, system_prompt);
  // At least 1 here, so the first message isn't repeated among the kept ones. With 20 messages and
  // KeepRecent 8, split is 12: messages 0 to 11 are summarised, and the new list is message 0, the
  // summary and messages 12 to 19, 10 in all.
  const size_t split = repaired.size() - keep;
  if (!Provider) {
    base::log::Printf("Context condensation: no provider available, skipping LLM summarization");
    return result;
  }
  const std::vector<Message> older(repaired.begin(), repaired.begin() + static_cast<std::ptrdiff_t>(split));
  auto summary = Provider->Summarize(ctx, BuildCondensePrompt(older));
  if (!summary) {
    result.Error = base::Error::Wrap("condensation failed", summary.error());
    return result;
  }

  std::vector<Message> condensed;
  condensed.reserve(keep + 2);
  condensed.push_back(repaired.front());
  Message note;
  note.Role = "user";
  note.Content = fmt::format("[Previous conversation summary]\n{}\n[End of summary]", *summary);
  condensed.push_back(std::move(note));
  condensed.insert(condensed.end(), repaired.begin() + static_cast<std::ptrdiff_t>(split), repaired.end());

  // `repaired` refers to result.Messages, so the old count must be taken before the next line
  // replaces the list.
  const size_t before_count = repaired.size();
  result.Messages = std::move(condensed);
  result.Summary = std::move(*summary);
  result.WasCondensed = true;
  result.TokensAfter = PlainTotal(result.Messages, system_prompt);
  base::log::Printf("Context condensation: {} -> {} tokens, {} -> {} messages", result.TokensBefore,
                    result.TokensAfter, before_count, result.Messages.size());
  return result;
}

std::string CondenseManager::BuildCondensePrompt(const std::vector<Message>& messages) const {
  std::string out(kPreamble);
  for (size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    const bool agent = m.Role == "assistant";
    // Thinking is stripped before the cut: it then uses up none of the 1000 bytes, and no span
    // loses its closing tag, without which StripThinking would leave it in place.
    const std::string text = Cut(agent ? StripThinking(m.Content) : m.Content, 1000, "... [truncated for summary prompt]");
    out += fmt::format("\n{}[{}]: {}\n", i == 0 ? "[PINNED INITIAL TASK] " : "", agent ? "Agent" : "User", text);
    for (const auto& use : m.ToolUse) out += fmt::format("  - Used tool: {}\n", use.Name);
    for (const auto& r : m.ToolResults) {
      out += fmt::format("  - Tool result for {}: {}\n", r.ToolUseID,
                         Cut(StripThinking(r.Content), 500, "... [tool result truncated for summary prompt]"));
    }
  }
  // Searches the full contents, so a command that starts beyond the first 1000 bytes of a message
  // still reaches the prompt.
  const auto blocks = ExtractActiveCommandBlocks(messages);
  if (!blocks.empty()) {
    out += "\n=== Active Command Blocks To Preserve ===\n";
    for (const auto& b : blocks) {
      out += "- ";
      out += Cut(b, 500, "... [command truncated]");
      out += "\n";
    }
  }
  out += "\n=== End of History ===\n\nProvide a concise summary:";
  return out;
}

std::vector<Message> InjectSyntheticToolResults(const std::vector<Message>& messages) {
  if (messages.empty()) return messages;
  // Filled from the whole list before anything is added, so a result counts wherever it stands.
  std::unordered_set<std::string> answered;
  for (const auto& m : messages) {
    for (const auto& r : m.ToolResults) {
      if (!r.ToolUseID.empty()) answered.insert(r.ToolUseID);
    }
  }
  std::vector<Message> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    out.push_back(m);
    if (m.Role != "assistant") continue;
    std::vector<protocol::ToolResultBlock> synthetic;
    for (const auto& use : m.ToolUse) {
      if (use.ID.empty() || answered.count(use.ID) > 0) continue;
      protocol::ToolResultBlock r;
      r.ToolUseID = use.ID;
      r.IsError = true;
      r.Content = fmt::format(
          "[Synthetic Quorvane tool result: output for {} was unavailable after context compaction or interrupted "
          "execution. Re-run the tool if the exact output is needed.]",
          use.Name);
      synthetic.push_back(std::move(r));
      // A second call with the same ID then gets no second result.
      answered.insert(use.ID);
    }
    // One message carries all results missing here: calls a, b and c with a result for a only give
    // one user message that answers b and c.
    if (!synthetic.empty()) {
      Message answer;
      answer.Role = "user";
      answer.ToolResults = std::move(synthetic);
      out.push_back(std::move(answer));
    }
  }
  return out;
}

std::vector<std::string> ExtractActiveCommandBlocks(const std::vector<Message>& messages) {
  constexpr std::string_view kOpen = "<command>";
  constexpr std::string_view kClose = "</command>";
  std::vector<std::string> blocks;
  for (const auto& m : messages) {
    std::string_view s = m.Content;
    size_t pos = 0;
    while (true) {
      const size_t open = s.find(kOpen, pos);
      if (open == std::string_view::npos) break;
      const size_t start = open + kOpen.size();
      const size_t close = s.find(kClose, start);
      if (close == std::string_view::npos) {
        blocks.emplace_back(base::TrimSpace(s.substr(start)));
        break;
      }
      blocks.emplace_back(base::TrimSpace(s.substr(start, close - start)));
      pos = close + kClose.size();
    }
  }
  return blocks;
}

std::string StripThinking(std::string_view text) {
  constexpr std::string_view kOpen = "<thinking>";
  constexpr std::string_view kClose = "</thinking>";
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t open = text.find(kOpen, pos);
    if (open == std::string_view::npos) break;
    const size_t close = text.find(kClose, open + kOpen.size());
    // `pos` still stands before the unclosed tag, so the tag and the text after it are kept
    // unchanged.
    if (close == std::string_view::npos) break;
    out += text.substr(pos, open - pos);
    out += "[...thinking compressed...]";
    pos = close + kClose.size();
  }
  out += text.substr(pos);
  return out;
}

}  // namespace quorvane::context
