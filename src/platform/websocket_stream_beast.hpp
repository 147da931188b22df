// The WebSocket client stream on Boost.Beast behind ws::Conn, for the two .cpp files
// that build one: websocket_conn_beast.cpp (plain, in the program) and
// websocket_tls_beast.cpp (over TLS, in the TLS module). Nothing else includes it.
//
// Each connection runs one io_context on a task of its own; callers post operations to
// it and wait for their completion, so one read and one write can be under way at the
// same time, which the WebSocket stream allows. What lies between TCP and the WebSocket
// is the `Layer`:
//
//   struct Layer {
//     using Next = ...;                                     // the stream under the WebSocket
//     websocket::stream<Next> NewStream(asio::io_context&);  // made once, before the rest
//     // The steps after connecting and before the opening handshake; "" or the failure.
//     std::string Secure(asio::io_context&, websocket::stream<Next>&, const std::string& host);
//     static bool EndedByPeer(const beast::error_code&);     // besides eof and reset
//   };
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "base/task_group.hpp"
#include "platform/websocket_stream.hpp"

namespace quorvane::platform::ws::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Posts `start(done)` to the io thread and waits until `done(value)` is called there.
template <class T, class Start>
T Await(asio::io_context& ioc, Start&& start) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::post(ioc, [&] { start([&p](T v) { p.set_value(std::move(v)); }); });
  return f.get();
}

template <class Layer>
class StreamConn final : public Stream {
 public:
  StreamConn() : ws_(layer_.NewStream(ioc_)) {
    tasks_.Spawn("io", [this](const base::Context&) { ioc_.run(); });
  }

  ~StreamConn() override {
    Close();
    // Operations still queued complete (with errors) before the thread stops.
    work_.reset();
    tasks_.Join();
  }

  std::string Open(const StreamTarget& t, const std::function<bool()>& cancelled) override {
    ws_.read_message_max(t.max_message);
    auto step_failed = [&](std::string what) -> std::string {
      if (cancelled()) return "cancelled";
      return what;
    };

    using Resolved = std::pair<beast::error_code, tcp::resolver::results_type>;
    auto resolved = Await<Resolved>(ioc_, [&](auto done) {
      resolver_.async_resolve(t.host, t.port, [done](beast::error_code ec, tcp::resolver::results_type r) {
        done({ec, std::move(r)});
      });
    });
    if (resolved.first) return step_failed(fmt::format("dial {}: {}", t.host_port, resolved.first.message()));

    auto connected = Await<beast::error_code>(ioc_, [&](auto done) {
      beast::get_lowest_layer(ws_).async_connect(resolved.second,
                                                 [done](beast::error_code ec, const tcp::endpoint&) { done(ec); });
    });
    if (connected) return step_failed(fmt::format("dial {}: {}", t.host_port, connected.message()));
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);

    if (std::string failed = layer_.Secure(ioc_, ws_, t.host); !failed.empty()) return step_failed(failed);

    websocket::response_type res;
    auto upgraded = Await<beast::error_code>(ioc_, [&](auto done) {
      ws_.async_handshake(res, t.host_port, t.target, [done](beast::error_code ec) { done(ec); });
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
    return {};
  }

  void Abort() override {
    asio::post(ioc_, [this] {
      resolver_.cancel();
      CloseSocket();
    });
  }

  size_t ReadSome(char* buf, size_t size, bool& message_end, std::string& error) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !inbox_.empty() || read_err_ || closed_; });
    if (closed_) {
      error = "websocket: connection closed";
      return 0;
    }
    if (inbox_.empty()) {
      error = *read_err_;
      return 0;
    }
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

  std::string Write(std::string_view bytes, bool text) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return outbox_bytes_ < kWriteBehind || write_err_ || closed_ || close_.requested; });
    if (closed_ || close_.requested) return "websocket: connection closed";
    if (write_err_) return *write_err_;
    outbox_.push_back({std::string(bytes), text});
    outbox_bytes_ += bytes.size();
    if (!writing_) {
      writing_ = true;
      asio::post(ioc_, [this] { WriteNext(); });
    }
    return {};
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

  std::string ErrorText(std::string_view op, const beast::error_code& ec) const {
    if (ec == websocket::error::closed || ec == asio::error::operation_aborted) {
      return "websocket: connection closed";
    }
    if (ec == asio::error::eof || ec == asio::error::connection_reset || Layer::EndedByPeer(ec)) {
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

  asio::io_context ioc_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(ioc_)};
  tcp::resolver resolver_{ioc_};
  Layer layer_;  // before the stream, which may refer to it
  websocket::stream<typename Layer::Next> ws_;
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

}  // namespace quorvane::platform::ws::detail
