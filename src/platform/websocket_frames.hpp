// The reading side of a one-shot WebSocket exchange (ws::Exchange), apart from its
// socket: the answer to the opening handshake and the server's frames. Both read bytes
// from the network.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::platform::ws::detail {

// Why the server's answer to the opening handshake refuses the upgrade asked for with
// `key`, or empty when it accepts it. `head` is the status line and the header lines,
// each ended by CRLF, without the blank line.
std::string CheckUpgrade(std::string_view head, std::string_view key);

// Takes the server's frames off the front of the bytes received so far, one at a time.
class FrameReader {
 public:
  enum class Step {
    kNeedMore,  // no whole frame yet: read more and ask again
    kMessage,   // message() holds a whole data message
    kPing,      // control() holds the ping's payload
    kClose,     // control() holds the close frame's payload
    kError,     // error() says why; the exchange cannot go on
  };

  explicit FrameReader(size_t max_message) : max_message_(max_message) {}

  Step Next(std::string& in);

  std::string& message() { return message_; }
  const std::string& control() const { return control_; }
  const std::string& error() const { return error_; }

 private:
  size_t max_message_;
  std::string message_;
  std::string partial_;  // the fragments of a message still under way
  bool in_message_ = false;
  std::string control_;
  std::string error_;
};

}  // namespace quorvane::platform::ws::detail
