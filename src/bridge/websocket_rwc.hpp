// The byte stream of one WebSocket connection, as the multiplexer's transport: every
// write is one binary message, and reads run through the incoming messages as if they
// were one stream, so message boundaries are invisible to the reader and empty messages
// are skipped. A read never returns zero bytes without an error.
#pragma once

#include <memory>

#include "bridge/yamux.hpp"
#include "platform/websocket_conn.hpp"

namespace quorvane::bridge {

class WebSocketRWC final : public yamux::Transport {
 public:
  explicit WebSocketRWC(std::unique_ptr<platform::ws::Conn> conn) : conn_(std::move(conn)) {}

  [[nodiscard]] base::Result<size_t> Read(char* buf, size_t size) override;
  [[nodiscard]] base::Status Write(std::string_view bytes) override;
  // Closes the network connection directly, without a WebSocket close message.
  void Close() override { conn_->Close(); }

 private:
  std::unique_ptr<platform::ws::Conn> conn_;
};

}  // namespace quorvane::bridge
