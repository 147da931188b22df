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
// The session whose front end started the work: a run of the user's is its own, and the
// sub-agents, swarm workers and workflow steps it starts keep it, so that their
// questions reach that front end.
base::Context WithOriginSessionID(const base::Context& ctx, std::string id);

// The stored text, or empty text when absent or not text.
std::string SessionIDFrom(const base::Context& ctx);
std::string RunIDFrom(const base::Context& ctx);
std::string ToolUseIDFrom(const base::Context& ctx);
std::string OriginSessionIDFrom(const base::Context& ctx);
// The session a question belongs to: the origin when the context has one, else
// `session_id`.
std::string QuestionSessionID(const base::Context& ctx, const std::string& session_id);

}  // namespace quorvane::protocol
