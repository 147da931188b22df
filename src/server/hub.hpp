// The daemon's connection hub and the sidecar's line server: how the request handler
// is served to its clients.
//
// The connection hub keeps the daemon's WebSocket clients. Each client's requests are
// served one at a time, in order, by a task of its own; a chat's events and its answer
// go to every client, any other answer to the client that asked. An answer to one of
// the host's questions (a "response") is handed to the waiting question at once, from
// whichever client sends it.
//
//   server::ConnectionHub hub(host, handler, tasks);
//   hub.SetClients(&clients);          // where it writes: the WebSocket server
//   on_open    -> hub.OnOpen(id)
//   on_message -> hub.OnMessage(id, text)
//   on_close   -> hub.OnClose(id)
//   on_refused -> hub.OnRefused(reason)
//
// ServeLines is the sidecar's loop: JSON lines from one editor, each request served on
// a bounded pool of tasks, answers matched by id.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/task_group.hpp"
#include "host/stdio_host.hpp"
#include "platform/websocket.hpp"
#include "rpc/transport.hpp"
#include "server/handler.hpp"

namespace quorvane::server {

// A writer over a function; a writer cannot fail, so what the function does with a
// message it cannot deliver is its own business.
class FunctionWriter : public ResponseWriter {
 public:
  explicit FunctionWriter(std::function<void(const RPCMessage&)> send) : send_(std::move(send)) {}
  void Send(const RPCMessage& msg) override { send_(msg); }

 private:
  std::function<void(const RPCMessage&)> send_;
};

// Hands a "response" line to the host's waiting question: the id as the host keys its
// questions (a number without decimals, 7.6 gives "8"; a text unchanged). An id of any
// other kind is logged ("Warning: Unknown ID type: <kind>") and dropped.
void DeliverResponse(host::StdioHost& host, const RPCMessage& msg);

using ClientId = uint64_t;

// Where the hub writes: one client, every client.
class ClientLinks {
 public:
  virtual ~ClientLinks() = default;
  virtual void Send(ClientId id, std::string text) = 0;
  virtual void Broadcast(std::shared_ptr<const std::string> text) = 0;
  virtual void Close(ClientId id) = 0;
  virtual size_t ClientCount() const = 0;
};

// The daemon's WebSocket server as the hub's links.
class WebSocketLinks : public ClientLinks {
 public:
  explicit WebSocketLinks(platform::ws::Server& server) : server_(server) {}
  void Send(ClientId id, std::string text) override { server_.Send(id, std::move(text)); }
  void Broadcast(std::shared_ptr<const std::string> text) override { server_.Broadcast(std::move(text)); }
  void Close(ClientId id) override { server_.Close(id); }
  size_t ClientCount() const override { return server_.ClientCount(); }

 private:
  platform::ws::Server& server_;
};

// OnOpen, OnMessage and OnClose may be called from several threads at once (one
// client's calls in order).
class ConnectionHub {
 public:
  // The clients' tasks belong to `tasks`, which must outlive the hub's clients.
  ConnectionHub(std::shared_ptr<host::StdioHost> host, Handler& handler, base::TaskGroup& tasks);

  // The links the hub writes through; null: writes are dropped.
  void SetClients(ClientLinks* links) { links_.store(links); }

  void Broadcast(const RPCMessage& msg);
  // A line as the host wrote it.
  void BroadcastText(std::string_view line);
  bool AnyClient() const;

  void OnOpen(ClientId id);
  // A message that is not an envelope closes its client ("Read error: ...").
  void OnMessage(ClientId id, std::string text);
  void OnClose(ClientId id);
  // A request that got no connection: "Upgrade error: <reason>" in the log.
  void OnRefused(std::string_view reason);

 private:
  struct Connection;
  void BroadcastShared(std::shared_ptr<const std::string> line);
  void Serve(const base::Context& ctx, Connection& conn);

  std::shared_ptr<host::StdioHost> host_;
  Handler& handler_;
  base::TaskGroup& tasks_;
  std::atomic<ClientLinks*> links_{nullptr};
  std::mutex broadcast_mu_;
  std::mutex mu_;
  std::map<ClientId, std::shared_ptr<Connection>> conns_;
};

// How many of the sidecar's requests are served at once.
inline constexpr size_t kSidecarWorkers = 8;

// The sidecar's loop over JSON lines: "response" lines go to the host's questions at
// once, every other request to the handler on one of a bounded pool of tasks (the
// others wait in arrival order); answers and events go back through the transport.
// Requests take effect in the order they were sent where it matters, so an editor need
// not wait for one answer before it sends the next request:
//   - a chat starts only once every other request that arrived before it is answered
//     (create_session, then chat_message);
//   - a request that names a session (its payload's "session_id"; a chat without one
//     names "default") starts only once every earlier request naming that session has
//     taken effect: any other request when it is answered, a chat when it has started
//     (its first message out: its run is under way, its message queued, or its failure
//     answered). So a stop sent right after a chat stops it, and two chats of one
//     session run in the order sent;
//   - a stop ("abort_chat") waits for an earlier chat of its session only until that
//     chat's run can be stopped (MarkServedChatStoppable), not for its first message:
//     it takes effect at once even while the chat still builds its prompt.
//
//   server::LineServer lines(handler, host);
//   auto st = lines.Serve(ctx, transport);   // until the input ends
//   end the runs (the handler's root context)
//   lines.Finish(std::chrono::seconds(5));   // serves what is left, joins the pool
// Called on the task that serves a chat once its run can be stopped: the line server
// serving it lets later stops of its session start. Does nothing on any other task.
void MarkServedChatStoppable();

class LineServer {
 public:
  LineServer(Handler& handler, host::StdioHost& host, size_t workers = kSidecarWorkers);
  // Cancels and joins what is left.
  ~LineServer();
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

  // Reads lines until the input ends or `ctx` ends; the transport's reading error.
  [[nodiscard]] base::Status Serve(const base::Context& ctx, rpc::Transport& transport);
  // The requests read are served; waits up to `limit` for them, then for nothing more
  // ("<group>: tasks still running: ..." when some are left).
  [[nodiscard]] base::Status Finish(base::Clock::duration limit);

 private:
  struct Line {
    RPCMessage msg;
    uint64_t seq = 0;
    bool chat = false;
    bool stop = false;    // an abort_chat
    std::string session;  // the session the request names; empty: none
  };
  // A request taken that names a session and has not yet taken effect.
  struct Unsettled {
    std::string session;
    bool stoppable = false;  // a chat whose run a stop can reach already
  };
  friend void MarkServedChatStoppable();
  void Work();
  // Whether `line`, taken, may start now (under mu_).
  bool MayStart(const Line& line) const;
  // The request took effect: later requests of its session may start.
  void Settle(uint64_t seq);
  // The chat's run can be stopped: later stops of its session may start.
  void Stoppable(uint64_t seq);

  Handler& handler_;
  host::StdioHost& host_;
  size_t workers_;
  std::shared_ptr<FunctionWriter> writer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Line> lines_;
  uint64_t next_seq_ = 0;
  std::set<uint64_t> answering_;  // requests other than chats taken and not yet answered
  // Requests taken that name a session and have not yet taken effect, by arrival.
  std::map<uint64_t, Unsettled> unsettled_;
  bool done_ = false;
  base::TaskGroup pool_{"sidecar requests"};
};

}  // namespace quorvane::server
