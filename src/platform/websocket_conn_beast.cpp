// The WebSocket client connection on Boost.Beast, plain or over TLS. Each connection
// runs one io_context on a task of its own; callers post operations to it and wait for
// their completion, so one read and one write can be under way at the same time, which
// the WebSocket stream allows.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <utility>

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "base/task_group.hpp"
#include "platform/http_client.hpp"
#include "platform/websocket_conn.hpp"

namespace quorvane::platform::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct Conn::Impl {
  virtual ~Impl() = default;
  virtual base::Result<size_t> ReadSome(char* buf, size_t size, bool& message_end) = 0;
  virtual base::Status Write(std::string_view bytes, bool text) = 0;
  virtual void Close() = 0;
  virtual void CloseWith(uint16_t code, std::string_view reason, std::chrono::milliseconds wait) = 0;
  virtual std::pair<uint16_t, std::string> CloseFrame() const = 0;
};

namespace {

// Posts `start(done)` to the io thread and waits until `done(value)` is called there.
template <class T, class Start>
T Await(asio::io_context& ioc, Start&& start) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::post(ioc, [&] { start([&p](T v) { p.set_value(std::move(v)); }); });
  return f.get();
}

std::string Unbracket(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// What the error means for a user: certificate failures say why.
std::string TlsErrorText(const beast::error_code& ec, SSL* ssl) {
  if (ssl) {
    long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) return fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(v));
  }
  return ec.message();
}

template <class Next>
class StreamConn final : public Conn::Impl {
 public:
  // Plain: the WebSocket stream over TCP.
  StreamConn() requires std::is_same_v<Next, beast::tcp_stream> : ws_(ioc_) { Run(); }
  // TLS: the stream over an SSL stream over TCP, with trusted roots of its own, read
  // afresh for every connection.
  StreamConn() requires(!std::is_same_v<Next, beast::tcp_stream>) : tls_(NewTlsContext()), ws_(ioc_, *tls_) { Run(); }

  ~StreamConn() override {
    Close();
    // Operations still queued complete (with errors) before the thread stops.
    work_.reset();
    tasks_.Join();
  }

  // Opens the connection; `cancelled` says whether the dial's context ended meanwhile.
  base::Status Open(const http::Address& a, const ConnOptions& opts, const std::function<bool()>& cancelled) {
    ws_.read_message_max(opts.max_message);
    const std::string host = Unbracket(a.host);
    auto step_failed = [&](std::string what) -> base::Status {
      if (cancelled()) return base::Fail("cancelled");
      return base::Fail(std::move(what));
    };

    using Resolved = std::pair<beast::error_code, tcp::resolver::results_type>;
    auto resolved = Await<Resolved>(ioc_, [&](auto done) {
      resolver_.async_resolve(host, a.port, [done](beast::error_code ec, tcp::resolver::results_type r) {
        done({ec, std::move(r)});
      });
    });
    if (resolved.first) return step_failed(fmt::format("dial {}: {}", a.host_port, resolved.first.message()));

    auto connected = Await<beast::error_code>(ioc_, [&](auto done) {
      beast::get_lowest_layer(ws_).async_connect(resolved.second,
                                                 [done](beast::error_code ec, const tcp::endpoint&) { done(ec); });
    });
    if (connected) return step_failed(fmt::format("dial {}: {}", a.host_port, connected.message()));
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);

    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
      auto& tls = ws_.next_layer();
      // SNI names the host; the certificate must name it too (or its address).
      if (!SSL_set_tlsext_host_name(tls.native_handle(), host.c_str())) {
        return base::Fail(fmt::format("tls handshake: cannot set the server name {}", host));
      }
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(host));
      auto shaken = Await<beast::error_code>(ioc_, [&](auto done) {
        tls.async_handshake(ssl::stream_base::client, [done](beast::error_code ec) { done(ec); });
      });
      if (shaken) return step_failed("tls handshake: " + TlsErrorText(shaken, tls.native_handle()));
    }

    websocket::response_type res;
    const std::string target = a.query.empty() ? a.path : a.path + "?" + a.query;
    auto upgraded = Await<beast::error_code>(ioc_, [&](auto done) {
      ws_.async_handshake(res, a.host_port, target, [done](beast::error_code ec) { done(ec); });
    });
    if (upgraded) {
      if (upgraded == websocket::error::upgrade_declined) {
        return step_failed(fmt::format("websocket handshake: {} {}", res.result_int(), std::string(res.reason())));
      }
      return step_failed("websocket handshake: " + upgraded.message());
    }
    Await<bool>(ioc_, [&](auto done) {
      beast::get_lowest_layer(ws_).expires_never();
      ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
      ws_.binary(true);
      {
        std::lock_guard lock(mu_);
        reading_ = true;
      }
      ReadMore();
      done(true);
    });
    return base::Ok();
  }

  // Ends the dial's operations from the io thread (the dial's context ended).
  void Abort() {
    asio::post(ioc_, [this] {
      resolver_.cancel();
      CloseSocket();
    });
  }

  base::Result<size_t> ReadSome(char* buf, size_t size, bool& message_end) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !inbox_.empty() || read_err_ || closed_; });
    if (closed_) return base::Fail("websocket: connection closed");
    if (inbox_.empty()) return base::Fail(*read_err_);
    Piece& front = inbox_.front();
    const size_t n = std::min(size, front.bytes.size() - front.off);
    std::copy_n(front.bytes.data() + front.off, n, buf);
    front.off += n;
    message_end = false;
    if (front.off == front.bytes.size()) {
      message_end = front.end;
      inbox_bytes_ -= front.bytes.size();
      inbox_.pop_front();
    }
    if (!reading_ && !read_err_ && inbox_bytes_ < kReadAhead) {
      reading_ = true;
      asio::post(ioc_, [this] { ReadMore(); });
    }
    return n;
  }

  base::Status Write(std::string_view bytes, bool text) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return outbox_bytes_ < kWriteBehind || write_err_ || closed_ || close_.requested; });
    if (closed_ || close_.requested) return base::Fail("websocket: connection closed");
    if (write_err_) return base::Fail(*write_err_);
    outbox_.push_back({std::string(bytes), text});
    outbox_bytes_ += bytes.size();
    if (!writing_) {
      writing_ = true;
      asio::post(ioc_, [this] { WriteNext(); });
    }
    return base::Ok();
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    cv_.notify_all();
    asio::post(ioc_, [this] { CloseSocket(); });
  }

  void CloseWith(uint16_t code, std::string_view reason, std::chrono::milliseconds wait) override {
    {
      std::unique_lock lock(mu_);
      if (closed_ || close_.requested) return;
      close_.requested = true;
      close_.code = code;
      close_.reason = std::string(reason);
      const bool start = !writing_;
      writing_ = true;
      if (start) asio::post(ioc_, [this] { WriteNext(); });
      cv_.notify_all();
      // The answer ends the read with the close; a read error of any kind ends the wait.
      cv_.wait_for(lock, wait, [&] { return close_.done || read_err_.has_value() || closed_; });
    }
    Close();
  }

  std::pair<uint16_t, std::string> CloseFrame() const override {
    std::lock_guard lock(mu_);
    return {close_.server_code, close_.server_reason};
  }

 private:
  // Incoming bytes are read ahead of the reader, up to kReadAhead unread; writes are
  // queued, up to kWriteBehind unwritten, and go out in order on the io thread. Neither
  // side waits for the other thread on every call.
  static constexpr size_t kReadAhead = 1 << 20;
  static constexpr size_t kWriteBehind = 1 << 20;
  static constexpr size_t kReadChunk = 64 * 1024;

  struct Piece {
    std::string bytes;
    size_t off = 0;
    bool end = false;  // the last bytes of their message
  };

  // On the io thread, with reading_ set: reads once, then again while there is room.
  void ReadMore() {
    read_buf_.resize(kReadChunk);
    ws_.async_read_some(asio::buffer(read_buf_), [this](beast::error_code ec, size_t n) {
      bool more = false;
      {
        std::lock_guard lock(mu_);
        if (ec) {
          read_err_ = ErrorText("read", ec);
          reading_ = false;
          if (ec == websocket::error::closed) {
            close_.server_code = static_cast<uint16_t>(ws_.reason().code);
            close_.server_reason = std::string(ws_.reason().reason.c_str());
          }
        } else {
          inbox_.push_back({read_buf_.substr(0, n), 0, ws_.is_message_done()});
          inbox_bytes_ += n;
          more = inbox_bytes_ < kReadAhead && !closed_;
          reading_ = more;
        }
      }
      cv_.notify_all();
      if (more) ReadMore();
    });
  }

  // On the io thread, with writing_ set: writes the queue's messages one by one.
  // A requested close goes out once the queue is empty, and writing ends there.
  void WriteNext() {
    const Out* front;
    std::optional<websocket::close_reason> closing;
    {
      std::lock_guard lock(mu_);
      if (outbox_.empty() || write_err_ || closed_) {
        if (close_.requested && !close_.sent && !closed_) {
          close_.sent = true;
          closing.emplace(static_cast<websocket::close_code>(close_.code), close_.reason);
        } else {
          writing_ = false;
          return;
        }
      }
      front = closing ? nullptr : &outbox_.front();  // deque elements stay put while others are added
    }
    if (closing) {
      ws_.async_close(*closing, [this](beast::error_code) {
        std::lock_guard l(mu_);
        close_.done = true;
        cv_.notify_all();
      });
      return;
    }
    ws_.text(front->text);
    ws_.async_write(asio::buffer(front->bytes), [this](beast::error_code ec, size_t) {
      {
        std::lock_guard lock(mu_);
        outbox_bytes_ -= outbox_.front().bytes.size();
        outbox_.pop_front();
        if (ec) {
          write_err_ = ErrorText("write", ec);
          outbox_.clear();
          outbox_bytes_ = 0;
        }
      }
      cv_.notify_all();
      WriteNext();
    });
  }

  void Run() {
    tasks_.Spawn("io", [this](const base::Context&) { ioc_.run(); });
  }

  std::string ErrorText(std::string_view op, const beast::error_code& ec) const {
    if (ec == websocket::error::closed || ec == asio::error::operation_aborted) {
      return "websocket: connection closed";
    }
    if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == ssl::error::stream_truncated) {
      return "websocket: connection closed by peer";
    }
    return fmt::format("websocket {}: {}", op, ec.message());
  }

  // On the io thread.
  void CloseSocket() {
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  static std::unique_ptr<ssl::context> NewTlsContext() {
    auto c = std::make_unique<ssl::context>(ssl::context::tls_client);
    c->set_default_verify_paths();
    c->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    return c;
  }

  asio::io_context ioc_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(ioc_)};
  tcp::resolver resolver_{ioc_};
  std::unique_ptr<ssl::context> tls_;  // TLS only
  websocket::stream<Next> ws_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Piece> inbox_;
  size_t inbox_bytes_ = 0;
  bool reading_ = false;
  std::optional<std::string> read_err_;
  std::string read_buf_;  // io thread only
  struct Out {
    std::string bytes;
    bool text = false;
  };
  std::deque<Out> outbox_;
  size_t outbox_bytes_ = 0;
  bool writing_ = false;
  std::optional<std::string> write_err_;
  bool closed_ = false;
  struct {
    bool requested = false;
    bool sent = false;
    bool done = false;
    uint16_t code = 0;
    std::string reason;
    uint16_t server_code = 0;  // the server's close frame
    std::string server_reason;
  } close_;
  base::TaskGroup tasks_{"websocket connection"};
};

using PlainConn = StreamConn<beast::tcp_stream>;
// The SSL stream is Asio's own: with Beast's wrapper clang 16 finds two equal
// `async_teardown` overloads and refuses the WebSocket stream over it.
using TlsConn = StreamConn<ssl::stream<beast::tcp_stream>>;

// Lets the dial's cancellation reach a connection that may be gone by then.
struct AbortHook {
  std::mutex mu;
  std::function<void()> abort;
};

template <class C, class... A>
base::Result<std::unique_ptr<Conn::Impl>> DialWith(const base::Context& ctx, const http::Address& a,
                                                   const ConnOptions& opts, A&&... args) {
  auto conn = std::make_unique<C>(std::forward<A>(args)...);
  auto [dial_ctx, cancel] = base::WithTimeout(ctx, opts.handshake_timeout);
  auto hook = std::make_shared<AbortHook>();
  hook->abort = [c = conn.get()] { c->Abort(); };
  uint64_t id = dial_ctx.OnDone([hook] {
    std::lock_guard lock(hook->mu);
    if (hook->abort) hook->abort();
  });
  auto st = conn->Open(a, opts, [&] { return dial_ctx.Done(); });
  const bool ended = dial_ctx.Done();
  dial_ctx.RemoveOnDone(id);
  {
    std::lock_guard lock(hook->mu);
    hook->abort = nullptr;
  }
  cancel();
  if (!st) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    if (ended) {
      const auto ms = opts.handshake_timeout.count();
      return base::Fail(base::Errorf("dial {}: opening handshake timed out after {}", a.host_port,
                                     ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms)));
    }
    return base::Fail(st.error());
  }
  return std::unique_ptr<Conn::Impl>(std::move(conn));
}

}  // namespace

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() = default;

base::Result<std::unique_ptr<Conn>> Conn::Dial(const base::Context& ctx, std::string_view url, ConnOptions opts) {
  if (auto st = ctx.Check(); !st) return base::Fail(st.error());
  auto a = http::ParseAddress(url);
  if (!a) return base::Fail(a.error());
  base::Result<std::unique_ptr<Impl>> impl = base::Fail("unreachable");
  if (a->scheme == "ws") {
    impl = DialWith<PlainConn>(ctx, *a, opts);
  } else if (a->scheme == "wss") {
    impl = DialWith<TlsConn>(ctx, *a, opts);
  } else {
    return base::Fail(base::Errorf("unsupported scheme \"{}\" (want ws or wss)", a->scheme));
  }
  if (!impl) return base::Fail(impl.error());
  return std::unique_ptr<Conn>(new Conn(std::move(*impl)));
}

base::Result<size_t> Conn::ReadSome(char* buf, size_t size, bool& message_end) {
  return impl_->ReadSome(buf, size, message_end);
}

base::Status Conn::WriteBinary(std::string_view bytes) { return impl_->Write(bytes, false); }

base::Status Conn::WriteText(std::string_view text) { return impl_->Write(text, true); }

void Conn::Close() { impl_->Close(); }

void Conn::CloseWith(uint16_t code, std::string_view reason, std::chrono::milliseconds wait) {
  impl_->CloseWith(code, reason, wait);
}

uint16_t Conn::CloseCode() const { return impl_->CloseFrame().first; }

std::string Conn::CloseReason() const { return impl_->CloseFrame().second; }

}  // namespace quorvane::platform::ws
