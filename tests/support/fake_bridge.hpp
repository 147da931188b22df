// A loopback stand-in for the cloud bridge endpoint. It serves WebSocket on 127.0.0.1,
// runs the server side of the multiplexer (ours, or the reference yamux in a small Go
// program) on every connection, and answers the bridge's gRPC services through one
// grpc++ server fed each stream's bytes (ours: through a socket pair; the Go peer:
// over loopback TCP). It records every call with its metadata, plays scripted handshake
// answers, streams the events a test pushes, and misbehaves on request: splits its
// frames across WebSocket messages, sends empty messages, pings, says Go Away, stops
// reading, drops connections.
//
//   test::FakeBridge fake;                       // or FakeBridge({.go_peer = true})
//   fake.ScriptHandshakes({{false, "bad secret"}});
//   bridge::Client client(fake.url(), "s1");
//   ... client.Run(ctx) on a task ...
//   ASSERT_TRUE(fake.WaitForCalls("/bridge.ChatService/StreamEvents", 1));
//   fake.Push(event);
//   EXPECT_EQ(fake.Calls()[0].Metadata("x-quorvane-session-id"), "s1");
//
// In raw mode there is no multiplexer: a test reads the bytes that arrived and sends
// WebSocket messages of its own (the byte-stream rules of the client's transport).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "bridge/yamux.hpp"

namespace bridge {
class BridgeEvent;
}  // namespace bridge

namespace quorvane::test {

struct FakeBridgeOptions {
  // The reference multiplexer (a Go program) instead of ours; needs Go (see
  // GoPeerAvailable). Connection controls (Drop, GoAway, PingClient, Freeze) are ours only.
  bool go_peer = false;
  // No multiplexer at all: ReceivedRaw and SendRaw.
  bool raw = false;
  // wss with a self-signed certificate for "localhost" (cert_file names it; a client
  // trusts it through SSL_CERT_FILE). Ours only.
  bool tls = false;
  // The gRPC server also listens on loopback TCP (grpc_address), for plain gRPC clients.
  bool grpc_tcp = false;
  // Every write of the multiplexer goes out in WebSocket messages of at most this many
  // bytes (0: one message per write), each after an empty message when `empty_messages`.
  size_t split = 0;
  bool empty_messages = false;
  bridge::yamux::Config mux = [] {
    bridge::yamux::Config c;
    c.keep_alive = false;  // pings only when a test asks
    return c;
  }();
};

struct BridgeCall {
  std::string method;  // "/bridge.ChatService/SendOutbound"
  std::vector<std::pair<std::string, std::string>> metadata;
  std::string request;  // the request message, serialized
  int connection = 0;   // 1-based number of the WebSocket connection (ours only)

  std::optional<std::string> Metadata(std::string_view key) const;
};

struct HandshakeReply {
  bool success = true;
  std::string message;
};

class FakeBridge {
 public:
  explicit FakeBridge(FakeBridgeOptions opts = {});
  ~FakeBridge();
  FakeBridge(const FakeBridge&) = delete;
  FakeBridge& operator=(const FakeBridge&) = delete;

  // "ws://127.0.0.1:<port>/bridge", or "wss://localhost:<port>/bridge" with TLS.
  std::string url() const;
  // The PEM file of the TLS certificate (empty without TLS); removed with the fake.
  std::string cert_file() const;
  // "127.0.0.1:<port>" of the gRPC server with `grpc_tcp` (or the Go peer); else empty.
  std::string grpc_address() const;

  // The next handshakes get these answers in turn; after them, {true, "welcome"}.
  void ScriptHandshakes(std::vector<HandshakeReply> replies);
  // Queues an event for the open StreamEvents call (or the next one).
  void Push(const ::bridge::BridgeEvent& event);
  // Events pushed and not yet written to a stream.
  size_t Pending() const;

  std::vector<BridgeCall> Calls() const;
  std::vector<BridgeCall> Calls(std::string_view method) const;
  // Waits until `n` calls of `method` arrived.
  bool WaitForCalls(std::string_view method, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // WebSocket connections accepted so far, and those still open.
  int Connections() const;
  int OpenConnections() const;
  bool WaitForConnections(int n, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until no connection is open.
  bool WaitForNoConnections(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // On the newest open connection: a multiplexer ping, a Go Away.
  [[nodiscard]] base::Result<std::chrono::microseconds> PingClient();
  void GoAway(uint32_t code = bridge::yamux::kGoAwayNormal);
  // Stops (and resumes) reading every connection: the client's pings go unanswered.
  void Freeze(bool frozen);
  // Closes every open connection at once.
  void DropAll();

  // Raw mode: the bytes received so far over the newest connection, and binary
  // messages sent on it as given (empty ones included).
  std::string ReceivedRaw() const;
  bool WaitForRaw(size_t bytes, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  [[nodiscard]] base::Status SendRaw(const std::vector<std::string>& messages);

  // Whether the Go peer can run here (Go was found when the tests were built).
  static bool GoPeerAvailable();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorvane::test
