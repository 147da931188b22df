#include "server/hub.hpp"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <utility>

#include "base/json.hpp"
#include "base/log.hpp"
#include "server/payload.hpp"

namespace quorvane::server {

namespace {

// The id of a "response" as the stdio host keys its questions: a number without
// decimals (7.6 gives "8"), a text unchanged; nullopt for any other kind.
std::optional<std::string> ResponseIDText(const base::RawJson& id) {
  if (id.empty()) return std::nullopt;
  auto j = base::json::Parse(id.text);
  if (!j) return std::nullopt;
  if (j->is_string()) return j->get<std::string>();
  if (j->is_number_integer()) return base::json::Dump(*j);
  if (j->is_number_float()) {
    double v = std::round(j->get<double>());
    if (!std::isfinite(v)) return std::nullopt;
    return fmt::format("{:.0f}", v);
  }
  return std::nullopt;
}

// The kind of an id that names no question, for the warning.
const char* KindOf(const base::RawJson& id) {
  if (id.empty()) return "none";
  auto j = base::json::Parse(id.text);
  if (!j || j->is_null()) return "null";
  if (j->is_boolean()) return "bool";
  if (j->is_object()) return "object";
  if (j->is_array()) return "array";
  return "unknown";
}

// The session a request names; a chat without one names "default".
std::string NamedSession(const RPCMessage& msg) {
  std::string id;
  if (auto obj = detail::PayloadObject(msg)) id = detail::Trimmed(detail::LooseText(*obj, "session_id"));
  if (id.empty() && msg.Type == "chat_message") id = "default";
  return id;
}

// The request the current task of a line server is serving, and that server: a chat has
// started once it sends its first message from that task.
struct Serving {
  LineServer* server = nullptr;
  uint64_t seq = 0;
  bool settled = false;
};
thread_local Serving tl_serving;

}  // namespace

void DeliverResponse(host::StdioHost& host, const RPCMessage& msg) {
  auto id = ResponseIDText(msg.ID);
  if (!id) {
    base::log::Printf("Warning: Unknown ID type: {}", KindOf(msg.ID));
    return;
  }
  host.HandleResponse(*id, msg.Payload);
}

// ------------------------------------------------------------------ the connection hub

// One client: its requests wait here and are served one at a time by its own task,
// started with the client's first request that is not answered on the reading thread
// (a client that only asks for the daemon's health never gets one).
struct ConnectionHub::Connection {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<RPCMessage> queue;
  bool closed = false;
  bool busy = false;     // the client's task is handling one of its requests
  bool serving = false;  // the client's task was started
  // The client's own writer, shared, so an answer sent after its request returned (a
  // background refresh) can still reach it; once the client is gone the links drop it.
  std::shared_ptr<FunctionWriter> writer;
};

ConnectionHub::ConnectionHub(std::shared_ptr<host::StdioHost> host, Handler& handler, base::TaskGroup& tasks)
    : host_(std::move(host)), handler_(handler), tasks_(tasks) {}

void ConnectionHub::Broadcast(const RPCMessage& msg) {
  BroadcastShared(std::make_shared<const std::string>(protocol::Encode(msg) + "\n"));
}

void ConnectionHub::BroadcastText(std::string_view line) { BroadcastShared(std::make_shared<const std::string>(line)); }

// One broadcast at a time, so every client gets the events in the same order; the text
// is built before, and every client queues the same copy.
void ConnectionHub::BroadcastShared(std::shared_ptr<const std::string> line) {
  std::lock_guard lock(broadcast_mu_);
  if (auto* links = links_.load()) links->Broadcast(std::move(line));
}

bool ConnectionHub::AnyClient() const {
  auto* links = links_.load();
  return links && links->ClientCount() > 0;
}

void ConnectionHub::OnOpen(ClientId id) {
  auto conn = std::make_shared<Connection>();
  conn->writer = std::make_shared<FunctionWriter>([this, id](const RPCMessage& m) {
    if (auto* links = links_.load()) links->Send(id, protocol::Encode(m) + "\n");
  });
  size_t total = 0;
  {
    std::lock_guard lock(mu_);
    conns_[id] = conn;
    total = conns_.size();
  }
  base::log::Printf("Client connected. Total: {}", total);
}

void ConnectionHub::OnRefused(std::string_view reason) { base::log::Printf("Upgrade error: {}", reason); }

void ConnectionHub::OnMessage(ClientId id, std::string text) {
  auto msg = protocol::Decode<RPCMessage>(text);
  if (!msg) {
    base::log::Printf("Read error: {}", msg.error());
    if (auto* links = links_.load()) links->Close(id);
    return;
  }
  if (msg->Type == "response") {
    // An answer to one of the host's questions, from whichever client answers.
    DeliverResponse(*host_, *msg);
    return;
  }
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(mu_);
    if (auto it = conns_.find(id); it != conns_.end()) conn = it->second;
  }
  if (!conn) return;
  bool start = false;
  {
    std::unique_lock lock(conn->mu);
    // A health check while nothing of its client is under way is answered here, on the
    // thread that read it: it waits on nothing, and handing it to the client's task
    // would cost two thread wake-ups, more than the answer. Its order among the
    // client's requests stays, since they all arrive on this thread.
    if (msg->Type == "health_check" && !conn->busy && conn->queue.empty() && !conn->closed) {
      lock.unlock();
      handler_.HandleMessage(*msg, *conn->writer);
      return;
    }
    conn->queue.push_back(std::move(*msg));
    start = !std::exchange(conn->serving, true);
  }
  if (start) {
    tasks_.Spawn(fmt::format("client-{}", id), [this, conn](const base::Context& ctx) { Serve(ctx, *conn); });
  } else {
    conn->cv.notify_one();
  }
}

void ConnectionHub::OnClose(ClientId id) {
  std::shared_ptr<Connection> conn;
  size_t total = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = conns_.find(id); it != conns_.end()) {
      conn = it->second;
      conns_.erase(it);
    }
    total = conns_.size();
  }
  if (conn) {
    {
      std::lock_guard lock(conn->mu);
      conn->closed = true;
    }
    conn->cv.notify_one();
    // What the handler does for this client alone stops now (a transcription).
    handler_.ConnectionClosed(*conn->writer);
  }
  base::log::Printf("Client disconnected. Total: {}", total);
  // Nobody is left to answer the questions still waiting.
  if (total == 0) host_->AbandonPending();
}

void ConnectionHub::Serve(const base::Context& ctx, Connection& conn) {
  uint64_t hook = ctx.OnDone([&conn] {
    {
      std::lock_guard lock(conn.mu);
      conn.closed = true;
    }
    conn.cv.notify_one();
  });
  const std::shared_ptr<FunctionWriter> own = conn.writer;
  FunctionWriter everyone([this](const RPCMessage& m) { Broadcast(m); });
  for (;;) {
    RPCMessage msg;
    {
      std::unique_lock lock(conn.mu);
      conn.cv.wait(lock, [&] { return conn.closed || !conn.queue.empty(); });
      if (conn.closed) break;
      msg = std::move(conn.queue.front());
      conn.queue.pop_front();
      conn.busy = true;
    }
    // A chat's events and its answer go to every client.
    handler_.HandleMessage(msg, msg.Type == "chat_message" ? static_cast<ResponseWriter&>(everyone) : *own);
    std::lock_guard lock(conn.mu);
    conn.busy = false;
  }
  handler_.ConnectionClosed(*own);
  ctx.RemoveOnDone(hook);
}

// ------------------------------------------------------------------ the sidecar

LineServer::LineServer(Handler& handler, host::StdioHost& host, size_t workers)
    : handler_(handler), host_(host), workers_(std::max<size_t>(workers, 1)) {}

LineServer::~LineServer() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
    lines_.clear();
  }
  cv_.notify_all();
  pool_.Cancel();
  pool_.Join();
}

// Every request that arrived before `line` was taken already, so what it waits for is
// under way on another task.
bool LineServer::MayStart(const Line& line) const {
  if (line.chat && !answering_.empty() && *answering_.begin() < line.seq) return false;
  if (line.session.empty()) return true;
  for (const auto& [seq, earlier] : unsettled_) {
    if (seq >= line.seq) break;
    if (earlier.session != line.session) continue;
    // A stop reaches a chat as soon as its run is registered for aborts.
    if (line.stop && earlier.stoppable) continue;
    return false;
  }
  return true;
}

void LineServer::Stoppable(uint64_t seq) {
  {
    std::lock_guard lock(mu_);
    auto it = unsettled_.find(seq);
    if (it == unsettled_.end() || it->second.stoppable) return;
    it->second.stoppable = true;
  }
  cv_.notify_all();
}

void MarkServedChatStoppable() {
  if (tl_serving.server && !tl_serving.settled) tl_serving.server->Stoppable(tl_serving.seq);
}

void LineServer::Settle(uint64_t seq) {
  {
    std::lock_guard lock(mu_);
    if (unsettled_.erase(seq) == 0) return;
  }
  cv_.notify_all();
}

void LineServer::Work() {
  for (;;) {
    Line line;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return done_ || !lines_.empty(); });
      if (lines_.empty()) return;
      line = std::move(lines_.front());
      lines_.pop_front();
      if (!line.chat) answering_.insert(line.seq);
      if (!line.session.empty()) unsettled_.emplace(line.seq, Unsettled{.session = line.session});
      cv_.wait(lock, [&] { return MayStart(line); });
    }
    tl_serving = Serving{.server = this, .seq = line.seq};
    handler_.HandleMessage(line.msg, *writer_);
    tl_serving = Serving{};
    {
      std::lock_guard lock(mu_);
      if (!line.chat) answering_.erase(line.seq);
      unsettled_.erase(line.seq);
    }
    cv_.notify_all();
  }
}

base::Status LineServer::Serve(const base::Context& ctx, rpc::Transport& transport) {
  writer_ = std::make_shared<FunctionWriter>([this, &transport](const RPCMessage& m) {
    if (auto st = transport.Send(m); !st) base::log::Printf("Failed to marshal message: {}", st.error());
    // A chat's first message out comes from the task serving it once it has started.
    if (tl_serving.server == this && !tl_serving.settled) {
      tl_serving.settled = true;
      Settle(tl_serving.seq);
    }
  });
  // Requests run side by side, up to the pool's size; the client matches answers by id.
  for (size_t i = 0; i < workers_; ++i) pool_.Spawn("request", [this](const base::Context&) { Work(); });
  return transport.Run(ctx, [&](base::Result<RPCMessage> msg) {
    if (!msg) {
      base::log::Printf("Failed to parse message: {}", msg.error());
      return;
    }
    // An answer is delivered at once, so a request waiting for it never waits behind
    // the queue.
    if (msg->Type == "response") {
      DeliverResponse(host_, *msg);
      return;
    }
    const bool chat = msg->Type == "chat_message";
    const bool stop = msg->Type == "abort_chat";
    std::string session = NamedSession(*msg);
    {
      std::lock_guard lock(mu_);
      lines_.push_back(Line{
          .msg = std::move(*msg), .seq = next_seq_++, .chat = chat, .stop = stop, .session = std::move(session)});
    }
    cv_.notify_all();
  });
}

base::Status LineServer::Finish(base::Clock::duration limit) {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  pool_.Cancel();
  return pool_.JoinFor(limit);
}

}  // namespace quorvane::server
