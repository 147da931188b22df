// WebSocket server and client for loopback use: the daemon's hub serves local clients,
// the command-line client and the bridge dial it.
//
//   ws::Server::Handlers h{.on_message = [&](ws::ClientId id, std::string text) { ... }};
//   auto srv = ws::Server::Listen({.port = 0}, std::move(h));
//   (*srv)->Broadcast(line);          // queues only; never waits for a slow client
//
//   auto cli = ws::Client::Dial(ctx, "127.0.0.1", port);
//   (*cli)->Send(text);
//   auto msg = (*cli)->Read(ctx);     // the next text message; an error once closed
//
// Who may connect: the server listens on a loopback address only, accepts connections
// only from 127.0.0.1 / ::1, and only from sockets owned by the same OS user as this
// process (checked in the kernel's socket tables; when the owner cannot be found the
// connection is refused). A handshake that carries an Origin (a browser page) is refused
// (403) unless the origin is one of `allowed_origins`, which holds none by default: a
// page served from this machine is no more trusted than any other. Paths other than `path`
// get 404, a request to `path` that asks for no upgrade 426, and a handshake that the
// WebSocket accept itself fails the accept's answer (400 and the like). Each of these
// is reported once through `on_refused`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

struct sockaddr;

namespace quorvane::platform::ws {

using ClientId = uint64_t;

inline constexpr size_t kDefaultMaxMessage = size_t{64} << 20;  // bytes in one message
inline constexpr size_t kDefaultMaxQueued = size_t{8} << 20;    // bytes waiting per client

struct ServerOptions {
  std::string host = "127.0.0.1";  // must be a loopback address
  uint16_t port = 0;               // 0 picks a free port (see Server::port)
  std::string path = "/ws";
  std::vector<std::string> allowed_origins;  // the browser origins let in (exact, any case)
  std::string allowed_origins_setting;       // named where a refused origin is reported
  size_t max_message = kDefaultMaxMessage;
  size_t max_queued = kDefaultMaxQueued;
  bool check_owner = true;  // refuse sockets owned by another OS user
  // A client silent this long is pinged; one still silent as long again is dropped.
  std::chrono::milliseconds idle_ping{150'000};
};

class Server {
 public:
  // Called on the server's threads, several at once for different clients (one client's
  // calls come one at a time, in order); they must not block for long.
  struct Handlers {
    std::function<void(ClientId)> on_open;
    std::function<void(ClientId, std::string)> on_message;  // text or binary payload
    std::function<void(ClientId)> on_close;                 // once per opened client
    // An HTTP request that gets no connection (wrong path, refused origin, no upgrade,
    // a failed accept), once per request. The reason names the rule and the status; of
    // the request it quotes only a refused Origin (a page's address, cut to 200 bytes),
    // never the target, query or other headers, which may carry a client's tokens.
    std::function<void(std::string_view reason)> on_refused;
  };

  [[nodiscard]] static base::Result<std::unique_ptr<Server>> Listen(ServerOptions opts, Handlers handlers);
  // Stops accepting, closes every client and joins the server's threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const;
  // Queues `text` for one client; false when the client is gone. A client whose queue
  // would pass `max_queued` is closed and unregistered instead.
  bool Send(ClientId id, std::string text);
  // Queues `text` for every client, as Send; every client shares the one copy.
  void Broadcast(std::string_view text);
  void Broadcast(std::shared_ptr<const std::string> text);
  void Close(ClientId id);
  size_t ClientCount() const;
  // Stops accepting and closes every client; the destructor does it too. Not to be
  // called from a handler (it waits for the server's threads).
  void Stop();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

struct DialOptions {
  std::string path = "/ws";
  std::optional<std::string> origin;  // sent as the Origin header when set
  size_t max_message = kDefaultMaxMessage;
  // A server on a loopback address must be owned by this process's user, as the server
  // checks its clients: checked once the handshake is answered, before any message goes
  // out; otherwise the dial fails with the code kPeerOfAnotherUser (see CheckPeerOwner).
  bool check_owner = false;
};

class Client {
 public:
  // Connects and completes the handshake; a refused handshake fails with its status
  // ("websocket handshake: 403 Forbidden").
  [[nodiscard]] static base::Result<std::unique_ptr<Client>> Dial(const base::Context& ctx, const std::string& host,
                                                                  uint16_t port, DialOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one text message (safe from any thread).
  [[nodiscard]] base::Status Send(std::string_view text);
  // The next message; fails once the connection has closed and every message received
  // before has been read, or when `ctx` ends.
  [[nodiscard]] base::Result<std::string> Read(const base::Context& ctx);
  void Close();

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The code of Exchange's errors that come before the connection stands (the peer is
// unreachable or refused the handshake).
inline constexpr std::string_view kDialFailed = "websocket_dial_failed";
// The code of a dial refused because the server on this machine is not this user's
// (DialOptions::check_owner); nothing was sent to it.
inline constexpr std::string_view kPeerOfAnotherUser = "websocket_peer_of_another_user";

// One request on a connection of its own, all on the calling thread (no thread is
// started, so a short command stays single-threaded): dials, sends `text`, hands every
// message that arrives to `is_answer` until it returns true, and returns that message.
// Fails as Dial does when the dial fails (with the code kDialFailed), with "websocket: connection closed" when the
// peer closes first, and with "context deadline exceeded" when `limit` runs out.
[[nodiscard]] base::Result<std::string> Exchange(const std::string& host, uint16_t port, std::string_view text,
                                                 std::chrono::milliseconds limit,
                                                 const std::function<bool(std::string_view)>& is_answer,
                                                 DialOptions opts = {});

// True when `origin` equals one of `allowed`, ignoring case and surrounding blanks.
// Nothing else passes: not a loopback page ("http://127.0.0.1:3000"), whose server may
// be any program on this machine, and never "null" (a sandboxed or local-file page),
// even when listed.
bool OriginAllowed(std::string_view origin, const std::vector<std::string>& allowed);
// The variable that lists the browser origins the daemon lets in.
inline constexpr const char* kAllowedOriginsVariable = "QUORVANE_ALLOWED_ORIGINS";
// The comma-separated list of QUORVANE_ALLOWED_ORIGINS, trimmed, empties dropped.
std::vector<std::string> ParseAllowedOrigins(std::string_view list);

// One row of the kernel's TCP socket table: the owner uid of the socket whose local end
// is `local` and remote end is `remote` ("127.0.0.1:5000", "[::1]:5000"), looked up in
// the text of /proc/net/tcp or /proc/net/tcp6. nullopt when no row matches.
std::optional<uint32_t> FindSocketOwner(std::string_view table, std::string_view local, std::string_view remote);
// The owner uid of the local TCP socket whose ends are `local` and `remote` (IPv4 or
// IPv6 socket addresses), asked of the kernel by those ends; an error when it cannot be
// found.
[[nodiscard]] base::Result<uint32_t> SocketOwner(const sockaddr& local, const sockaddr& remote);
uint32_t CurrentUser();
// The account name of `uid`, or "" when it has none.
std::string UserName(uint32_t uid);
// For the connected TCP socket `fd`: when its peer is on a loopback address, the peer's
// socket must belong to this process's user. Fails with the code kPeerOfAnotherUser
// ("the server at 127.0.0.1:5555 belongs to another user: nobody (uid 65534)"), also
// when the owner cannot be found. A peer elsewhere passes: its owner cannot be known.
[[nodiscard]] base::Status CheckPeerOwner(int fd);
// This process's id, for tagging the requests a client sends ("cli-<pid>-<n>").
uint32_t CurrentProcess();

}  // namespace quorvane::platform::ws
