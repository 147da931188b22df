#include "bridge/yamux.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/task_group.hpp"
#include "bridge/context_waker.hpp"

namespace quorvane::bridge::yamux {

using detail::FrameType;
using detail::Header;
using detail::kFlagAck;
using detail::kFlagFin;
using detail::kFlagRst;
using detail::kFlagSyn;
using detail::kHeaderSize;

namespace detail {

std::string EncodeHeader(const Header& h) {
  std::string out(kHeaderSize, '\0');
  out[0] = static_cast<char>(h.version);
  out[1] = static_cast<char>(h.type);
  out[2] = static_cast<char>(h.flags >> 8);
  out[3] = static_cast<char>(h.flags & 0xff);
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = static_cast<char>((h.stream_id >> (24 - 8 * i)) & 0xff);
    out[8 + i] = static_cast<char>((h.length >> (24 - 8 * i)) & 0xff);
  }
  return out;
}

base::Result<Header> DecodeHeader(std::string_view bytes) {
  if (bytes.size() < kHeaderSize) return base::Fail("yamux: short frame header");
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
  Header h;
  h.version = static_cast<uint8_t>(byte(0));
  if (h.version != 0) return base::Fail(base::Errorf("yamux: unsupported protocol version {}", h.version));
  if (byte(1) > static_cast<uint32_t>(FrameType::kGoAway)) {
    return base::Fail(base::Errorf("yamux: unknown frame type {}", byte(1)));
  }
  h.type = static_cast<FrameType>(byte(1));
  h.flags = static_cast<uint16_t>((byte(2) << 8) | byte(3));
  h.stream_id = (byte(4) << 24) | (byte(5) << 16) | (byte(6) << 8) | byte(7);
  h.length = (byte(8) << 24) | (byte(9) << 16) | (byte(10) << 8) | byte(11);
  return h;
}

}  // namespace detail

namespace {

// Bytes of one data frame at most: smaller frames let streams take turns on the wire.
constexpr uint32_t kMaxFrameData = 64 * 1024;
// Bytes waiting for the writer beyond which data writes wait (control frames never do).
constexpr size_t kMaxQueued = 1024 * 1024;
constexpr size_t kReadChunk = 64 * 1024;

void AppendFrame(std::string& out, FrameType type, uint16_t flags, uint32_t id, uint32_t length,
                 std::string_view payload = {}) {
  out += detail::EncodeHeader(Header{0, type, flags, id, length});
  out.append(payload);
}

}  // namespace

struct StreamState {
  std::weak_ptr<SessionState> session;
  uint32_t id = 0;
  uint32_t max_window = kInitialWindow;

  std::mutex mu;
  std::condition_variable cv;
  std::string buf;  // received and not yet read, from `buf_off`
  size_t buf_off = 0;
  uint32_t recv_window = kInitialWindow;  // what the peer may still send
  uint32_t unannounced = 0;               // read since the last window update we sent
  uint32_t send_window = kInitialWindow;  // what we may still send
  bool need_ack = false;                  // the peer opened it: our next frame carries ACK
  bool local_closed = false;              // FIN sent
  bool remote_closed = false;             // FIN received
  bool reset = false;
  bool removed = false;  // no longer in the session's table
  std::optional<base::Error> session_err;
  Sink* sink = nullptr;
  bool reading = false;  // the last Read returned bytes and no Read has begun since

  // Under mu: `n` bytes left the stream; once half the window has gone this way, the
  // window update to send (0: none yet) and its flags.
  uint32_t Consumed(size_t n, uint16_t& flags) {
    unannounced += static_cast<uint32_t>(n);
    // Window updates go out once half the window has been read, not for every read.
    if (reset || removed || unannounced < max_window / 2) return 0;
    const uint32_t grant = unannounced;
    unannounced = 0;
    recv_window += grant;
    flags = TakeFlags();
    return grant;
  }

  // Under mu.
  uint16_t TakeFlags() {
    uint16_t f = need_ack ? kFlagAck : 0;
    need_ack = false;
    return f;
  }
};

struct SessionState : std::enable_shared_from_this<SessionState> {
  SessionState(Role r, std::unique_ptr<Transport> t, Config c)
      : role(r), config(c), transport(std::move(t)), next_id(r == Role::kClient ? 1 : 2) {}

  const Role role;
  const Config config;
  const std::unique_ptr<Transport> transport;

  mutable std::mutex mu;
  mutable std::condition_variable cv;  // accept queue, pings, the end
  std::map<uint32_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> accept_queue;
  uint32_t next_id;
  bool local_goaway = false;
  bool remote_goaway = false;
  uint32_t next_ping = 0;
  std::map<uint32_t, bool> pings;  // id -> answered
  std::optional<base::Error> err;

  std::mutex wmu;
  std::condition_variable wcv;
  std::string out;       // frames waiting to be written
  bool writing = false;  // a thread is writing to the transport (and drains `out` after)
  bool writer_closed = false;

  base::TaskGroup tasks{"yamux session"};

  // ---- writing
  //
  // Frames are appended to `out` and written in batches by whichever thread gets there:
  // a data writer writes them itself when nobody else is writing (no hand-over to
  // another thread on the way to the wire); frames of the reader (pings, window
  // updates, refusals) are left to the writer task, so the reader never waits for the
  // transport.

  // Appends a frame for the writer task; never waits.
  void Send(FrameType type, uint16_t flags, uint32_t id, uint32_t length, std::string_view payload = {}) {
    {
      std::lock_guard lock(wmu);
      if (writer_closed) return;
      AppendFrame(out, type, flags, id, length, payload);
    }
    wcv.notify_all();
  }

  // Appends a data frame that its writer flushes itself (Flush).
  void Queue(uint16_t flags, uint32_t id, std::string_view payload) {
    std::lock_guard lock(wmu);
    if (writer_closed) return;
    AppendFrame(out, FrameType::kData, flags, id, static_cast<uint32_t>(payload.size()), payload);
  }

  // Waits until the queue has room for data (or the session ended).
  void WaitForRoom() {
    std::unique_lock lock(wmu);
    wcv.wait(lock, [&] { return writer_closed || out.size() < kMaxQueued; });
  }

  // Writes what is queued unless another thread is writing already (it will write it).
  void Flush() {
    std::unique_lock lock(wmu);
    if (writing || writer_closed || out.empty()) return;
    Drain(lock);
  }

  // With `writing` claimed by nobody and `out` not empty: writes batches until `out` is
  // empty. Called and returns with the lock held.
  void Drain(std::unique_lock<std::mutex>& lock) {
    writing = true;
    std::string batch;
    while (!out.empty() && !writer_closed) {
      batch.swap(out);
      out.clear();
      lock.unlock();
      wcv.notify_all();  // room for waiting data writers
      auto st = transport->Write(batch);
      batch.clear();
      lock.lock();
      if (!st) {
        writing = false;
        lock.unlock();
        End(base::Error::Wrap("yamux: write", st.error()));
        lock.lock();
        return;
      }
    }
    writing = false;
    wcv.notify_all();
  }

  void WriteLoop() {
    std::unique_lock lock(wmu);
    while (true) {
      wcv.wait(lock, [&] { return writer_closed || (!out.empty() && !writing); });
      if (writer_closed) return;
      Drain(lock);
    }
  }

  // ---- the end

  void End(base::Error why) {
    std::vector<std::shared_ptr<StreamState>> all;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
      for (auto& [id, s] : streams) all.push_back(s);
      streams.clear();
      accept_queue.clear();
    }
    cv.notify_all();
    for (auto& s : all) {
      {
        std::lock_guard lock(s->mu);
        s->session_err = why;
        s->removed = true;
      }
      s->cv.notify_all();
    }
    {
      std::lock_guard lock(wmu);
      writer_closed = true;
      out.clear();
    }
    wcv.notify_all();
    transport->Close();
  }

  void ProtocolError(base::Error why) {
    base::log::Warnf("[Bridge] {}", why);
    End(std::move(why));
  }

  // ---- streams

  std::shared_ptr<StreamState> NewStream(uint32_t id) {
    auto s = std::make_shared<StreamState>();
    s->session = weak_from_this();
    s->id = id;
    s->max_window = std::max(config.max_stream_window, kInitialWindow);
    return s;
  }

  void Forget(uint32_t id) {
    std::lock_guard lock(mu);
    streams.erase(id);
  }

  std::shared_ptr<StreamState> Find(uint32_t id) {
    std::lock_guard lock(mu);
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  // ---- reading

  // The transport's bytes, buffered.
  struct Input {
    Transport& t;
    std::string buf;
    size_t off = 0;

    base::Status Fill(size_t need) {
      while (buf.size() - off < need) {
        if (off > 0) {
          buf.erase(0, off);
          off = 0;
        }
        const size_t have = buf.size();
        buf.resize(have + std::max(kReadChunk, need - have));
        auto n = t.Read(buf.data() + have, buf.size() - have);
        if (!n) {
          buf.resize(have);
          return base::Fail(n.error());
        }
        buf.resize(have + *n);
      }
      return base::Ok();
    }
    std::string_view Take(size_t n) {
      std::string_view v(buf.data() + off, n);
      off += n;
      return v;
    }
  };

  void ReadLoop() {
    Input in{*transport};
    while (true) {
      if (auto st = in.Fill(kHeaderSize); !st) return End(base::Error::Wrap("yamux: read", st.error()));
      auto h = detail::DecodeHeader(in.Take(kHeaderSize));
      if (!h) return ProtocolError(h.error());
      std::string_view payload;
      if (h->type == FrameType::kData && h->length > 0) {
        // A data frame never carries more than a stream's window; a larger one is
        // refused before its bytes are buffered.
        if (h->length > std::max(config.max_stream_window, kInitialWindow)) {
          return ProtocolError(base::Errorf("yamux: stream {} received {} bytes, more than its window", h->stream_id,
                                            h->length));
        }
        if (auto st = in.Fill(h->length); !st) return End(base::Error::Wrap("yamux: read", st.error()));
        payload = in.Take(h->length);
      }
      if (!Handle(*h, payload)) return;
    }
  }

  // False when the session ended.
  bool Handle(const Header& h, std::string_view payload) {
    switch (h.type) {
      case FrameType::kPing:
        if (h.flags & kFlagSyn) {
          Send(FrameType::kPing, kFlagAck, 0, h.length);
        } else if (h.flags & kFlagAck) {
          {
            std::lock_guard lock(mu);
            auto it = pings.find(h.length);
            if (it != pings.end()) it->second = true;
          }
          cv.notify_all();
        }
        return true;
      case FrameType::kGoAway:
        if (h.length == kGoAwayNormal) {
          std::lock_guard lock(mu);
          remote_goaway = true;
          return true;
        }
        End(base::Errorf("yamux: the peer went away with {}",
                         h.length == kGoAwayProtocolError ? "a protocol error" : "an internal error"));
        return false;
      case FrameType::kData:
      case FrameType::kWindowUpdate:
        return HandleStreamFrame(h, payload);
    }
    return true;
  }

  bool HandleStreamFrame(const Header& h, std::string_view payload) {
    std::shared_ptr<StreamState> s;
    if (h.flags & kFlagSyn) {
      // Peers open streams of their own parity only.
      const bool odd = (h.stream_id % 2) == 1;
      if (h.stream_id == 0 || odd == (role == Role::kClient)) {
        ProtocolError(base::Errorf("yamux: the peer opened stream {}, which is not its to open", h.stream_id));
        return false;
      }
      bool refuse = false;
      {
        std::lock_guard lock(mu);
        if (streams.count(h.stream_id)) {
          // handled below, outside the lock
        } else if (local_goaway || accept_queue.size() >= config.accept_backlog) {
          refuse = true;
        } else {
          s = NewStream(h.stream_id);
          s->need_ack = true;
          streams[h.stream_id] = s;
          accept_queue.push_back(s);
        }
      }
      if (!s && !refuse) {
        ProtocolError(base::Errorf("yamux: the peer opened stream {} twice", h.stream_id));
        return false;
      }
      if (refuse) {
        Send(FrameType::kWindowUpdate, kFlagRst, h.stream_id, 0);
        return true;
      }
      cv.notify_all();
    } else {
      s = Find(h.stream_id);
      if (!s) return true;  // a stream that is gone: its frames are dropped
    }

    bool remove = false;
    std::optional<uint32_t> overrun;  // the window a data frame went beyond
    uint32_t grant = 0;
    uint16_t grant_flags = 0;
    {
      std::lock_guard lock(s->mu);
      if (h.type == FrameType::kWindowUpdate) {
        const uint64_t w = uint64_t{s->send_window} + h.length;
        s->send_window = static_cast<uint32_t>(std::min<uint64_t>(w, std::numeric_limits<uint32_t>::max()));
      } else if (payload.size() > s->recv_window) {
        overrun = s->recv_window;
      } else if (!payload.empty()) {
        s->recv_window -= static_cast<uint32_t>(payload.size());
        if (s->buf_off > 0 && s->buf_off == s->buf.size()) {
          s->buf.clear();
          s->buf_off = 0;
        }
        // Straight on when nothing is ahead of these bytes.
        if (s->sink && s->buf.empty() && !s->reading) {
          const size_t taken = s->sink->TryWrite(payload);
          payload.remove_prefix(taken);
          grant = s->Consumed(taken, grant_flags);
        }
        s->buf.append(payload);
      }
      if (overrun) {
        // nothing more of this frame counts
      } else if (h.flags & kFlagFin) {
        s->remote_closed = true;
        remove = s->local_closed;
      }
      if (!overrun && (h.flags & kFlagRst)) {
        s->reset = true;
        remove = true;
      }
      if (remove) s->removed = true;
    }
    if (overrun) {
      ProtocolError(base::Errorf("yamux: stream {} received {} bytes with a window of {}", h.stream_id,
                                 payload.size(), *overrun));
      return false;
    }
    if (grant > 0) Send(FrameType::kWindowUpdate, grant_flags, h.stream_id, grant);
    s->cv.notify_all();
    if (remove) Forget(h.stream_id);
    return true;
  }

  // ---- keep-alive

  base::Result<std::chrono::microseconds> Ping() {
    uint32_t id;
    {
      std::lock_guard lock(mu);
      if (err) return base::Fail(*err);
      id = next_ping++;
      pings[id] = false;
    }
    const auto start = base::Clock::now();
    Send(FrameType::kPing, kFlagSyn, 0, id);
    std::unique_lock lock(mu);
    const bool answered =
        cv.wait_for(lock, config.write_timeout, [&] { return err.has_value() || pings[id]; }) && pings[id];
    pings.erase(id);
    if (answered) return std::chrono::duration_cast<std::chrono::microseconds>(base::Clock::now() - start);
    if (err) return base::Fail(*err);
    return base::Fail("yamux: ping timed out");
  }

  void KeepAliveLoop(const base::Context& ctx) {
    while (!ctx.WaitFor(config.keep_alive_interval)) {
      auto rtt = Ping();
      if (rtt) continue;
      {
        std::lock_guard lock(mu);
        if (err) return;
      }
      base::log::Warnf("[Bridge] yamux keep-alive failed: {}", rtt.error());
      End(base::Errorf("yamux: keep-alive timed out"));
      return;
    }
  }
};

// ---- Stream

Stream::~Stream() {
  bool reset_it = false;
  bool forget = false;
  {
    std::lock_guard lock(st_->mu);
    if (!st_->removed) {
      // Dropped while open: a stream whose writing side is still open is reset, one we
      // finished writing is only forgotten (the peer keeps what it was sent).
      reset_it = !st_->local_closed && !st_->reset;
      forget = true;
      st_->removed = true;
    }
  }
  auto session = st_->session.lock();
  if (!session) return;
  if (reset_it) session->Send(FrameType::kWindowUpdate, kFlagRst, st_->id, 0);
  if (forget) session->Forget(st_->id);
}

uint32_t Stream::id() const { return st_->id; }

base::Result<size_t> Stream::Read(char* buf, size_t size) {
  if (size == 0) return size_t{0};
  size_t n = 0;
  uint32_t grant = 0;
  uint16_t flags = 0;
  {
    std::unique_lock lock(st_->mu);
    st_->reading = false;
    st_->cv.wait(lock, [&] {
      return st_->buf_off < st_->buf.size() || st_->remote_closed || st_->reset || st_->session_err;
    });
    if (st_->buf_off < st_->buf.size()) {
      n = std::min(size, st_->buf.size() - st_->buf_off);
      std::copy_n(st_->buf.data() + st_->buf_off, n, buf);
      st_->buf_off += n;
      if (st_->buf_off == st_->buf.size()) {
        st_->buf.clear();
        st_->buf_off = 0;
      }
      st_->reading = st_->sink != nullptr;
      grant = st_->Consumed(n, flags);
    } else if (st_->reset) {
      return base::Fail("yamux: stream reset");
    } else if (st_->remote_closed) {
      return size_t{0};
    } else {
      return base::Fail(*st_->session_err);
    }
  }
  if (grant > 0) {
    if (auto session = st_->session.lock()) session->Send(FrameType::kWindowUpdate, flags, st_->id, grant);
  }
  return n;
}

base::Status Stream::Write(std::string_view bytes) {
  auto session = st_->session.lock();
  if (!session) return base::Fail("yamux: session closed");
  while (!bytes.empty()) {
    session->WaitForRoom();
    std::unique_lock lock(st_->mu);
    st_->cv.wait(lock, [&] { return st_->send_window > 0 || st_->reset || st_->local_closed || st_->session_err; });
    if (st_->session_err) return base::Fail(*st_->session_err);
    if (st_->reset) return base::Fail("yamux: stream reset");
    if (st_->local_closed) return base::Fail("yamux: stream closed");
    const uint32_t n = std::min<uint32_t>({static_cast<uint32_t>(std::min<size_t>(bytes.size(), kMaxFrameData)),
                                           st_->send_window});
    st_->send_window -= n;
    // Appended under the stream's lock, so the frames of one stream keep their order.
    session->Queue(st_->TakeFlags(), st_->id, bytes.substr(0, n));
    bytes.remove_prefix(n);
    lock.unlock();
    session->Flush();
  }
  return base::Ok();
}

void Stream::CloseWrite() {
  auto session = st_->session.lock();
  bool forget = false;
  {
    std::lock_guard lock(st_->mu);
    if (st_->local_closed || st_->reset || st_->removed) return;
    st_->local_closed = true;
    if (st_->remote_closed) forget = st_->removed = true;
    if (session) session->Send(FrameType::kWindowUpdate, st_->TakeFlags() | kFlagFin, st_->id, 0);
  }
  st_->cv.notify_all();
  if (forget && session) session->Forget(st_->id);
}

void Stream::SetSink(Sink* sink) {
  std::lock_guard lock(st_->mu);
  st_->sink = sink;
}

void Stream::Reset() {
  auto session = st_->session.lock();
  {
    std::lock_guard lock(st_->mu);
    if (st_->reset) return;
    const bool was_removed = st_->removed;
    st_->reset = true;
    st_->removed = true;
    if (session && !was_removed) session->Send(FrameType::kWindowUpdate, kFlagRst, st_->id, 0);
  }
  st_->cv.notify_all();
  if (session) session->Forget(st_->id);
}

// ---- Session

std::unique_ptr<Session> Session::Start(Role role, std::unique_ptr<Transport> transport, Config config) {
  auto st = std::make_shared<SessionState>(role, std::move(transport), config);
  SessionState* raw = st.get();
  st->tasks.Spawn("reader", [raw](const base::Context&) { raw->ReadLoop(); });
  st->tasks.Spawn("writer", [raw](const base::Context&) { raw->WriteLoop(); });
  if (config.keep_alive) {
    st->tasks.Spawn("keep-alive", [raw](const base::Context& ctx) { raw->KeepAliveLoop(ctx); });
  }
  return std::unique_ptr<Session>(new Session(std::move(st)));
}

Session::~Session() {
  Close();
  st_->tasks.Cancel();
  st_->tasks.Join();
}

base::Result<std::shared_ptr<Stream>> Session::Open() {
  std::shared_ptr<StreamState> s;
  {
    std::lock_guard lock(st_->mu);
    if (st_->err) return base::Fail(*st_->err);
    if (st_->remote_goaway) return base::Fail("yamux: the peer is not accepting streams");
    if (st_->next_id > std::numeric_limits<uint32_t>::max() - 2) return base::Fail("yamux: stream ids exhausted");
    const uint32_t id = st_->next_id;
    st_->next_id += 2;
    s = st_->NewStream(id);
    s->recv_window = s->max_window;
    st_->streams[id] = s;
  }
  st_->Send(FrameType::kWindowUpdate, kFlagSyn, s->id, s->max_window - kInitialWindow);
  return std::shared_ptr<Stream>(new Stream(std::move(s)));
}

base::Result<std::shared_ptr<Stream>> Session::Accept(const base::Context& ctx) {
  std::shared_ptr<StreamState> s;
  {
    ContextWaker waker(ctx, st_, st_->mu, st_->cv);
    std::unique_lock lock(st_->mu);
    st_->cv.wait(lock, [&] { return !st_->accept_queue.empty() || st_->err || waker.ended(); });
    if (!st_->accept_queue.empty() && !waker.ended()) {
      s = st_->accept_queue.front();
      st_->accept_queue.pop_front();
    }
  }
  if (!s) {
    if (auto e = ctx.Err()) return base::Fail(*e);
    std::lock_guard lock(st_->mu);
    return base::Fail(st_->err ? *st_->err : base::Error("yamux: session closed"));
  }
  {
    // The answer: ACK, with the window beyond the initial one.
    std::lock_guard lock(s->mu);
    const uint32_t extra = s->max_window - kInitialWindow;
    s->recv_window += extra;
    st_->Send(FrameType::kWindowUpdate, s->TakeFlags(), s->id, extra);
  }
  return std::shared_ptr<Stream>(new Stream(std::move(s)));
}

base::Result<std::chrono::microseconds> Session::Ping() { return st_->Ping(); }

void Session::GoAway(uint32_t code) {
  {
    std::lock_guard lock(st_->mu);
    st_->local_goaway = true;
  }
  st_->Send(FrameType::kGoAway, 0, 0, code);
}

void Session::Close() { st_->End(base::Error("yamux: session closed")); }

std::optional<base::Error> Session::Err() const {
  std::lock_guard lock(st_->mu);
  return st_->err;
}

bool Session::Wait(const base::Context& ctx) const {
  ContextWaker waker(ctx, st_, st_->mu, st_->cv);
  std::unique_lock lock(st_->mu);
  st_->cv.wait(lock, [&] { return st_->err || waker.ended(); });
  return st_->err.has_value();
}

}  // namespace quorvane::bridge::yamux
