// A WebSocket client connection to any ws:// or wss:// address, for byte-stream
// protocols that ride on binary messages (the cloud bridge's multiplexer). Messages are
// read piece by piece as their bytes arrive, so a reader never needs a buffer the size
// of a message and sees where each message ends.
//
//   auto conn = ws::Conn::Dial(ctx, "wss://bridge.example.test/connect");
//   if (!conn) return base::Fail(conn.error());
//   bool end = false;
//   auto n = (*conn)->ReadSome(buf, sizeof buf, end);   // waits for the next bytes
//   auto st = (*conn)->WriteBinary(bytes);              // one binary message
//
// wss checks the server's certificate against the system's trusted roots (the
// SSL_CERT_FILE and SSL_CERT_DIR variables name others) and against the host name;
// SNI carries the name. Dialing covers name lookup, connecting, TLS and the opening
// handshake within `handshake_timeout`; the context's end stops it at once. Proxies are
// not used. Once open, the connection has no time limits of its own: liveness is the
// protocol's business on top.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace quorvane::platform::ws {

struct ConnOptions {
  std::chrono::milliseconds handshake_timeout{45'000};
  size_t max_message = size_t{64} << 20;  // a longer incoming message ends the connection
};

class Conn {
 public:
  // Fails with "parse ...", "unsupported scheme ...", or the step that failed
  // ("dial bridge.example.test:443: connection refused", "tls handshake: ...",
  // "websocket handshake: 403 Forbidden").
  [[nodiscard]] static base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, std::string_view url,
                                                                ConnOptions opts = {});
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Up to `size` bytes of the message being read; when the last one has ended, waits for
  // the next message (text or binary). `message_end` tells whether these bytes end their
  // message; an empty message reads as 0 bytes with `message_end` set. Fails once the
  // connection is closed. One reader at a time.
  [[nodiscard]] base::Result<size_t> ReadSome(char* buf, size_t size, bool& message_end);
  // Sends `bytes` as one binary message and waits until it is written. Safe from any
  // thread; concurrent writes go out one after the other.
  [[nodiscard]] base::Status WriteBinary(std::string_view bytes);
  // The same as one text message (JSON protocols).
  [[nodiscard]] base::Status WriteText(std::string_view text);
  // Ends the connection with a closing handshake: a close frame with `code` and `reason`
  // goes out after the messages already queued, the server's answer is awaited for at
  // most `wait`, then the connection is closed. Writes fail from the call on; a read
  // still gets what arrives meanwhile, the answer's close included. Safe from any
  // thread, more than once (the first call counts).
  void CloseWith(uint16_t code, std::string_view reason = {},
                 std::chrono::milliseconds wait = std::chrono::milliseconds(2000));
  // The code and reason of the close frame the server sent, once a read has failed
  // because of it; 0 and "" when none came.
  uint16_t CloseCode() const;
  std::string CloseReason() const;
  // Closes the network connection at once, without a closing handshake; a waiting read
  // or write fails, and so does every later one. Safe from any thread.
  void Close();

  struct Impl;

 private:
  explicit Conn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::platform::ws
