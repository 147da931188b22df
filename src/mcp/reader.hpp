// Splits an MCP server's output into JSON-RPC messages: one message per line, lines
// that are not a JSON object skipped, a line over the size limit skipped too but
// reported with its id, so that its call can fail. The id of an over-long line is the
// top-level "id" member wherever it stands (some servers write it last); the line is
// reported as soon as that id has gone by, or at its end when it has none.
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
  kOversized,     // a line over the limit (`id` when it has an integer one)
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

namespace detail {

// Finds the integer value of the top-level "id" member of one JSON object fed to it
// in pieces, without keeping the text: strings, nesting and other members are only
// stepped over.
class TopLevelIdScanner {
 public:
  void Feed(std::string_view piece);
  // The id once its digits have ended.
  std::optional<int64_t> id() const { return id_; }

 private:
  int depth_ = 0;
  bool in_string_ = false, escaped_ = false;
  bool expect_key_ = false;
  bool key_is_id_ = false;    // the member being read at depth 1 is "id"
  std::string key_;           // the key being read at depth 1 (cut short past 3 bytes)
  bool in_number_ = false;
  bool negative_ = false;
  std::string digits_;
  std::optional<int64_t> id_;
};

}  // namespace detail

class MessageReader {
 public:
  explicit MessageReader(size_t max_message) : max_(max_message) {}
  // Takes the next piece of output; `on` gets each complete message in order.
  void Feed(std::string_view chunk, const std::function<void(ServerMessage)>& on);

 private:
  void Line(std::string_view text, const std::function<void(ServerMessage)>& on);
  // Steps the skipped line's scanner over `piece`; reports the line once its id is known.
  void Skip(std::string_view piece, const std::function<void(ServerMessage)>& on);
  size_t max_;
  std::string line_;
  bool skipping_ = false;
  bool reported_ = false;  // the skipped line has been reported
  detail::TopLevelIdScanner scanner_;
};

}  // namespace quorvane::mcp
