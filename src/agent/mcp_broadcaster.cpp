/*
 * Turns the hub's per-server status into JSON text and emits it when that text differs from the
 * last one sent.
 */
#include "agent/mcp_broadcaster.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace quorvane::agent {

void McpBroadcaster::Tick(McpStatusSource* hub) {
  if (!hub) return;
  base::Json servers = base::Json::object();
  for (const auto& [name, s] : hub->GetStatus()) {
    servers[name] = {{"status", s.Status},   {"error", s.Error},     {"tools", s.Tools},
                     {"resources", s.Resources}, {"prompts", s.Prompts}, {"latency", s.Latency}};
  }
  // Invalid UTF-8 in a server's texts is replaced here; the default handler would throw.
  std::string text = servers.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (sent_ && text == last_) return;
  sent_ = true;
  last_ = std::move(text);
  if (emit_) emit_(base::Json{{"servers", std::move(servers)}});
}

}  // namespace quorvane::agent
