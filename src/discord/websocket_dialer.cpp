// Gateway connections over the platform's WebSocket client: wss, or ws to a loopback
// host (tests); the token that identify carries never travels in the clear.
#include <fmt/format.h>

#include "discord/session.hpp"
#include "platform/http_client.hpp"
#include "platform/websocket_conn.hpp"

namespace quorvane::discord {

namespace {

namespace ws = platform::ws;

class WebSocket final : public GatewaySocket {
 public:
  // `conn` must not be null: the methods and the destructor use it unchecked. Dial passes one only
  // after a successful connection.
  explicit WebSocket(std::unique_ptr<ws::Conn> conn) : conn_(std::move(conn)) {}
  ~WebSocket() override { conn_->Close(); }

  // Returns one whole message, joined from as many reads as it takes: reads of 16384 and 100 bytes
  // give a string of 16484. An error midway drops what was gathered, so callers do not see half a
  // message.
  base::Result<std::string> Read() override {
    std::string message;
    char buf[16 * 1024];
    for (;;) {
      bool end = false;
      auto n = conn_->ReadSome(buf, sizeof buf, end);
      if (!n) return base::Fail(n.error());
      message.append(buf, *n);
      if (end) return message;
    }
  }
  base::Status Send(std::string_view text) override { return conn_->WriteText(text); }
  void Close(uint16_t code) override { conn_->CloseWith(code); }
  uint16_t CloseCode() const override { return conn_->CloseCode(); }
  std::string CloseReason() const override { return conn_->CloseReason(); }

 private:
  std::unique_ptr<ws::Conn> conn_;
};

class WebSocketDialer final : public GatewayDialer {
 public:
  base::Result<std::unique_ptr<GatewaySocket>> Dial(const base::Context& ctx, const std::string& url) override {
    auto addr = platform::http::ParseAddress(url);
    if (!addr) return base::Fail(addr.error());
    // Checked before connecting, so a refused address is never contacted. The error shows it in
    // redacted form.
    if (addr->scheme != "wss" && !(addr->scheme == "ws" && platform::http::IsLoopbackHost(addr->host))) {
      return base::Fail(base::Errorf("gateway address {} refused: only wss, or ws to a loopback host",
                                     platform::http::RedactAddress(url)));
    }
    // The 30 seconds limit the handshake, in addition to whatever limit `ctx` brings.
    auto conn = ws::Conn::Dial(ctx, url, {.handshake_timeout = std::chrono::seconds(30)});
    if (!conn) return base::Fail(conn.error());
    return std::unique_ptr<GatewaySocket>(new WebSocket(std::move(*conn)));
  }
};

}  // namespace

// The one way to reach the classes above from other files; Session::New calls it when its options
// name no dialer.
std::unique_ptr<GatewayDialer> NewWebSocketDialer() { return std::make_unique<WebSocketDialer>(); }

}  // namespace quorvane::discord
