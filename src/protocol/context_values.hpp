// Request-scoped values set by the agent core around each run and tool call and read by
// tools, hosts and the command event writer. Stored under keys private to this package,
// so a plain text key "session_id" stored elsewhere never reads as one of these.
#pragma once

#include <string>

#include "base/context.hpp"

namespace quorvane::protocol {

base::Context WithSessionID(const base::Context& ctx, std::string id);
base::Context WithRunID(const base::Context& ctx, std::string id);
base::Context WithToolUseID(const base::Context& ctx, std::string id);

// The stored text, or empty text when absent or not text.
std::string SessionIDFrom(const base::Context& ctx);
std::string RunIDFrom(const base::Context& ctx);
std::string ToolUseIDFrom(const base::Context& ctx);

}  // namespace quorvane::protocol
