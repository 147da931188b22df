// The cloud bridge client: one connection from the agent to the cloud service that
// relays messenger traffic (Telegram and Discord chats). The connection is layered: a
// WebSocket connection (ws:// or wss://; the scheme decides whether it is encrypted), on
// it the client side of the yamux multiplexer, and over one of its streams a gRPC
// connection without security of its own, speaking bridge/proto/bridge.proto. After a
// handshake the client holds the server stream of events open and puts every event on
// its incoming queue; others read the queue (Incoming) and answer through Send and
// AckEvent.
//
//   bridge::Client client(url, session_id);
//   tasks.Spawn("bridge", [&](const base::Context& ctx) { client.Run(ctx); });
//   while (auto ev = client.Incoming().Pop(ctx)) { ... if (auto st = client.AckEvent(id, "completed", ""); !st) ... }
//
// Every call carries the metadata x-bridge-secret (QUORVANE_BRIDGE_SECRET, read at each
// connection, also when empty), x-quorvane-session-id and, when ZIDIRO_ACCESS_TOKEN is
// set, authorization "Bearer <token>". A ws:// address is refused unless its host is a
// loopback address: the secret and the token would cross the network in clear. The
// address is logged without user info or query; the secret and the token never are.
//
// Run keeps the connection up: a failed attempt is retried after 1 s, then 2, 4, 8, 16
// and 32 s; a connection that ends after a successful start is retried after 1 s, and
// the doubling starts again. The handshake must be answered within 30 s; a missed
// multiplexer keep-alive ends the connection, which Run then replaces.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "bridge/yamux.hpp"

namespace bridge {
class BridgeEvent;
}  // namespace bridge

namespace quorvane::bridge {

using EventPtr = std::shared_ptr<const ::bridge::BridgeEvent>;

// The received events in order of arrival, across reconnects; a bounded queue whose
// producer waits while it is full.
class EventQueue {
 public:
  explicit EventQueue(size_t capacity) : st_(std::make_shared<State>()), capacity_(capacity) {}

  // Waits for room; false when `ctx` ended first (the event is dropped).
  bool Push(const base::Context& ctx, EventPtr ev);
  // The next event, waiting for one; nullptr once `ctx` has ended.
  EventPtr Pop(const base::Context& ctx);
  size_t Size() const;
  size_t Capacity() const { return capacity_; }

 private:
  // Shared with the wake-ups of waits, which may run after a wait has returned.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<EventPtr> items;
  };
  std::shared_ptr<State> st_;
  const size_t capacity_;
};

// How Run waits between attempts (tests record the pauses instead of sitting them out).
class Pauser {
 public:
  virtual ~Pauser() = default;
  // Waits `d` unless `ctx` ends first; false when it did.
  virtual bool Pause(const base::Context& ctx, std::chrono::milliseconds d) = 0;
};

struct ClientOptions {
  yamux::Config mux;                                     // the protocol's defaults
  std::chrono::milliseconds dial_timeout{45'000};        // WebSocket opening handshake
  std::chrono::milliseconds handshake_timeout{30'000};   // the Handshake call
  size_t incoming_capacity = 100;
  std::shared_ptr<Pauser> pauser;  // none: real time
};

class Client {
 public:
  static constexpr const char* kVersion = "1.0.0";

  Client(std::string cloud_url, std::string session_id, ClientOptions opts = {});
  // Closes the connection.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& cloud_url() const { return cloud_url_; }
  const std::string& session_id() const { return session_id_; }

  // Opens one connection and the event stream. Failures: the address's parse error,
  // "websocket dial: ...", "yamux client: ...", "grpc dial: ...", "handshake failed:
  // ...", "handshake rejected: <message>", "stream events failed: ...". What was opened
  // is closed again on failure. `ctx` carries every call of the connection: when it
  // ends, they are cancelled.
  [[nodiscard]] base::Status Start(const base::Context& ctx);
  // Keeps the client connected until `ctx` ends, then closes it; returns only then.
  void Run(const base::Context& ctx);
  // An event whose payload is an OutgoingMessage goes out through SendMessage, one
  // whose payload is an OutboundMessage through SendOutbound; any other payload, or
  // none, fails with "direct send of event type not implemented via ChatService yet".
  // Only the payload is sent. Fails without a connection.
  [[nodiscard]] base::Status Send(const ::bridge::BridgeEvent& event);
  // Acknowledges one event (statuses "completed", "failed", "rejected"); with an empty
  // event id nothing is sent and it succeeds.
  [[nodiscard]] base::Status AckEvent(std::string_view event_id, std::string_view status, std::string_view error);
  EventQueue& Incoming() { return incoming_; }
  // Ends the event stream, the RPC connection and the multiplexer session (and with it
  // the WebSocket connection), when there are any.
  void Close();

  struct Connection;

 private:
  // Waits until the current connection's event stream ended or `ctx` did; true when
  // the stream ended.
  bool WaitStreamEnd(const base::Context& ctx);
  std::shared_ptr<Connection> Current() const;

  const std::string cloud_url_;
  const std::string session_id_;
  const ClientOptions opts_;
  EventQueue incoming_;
  mutable std::mutex mu_;  // guards conn_
  std::shared_ptr<Connection> conn_;
  std::mutex start_mu_;  // one Start or Close at a time
};

namespace detail {
// The address as logs may show it: scheme, host, port and path, without user info,
// query or fragment. Unparsable addresses show as "(invalid address)".
std::string DisplayAddress(std::string_view url);
// Refuses an address that would carry the secret in clear (ws:// to a host that is not
// loopback) and schemes other than ws and wss.
[[nodiscard]] base::Status CheckAddress(std::string_view url);
}  // namespace detail

}  // namespace quorvane::bridge
