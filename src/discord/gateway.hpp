// The Discord gateway client: one WebSocket session that says hello, identifies (or
// resumes), keeps the heartbeat and hands every dispatched event over.
//
//   discord::Gateway gw({.token = token, .intents = 4608}, &handler, &sockets, address_source);
//   if (auto st = gw.Open(ctx); !st) ...   // returns once READY came, or with the failure
//   ...                                    // events reach handler.OnEvent on the reader task
//   gw.Close();                            // a close frame with code 1000, tasks joined
//
// Lifecycle: Open asks for the address (GET /gateway/bot), connects with "?v=10&encoding=json",
// waits for Hello (op 10), starts the heartbeat (the first after interval x a random
// fraction, then every interval, each carrying the last sequence number) and identifies
// (op 2: token, intents, properties). It returns when READY arrives; a close, a failed
// connection or no READY within the open time-out fails it. After that a reader task
// keeps the session:
//   - a heartbeat not acknowledged (op 11) by the time the next is due, a Reconnect
//     (op 7), a lost connection or a close with another code: reconnect to the resume
//     address and resume (op 6) with the session id and the last sequence;
//   - Invalid Session (op 9) with d false, or closes 4007 and 4009: reconnect and
//     identify anew; with d true: reconnect and resume;
//   - closes 4004 (authentication failed) and 4010 to 4014 (shards, version, intents):
//     the gateway stops; Failure() reports the reason;
//   - the server's own Heartbeat (op 1) is answered at once.
// Reconnects wait 1 s, doubling up to 30 s while they fail, and start again from 1 s
// once a session is ready or resumed; they never spin.
//
// The identify and resume payloads carry the token and are never logged. Events arrive
// in order on the reader task; the handler must not block (it hands work to tasks of
// its own). Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"

namespace quorvane::discord {

// One WebSocket connection as the gateway needs it.
class GatewaySocket {
 public:
  virtual ~GatewaySocket() = default;
  // The next message's text; fails once the connection has ended, after which
  // CloseCode tells whether the server sent a close frame.
  [[nodiscard]] virtual base::Result<std::string> Read() = 0;
  // Sends one text message; safe from any thread.
  [[nodiscard]] virtual base::Status Send(std::string_view text) = 0;
  // Sends a close frame with `code` (waiting briefly for the answer) and ends the
  // connection; a waiting Read fails. Safe from any thread, more than once.
  virtual void Close(uint16_t code) = 0;
  // The code and reason of the server's close frame; 0 and "" when none came.
  virtual uint16_t CloseCode() const = 0;
  virtual std::string CloseReason() const = 0;
};

class GatewayDialer {
 public:
  virtual ~GatewayDialer() = default;
  // Connects to a ws:// or wss:// address.
  [[nodiscard]] virtual base::Result<std::unique_ptr<GatewaySocket>> Dial(const base::Context& ctx,
                                                                          const std::string& url) = 0;
};

// What the gateway hands over.
class GatewayHandler {
 public:
  virtual ~GatewayHandler() = default;
  // A dispatched event (op 0): its type ("READY", "MESSAGE_CREATE", ...) and data. Runs
  // on the reader task, events in order.
  virtual void OnEvent(const std::string& type, const base::Json& data) = 0;
};

struct GatewayOptions {
  std::string token;
  int64_t intents = 0;
  std::chrono::milliseconds open_timeout{30'000};
  std::chrono::milliseconds first_backoff{1'000};
  std::chrono::milliseconds max_backoff{30'000};
};

// Close codes after which the gateway does not reconnect.
bool IsFatalClose(uint16_t code);

class Gateway {
 public:
  // `address` gives the gateway's address for every new identify (GET /gateway/bot).
  Gateway(GatewayOptions options, GatewayHandler* handler, GatewayDialer* dialer,
          std::function<base::Result<std::string>(const base::Context&)> address);
  // Closes as Close does.
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Connects and identifies; see the header comment. Fails with what went wrong
  // ("discord gateway: closed 4004 Authentication failed."), or with the context's
  // error when it ends first. The context bounds the opening only: an open gateway runs
  // until Close. A gateway that is open returns at once.
  [[nodiscard]] base::Status Open(const base::Context& ctx);
  // Sends a close frame with code 1000 on the open connection and ends every task.
  void Close();
  // True from a successful Open until Close or a fatal close.
  bool IsOpen() const;
  // Why the gateway stopped on its own (a fatal close), nullopt while it runs or after
  // Close.
  std::optional<base::Error> Failure() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

namespace detail {
// The gateway address with the version and encoding the client speaks.
std::string GatewayConnectURL(std::string_view url);
}  // namespace detail

}  // namespace quorvane::discord
