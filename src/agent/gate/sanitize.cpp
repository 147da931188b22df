#include "agent/gate/sanitize.hpp"

#include <algorithm>
#include <set>

#include "base/log.hpp"
#include "base/text.hpp"

namespace quorvane::agent::gate {
namespace {

protocol::ToolResultBlock Synthetic(const std::string& id, std::string_view text) {
  protocol::ToolResultBlock r;
  r.ToolUseID = id;
  r.Content = std::string(text);
  r.IsError = true;
  return r;
}

bool IsAssistant(const protocol::Message& m) { return m.Role == "assistant"; }

// Nothing a provider could be sent for this assistant turn.
bool IsEmptyAssistant(const protocol::Message& m) {
  return IsAssistant(m) && base::TrimSpace(m.Content).empty() && m.ToolUse.empty() && m.Thinking.empty();
}

// The results of `user` ordered by the calls of `assistant`: an existing answer where
// there is one, a synthetic error where there is none. Results that answer none of the
// calls, and repeats, are dropped and logged.
std::vector<protocol::ToolResultBlock> AnswerEveryCall(const protocol::Message& assistant,
                                                       const protocol::Message& user) {
  std::vector<protocol::ToolResultBlock> out;
  std::set<std::string> calls;
  for (const auto& call : assistant.ToolUse) {
    calls.insert(call.ID);
    auto it = std::find_if(user.ToolResults.begin(), user.ToolResults.end(),
                           [&](const protocol::ToolResultBlock& r) { return r.ToolUseID == call.ID; });
    if (it != user.ToolResults.end()) {
      out.push_back(*it);
    } else {
      base::log::Printf("⚠️ Sanitizer: Injecting missing result for tool call (ID: {}) followed by {}", call.ID, user.Role);
      out.push_back(Synthetic(call.ID, kMissingResultText));
    }
  }
  for (const auto& r : user.ToolResults) {
    if (!calls.contains(r.ToolUseID)) base::log::Printf("⚠️ Sanitizer: Dropping orphan tool result (ID: {})", r.ToolUseID);
  }
  return out;
}

}  // namespace

std::vector<protocol::Message> SanitizeMessages(const std::vector<protocol::Message>& history,
                                                std::string_view model_id) {
  if (history.empty()) return history;
  std::vector<protocol::Message> out;
  out.reserve(history.size() + 2);

  std::string model = base::ToLower(model_id);
  if ((base::Contains(model, "gemini") || base::Contains(model, "google")) && IsAssistant(history.front())) {
    base::log::Printf("🧪 Hygiene: Prepending synthetic user bootstrap for Gemini turn ordering");
    protocol::Message boot;
    boot.Role = "user";
    boot.Content = "(session bootstrap)";
    out.push_back(std::move(boot));
  }

  for (size_t i = 0; i < history.size(); ++i) {
    protocol::Message m = history[i];
    if (IsAssistant(m)) {
      if (IsEmptyAssistant(m)) continue;
      if (base::Contains(m.Content, "thought_signature")) {
        m.Content = base::ReplaceAll(m.Content, "thought_signature", "_ts_cln");
      }
      if (m.ToolUse.empty()) {
        out.push_back(std::move(m));
        continue;
      }
      if (i + 1 < history.size() && history[i + 1].Role == "user") {
        protocol::Message next = history[i + 1];
        next.ToolResults = AnswerEveryCall(m, next);
        out.push_back(std::move(m));
        out.push_back(std::move(next));
        ++i;
        continue;
      }
      // Nothing answers these calls: a user turn of synthetic errors follows them.
      bool at_end = i + 1 == history.size();
      if (at_end) {
        base::log::Printf("⚠️ Sanitizer: Fixing {} dangling tool calls at end", m.ToolUse.size());
      } else {
        base::log::Printf("⚠️ Sanitizer: Injecting missing result for tool call (ID: {}) followed by {}", m.ToolUse[0].ID,
                    history[i + 1].Role);
      }
      protocol::Message answers;
      answers.Role = "user";
      for (const auto& call : m.ToolUse) {
        answers.ToolResults.push_back(Synthetic(call.ID, at_end ? kDanglingResultText : kMissingResultText));
      }
      out.push_back(std::move(m));
      out.push_back(std::move(answers));
      continue;
    }
    if (m.Role == "user" && !m.ToolResults.empty()) {
      // These results follow no assistant turn with calls (that case is handled above):
      // every one of them is an orphan.
      for (const auto& r : m.ToolResults) base::log::Printf("⚠️ Sanitizer: Dropping orphan tool result (ID: {})", r.ToolUseID);
      m.ToolResults.clear();
      if (base::TrimSpace(m.Content).empty()) continue;
      out.push_back(std::move(m));
      continue;
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace quorvane::agent::gate
