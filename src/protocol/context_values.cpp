/*
 * Carries four text ids in a base::Context under keys that pair one private address with a name;
 * the With functions return the context holding the new value, so callers must pass that one on,
 * and the From functions share one lookup.
 */
#include "protocol/context_values.hpp"

namespace quorvane::protocol {
namespace {

// Its address is what sets the keys apart, so the value 0 carries no meaning.
const char kKeyOwner = 0;  // identity of this package's key type

base::ContextKey Key(const char* name) { return base::ContextKey{&kKeyOwner, name}; }

// Returns a copy; an id stored as empty text looks the same as one never stored.
std::string Read(const base::Context& ctx, const char* name) {
  const auto* v = ctx.ValueAs<std::string>(Key(name));
  return v ? *v : std::string();
}

}  // namespace

base::Context WithSessionID(const base::Context& ctx, std::string id) {
  return ctx.WithValue(Key("session_id"), std::move(id));
}
base::Context WithRunID(const base::Context& ctx, std::string id) { return ctx.WithValue(Key("run_id"), std::move(id)); }
base::Context WithToolUseID(const base::Context& ctx, std::string id) {
  return ctx.WithValue(Key("tool_use_id"), std::move(id));
}

base::Context WithOriginSessionID(const base::Context& ctx, std::string id) {
  return ctx.WithValue(Key("origin_session_id"), std::move(id));
}

std::string SessionIDFrom(const base::Context& ctx) { return Read(ctx, "session_id"); }
std::string RunIDFrom(const base::Context& ctx) { return Read(ctx, "run_id"); }
std::string ToolUseIDFrom(const base::Context& ctx) { return Read(ctx, "tool_use_id"); }
std::string OriginSessionIDFrom(const base::Context& ctx) { return Read(ctx, "origin_session_id"); }

// With origin "a" and session_id "b" the result is "a"; an origin stored as empty text falls back
// to "b".
std::string QuestionSessionID(const base::Context& ctx, const std::string& session_id) {
  std::string origin = OriginSessionIDFrom(ctx);
  return origin.empty() ? session_id : origin;
}

}  // namespace quorvane::protocol
