#include "bridge/websocket_rwc.hpp"

namespace quorvane::bridge {

base::Result<size_t> WebSocketRWC::Read(char* buf, size_t size) {
  if (size == 0) return size_t{0};
  while (true) {
    bool message_end = false;
    auto n = conn_->ReadSome(buf, size, message_end);
    if (!n) return base::Fail(n.error());
    // Bytes go up as they come; a message that ended (or a piece) without any moves on
    // to the next one.
    if (*n > 0) return *n;
  }
}

base::Status WebSocketRWC::Write(std::string_view bytes) { return conn_->WriteBinary(bytes); }

}  // namespace quorvane::bridge
