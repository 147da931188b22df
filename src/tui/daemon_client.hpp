// The command line's connection to a running daemon: one WebSocket connection per
// command, request envelopes out ({"id","type","payload"}), every envelope the daemon
// sends in.
//
//   auto cli = tui::DaemonClient::Dial(ctx, "localhost:5555");
//   auto reply = (*cli)->Request(ctx, "create_session", {{"session_id", "s"}});
//   std::string id = (*cli)->NextID();
//   (*cli)->Send(id, "chat_message", payload);
//   auto env = (*cli)->Next(ctx);   // nullopt once the daemon has closed the connection
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "platform/websocket.hpp"

namespace quorvane::tui {

class DaemonClient {
 public:
  // `server_addr` is "host:port" ("localhost:5555", "[::1]:5555"); the path is "/ws".
  // A dial failure is returned as the WebSocket client gave it. A daemon on a loopback
  // address that another OS user runs is refused before anything is sent, with the code
  // platform::ws::kPeerOfAnotherUser and a message that names its owner and how to get
  // past it (the same for RequestOnce).
  [[nodiscard]] static base::Result<std::unique_ptr<DaemonClient>> Dial(const base::Context& ctx,
                                                                        const std::string& server_addr);

  // One request on a connection of its own, on the calling thread, for a command that
  // asks one thing and ends: the reply Request would give, written as JSON indented by
  // two spaces (json::Dump(reply, 2)); failing as Dial does when the daemon cannot be
  // reached (with the code platform::ws::kDialFailed) and as Request does otherwise;
  // after `limit` with "context deadline exceeded".
  [[nodiscard]] static base::Result<std::string> RequestOnce(const std::string& server_addr, const std::string& type,
                                                            const base::Json& payload,
                                                            std::chrono::milliseconds limit);

  // "cli-<pid>-<n>": unique among the clients of one machine; n counts from 1 over every
  // client of this process, so two clients of one process never share an id.
  std::string NextID();
  // Writes one envelope; a null payload is sent as "payload": null.
  [[nodiscard]] base::Status Send(const std::string& id, const std::string& type, const base::Json& payload);
  // Sends a request and waits for the envelope with its id, dropping any other. A reply
  // with an `error` fails with exactly that text; a closed connection with "daemon
  // connection closed"; an ended context with its error.
  [[nodiscard]] base::Result<base::Json> Request(const base::Context& ctx, const std::string& type,
                                                 const base::Json& payload);
  // The next envelope; nullopt once the connection has closed or sent something that
  // is no envelope; the context's error when it ends first.
  [[nodiscard]] base::Result<std::optional<base::Json>> Next(const base::Context& ctx);
  void Close();

 private:
  explicit DaemonClient(std::unique_ptr<platform::ws::Client> conn) : conn_(std::move(conn)) {}
  std::unique_ptr<platform::ws::Client> conn_;
  bool closed_ = false;  // the connection ended; every later Next is nullopt
};

}  // namespace quorvane::tui
