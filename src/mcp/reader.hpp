// Splits an MCP server's output into JSON-RPC messages: one message per line, lines
// that are not a JSON object skipped, a line over the size limit skipped too but
// reported with the id it shows near its start, so that its call can fail.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace quorvane::mcp {

enum class MessageKind {
  kResponse,      // an answer to one of our requests (`id`, `result`)
  kRequest,       // a request of the server (`method`, `raw_id`)
  kNotification,  // a message with a method and no id
  kOversized,     // a line over the limit (`id` when it could be seen)
};

struct ServerMessage {
  MessageKind kind = MessageKind::kNotification;
  std::optional<int64_t> id;  // responses and oversized lines
  base::Json raw_id;          // requests: the id as the server sent it
  std::string method;
  // Responses: the "result" (an empty object when absent) or the "error" as an Error
  // ("<message> (code <n>)").
  base::Result<base::Json> result = base::Json();
};

class MessageReader {
 public:
  explicit MessageReader(size_t max_message) : max_(max_message) {}
  // Takes the next piece of output; `on` gets each complete message in order.
  void Feed(std::string_view chunk, const std::function<void(ServerMessage)>& on);

 private:
  void Line(std::string_view text, const std::function<void(ServerMessage)>& on);
  size_t max_;
  std::string line_;
  bool skipping_ = false;
};

}  // namespace quorvane::mcp
