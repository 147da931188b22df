// The forwarding proxy (forward_proxy.hpp) on Boost.Asio: one io_context on a thread of
// its own carries every connection's bytes; the judge runs on a second thread, taking the
// connections in the order their heads arrived, and hands each verdict back to the io
// thread. Nothing of a connection runs anywhere else, so a connection needs no lock.
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>

#include <boost/asio.hpp>
#include <fmt/core.h>

#include "base/log.hpp"
#include "base/task_group.hpp"
#include "platform/forward_proxy.hpp"

namespace quorvane::platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kRelayBuffer = 64 * 1024;

constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
constexpr std::string_view kRefused = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string TargetText(const ProxyTarget& t) {
  return t.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", t.host, t.port)
                                               : fmt::format("{}:{}", t.host, t.port);
}

}  // namespace

struct ForwardProxy::Impl {
  class Connection;

  Impl(const base::Context& ctx, ProxyJudge j) : judge(std::move(j)), tasks("forward proxy", ctx) {}

  asio::io_context io;
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  ProxyJudge judge;
  std::atomic<bool> stopping{false};
  // Heads waiting for the judge, oldest first.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::shared_ptr<Connection>, ProxyTarget>> waiting;
  // Every connection, for Stop (only the io thread touches it).
  std::list<std::weak_ptr<Connection>> connections;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  base::TaskGroup tasks;

  void Accept();
  void JudgeLoop(const base::Context& ctx);
  void Enqueue(std::shared_ptr<Connection> c, ProxyTarget target) {
    std::lock_guard lock(mu);
    waiting.emplace_back(std::move(c), std::move(target));
    cv.notify_all();
  }
};

// One connection from the browser and, once judged, the one it goes on to.
class ForwardProxy::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Impl& proxy, tcp::socket client) : proxy_(proxy), client_(std::move(client)), upstream_(proxy.io) {}

  void Start() { ReadHead(); }

  // The judge's word, on the io thread.
  void Judged(base::Result<std::vector<std::string>> verdict) {
    if (closed_) return;
    if (!verdict) {
      base::log::Debugf("proxy: {} refused: {}", TargetText(head_.target), verdict.error().message());
      Answer(kRefused);
      return;
    }
    std::vector<tcp::endpoint> endpoints;
    for (const auto& a : *verdict) {
      boost::system::error_code ec;
      auto address = asio::ip::make_address(a, ec);
      if (!ec) endpoints.emplace_back(address, head_.target.port);
    }
    if (endpoints.empty()) {
      Answer(kRefused);
      return;
    }
    asio::async_connect(upstream_, endpoints,
                        [self = shared_from_this()](const boost::system::error_code& ec, const tcp::endpoint&) {
                          self->Connected(ec);
                        });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    client_.close(ec);
    upstream_.close(ec);
  }

 private:
  void ReadHead() {
    client_.async_read_some(asio::buffer(in_), [self = shared_from_this()](const boost::system::error_code& ec,
                                                                           size_t n) {
      if (ec || self->closed_) return self->Close();
      self->head_bytes_.append(self->in_.data(), n);
      auto parsed = proxy::ParseRequestHead(self->head_bytes_);
      if (!parsed) {
        base::log::Debugf("proxy: {}", parsed.error().message());
        return self->Answer(kBadRequest);
      }
      if (!*parsed) return self->ReadHead();
      self->head_ = std::move(**parsed);
      self->early_ = self->head_bytes_.substr(self->head_.size);
      self->head_bytes_.clear();
      self->proxy_.Enqueue(self, self->head_.target);
    });
  }

  void Connected(const boost::system::error_code& ec) {
    if (closed_) return;
    if (ec) {
      base::log::Debugf("proxy: {} not reached: {}", TargetText(head_.target), ec.message());
      if (head_.tunnel) return Answer(kBadGateway);
      return Close();
    }
    boost::system::error_code ignored;
    client_.set_option(tcp::no_delay(true), ignored);
    upstream_.set_option(tcp::no_delay(true), ignored);
    if (head_.tunnel) {
      auto first = std::make_shared<std::string>(kEstablished);
      asio::async_write(client_, asio::buffer(*first),
                        [self = shared_from_this(), first](const boost::system::error_code& e, size_t) {
                          if (e) return self->Close();
                          self->SendEarlyThenRelay(std::string());
                        });
      return;
    }
    rewriting_ = true;
    SendEarlyThenRelay(std::move(head_.forward));
  }

  // The forwarded head (a plain request) and what the browser sent after its head go on
  // first; then both directions relay.
  void SendEarlyThenRelay(std::string head) {
    auto first = std::make_shared<std::string>(std::move(head) + early_);
    early_.clear();
    auto relay = [self = shared_from_this()] {
      self->Pump(/*from_client=*/true);
      self->Pump(/*from_client=*/false);
    };
    if (first->empty()) return relay();
    asio::async_write(upstream_, asio::buffer(*first),
                      [self = shared_from_this(), first, relay](const boost::system::error_code& e, size_t) {
                        if (e) return self->Close();
                        relay();
                      });
  }

  void Pump(bool from_client) {
    tcp::socket& from = from_client ? client_ : upstream_;
    auto& buf = from_client ? up_buf_ : down_buf_;
    from.async_read_some(asio::buffer(buf), [self = shared_from_this(), from_client](
                                                const boost::system::error_code& ec, size_t n) {
      if (self->closed_) return;
      tcp::socket& to = from_client ? self->upstream_ : self->client_;
      if (ec == asio::error::eof) {
        if (!from_client && !self->pending_.empty()) {
          // An answer that ended inside its head goes as it came.
          auto rest = std::make_shared<std::string>(std::move(self->pending_));
          asio::async_write(to, asio::buffer(*rest), [self, rest](const boost::system::error_code&, size_t) {
            self->Finished(/*from_client=*/false);
          });
          return;
        }
        return self->Finished(from_client);
      }
      if (ec) return self->Close();
      auto& buf = from_client ? self->up_buf_ : self->down_buf_;
      auto out = std::make_shared<std::string>(
          !from_client && self->rewriting_ ? self->Rewrite(std::string_view(buf.data(), n))
                                           : std::string(buf.data(), n));
      if (out->empty()) return self->Pump(from_client);
      asio::async_write(to, asio::buffer(*out),
                        [self, out, from_client](const boost::system::error_code& e, size_t) {
                          if (e) return self->Close();
                          self->Pump(from_client);
                        });
    });
  }

  // The answer's bytes as the browser gets them: its heads (an informational one and the
  // final one) rewritten, the rest as it comes.
  std::string Rewrite(std::string_view bytes) {
    pending_.append(bytes);
    std::string out;
    while (rewriting_) {
      auto length = proxy::HeadLength(pending_);
      if (!length) {
        if (pending_.size() < proxy::kMaxHead) return out;
        rewriting_ = false;  // no head an HTTP client could read either
        break;
      }
      auto head = proxy::RewriteResponseHead(std::string_view(pending_).substr(0, *length));
      out += head.text;
      pending_.erase(0, *length);
      rewriting_ = head.interim;
    }
    out += pending_;
    pending_.clear();
    return out;
  }

  // One direction reached its end: the other side is told, and the connection closes once
  // both have.
  void Finished(bool from_client) {
    boost::system::error_code ignored;
    (from_client ? upstream_ : client_).shutdown(tcp::socket::shutdown_send, ignored);
    if (++ended_ == 2) Close();
  }

  // Answers the browser itself and ends the connection; what the browser still sends is
  // read and dropped, so that the answer is not cut off by a reset.
  void Answer(std::string_view text) {
    auto reply = std::make_shared<std::string>(text);
    asio::async_write(client_, asio::buffer(*reply), [self = shared_from_this(), reply](
                                                         const boost::system::error_code& ec, size_t) {
      if (ec) return self->Close();
      boost::system::error_code ignored;
      self->client_.shutdown(tcp::socket::shutdown_send, ignored);
      self->Drain();
    });
  }

  void Drain() {
    client_.async_read_some(asio::buffer(in_), [self = shared_from_this()](const boost::system::error_code& ec,
                                                                           size_t) {
      if (ec || self->closed_) return self->Close();
      self->Drain();
    });
  }

  Impl& proxy_;
  tcp::socket client_;
  tcp::socket upstream_;
  bool closed_ = false;
  std::array<char, 16 * 1024> in_{};
  std::string head_bytes_;
  proxy::RequestHead head_;
  std::string early_;      // what the browser sent after its head, before the verdict
  bool rewriting_ = false; // the answer's head is still to come
  std::string pending_;    // the part of the answer's head read so far
  int ended_ = 0;
  std::array<char, kRelayBuffer> up_buf_{};
  std::array<char, kRelayBuffer> down_buf_{};
};

void ForwardProxy::Impl::Accept() {
  acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
    if (stopping) return;
    if (!ec) {
      auto c = std::make_shared<Connection>(*this, std::move(socket));
      connections.remove_if([](const std::weak_ptr<Connection>& w) { return w.expired(); });
      connections.push_back(c);
      c->Start();
    } else if (ec == asio::error::operation_aborted) {
      return;
    }
    Accept();
  });
}

void ForwardProxy::Impl::JudgeLoop(const base::Context& ctx) {
  uint64_t hook = ctx.OnDone([this] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  for (;;) {
    std::pair<std::shared_ptr<Connection>, ProxyTarget> next;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !waiting.empty() || ctx.Done(); });
      if (ctx.Done()) break;
      next = std::move(waiting.front());
      waiting.pop_front();
    }
    auto verdict = ctx.Done() ? base::Result<std::vector<std::string>>(base::Fail(base::CanceledError()))
                   : judge   ? judge(ctx, next.second)
                             : base::Result<std::vector<std::string>>(base::Fail("no judge"));
    asio::post(io, [c = std::move(next.first), verdict = std::move(verdict)]() mutable {
      c->Judged(std::move(verdict));
    });
  }
  ctx.RemoveOnDone(hook);
}

ForwardProxy::ForwardProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ForwardProxy::~ForwardProxy() { Stop(); }

uint16_t ForwardProxy::Port() const { return impl_->port; }

base::Result<std::unique_ptr<ForwardProxy>> ForwardProxy::Start(const base::Context& ctx, ProxyJudge judge) {
  auto impl = std::make_unique<Impl>(ctx, std::move(judge));
  boost::system::error_code ec;
  const tcp::endpoint where(asio::ip::address_v4::loopback(), 0);
  impl->acceptor.open(where.protocol(), ec);
  if (!ec) impl->acceptor.bind(where, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail(base::Errorf("proxy: cannot listen on 127.0.0.1: {}", ec.message()));
  impl->port = impl->acceptor.local_endpoint().port();
  impl->keep_running.emplace(asio::make_work_guard(impl->io));
  impl->Accept();
  Impl* raw = impl.get();
  raw->tasks.Spawn("io", [raw](const base::Context&) { raw->io.run(); });
  raw->tasks.Spawn("judge", [raw](const base::Context& c) { raw->JudgeLoop(c); });
  return std::unique_ptr<ForwardProxy>(new ForwardProxy(std::move(impl)));
}

void ForwardProxy::Stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  Impl* raw = impl_.get();
  // The judge's context ends first, so a question still open returns.
  raw->tasks.Cancel();
  asio::post(raw->io, [raw] {
    boost::system::error_code ec;
    raw->acceptor.close(ec);
    for (auto& w : raw->connections) {
      if (auto c = w.lock()) c->Close();
    }
    raw->connections.clear();
    raw->keep_running.reset();
  });
  raw->tasks.Join();
  // Verdicts that came after the last connection closed are dropped with their handlers.
  std::lock_guard lock(raw->mu);
  raw->waiting.clear();
}

}  // namespace quorvane::platform
