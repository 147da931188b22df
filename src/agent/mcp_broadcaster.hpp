// Tells clients when the state of the MCP servers changes: on every tick the hub's
// status is encoded and, when it differs from the last one sent, emitted as
// "mcp_hub_status" with {"servers": {name: {status, error, tools, resources, prompts,
// latency}}}.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/json_fwd.hpp"

namespace quorvane::agent {

struct McpServerStatus {
  std::string Status;
  std::string Error;
  int64_t Tools = 0;
  int64_t Resources = 0;
  int64_t Prompts = 0;
  std::string Latency;  // a duration text such as "1.5s", "250ms", "0s"
};

// What the broadcaster reads of the MCP hub.
class McpStatusSource {
 public:
  virtual ~McpStatusSource() = default;
  virtual std::map<std::string, McpServerStatus> GetStatus() = 0;
};

class McpBroadcaster {
 public:
  using Emit = std::function<void(const base::Json& payload)>;
  explicit McpBroadcaster(Emit emit) : emit_(std::move(emit)) {}

  // One tick: nothing without a hub; the first tick with a hub always emits.
  void Tick(McpStatusSource* hub);

 private:
  Emit emit_;
  std::string last_;  // the JSON text of the status last sent
  bool sent_ = false;
};

}  // namespace quorvane::agent
