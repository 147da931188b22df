// Repairs a history before it is sent, so that every provider accepts it: each tool
// call gets a result in the following user message, results that answer no call are
// dropped, empty assistant messages are left out, and a Gemini conversation starts with
// a user turn. Works on a copy; the stored history is never changed.
#pragma once
#include <string_view>
#include <vector>

#include "protocol/records.hpp"

namespace quorvane::agent::gate {

inline constexpr std::string_view kMissingResultText = "Tool execution result missing (interrupted or lost).";
inline constexpr std::string_view kDanglingResultText = "Tool execution interrupted or result lost.";

std::vector<protocol::Message> SanitizeMessages(const std::vector<protocol::Message>& history,
                                                std::string_view model_id);

}  // namespace quorvane::agent::gate
