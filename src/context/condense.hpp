// Condensation: when the context window fills up, the older part of a conversation is
// replaced by a summary the model writes itself. The model is reached through the
// CondenseProvider interface, which the agent core implements over its chat provider.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "protocol/records.hpp"

namespace quorvane::context {

class CondenseProvider {
 public:
  virtual ~CondenseProvider() = default;
  // The model's summary for `prompt`, or the provider's error unchanged.
  virtual base::Result<std::string> Summarize(const base::Context& ctx, std::string_view prompt) = 0;
};

struct CondenseResult {
  // The list after condensation, or the repaired input when nothing was condensed.
  std::vector<protocol::Message> Messages;
  std::string Summary;  // empty when nothing was condensed
  bool WasCondensed = false;
  int64_t TokensBefore = 0;  // plain estimates of system prompt plus messages
  int64_t TokensAfter = 0;
  // The provider's failure, wrapped as "condensation failed: ...".
  std::optional<base::Error> Error;
};

struct CondenseManager {
  int64_t MaxTokens = 0;     // context window size in tokens
  double Threshold = 0;      // fraction of the window from which condensation is due
  std::shared_ptr<CondenseProvider> Provider;
  int64_t KeepRecent = 8;    // newest messages kept word for word

  // Due when there are more than KeepRecent messages and the plain estimate of system
  // prompt plus messages fills at least Threshold of the window; also the fill ratio.
  std::pair<bool, double> ShouldCondense(const std::vector<protocol::Message>& messages,
                                         std::string_view system_prompt) const;
  // Repairs the list (InjectSyntheticToolResults), then replaces everything before the
  // KeepRecent newest messages by a summary message, keeping the first message ahead of
  // it. Without a provider nothing is condensed and there is no error.
  CondenseResult Condense(const base::Context& ctx, const std::vector<protocol::Message>& messages,
                          std::string_view system_prompt) const;
  // The summarisation prompt over these messages.
  std::string BuildCondensePrompt(const std::vector<protocol::Message>& messages) const;
};

CondenseManager NewCondenseManager(int64_t max_tokens, double threshold, std::shared_ptr<CondenseProvider> provider);

// The list with an error result added for every tool call that has none, in a new user
// message right after the calling assistant message.
std::vector<protocol::Message> InjectSyntheticToolResults(const std::vector<protocol::Message>& messages);

// The texts between "<command>" and "</command>" in the messages' contents, trimmed, in
// order; an unclosed tag yields the rest of that content.
std::vector<std::string> ExtractActiveCommandBlocks(const std::vector<protocol::Message>& messages);

// Every "<thinking>...</thinking>" span replaced by "[...thinking compressed...]".
std::string StripThinking(std::string_view text);

}  // namespace quorvane::context
