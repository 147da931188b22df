// Many byte streams over one connection, in the yamux multiplexing protocol, as the cloud
// bridge speaks it over its WebSocket: 12-byte frame headers (version 0, type, flags,
// stream id, length, big-endian), data frames flow-controlled per stream by a window of
// 256 KiB, window updates, pings, and Go Away to end a session. Client sessions open
// odd-numbered streams, server sessions even-numbered ones.
//
//   auto session = yamux::Session::Start(yamux::Role::kClient, std::move(transport));
//   auto stream = session->Open();                  // SYN goes out at once
//   if (auto st = (*stream)->Write("hello"); !st) ...
//   char buf[4096];
//   auto n = (*stream)->Read(buf, sizeof buf);      // 0 once the peer closed its side
//   session->Close();
//
// The session's reader never waits for a stream's reader: every stream buffers what
// arrives, at most its window (a peer that sends more breaks the protocol and the session
// ends), so pings are answered while a stream is not being read. A write waits while the
// peer's window for the stream is used up. With keep-alive on, the session pings its peer
// every `keep_alive_interval`; a ping not answered within `write_timeout` ends the
// session. A session that ends (transport failure, Close, a protocol error, a Go Away
// with an error code) fails every stream's waiting and later calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace quorvane::bridge::yamux {

// The byte stream under a session.
class Transport {
 public:
  virtual ~Transport() = default;
  // At least one byte, waiting for it; an error once the stream has ended.
  [[nodiscard]] virtual base::Result<size_t> Read(char* buf, size_t size) = 0;
  // All of `bytes`. The session calls it from one thread at a time.
  [[nodiscard]] virtual base::Status Write(std::string_view bytes) = 0;
  // Ends the stream: a waiting Read or Write returns with an error. Any thread.
  virtual void Close() = 0;
};

enum class Role { kClient, kServer };

// The protocol's default settings.
struct Config {
  size_t accept_backlog = 256;  // streams opened by the peer and not yet accepted
  bool keep_alive = true;
  std::chrono::milliseconds keep_alive_interval{30'000};
  std::chrono::milliseconds write_timeout{10'000};  // also how long a ping waits for its answer
  uint32_t max_stream_window = 256 * 1024;          // the receive window of every stream
};

inline constexpr uint32_t kInitialWindow = 256 * 1024;

// Go Away codes.
inline constexpr uint32_t kGoAwayNormal = 0;
inline constexpr uint32_t kGoAwayProtocolError = 1;
inline constexpr uint32_t kGoAwayInternalError = 2;

class Session;
struct SessionState;
struct StreamState;

// Takes a stream's bytes on the session's reader as they arrive, without waiting: what
// it does not take at once is buffered and read with Read as usual.
class Sink {
 public:
  virtual ~Sink() = default;
  // The number of bytes taken (0 when it has no room now).
  virtual size_t TryWrite(std::string_view bytes) = 0;
};

// One stream. Shared by the session and its user; safe from several threads, one reader
// and any writers at a time.
class Stream {
 public:
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  uint32_t id() const;
  // Up to `size` bytes, waiting for at least one; 0 once the peer has closed its side and
  // everything before has been read. Fails when the stream was reset or the session ended.
  [[nodiscard]] base::Result<size_t> Read(char* buf, size_t size);
  // All of `bytes`, in frames no larger than the peer's window; waits for window.
  [[nodiscard]] base::Status Write(std::string_view bytes);
  // Half-close: the peer reads the end of the stream; reading goes on.
  void CloseWrite();
  // Ends the stream at once in both directions (RST).
  void Reset();
  // Bytes that arrive while nothing is buffered and the last Read's bytes have been
  // handled (the next Read began) go straight to `sink`; null detaches it. The sink
  // must stay alive until it is detached. Meant for a reader that forwards what it reads
  // (a pump): delivery stays in order.
  void SetSink(Sink* sink);

 private:
  friend class Session;
  friend struct SessionState;
  explicit Stream(std::shared_ptr<StreamState> st) : st_(std::move(st)) {}
  std::shared_ptr<StreamState> st_;
};

class Session {
 public:
  // Starts the session's reader (and keep-alive) over `transport`, which it owns.
  static std::unique_ptr<Session> Start(Role role, std::unique_ptr<Transport> transport, Config config = {});
  // Closes the session and joins its tasks.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a stream; fails once the session ended or the peer said Go Away.
  [[nodiscard]] base::Result<std::shared_ptr<Stream>> Open();
  // The next stream the peer opened (answered with ACK); fails when `ctx` or the session ends.
  [[nodiscard]] base::Result<std::shared_ptr<Stream>> Accept(const base::Context& ctx);
  // A round trip to the peer; fails after `write_timeout` without an answer.
  [[nodiscard]] base::Result<std::chrono::microseconds> Ping();
  // Tells the peer that no more streams will be accepted (Go Away, normal); streams
  // already open go on. Later streams from the peer are refused (RST).
  void GoAway(uint32_t code = kGoAwayNormal);
  // Ends the session: the transport closes, every stream fails.
  void Close();

  // Set once the session has ended: why it ended.
  std::optional<base::Error> Err() const;
  // Waits until the session ends or `ctx` does; true when the session ended.
  bool Wait(const base::Context& ctx) const;

 private:
  explicit Session(std::shared_ptr<SessionState> st) : st_(std::move(st)) {}
  std::shared_ptr<SessionState> st_;
};

namespace detail {

enum class FrameType : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

inline constexpr uint16_t kFlagSyn = 1;
inline constexpr uint16_t kFlagAck = 2;
inline constexpr uint16_t kFlagFin = 4;
inline constexpr uint16_t kFlagRst = 8;
inline constexpr size_t kHeaderSize = 12;

struct Header {
  uint8_t version = 0;
  FrameType type = FrameType::kData;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;
  bool operator==(const Header&) const = default;
};

// The 12 bytes of a header.
std::string EncodeHeader(const Header& h);
// The header at the start of `bytes` (at least 12 of them); fails on a version other
// than 0 or an unknown type.
[[nodiscard]] base::Result<Header> DecodeHeader(std::string_view bytes);

}  // namespace detail

}  // namespace quorvane::bridge::yamux
