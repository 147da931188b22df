// The WebSocket server and client on Boost.Beast. The client runs one io_context on a
// thread of its own (Exchange, on plain sockets, is in websocket_exchange_posix.cpp). The
// server runs its io_context on a few threads; each connection
// (and the acceptor) lives on a strand of its own, so every operation of one socket runs
// on one thread at a time, in order. Callers only post to them.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/task_group.hpp"
#include "base/text.hpp"
#include "platform/websocket.hpp"

namespace quorvane::platform::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) return fmt::format("{}:{}", asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string(), ep.port());
    return fmt::format("[{}]:{}", v6.to_string(), ep.port());
  }
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

bool IsLoopback(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4() == asio::ip::address_v4::loopback();
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6) == asio::ip::address_v4::loopback();
  return v6.is_loopback();
}

// Outgoing messages of one connection, written one at a time on its io thread. A
// broadcast queues one shared text for every connection.
using SharedText = std::shared_ptr<const std::string>;
struct WriteQueue {
  std::mutex mu;
  std::deque<SharedText> items;
  size_t bytes = 0;
  bool writing = false;
  bool closed = false;
};

// The byte stream under a server connection's WebSocket. A write is copied into a
// buffer and reported done at once; what gathers while the socket is busy goes out in
// one socket write. A client that keeps up gets each message as before; one that fell
// behind gets its backlog in a few large writes instead of one per message, which is
// what lets a busy server catch up. At most kGatherLimit bytes wait here (a larger
// write is taken in parts, and a write that finds the buffer full waits for the
// socket); order is kept. Everything happens on the connection's strand.
class GatheringStream {
 public:
  static constexpr size_t kGatherLimit = 64 * 1024;

  using executor_type = beast::tcp_stream::executor_type;
  using next_layer_type = beast::tcp_stream;

  explicit GatheringStream(tcp::socket sock) : st_(std::make_shared<State>(std::move(sock))) {}

  executor_type get_executor() noexcept { return st_->stream.get_executor(); }
  next_layer_type& next_layer() noexcept { return st_->stream; }
  const next_layer_type& next_layer() const noexcept { return st_->stream; }

  // A read starts right after bytes arrived (or when the connection opens), so the time
  // of the latest start is when the peer was last heard from.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    st_->heard = std::chrono::steady_clock::now();
    return st_->stream.async_read_some(buffers, std::forward<Token>(token));
  }

  std::chrono::steady_clock::time_point LastHeard() const { return st_->heard; }

  // Writes `parts` (one whole frame) at once when nothing else is waiting to go out:
  // straight to the socket in one system call, without a copy or a completion to run;
  // what the socket does not take now is gathered and goes out as any write. Parts of
  // at most kGatherLimit bytes. False, writing nothing, while other bytes wait or a
  // write is in flight (the caller writes through the WebSocket stream then). On the
  // strand.
  bool WriteNow(const std::array<asio::const_buffer, 2>& parts, beast::error_code& ec) {
    State& st = *st_;
    if (st.busy || st.waiting || !st.pending.empty()) return false;
    if (st.failed) {
      ec = st.failed;
      return true;
    }
    SendThenGather(parts, ec);
    return true;
  }

  // The blocking forms, for the opening handshake's answer: a write goes out as WriteNow's
  // does (the rest gathered) when nothing else waits, and is taken whole; a read takes
  // what the socket holds (would_block when nothing). On the strand.
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, beast::error_code& ec) {
    std::vector<asio::const_buffer> parts(asio::buffer_sequence_begin(buffers), asio::buffer_sequence_end(buffers));
    State& st = *st_;
    if (st.failed) {
      ec = st.failed;
      return 0;
    }
    const size_t size = asio::buffer_size(parts);
    if (size > kGatherLimit) {  // only a small answer comes this way
      ec = asio::error::no_buffer_space;
    } else if (!st.busy && !st.waiting && st.pending.empty()) {
      SendThenGather(parts, ec);
    } else if (Gather(st, parts) != size) {
      ec = asio::error::no_buffer_space;
    }
    return ec ? 0 : size;
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    auto& sock = st_->stream.socket();
    if (!sock.non_blocking()) sock.non_blocking(true, ec);
    return ec ? 0 : sock.read_some(buffers, ec);
  }
  // The forms that throw, which the stream's requirements name too.
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    return OrThrow([&](beast::error_code& ec) { return write_some(buffers, ec); });
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    return OrThrow([&](beast::error_code& ec) { return read_some(buffers, ec); });
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, size_t)>(
        [st = st_](auto handler, const ConstBuffers& b) {
          std::vector<asio::const_buffer> parts(asio::buffer_sequence_begin(b), asio::buffer_sequence_end(b));
          Write(st, std::move(parts), std::move(handler));
        },
        token, buffers);
  }

  // Runs `done` once everything gathered so far has reached the socket (or failed).
  template <class Handler>
  void AfterFlush(Handler&& done) {
    if (!st_->busy) {
      auto ec = st_->failed;
      return asio::post(st_->stream.get_executor(),
                        [h = std::forward<Handler>(done), ec]() mutable { std::move(h)(ec); });
    }
    st_->flushed = std::forward<Handler>(done);
  }

  // The connection is gone: drops a write still waiting for room (its owner is told
  // nothing more), so nothing it holds outlives the connection.
  void Abandon() {
    st_->waiting = nullptr;
    st_->waiting_parts.clear();
    st_->flushed = nullptr;
  }

 private:
  // Handlers kept for later. They all come from the WebSocket stream's own operations,
  // which run on this connection's strand; that is where they are called.
  using WriteHandler = std::move_only_function<void(beast::error_code, size_t)>;
  using FlushHandler = std::move_only_function<void(beast::error_code)>;

  struct State {
    explicit State(tcp::socket sock) : stream(std::move(sock)) {}
    beast::tcp_stream stream;
    std::chrono::steady_clock::time_point heard = std::chrono::steady_clock::now();
    std::string pending;  // gathered, not yet handed to the socket
    std::string sending;  // in the socket write in flight
    bool busy = false;    // a socket write is in flight
    beast::error_code failed;
    std::vector<asio::const_buffer> waiting_parts;  // a write that found no room
    WriteHandler waiting;
    FlushHandler flushed;
  };

  template <class Op>
  static size_t OrThrow(Op op) {
    beast::error_code ec;
    const size_t n = op(ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // With nothing else waiting: sends `parts` in one system call, without waiting, and
  // gathers what the socket did not take (at most kGatherLimit bytes), to go out next.
  template <class Parts>
  void SendThenGather(const Parts& parts, beast::error_code& ec) {
    State& st = *st_;
    auto& sock = st.stream.socket();
    if (!sock.non_blocking()) sock.non_blocking(true, ec);  // never wait in send
    size_t sent = ec ? 0 : sock.send(parts, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    if (ec) {
      st.failed = ec;
      return;
    }
    std::vector<asio::const_buffer> rest;
    for (const auto& p : parts) {
      const size_t skip = std::min(sent, p.size());
      sent -= skip;
      if (skip < p.size()) rest.push_back(p + skip);
    }
    if (!rest.empty()) {
      Gather(st, rest);
      Flush(st_);
    }
  }

  // Copies up to the buffer's room from `parts`; the bytes taken.
  static size_t Gather(State& st, const std::vector<asio::const_buffer>& parts) {
    size_t room = kGatherLimit > st.pending.size() ? kGatherLimit - st.pending.size() : 0;
    size_t taken = 0;
    for (const auto& p : parts) {
      if (room == 0) break;
      const size_t n = std::min(room, p.size());
      st.pending.append(static_cast<const char*>(p.data()), n);
      room -= n;
      taken += n;
    }
    return taken;
  }

  // Never from inside the initiating call; the handler keeps its own executor.
  template <class Handler>
  static void Complete(const std::shared_ptr<State>& st, Handler&& handler, beast::error_code ec, size_t n) {
    asio::post(st->stream.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), ec, n));
  }
  static void CompleteKept(const std::shared_ptr<State>& st, WriteHandler handler, beast::error_code ec, size_t n) {
    asio::post(st->stream.get_executor(), [h = std::move(handler), ec, n]() mutable { h(ec, n); });
  }

  template <class Handler>
  static void Write(const std::shared_ptr<State>& st, std::vector<asio::const_buffer> parts, Handler&& handler) {
    if (st->failed) return Complete(st, std::forward<Handler>(handler), st->failed, 0);
    if (asio::buffer_size(parts) == 0) return Complete(st, std::forward<Handler>(handler), {}, 0);
    const size_t taken = Gather(*st, parts);
    if (taken == 0) {  // full: a socket write is in flight and makes room
      st->waiting_parts = std::move(parts);
      st->waiting = WriteHandler(std::forward<Handler>(handler));
      return;
    }
    if (!st->busy) Flush(st);
    Complete(st, std::forward<Handler>(handler), {}, taken);
  }

  static void Flush(const std::shared_ptr<State>& st) {
    st->busy = true;
    std::swap(st->pending, st->sending);
    asio::async_write(st->stream, asio::buffer(st->sending), [st](beast::error_code ec, size_t) {
      st->sending.clear();
      if (ec) {
        st->failed = ec;
        st->busy = false;
        st->pending.clear();
        if (st->waiting) {
          st->waiting_parts.clear();
          CompleteKept(st, std::exchange(st->waiting, nullptr), ec, 0);
        }
        if (st->flushed) std::exchange(st->flushed, nullptr)(ec);
        return;
      }
      // What gathered meanwhile goes next; that empties the buffer, so a waiting write
      // always finds room (a write must never be reported done with nothing taken).
      if (!st->pending.empty()) {
        Flush(st);
      } else {
        st->busy = false;
      }
      if (st->waiting) {
        const size_t taken = Gather(*st, st->waiting_parts);
        st->waiting_parts.clear();
        CompleteKept(st, std::exchange(st->waiting, nullptr), {}, taken);
        if (!st->busy) Flush(st);
      }
      if (!st->busy && st->flushed) std::exchange(st->flushed, nullptr)(beast::error_code{});
    });
  }

  std::shared_ptr<State> st_;
};

// The WebSocket closing handshake ends with a teardown of the byte stream: what is
// gathered goes out first.
template <class TeardownHandler>
void async_teardown(beast::role_type role, GatheringStream& stream, TeardownHandler&& handler) {
  stream.AfterFlush([&next = stream.next_layer(), role, h = std::forward<TeardownHandler>(handler)](
                        beast::error_code) mutable {
    using beast::websocket::async_teardown;
    async_teardown(role, next, std::move(h));
  });
}

[[maybe_unused]] void teardown(beast::role_type role, GatheringStream& stream, beast::error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Server

struct Session;

// Threads that serve the connections: one per core, at most 8, so a burst of
// broadcasts to many clients is written in parallel. Each runs an io_context of its own
// and a connection stays on one of them, so a request and its reply never hop between
// threads (a cross-thread wake-up costs more than the work of a small request). A new
// connection goes to the context with the fewest open ones, the accepting one first
// among equals, so a short one (a status request) is served where it was accepted. A
// thread starts with the first connection its context gets, so an idle server keeps
// one.
int ServerThreads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores, 1u, 8u));
}

std::vector<std::unique_ptr<asio::io_context>> MakeContexts(int n) {
  std::vector<std::unique_ptr<asio::io_context>> out;
  for (int i = 0; i < n; ++i) out.push_back(std::make_unique<asio::io_context>(1));
  return out;
}

struct Server::Impl {
  ServerOptions opts;
  Handlers handlers;
  const int threads = ServerThreads();
  // Open connections of each context, counted by the sessions from their start to their
  // end. Before the contexts: sessions still queued in them are destroyed with them.
  std::unique_ptr<std::atomic<size_t>[]> open = std::make_unique<std::atomic<size_t>[]>(static_cast<size_t>(threads));
  // One per thread; the first also accepts. Each is kept running until Stop.
  std::vector<std::unique_ptr<asio::io_context>> iocs = MakeContexts(threads);
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running = [this] {
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> out;
    for (auto& c : iocs) out.push_back(asio::make_work_guard(*c));
    return out;
  }();
  asio::strand<asio::io_context::executor_type> accept_strand{asio::make_strand(*iocs.front())};
  tcp::acceptor acceptor{accept_strand};
  tcp::endpoint local;  // where the server listens: every connection's local end
  tcp::endpoint peer;   // the other end of the connection being accepted (accept strand)
  base::TaskGroup tasks{"websocket server"};
  mutable std::mutex mu;
  std::map<ClientId, std::shared_ptr<Session>> sessions;
  std::atomic<ClientId> next_id{1};
  std::atomic<bool> stopped{false};
  std::vector<bool> running = std::vector<bool>(static_cast<size_t>(threads), false);  // under mu

  void Accept();
  // The context with the fewest open connections; the first (the accepting one) among equals.
  size_t LeastBusy() const {
    size_t best = 0;
    for (size_t i = 1; i < static_cast<size_t>(threads); ++i) {
      if (open[i].load(std::memory_order_relaxed) < open[best].load(std::memory_order_relaxed)) best = i;
    }
    return best;
  }
  // Starts the thread of context i unless it runs or the server stopped.
  void Run(size_t i) {
    std::lock_guard lock(mu);
    if (running[i] || stopped) return;
    running[i] = true;
    tasks.Spawn(fmt::format("io-{}", i), [this, i](const base::Context&) { iocs[i]->run(); });
  }
  void Unregister(ClientId id) {
    std::lock_guard lock(mu);
    sessions.erase(id);
  }
};

// The closing handshake must end within this.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
// The opening request must arrive whole within this; it is read in pieces of this size.
constexpr auto kRequestTimeout = std::chrono::seconds(10);
constexpr size_t kRequestChunk = 4096;
// Answers at most this long may be written straight from the reading thread.
constexpr size_t kWriteNowLimit = GatheringStream::kGatherLimit - 16;

// The session whose message handler runs on this thread, if any.
thread_local const Session* tl_reading = nullptr;

// One connection. Everything but `out` (and `id`, fixed before the session is
// registered) is touched only on the session's strand, the executor of `ws`, or before
// anything of it was started (Start, which may run in the accept's handler).
struct Session : std::enable_shared_from_this<Session> {
  Session(Server::Impl* srv, size_t ctx, tcp::socket sock)
      : server(srv), context(ctx), ws(std::move(sock)), idle(ws.get_executor()) {
    server->open[context].fetch_add(1, std::memory_order_relaxed);
  }
  ~Session() { server->open[context].fetch_sub(1, std::memory_order_relaxed); }

  Server::Impl* server;  // outlives every session: its io_context holds them
  const size_t context;  // index of the io_context the session runs on
  websocket::stream<GatheringStream> ws;
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  // The idle check: it runs when the client may have been silent for opts.idle_ping,
  // not once per message.
  asio::steady_timer idle;
  // When the latest ping went out, while the client has not been heard from since.
  std::optional<std::chrono::steady_clock::time_point> pinged;
  ClientId id = 0;
  bool opened = false;
  bool finished = false;
  bool request_timer_set = false;
  WriteQueue out;

  // `remote` is the peer's end, as the accept gave it.
  void Start(const tcp::endpoint& remote) {
    if (!IsLoopback(remote.address())) {
      base::log::Warnf("websocket: refused connection from {}", remote.address().to_string());
      return Finish();
    }
    if (server->opts.check_owner) {
      // The peer's socket has our ends swapped.
      auto owner = SocketOwner(*remote.data(), *server->local.data());
      if (!owner || *owner != CurrentUser()) {
        if (!owner) {
          base::log::Warnf("websocket: refused {}: {}", EndpointText(remote), owner.error());
        } else {
          base::log::Warnf("websocket: refused {}: owned by another user", EndpointText(remote));
        }
        return Finish();
      }
    }
    parser.header_limit(64 * 1024);
    parser.body_limit(64 * 1024);
    ReadRequest();
  }

  // Reads the opening request straight off the socket into the parser, waiting for the
  // socket only when it has nothing (a client sends its request right after it
  // connects, so it is usually there already). A request not whole within
  // kRequestTimeout, a malformed one, or bytes after it (a client must wait for the
  // answer before it sends more) end the connection without an answer.
  void ReadRequest() {
    auto& sock = beast::get_lowest_layer(ws).socket();
    beast::error_code e;
    while (true) {
      if (buffer.size() != 0) {
        const size_t used = parser.put(buffer.data(), e);
        buffer.consume(used);
        if (e == http::error::need_more) {
          e = {};
        } else if (e) {
          return Finish();
        }
        if (parser.is_done()) break;
        if (used != 0 && buffer.size() != 0) continue;
      }
      const size_t n = ws.next_layer().read_some(buffer.prepare(kRequestChunk), e);
      if (e == asio::error::would_block || e == asio::error::try_again) {
        if (!request_timer_set) {
          request_timer_set = true;
          idle.expires_after(kRequestTimeout);
          idle.async_wait([self = shared_from_this()](beast::error_code te) {
            if (!te) self->Finish();
          });
        }
        sock.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code we) {
          if (we || self->finished) return self->Finish();
          self->ReadRequest();
        });
        return;
      }
      if (e) return Finish();  // the end of the stream included
      buffer.commit(n);
    }
    if (buffer.size() != 0) return Finish();
    OnRequest();
  }

  void Reject(http::status status, std::string body) {
    auto res = std::make_shared<http::response<http::string_body>>(status, parser.get().version());
    res->set(http::field::content_type, "text/plain");
    res->set(http::field::connection, "close");
    res->body() = std::move(body);
    res->prepare_payload();
    http::async_write(beast::get_lowest_layer(ws), *res, [self = shared_from_this(), res](beast::error_code, size_t) {
      self->Finish();
    });
  }

  void Refused(std::string_view reason) {
    if (server->handlers.on_refused) server->handlers.on_refused(reason);
  }

  void OnRequest() {
    const auto& req = parser.get();
    std::string_view target = req.target();
    if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
    if (target != server->opts.path) {
      Refused("no WebSocket endpoint at the requested path (404 Not Found)");
      return Reject(http::status::not_found, "not found\n");
    }
    auto origin = req.find(http::field::origin);
    if (origin != req.end() && !OriginAllowed(origin->value(), server->opts.allowed_origins)) {
      // A page's address is all the header should hold; anything longer is cut.
      constexpr size_t kShownOrigin = 200;
      const std::string_view value = origin->value();
      std::string shown = base::Quote(base::TruncateUTF8(value, kShownOrigin));
      if (value.size() > kShownOrigin) shown += "...";
      const std::string& setting = server->opts.allowed_origins_setting;
      Refused(fmt::format("origin {} not allowed (403 Forbidden){}", shown,
                          setting.empty() ? "" : fmt::format("; to allow it, list it in {}", setting)));
      return Reject(http::status::forbidden, "origin not allowed\n");
    }
    if (!websocket::is_upgrade(req)) {
      Refused("not a WebSocket upgrade request (426 Upgrade Required)");
      return Reject(http::status::upgrade_required, "websocket only\n");
    }
    // Idle clients are watched by the session itself (WatchIdle): the stream's own idle
    // timer would be set again for every message read.
    ws.set_option(websocket::stream_base::timeout{
        .handshake_timeout = kHandshakeTimeout,
        .idle_timeout = websocket::stream_base::none(),
        .keep_alive_pings = false,
    });
    ws.read_message_max(server->opts.max_message);
    // The answer is small and the socket idle: written at once, as the accept returns.
    beast::error_code e;
    ws.accept(req, e);
    if (e) {
      // The accept has answered the request with its error status; it goes out before
      // the connection ends.
      Refused(fmt::format("websocket handshake failed: {}", e.message()));
      return ws.next_layer().AfterFlush([self = shared_from_this()](beast::error_code) { self->Finish(); });
    }
    Opened();
  }

  void Opened() {
    {
      // Under the lock, so Stop either finds this session or this session sees Stop.
      std::lock_guard lock(server->mu);
      if (!server->stopped) {
        id = server->next_id++;
        server->sessions[id] = shared_from_this();
      }
    }
    if (id == 0) return Finish();
    opened = true;
    if (server->handlers.on_open) server->handlers.on_open(id);
    Read();
    WatchIdle(std::chrono::steady_clock::now() + server->opts.idle_ping);
  }

  void Read() {
    ws.async_read(buffer, [self = shared_from_this()](beast::error_code e, size_t) {
      if (e) return self->Finish();
      std::string text = beast::buffers_to_string(self->buffer.data());
      self->buffer.consume(self->buffer.size());
      // The next read is under way before the message is handled: its completion waits
      // for this handler (the strand), and an answer written straight from the handler
      // is then the last thing this thread does before it waits again.
      self->Read();
      if (self->server->handlers.on_message) {
        tl_reading = self.get();
        self->server->handlers.on_message(self->id, std::move(text));
        tl_reading = nullptr;
      }
    });
  }

  // Checks at `at` whether the client has been silent for opts.idle_ping: pings it the
  // first time, drops it the second; any bytes from it in between start the wait anew.
  void WatchIdle(std::chrono::steady_clock::time_point at) {
    idle.expires_at(at);
    idle.async_wait([self = shared_from_this()](beast::error_code e) {
      if (e || self->finished) return;
      const auto now = std::chrono::steady_clock::now();
      const auto heard = self->ws.next_layer().LastHeard();
      const auto limit = self->server->opts.idle_ping;
      if (self->pinged && heard > *self->pinged) self->pinged.reset();  // it answered
      if (now - heard < limit) return self->WatchIdle(heard + limit);
      if (self->pinged) {
        base::log::Warnf("websocket: client {} silent for {} s; closing it", self->id,
                         std::chrono::duration_cast<std::chrono::seconds>(now - heard).count());
        return self->Finish();
      }
      // Silent for the whole limit (a client that answered the last ping, then said
      // nothing, gets a new ping: a late timer is no reason to drop it).
      self->pinged = now;
      self->ws.async_ping({}, [self](beast::error_code) {});
      self->WatchIdle(now + limit);
    });
  }

  // An answer written from this session's message handler while nothing else of the
  // client waits to go out: framed here and sent at once, with no queue, copy or
  // completion to run (the common case of a request answered on the reading thread).
  // Under out.mu, so a message queued from another thread goes either before it (then
  // this one queues too) or after it. Nullopt when the answer must be queued; false
  // when the connection failed.
  std::optional<bool> WriteNow(std::string_view text) {
    if (tl_reading != this || finished || text.size() > kWriteNowLimit || !out.items.empty() || out.writing) {
      return std::nullopt;
    }
    // A server's frame: FIN and the text opcode, then the length, unmasked.
    std::array<unsigned char, 4> head{0x81};
    size_t head_size = 2;
    if (text.size() < 126) {
      head[1] = static_cast<unsigned char>(text.size());
    } else {
      head[1] = 126;
      head[2] = static_cast<unsigned char>(text.size() >> 8);
      head[3] = static_cast<unsigned char>(text.size() & 0xff);
      head_size = 4;
    }
    beast::error_code ec;
    if (!ws.next_layer().WriteNow({asio::buffer(head.data(), head_size), asio::buffer(text)}, ec)) return std::nullopt;
    if (!ec) return true;
    asio::post(ws.get_executor(), [self = shared_from_this()] { self->Finish(); });
    return false;
  }

  // Any thread: Enqueue, or WriteNow when called from this session's message handler.
  bool Send(std::string text) {
    if (tl_reading == this) {
      std::lock_guard lock(out.mu);
      if (out.closed) return false;
      if (auto written = WriteNow(text)) return *written;
    }
    return Enqueue(std::make_shared<const std::string>(std::move(text)));
  }

  // Any thread. False when the connection is gone or was closed for its backlog.
  bool Enqueue(SharedText text) {
    bool start = false;
    bool overflow = false;
    {
      std::lock_guard lock(out.mu);
      if (out.closed) return false;
      if (out.bytes + text->size() > server->opts.max_queued) {
        out.closed = true;  // the write in flight still owns the front item
        overflow = true;
      } else {
        out.bytes += text->size();
        out.items.push_back(std::move(text));
        start = !out.writing;
        if (start) out.writing = true;
      }
    }
    if (overflow) {
      base::log::Warnf("websocket: client {} fell too far behind; closing it", id);
      server->Unregister(id);
      asio::post(ws.get_executor(), [self = shared_from_this()] { self->Finish(); });
      return false;
    }
    if (start) asio::post(ws.get_executor(), [self = shared_from_this()] { self->WriteNext(); });
    return true;
  }

  void WriteNext() {
    if (finished) return;
    SharedText front;
    {
      std::lock_guard lock(out.mu);
      if (out.items.empty()) {
        out.writing = false;
        return;
      }
      front = out.items.front();
    }
    ws.text(true);
    ws.async_write(asio::buffer(*front), [self = shared_from_this(), front](beast::error_code e, size_t) {
      if (e || self->finished) {
        {
          std::lock_guard lock(self->out.mu);
          self->out.items.clear();
          self->out.bytes = 0;
          self->out.writing = false;
        }
        return self->Finish();
      }
      {
        std::lock_guard lock(self->out.mu);
        if (!self->out.items.empty()) {
          self->out.bytes -= self->out.items.front()->size();
          self->out.items.pop_front();
        }
      }
      self->WriteNext();
    });
  }

  // On the strand: drops the connection; tells the owner once.
  void Finish() {
    if (finished) return;
    finished = true;
    {
      std::lock_guard lock(out.mu);
      out.closed = true;
      if (!out.writing) {  // else the write's handler drops the queue
        out.items.clear();
        out.bytes = 0;
      }
    }
    idle.cancel();
    boost::system::error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
    ws.next_layer().Abandon();
    if (opened) {
      server->Unregister(id);
      if (server->handlers.on_close) server->handlers.on_close(id);
    }
  }
};

void Server::Impl::Accept() {
  // Each connection gets a strand of its own, on the least busy context; its checks and
  // handshake run there. A socket accepted here moves to another context only when this
  // one serves more connections than that one.
  acceptor.async_accept(asio::make_strand(*iocs.front()), peer, [self = this](beast::error_code e, tcp::socket sock) {
    if (self->stopped) return;
    if (!e) {
      const size_t i = self->LeastBusy();
      if (i != 0) {
        const auto protocol = sock.local_endpoint(e).protocol();
        const int fd = e ? -1 : sock.release(e);
        sock = tcp::socket(asio::make_strand(*self->iocs[i]));
        if (!e) sock.assign(protocol, fd, e);
        if (e && fd >= 0) ::close(fd);
      }
      if (!e) {
        self->Run(i);
        auto s = std::make_shared<Session>(self, i, std::move(sock));
        if (i == 0) {
          // Started right here, on the thread that runs its strand: nothing else knows of
          // the session yet, and all it waits for completes on its strand.
          s->Start(self->peer);
        } else {
          asio::post(s->ws.get_executor(), [s, peer = self->peer] { s->Start(peer); });
        }
      }
    }
    self->Accept();
  });
}

base::Result<std::unique_ptr<Server>> Server::Listen(ServerOptions opts, Handlers handlers) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(opts.host, ec);
  if (ec) return base::Fail(base::Errorf("websocket listen: bad address {:?}", opts.host));
  if (!IsLoopback(addr)) return base::Fail(base::Errorf("websocket listen: {} is not a loopback address", opts.host));
  auto impl = std::make_shared<Impl>();
  impl->opts = std::move(opts);
  impl->handlers = std::move(handlers);
  tcp::endpoint ep(addr, impl->opts.port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  // A connection is handed over once its first bytes (the opening request) are there:
  // one wake-up of the server for the connection and its request, not two. A client
  // silent for this long is handed over all the same.
  if (!ec) impl->acceptor.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_DEFER_ACCEPT>(10), ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) impl->local = impl->acceptor.local_endpoint(ec);
  if (ec) return base::Fail(base::Errorf("websocket listen {}: {}", EndpointText(ep), ec.message()));
  asio::post(impl->accept_strand, [raw = impl.get()] { raw->Accept(); });
  impl->Run(0);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() { Stop(); }

uint16_t Server::port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

bool Server::Send(ClientId id, std::string text) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->sessions.find(id);
    if (it == impl_->sessions.end()) return false;
    s = it->second;
  }
  return s->Send(std::move(text));
}

void Server::Broadcast(std::string_view text) { Broadcast(std::make_shared<const std::string>(text)); }

void Server::Broadcast(std::shared_ptr<const std::string> text) {
  if (!text) return;
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(impl_->mu);
    all.reserve(impl_->sessions.size());
    for (auto& [id, s] : impl_->sessions) all.push_back(s);
  }
  for (auto& s : all) s->Enqueue(text);
}

void Server::Close(ClientId id) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->sessions.find(id);
    if (it == impl_->sessions.end()) return;
    s = it->second;
  }
  asio::post(s->ws.get_executor(), [s] { s->Finish(); });
}

size_t Server::ClientCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.size();
}

void Server::Stop() {
  if (!impl_) return;
  {
    // Under the lock: a handshake that completes from now on sees it and registers nothing.
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped.exchange(true)) return;
  }
  std::promise<void> accepting_ended;
  asio::post(impl_->accept_strand, [impl = impl_.get(), &accepting_ended] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    accepting_ended.set_value();
  });
  accepting_ended.get_future().wait();
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [id, s] : impl_->sessions) all.push_back(s);
  }
  // Every client is finished on its own strand (its owner hears of each close) before
  // the threads stop.
  std::latch finished(static_cast<std::ptrdiff_t>(all.size()));
  for (auto& s : all) {
    asio::post(s->ws.get_executor(), [s, &finished] {
      s->Finish();
      finished.count_down();
    });
  }
  finished.wait();
  for (auto& c : impl_->iocs) c->stop();
  impl_->tasks.Cancel();
  impl_->tasks.Join();
  // Sessions hold the impl; drop whatever handlers still sit in the stopped context.
  std::lock_guard lock(impl_->mu);
  impl_->sessions.clear();
}

// ---------------------------------------------------------------------------------------
// Client

struct Client::Impl {
  asio::io_context ioc{1};
  tcp::resolver resolver{ioc};
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;
  websocket::response_type handshake_res;
  base::TaskGroup tasks{"websocket client"};
  WriteQueue out;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> inbox;
  std::optional<base::Error> ended;  // set once reading stopped

  void End(base::Error err) {
    {
      std::lock_guard lock(mu);
      if (!ended) ended = std::move(err);
    }
    cv.notify_all();
    {
      std::lock_guard lock(out.mu);
      out.closed = true;
      if (!out.writing) out.items.clear();  // else the write's handler drops the queue
    }
    boost::system::error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
  }

  void Read() {
    ws.async_read(buffer, [self = this](beast::error_code e, size_t) {
      if (e) {
        return self->End(e == websocket::error::closed ? base::Errorf("websocket: connection closed")
                                                        : base::Errorf("websocket read: {}", e.message()));
      }
      {
        std::lock_guard lock(self->mu);
        self->inbox.push_back(beast::buffers_to_string(self->buffer.data()));
      }
      self->buffer.consume(self->buffer.size());
      self->cv.notify_all();
      self->Read();
    });
  }

  void WriteNext() {
    SharedText front;
    {
      std::lock_guard lock(out.mu);
      if (out.items.empty() || out.closed) {
        out.writing = false;
        return;
      }
      front = out.items.front();
    }
    ws.text(true);
    ws.async_write(asio::buffer(*front), [self = this, front](beast::error_code e, size_t) {
      {
        std::lock_guard lock(self->out.mu);
        if (e || self->out.closed) {
          self->out.items.clear();
          self->out.writing = false;
        } else if (!self->out.items.empty()) {
          self->out.items.pop_front();
        }
      }
      if (e) return self->End(base::Errorf("websocket write: {}", e.message()));
      self->WriteNext();
    });
  }
};

base::Result<std::unique_ptr<Client>> Client::Dial(const base::Context& ctx, const std::string& host, uint16_t port,
                                                   DialOptions opts) {
  if (auto st = ctx.Check(); !st) return base::Fail(st.error());
  auto impl = std::make_shared<Impl>();
  auto result = std::make_shared<std::promise<base::Status>>();
  auto fut = result->get_future();
  std::string host_header = fmt::format("{}:{}", host.find(':') != std::string::npos ? "[" + host + "]" : host, port);
  impl->ws.read_message_max(opts.max_message);
  if (opts.origin) {
    impl->ws.set_option(websocket::stream_base::decorator(
        [origin = *opts.origin](websocket::request_type& req) { req.set(http::field::origin, origin); }));
  }
  auto fail = [result](base::Error e) { result->set_value(base::Fail(std::move(e))); };
  impl->resolver.async_resolve(
      host, std::to_string(port),
      [impl = impl.get(), result, fail, host_header, path = opts.path, check_owner = opts.check_owner](
          beast::error_code e, tcp::resolver::results_type eps) {
        if (e) return fail(base::Errorf("websocket dial {}: {}", host_header, e.message()));
        // A peer that accepts and then says nothing must not hold the dial forever.
        beast::get_lowest_layer(impl->ws).expires_after(std::chrono::seconds(30));
        beast::get_lowest_layer(impl->ws).async_connect(eps, [impl, result, fail, host_header, path, check_owner](
                                                                 beast::error_code e2, const tcp::endpoint&) {
          if (e2) return fail(base::Errorf("websocket dial {}: {}", host_header, e2.message()));
          impl->ws.async_handshake(impl->handshake_res, host_header, path, [impl, result, fail,
                                                                            check_owner](beast::error_code e3) {
            if (e3) {
              if (e3 == websocket::error::upgrade_declined) {
                return fail(base::Errorf("websocket handshake: {} {}", impl->handshake_res.result_int(),
                                         std::string(impl->handshake_res.reason())));
              }
              return fail(base::Errorf("websocket handshake: {}", e3.message()));
            }
            // Answered, so the server's end is an accepted socket the kernel can name.
            if (check_owner) {
              if (auto st = CheckPeerOwner(beast::get_lowest_layer(impl->ws).socket().native_handle()); !st) {
                return fail(st.error());
              }
            }
            beast::get_lowest_layer(impl->ws).expires_never();
            result->set_value(base::Ok());
            impl->Read();
          });
        });
      });
  impl->tasks.Spawn("io", [raw = impl.get()](const base::Context&) {
    auto guard = asio::make_work_guard(raw->ioc);
    raw->ioc.run();
  });
  uint64_t hook = ctx.OnDone([raw = impl.get()] {
    asio::post(raw->ioc, [raw] {
      raw->resolver.cancel();
      boost::system::error_code ec;
      beast::get_lowest_layer(raw->ws).socket().close(ec);
    });
  });
  base::Status st = fut.get();
  ctx.RemoveOnDone(hook);
  if (!st) {
    if (auto err = ctx.Err()) st = base::Fail(*err);
    impl->ioc.stop();
    impl->tasks.Cancel();
    impl->tasks.Join();
    return base::Fail(st.error());
  }
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Client::~Client() { Close(); }

base::Status Client::Send(std::string_view text) {
  bool start = false;
  {
    std::lock_guard lock(impl_->out.mu);
    if (impl_->out.closed) return base::Fail("websocket: connection closed");
    impl_->out.items.push_back(std::make_shared<const std::string>(text));
    start = !impl_->out.writing;
    if (start) impl_->out.writing = true;
  }
  if (start) asio::post(impl_->ioc, [impl = impl_.get()] { impl->WriteNext(); });
  return base::Ok();
}

base::Result<std::string> Client::Read(const base::Context& ctx) {
  uint64_t hook = ctx.OnDone([impl = impl_.get()] {
    std::lock_guard lock(impl->mu);
    impl->cv.notify_all();
  });
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return !impl_->inbox.empty() || impl_->ended || ctx.Done(); });
  base::Result<std::string> out = base::Fail("websocket: connection closed");
  if (!impl_->inbox.empty()) {
    out = std::move(impl_->inbox.front());
    impl_->inbox.pop_front();
  } else if (impl_->ended) {
    out = base::Fail(*impl_->ended);
  } else if (auto err = ctx.Err()) {
    out = base::Fail(*err);
  }
  lock.unlock();
  ctx.RemoveOnDone(hook);
  return out;
}

void Client::Close() {
  if (!impl_) return;
  if (impl_->tasks.context().Done()) return;
  std::promise<void> done;
  asio::post(impl_->ioc, [impl = impl_.get(), &done] {
    // Say goodbye when we can; a peer that does not answer is cut off anyway.
    impl->End(base::Errorf("websocket: connection closed"));
    done.set_value();
  });
  done.get_future().wait();
  impl_->ioc.stop();
  impl_->tasks.Cancel();
  impl_->tasks.Join();
}

}  // namespace quorvane::platform::ws
