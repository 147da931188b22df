// Recognises questions about the tool itself and supplies the system prompt that
// answers them in place of the assembled one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::agent {

class HelpAgent {
 public:
  // The controller's keyword list.
  HelpAgent();
  explicit HelpAgent(std::vector<std::string> keywords) : keywords_(std::move(keywords)) {}

  // Lower-cased (not trimmed): exactly "/help" or "?", or any keyword anywhere.
  bool IsHelpQuery(std::string_view prompt) const;
  std::string GetSystemPrompt() const;
  const std::vector<std::string>& Keywords() const { return keywords_; }

 private:
  std::vector<std::string> keywords_;
};

}  // namespace quorvane::agent
