// The fake bridge: a Beast WebSocket server on one io thread, our multiplexer's server
// side (or the Go peer) and one grpc++ server. Callers of the transport (the session's
// reader and writer) post to the io thread and wait, as the client's connection does.
#include "support/fake_bridge.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <variant>

#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>

#include "base/task_group.hpp"
#include "bridge/proto/bridge.grpc.pb.h"
#include "bridge/proto/bridge.pb.h"
#include "bridge/stream_link.hpp"
#include "platform/process.hpp"
#include "platform/websocket_stream_beast.hpp"

namespace quorvane::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace pb = ::bridge;
using tcp = asio::ip::tcp;
using PlainWs = websocket::stream<beast::tcp_stream>;
// Asio's SSL stream: clang 16 refuses the WebSocket teardown over Beast's wrapper.
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;
using std::chrono::milliseconds;

// Record sorts the metadata by key and then value, so for a repeated key this returns the smallest
// value. A missing key gives nullopt, which differs from a key sent with an empty value.
std::optional<std::string> BridgeCall::Metadata(std::string_view key) const {
  for (const auto& [k, v] : metadata) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// QV_YAMUX_PEER is the path fixed at build time; an empty one means no peer was built. The
// constructor throws in that case when the Go peer is asked for, so a test can ask here first.
bool FakeBridge::GoPeerAvailable() { return std::string_view(QV_YAMUX_PEER).size() > 0; }

namespace {

using platform::ws::detail::Await;

// A self-signed certificate for "localhost" (and nothing else), with its key, in PEM.
struct TestCertificate {
  std::string cert;
  std::string key;
};

// Signing must come after every field and extension is set, because the signature covers them.
// Version 2 is X.509 v3 (the field counts from zero), which extensions need. Validity starts an
// hour back to tolerate clock differences and ends a day ahead. Issuer and subject are the same
// name, and CA:TRUE lets a client load the certificate as its own trust root.
TestCertificate MakeCertificate() {
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The BIO owns the memory `data` points to, so the text is copied before BIO_free.
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  };
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"}, {NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    // X509_add_ext appends a copy (-1 means at the end), so the extension is still ours to free.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  TestCertificate out{pem([&](BIO* b) { PEM_write_bio_X509(b, x); }),
                      pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); })};
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace

// One accepted WebSocket connection.
struct WsConn : std::enable_shared_from_this<WsConn> {
  // A null `tls` selects the plain stream. The variant keeps this choice for the life of the
  // connection, and With hides it from the code that reads, writes and closes.
  WsConn(FakeBridge::Impl* f, tcp::socket sock, int n, ssl::context* tls) : fake(f), number(n) {
    if (tls) {
      ws = std::make_unique<TlsWs>(std::move(sock), *tls);
    } else {
      ws = std::make_unique<PlainWs>(std::move(sock));
    }
  }

  // Runs `f` with the WebSocket stream, whichever it is.
  template <class F>
  decltype(auto) With(F&& f) {
    return std::visit([&](auto& p) -> decltype(auto) { return f(*p); }, ws);
  }

  FakeBridge::Impl* fake;
  std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  const int number;
  std::unique_ptr<bridge::yamux::Session> session;
  std::vector<std::unique_ptr<bridge::StreamLink>> links;  // guarded by Impl::mu
  // Guards the queues, flags and errors below. Where both mutexes are held, Impl::mu is taken
  // first (Newest, OpenConnections, the wait in Read); taking them the other way round could
  // deadlock.
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  // Guarded by Impl::mu and not by `mu`, because WaitForRaw waits for it on the condition variable
  // of Impl.
  std::string raw;  // raw mode: bytes received

  // Incoming bytes are read ahead (up to kReadAhead unread), outgoing messages queued;
  // both under `mu`.
  static constexpr size_t kReadAhead = 1 << 20;
  std::deque<std::string> inbox;
  size_t inbox_off = 0;
  // Counts whole chunks until they are used up: with a 10-byte front chunk and reads of 4, it
  // stays at 10 while inbox_off goes 4, 8, and drops by 10 on the third read.
  size_t inbox_bytes = 0;
  // True from the moment a read is started or posted until it ends without a successor. Beast
  // allows one outstanding read per stream, and this flag, set under `mu`, keeps it to one;
  // `writing` does the same for writes.
  bool reading = false;
  std::optional<std::string> read_err;
  std::string read_buf;  // io thread only
  std::deque<std::string> outbox;
  bool writing = false;
  std::optional<std::string> write_err;

  base::Result<size_t> Read(char* buf, size_t size);
  // Queues one message; a failed earlier write fails it.
  base::Status WriteMessage(std::string_view bytes);
  base::Status Write(std::string_view bytes);
  void Close();
  void ReadMore();
  void WriteNext();
};

// The multiplexer's view of a connection.
struct ConnTransport final : bridge::yamux::Transport {
  explicit ConnTransport(std::shared_ptr<WsConn> c) : conn(std::move(c)) {}
  base::Result<size_t> Read(char* buf, size_t size) override { return conn->Read(buf, size); }
  base::Status Write(std::string_view bytes) override { return conn->Write(bytes); }
  void Close() override { conn->Close(); }
  // The session owns this transport, the transport shares the connection and the connection owns
  // the session. Stop resets the sessions, which breaks that ring and lets the connections go.
  std::shared_ptr<WsConn> conn;
};

struct FakeBridge::Impl final : pb::BridgeService::Service, pb::ChatService::Service {
  FakeBridgeOptions opts;
  asio::io_context ioc{1};
  // Keeps ioc.run() from returning while nothing is pending. With the Go peer no accept is ever
  // started, so the loop would end at once and Stop would have no io thread to close the acceptor
  // on.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(ioc)};
  tcp::acceptor acceptor{ioc};
  std::unique_ptr<grpc::Server> server;
  int grpc_port = 0;
  std::unique_ptr<platform::Process> go_peer;
  uint16_t port = 0;
  std::unique_ptr<ssl::context> tls;  // with `tls`
  std::string cert_file;

  // Guards the members from `conns` to `stopping`, and `raw` and `links` of the connections. gRPC
  // threads, the io thread, the tasks and the test itself all reach them.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<WsConn>> conns;
  // Counted when the TCP connection is accepted, while `conns` grows only after the WebSocket
  // upgrade. A client that fails the TLS handshake or the upgrade counts here and not there.
  int accepted = 0;
  std::vector<BridgeCall> calls;
  std::deque<HandshakeReply> handshakes;
  std::deque<pb::BridgeEvent> events;
  bool frozen = false;
  bool stopping = false;

  base::TaskGroup tasks{"fake bridge"};

  // ---- recording

  void Record(grpc::ServerContext* ctx, std::string method, const google::protobuf::Message& req) {
    BridgeCall call;
    call.method = std::move(method);
    // gRPC's strings point into the call's own buffers and need not end in a zero byte, so they
    // are copied by length to outlive the call.
    for (const auto& [k, v] : ctx->client_metadata()) call.metadata.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    std::sort(call.metadata.begin(), call.metadata.end());
    call.request = req.SerializeAsString();
    {
      std::lock_guard lock(mu);
      // This is the number of the latest upgraded connection, not one traced from the call itself.
      // It is 0 when there is none, as in Go peer mode, where the peer holds the WebSocket.
      call.connection = conns.empty() ? 0 : conns.back()->number;
      calls.push_back(std::move(call));
    }
    cv.notify_all();
  }

  // ---- services

  grpc::Status Handshake(grpc::ServerContext* ctx, const pb::HandshakeRequest* req,
                         pb::HandshakeResponse* resp) override {
    // The call is recorded before the reply is chosen, so a refused handshake shows up in Calls
    // too. Scripted replies are used in order and then the default returns: after a script of one
    // refusal, the second handshake is welcomed. A refusal travels in `success`; the RPC status
    // stays OK.
    Record(ctx, "/bridge.BridgeService/Handshake", *req);
    HandshakeReply reply{true, "welcome"};
    {
      std::lock_guard lock(mu);
      if (!handshakes.empty()) {
        reply = handshakes.front();
        handshakes.pop_front();
      }
    }
    resp->set_success(reply.success);
    resp->set_message(reply.message);
    return grpc::Status::OK;
  }

  grpc::Status SendMessage(grpc::ServerContext* ctx, const pb::OutgoingMessage* req, pb::MessageResponse* resp) override {
    Record(ctx, "/bridge.ChatService/SendMessage", *req);
    resp->set_success(true);
    return grpc::Status::OK;
  }

  grpc::Status SendOutbound(grpc::ServerContext* ctx, const pb::OutboundMessage* req,
                            pb::MessageResponse* resp) override {
    Record(ctx, "/bridge.ChatService/SendOutbound", *req);
    resp->set_success(true);
    return grpc::Status::OK;
  }

  grpc::Status AckEvent(grpc::ServerContext* ctx, const pb::DeliveryAck* req, pb::MessageResponse* resp) override {
    Record(ctx, "/bridge.ChatService/AckEvent", *req);
    resp->set_success(true);
    return grpc::Status::OK;
  }

  grpc::Status StreamEvents(grpc::ServerContext* ctx, const pb::Empty* req,
                            grpc::ServerWriter<pb::BridgeEvent>* writer) override {
    Record(ctx, "/bridge.ChatService/StreamEvents", *req);
    while (true) {
      pb::BridgeEvent ev;
      {
        std::unique_lock lock(mu);
        // A cancelled call does not notify `cv`, so the wait wakes every 20 ms to look at the
        // context.
        cv.wait_for(lock, milliseconds(20), [&] { return !events.empty() || stopping; });
        if (stopping) return grpc::Status::OK;
        // Checked before the pop, so a stream already cancelled leaves the event queued for the
        // next stream. With two streams open, an event goes to whichever takes it first, not to
        // both.
        if (ctx->IsCancelled()) return grpc::Status::CANCELLED;
        if (events.empty()) continue;
        ev = std::move(events.front());
        events.pop_front();
      }
      cv.notify_all();
      if (!writer->Write(ev)) return grpc::Status::CANCELLED;
    }
  }

  // ---- WebSocket side

  void Accept() {
    // The handler starts the next accept itself, without waiting for the handshakes of this
    // connection, so a slow client does not hold up others. An error, such as the acceptor being
    // closed by Stop, ends the chain.
    acceptor.async_accept([this](beast::error_code ec, tcp::socket sock) {
      if (ec) return;  // closed
      int n;
      {
        std::lock_guard lock(mu);
        n = ++accepted;
      }
      beast::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      auto conn = std::make_shared<WsConn>(this, std::move(sock), n, tls.get());
      conn->With([&](auto& ws) {
        ws.binary(true);
        // `ws` lives inside `conn`, so capturing `conn` as well keeps the reference valid across
        // the asynchronous steps. When a step fails, the handlers let go of the last owner and the
        // socket closes with it.
        auto upgrade = [this, conn, &ws] {
          ws.async_accept([this, conn](beast::error_code e) {
            if (!e) Opened(conn);
          });
        };
        if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, TlsWs>) {
          ws.next_layer().async_handshake(ssl::stream_base::server, [upgrade](beast::error_code e) {
            if (!e) upgrade();
          });
        } else {
          upgrade();
        }
      });
      Accept();
    });
  }

  // On the io thread: the connection is registered and served from tasks.
  void Opened(const std::shared_ptr<WsConn>& conn) {
    {
      std::lock_guard lock(mu);
      // Stop may already have copied `conns`; a connection added now would not be closed by it.
      if (stopping) return;
      conns.push_back(conn);
    }
    cv.notify_all();
    {
      std::lock_guard lock(conn->mu);
      conn->reading = true;
    }
    conn->ReadMore();
    if (opts.raw) {
      // The reader blocks in Read and ends when that fails, on a socket error or on Close. No
      // session is made in raw mode, so PingClient fails and GoAway does nothing.
      tasks.Spawn("raw reader", [conn](const base::Context&) {
        char buf[4096];
        while (true) {
          auto n = conn->Read(buf, sizeof buf);
          if (!n) return;
          std::lock_guard lock(conn->fake->mu);
          conn->raw.append(buf, *n);
          conn->fake->cv.notify_all();
        }
      });
      return;
    }
    conn->session =
        bridge::yamux::Session::Start(bridge::yamux::Role::kServer, std::make_unique<ConnTransport>(conn), opts.mux);
    // Every multiplexed stream becomes a connection of its own to the gRPC server: the link
    // carries the stream's bytes, and the server is handed the descriptor at the link's other end.
    // Links stay in `links` until Stop, since a link must live as long as its stream is served.
    tasks.Spawn("accept streams", [this, conn](const base::Context& ctx) {
      while (true) {
        auto stream = conn->session->Accept(ctx);
        if (!stream) return;
        auto link = bridge::StreamLink::Start(std::move(*stream));
        if (!link) return;
        grpc::AddInsecureChannelFromFd(server.get(), (*link)->TakePeerFd());
        std::lock_guard lock(mu);
        conn->links.push_back(std::move(*link));
      }
    });
  }

  std::shared_ptr<WsConn> Newest() {
    std::lock_guard lock(mu);
    for (auto it = conns.rbegin(); it != conns.rend(); ++it) {
      std::lock_guard clock((*it)->mu);
      if (!(*it)->closed) return *it;
    }
    return nullptr;
  }

  // The order matters. Closing connections and sessions unblocks the tasks, and the tasks must be
  // joined before links and sessions are destroyed, because they use both without further checks.
  // The io thread runs until the acceptor is closed, as the socket closes and Await are carried
  // out on it.
  void Stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
    if (go_peer) {
      go_peer->Kill();
      go_peer->Wait();
    }
    std::vector<std::shared_ptr<WsConn>> all;
    {
      std::lock_guard lock(mu);
      all = conns;
    }
    // Sessions end (their readers see the closed sockets) while the io thread still runs.
    for (auto& c : all) {
      c->Close();
      if (c->session) c->session->Close();
    }
    tasks.Cancel();
    tasks.Join();
    // A deadline of now cancels calls still running instead of waiting for them.
    if (server) server->Shutdown(std::chrono::system_clock::now());
    for (auto& c : all) {
      c->links.clear();
      c->session.reset();
    }
    // Closed on the io thread because the accept handler uses the acceptor there.
    Await<bool>(ioc, [&](auto done) {
      beast::error_code ec;
      acceptor.close(ec);
      done(true);
    });
    work.reset();
    ioc.stop();
    io.Join();
    if (server) server->Wait();
    if (!cert_file.empty()) std::filesystem::remove(cert_file);
  }

  // Kept apart from `tasks`, because Stop joins the tasks while the io thread still has to run.
  base::TaskGroup io{"fake bridge io"};
};

// ---- WsConn

base::Result<size_t> WsConn::Read(char* buf, size_t size) {
  {
    std::unique_lock lock(fake->mu);
    // While frozen, the multiplexer gets no bytes, though ReadMore goes on filling the inbox up to
    // its limit. Close lifts the wait too, so a frozen bridge can still be stopped.
    fake->cv.wait(lock, [&] {
      std::lock_guard clock(mu);
      return !fake->frozen || closed;
    });
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return !inbox.empty() || read_err || closed; });
  // Close discards what is still queued, whereas after a read error the queued bytes are handed
  // out first and the error follows.
  if (closed) return base::Fail("closed");
  if (inbox.empty()) return base::Fail(*read_err);
  std::string& front = inbox.front();
  const size_t n = std::min(size, front.size() - inbox_off);
  std::copy_n(front.data() + inbox_off, n, buf);
  inbox_off += n;
  if (inbox_off == front.size()) {
    inbox_bytes -= front.size();
    inbox.pop_front();
    inbox_off = 0;
  }
  // ReadMore pauses once kReadAhead bytes are unread; the reader that brings the count below that
  // starts it again. Setting the flag before posting keeps a second Read from posting another.
  if (!reading && !read_err && inbox_bytes < kReadAhead) {
    reading = true;
    asio::post(fake->ioc, [self = shared_from_this()] { self->ReadMore(); });
  }
  return n;
}

// On the io thread, with `reading` set.
void WsConn::ReadMore() {
  // One buffer is enough because one read is outstanding at a time. A read may start at 1,048,575
  // unread bytes and add 65,536, so the inbox can reach 1,114,111 bytes.
  read_buf.resize(64 * 1024);
  With([&](auto& ws) {
    ws.async_read_some(asio::buffer(read_buf), [self = shared_from_this()](beast::error_code ec, size_t n) {
      bool more = false;
      {
        std::lock_guard lock(self->mu);
        if (ec) {
          self->read_err = ec.message();
          self->reading = false;
        } else {
          // An empty message can complete with n = 0. Queuing it would wake Read and make it
          // return 0 bytes.
          if (n > 0) self->inbox.push_back(self->read_buf.substr(0, n));
          self->inbox_bytes += n;
          more = self->inbox_bytes < kReadAhead && !self->closed;
          self->reading = more;
        }
      }
      self->cv.notify_all();
      self->fake->cv.notify_all();
      if (more) self->ReadMore();
    });
  });
}

// Success means the message was copied to the queue, not that it was sent. The queue has no limit,
// so this does not block on a slow client.
base::Status WsConn::WriteMessage(std::string_view bytes) {
  std::lock_guard lock(mu);
  if (closed) return base::Fail("closed");
  if (write_err) return base::Fail(*write_err);
  outbox.emplace_back(bytes);
  if (!writing) {
    writing = true;
    asio::post(fake->ioc, [self = shared_from_this()] { self->WriteNext(); });
  }
  return base::Ok();
}

// On the io thread, with `writing` set.
void WsConn::WriteNext() {
  const std::string* front;
  {
    std::lock_guard lock(mu);
    if (outbox.empty() || write_err || closed) {
      writing = false;
      return;
    }
    // The pointer is used after the lock is released. That holds because appending to a deque
    // leaves its elements in place, and the front is popped only when this write completes.
    front = &outbox.front();
  }
  With([&](auto& ws) {
    ws.async_write(asio::buffer(*front), [self = shared_from_this()](beast::error_code ec, size_t) {
      {
        std::lock_guard lock(self->mu);
        self->outbox.pop_front();
        if (ec) self->write_err = ec.message();
      }
      self->WriteNext();
    });
  });
}

// With split 4, ten bytes go out as messages of 4, 4 and 2; with empty_messages an empty one
// precedes each, six in all. A split of 0 sends everything as one message. The loop runs at least
// once, so empty input still sends a message.
base::Status WsConn::Write(std::string_view bytes) {
  const size_t piece = fake->opts.split > 0 ? fake->opts.split : bytes.size();
  do {
    if (fake->opts.empty_messages) {
      if (auto st = WriteMessage({}); !st) return st;
    }
    const size_t n = std::min(piece, bytes.size());
    if (auto st = WriteMessage(bytes.substr(0, n)); !st) return st;
    bytes.remove_prefix(n);
  } while (!bytes.empty());
  return base::Ok();
}

// Only the first call acts. Both condition variables are notified because Read may be waiting on
// either. The socket is closed on the io thread, where its operations run, and without a WebSocket
// close frame; messages still queued are not sent.
void WsConn::Close() {
  {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
  }
  cv.notify_all();
  fake->cv.notify_all();
  asio::post(fake->ioc, [self = shared_from_this()] {
    beast::error_code ec;
    self->With([&](auto& ws) {
      auto& sock = beast::get_lowest_layer(ws).socket();
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
    });
  });
}

// ---- FakeBridge

FakeBridge::FakeBridge(FakeBridgeOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(opts);
  grpc::ServerBuilder builder;
  // Impl derives from grpc::Service twice, once through each service, so the cast picks which base
  // is registered.
  builder.RegisterService(static_cast<pb::BridgeService::Service*>(impl_.get()));
  builder.RegisterService(static_cast<pb::ChatService::Service*>(impl_.get()));
  builder.SetMaxReceiveMessageSize(-1);
  // Without a listening port the server is reached just through the descriptors given to it by
  // "accept streams". Port 0 lets the system choose, and BuildAndStart writes the choice to
  // grpc_port.
  if (impl_->opts.go_peer || impl_->opts.grpc_tcp) {
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &impl_->grpc_port);
  }
  impl_->server = builder.BuildAndStart();
  if (!impl_->server) throw std::runtime_error("fake bridge: the grpc server did not start");

  if (impl_->opts.go_peer) {
    if (!GoPeerAvailable()) throw std::runtime_error("fake bridge: the Go peer was not built");
    // The peer prints its port on its first line of output.
    auto port_line = std::make_shared<std::promise<std::string>>();
    // Output may arrive in pieces: "54" and then "321\n" give port 54321. Chunks after the first
    // newline are ignored, as setting the promise twice would throw. Both objects are shared
    // because the callback outlives this constructor.
    auto got = std::make_shared<std::string>();
    platform::ProcessOptions po;
    po.args = {QV_YAMUX_PEER, fmt::format("127.0.0.1:{}", impl_->grpc_port)};
    po.stdin_mode = platform::StdinMode::kPipe;  // the peer ends when its input does
    po.on_stdout = [port_line, got](std::string_view chunk) {
      if (got->find('\n') != std::string::npos) return;
      got->append(chunk);
      if (auto nl = got->find('\n'); nl != std::string::npos) port_line->set_value(got->substr(0, nl));
    };
    po.on_stderr = [](std::string_view) {};
    auto proc = platform::Process::Start(base::Context::Background(), std::move(po));
    if (!proc) throw std::runtime_error("fake bridge: " + proc.error().message());
    impl_->go_peer = std::move(*proc);
    auto fut = port_line->get_future();
    if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      throw std::runtime_error("fake bridge: the Go peer did not say its port");
    }
    impl_->port = static_cast<uint16_t>(std::stoi(fut.get()));
    impl_->io.Spawn("io", [raw = impl_.get()](const base::Context&) { raw->ioc.run(); });
    return;
  }

  if (impl_->opts.tls) {
    TestCertificate cert = MakeCertificate();
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(cert.cert));
    impl_->tls->use_private_key(asio::buffer(cert.key), ssl::context::pem);
    // The process id and this counter keep file names apart between test processes and between
    // bridges in one process.
    static std::atomic<int> files{0};
    impl_->cert_file = (std::filesystem::temp_directory_path() /
                        fmt::format("qv-fake-bridge-{}-{}.pem", ::getpid(), files++)).string();
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the client can open it. The key is not written.
    std::ofstream(impl_->cert_file) << cert.cert;
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // The port is already bound and listening, and the first accept is started before the io thread
  // exists, so nothing here races with it.
  impl_->Accept();
  impl_->io.Spawn("io", [raw = impl_.get()](const base::Context&) { raw->ioc.run(); });
}

FakeBridge::~FakeBridge() { impl_->Stop(); }

std::string FakeBridge::url() const {
  // The certificate names "localhost" alone, so a client that checks the host name would refuse
  // 127.0.0.1.
  if (impl_->tls) return fmt::format("wss://localhost:{}/bridge", impl_->port);
  return fmt::format("ws://127.0.0.1:{}/bridge", impl_->port);
}

std::string FakeBridge::cert_file() const { return impl_->cert_file; }

std::string FakeBridge::grpc_address() const {
  return impl_->grpc_port > 0 ? fmt::format("127.0.0.1:{}", impl_->grpc_port) : std::string();
}

void FakeBridge::ScriptHandshakes(std::vector<HandshakeReply> replies) {
  std::lock_guard lock(impl_->mu);
  // Replaces replies not yet used instead of adding to them.
  impl_->handshakes.assign(replies.begin(), replies.end());
}

void FakeBridge::Push(const pb::BridgeEvent& event) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->events.push_back(event);
  }
  impl_->cv.notify_all();
}

size_t FakeBridge::Pending() const {
  std::lock_guard lock(impl_->mu);
  return impl_->events.size();
}

std::vector<BridgeCall> FakeBridge::Calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

std::vector<BridgeCall> FakeBridge::Calls(std::string_view method) const {
  std::vector<BridgeCall> out;
  for (auto& c : Calls()) {
    if (c.method == method) out.push_back(std::move(c));
  }
  return out;
}

bool FakeBridge::WaitForCalls(std::string_view method, size_t n, milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // Counts calls since the bridge started, not since this wait began: after one handshake, waiting
  // for the next needs n = 2.
  return impl_->cv.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(impl_->calls.begin(), impl_->calls.end(),
                                             [&](const BridgeCall& c) { return c.method == method; })) >= n;
  });
}

int FakeBridge::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

int FakeBridge::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  int open = 0;
  for (auto& c : impl_->conns) {
    std::lock_guard clock(c->mu);
    // `closed` is set by Close on this side. A connection the client ended counts as open until
    // its session, DropAll or Stop closes it.
    open += c->closed ? 0 : 1;
  }
  return open;
}

bool FakeBridge::WaitForConnections(int n, milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // Closed connections stay in `conns`, so n is a running total: after a drop, wait for 2 to see
  // the client's first reconnect.
  return impl_->cv.wait_for(lock, timeout, [&] { return static_cast<int>(impl_->conns.size()) >= n; });
}

bool FakeBridge::WaitForNoConnections(milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls, because `closed` is under each connection's own mutex and not under Impl::mu. A timeout
  // of zero returns false without looking.
  while (std::chrono::steady_clock::now() < deadline) {
    if (OpenConnections() == 0) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

base::Result<std::chrono::microseconds> FakeBridge::PingClient() {
  auto c = impl_->Newest();
  if (!c || !c->session) return base::Fail("no connection");
  return c->session->Ping();
}

void FakeBridge::GoAway(uint32_t code) {
  if (auto c = impl_->Newest(); c && c->session) c->session->GoAway(code);
}

void FakeBridge::Freeze(bool frozen) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->frozen = frozen;
  }
  impl_->cv.notify_all();
}

void FakeBridge::DropAll() {
  // Closes from a copy, without holding Impl::mu, because a reader in WsConn::Read needs that
  // mutex to notice the close.
  std::vector<std::shared_ptr<WsConn>> all;
  {
    std::lock_guard lock(impl_->mu);
    all = impl_->conns;
  }
  for (auto& c : all) {
    c->Close();
    if (c->session) c->session->Close();
  }
}

std::string FakeBridge::ReceivedRaw() const {
  std::lock_guard lock(impl_->mu);
  // Takes the latest connection even if it is closed, unlike Newest, so the bytes can still be
  // examined after a drop.
  return impl_->conns.empty() ? std::string() : impl_->conns.back()->raw;
}

bool FakeBridge::WaitForRaw(size_t bytes, milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout,
                            [&] { return !impl_->conns.empty() && impl_->conns.back()->raw.size() >= bytes; });
}

base::Status FakeBridge::SendRaw(const std::vector<std::string>& messages) {
  auto c = impl_->Newest();
  if (!c) return base::Fail("no connection");
  for (const auto& m : messages) {
    // Goes straight to WriteMessage, so each string is one WebSocket message whatever `split` and
    // `empty_messages` say. Ok means all were queued.
    if (auto st = c->WriteMessage(m); !st) return st;
  }
  return base::Ok();
}

}  // namespace quorvane::test
