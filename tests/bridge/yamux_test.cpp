// The multiplexer against a peer that speaks raw frames (transcripts of what goes over
// the wire), and our client and server sides against each other.
#include "bridge/yamux.hpp"

#include <atomic>
#include <mutex>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/task_group.hpp"
#include "platform/socket_pair.hpp"

namespace quorvane::bridge::yamux {
namespace {

using detail::FrameType;
using detail::Header;
using detail::kFlagAck;
using detail::kFlagFin;
using detail::kFlagRst;
using detail::kFlagSyn;
using namespace std::chrono_literals;

// Puts one end of a socket pair under a Session, so the tests run the real reading and writing
// with no network.
class SocketTransport final : public Transport {
 public:
  explicit SocketTransport(platform::LocalSocket s) : s_(std::move(s)) {}
  base::Result<size_t> Read(char* buf, size_t size) override {
    auto n = s_.Read(buf, size);
    // The socket reports its end as a read of 0 bytes. Here it becomes an error, so a read that
    // succeeds has brought at least one byte.
    if (n && *n == 0) return base::Fail("end of stream");
    return n;
  }
  base::Status Write(std::string_view bytes) override { return s_.WriteAll(bytes); }
  // Shuts the connection down but leaves the socket object to the destructor, so a read blocked in
  // another thread ends without the object vanishing under it.
  void Close() override { s_.Shutdown(); }

 private:
  platform::LocalSocket s_;
};

struct Frame {
  Header h;
  std::string payload;
};

// The far end of the wire, frame by frame.
class RawPeer {
 public:
  explicit RawPeer(platform::LocalSocket s) : s_(std::move(s)) {}

  // The length is given apart from the payload because only data frames have a body. For the other
  // types it is a value in itself: a window increase, a ping's value or a Go Away code. For data
  // it must equal the payload's size, or the session would lose its place in the stream.
  void Send(FrameType type, uint16_t flags, uint32_t id, uint32_t length, std::string_view payload = {}) {
    ASSERT_TRUE(s_.WriteAll(detail::EncodeHeader({0, type, flags, id, length}) + std::string(payload)));
  }
  void SendBytes(std::string_view bytes) { ASSERT_TRUE(s_.WriteAll(bytes)); }

  // The next frame; a header with version 0xff when the stream ended.
  Frame Next() {
    Frame f;
    std::string head = ReadN(detail::kHeaderSize);
    // A header cut short counts as the end too, so a test sees one result however the stream
    // stopped.
    if (head.size() < detail::kHeaderSize) {
      f.h.version = 0xff;
      return f;
    }
    auto h = detail::DecodeHeader(head);
    EXPECT_TRUE(h) << h.error().message();
    f.h = *h;
    // Reading a body for other types would swallow the frames that follow, or block: a window
    // update of 128 KiB has no byte after its header.
    if (f.h.type == FrameType::kData) f.payload = ReadN(f.h.length);
    return f;
  }
  // Takes the next frame off the wire, so a false result loses it. True also means that nothing
  // was sent before the end.
  bool Ended() { return Next().h.version == 0xff; }
  void Close() { s_.Shutdown(); }

 private:
  std::string ReadN(size_t n) {
    std::string out;
    char buf[65536];
    // A socket may return less than asked, so this goes on until n bytes are there. On the end or
    // an error it returns what it has, and the caller recognises that by the size.
    while (out.size() < n) {
      auto got = s_.Read(buf, std::min(sizeof buf, n - out.size()));
      if (!got || *got == 0) break;
      out.append(buf, *got);
    }
    return out;
  }
  platform::LocalSocket s_;
};

// Without keep-alive pings the wire carries just the frames a test causes; a ping arriving at some
// random moment would break the exact transcripts.
Config Quiet() {
  Config c;
  c.keep_alive = false;
  return c;
}

struct Wire {
  std::unique_ptr<Session> session;
  std::unique_ptr<RawPeer> peer;
};

// The session takes over one end of the pair and the raw peer the other. The role decides which
// stream ids are the session's own: odd for a client, even for a server.
Wire Connect(Role role, Config config = Quiet()) {
  auto pair = platform::OpenSocketPair();
  EXPECT_TRUE(pair);
  Wire w;
  w.session = Session::Start(role, std::make_unique<SocketTransport>(std::move(pair->first)), config);
  w.peer = std::make_unique<RawPeer>(std::move(pair->second));
  return w;
}

// Stops at a clean end and at an error alike, so callers have to compare the content to know that
// nothing is missing.
std::string ReadAll(Stream& s) {
  std::string out;
  char buf[8192];
  while (true) {
    auto n = s.Read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(YamuxHeaderTest, EncodesBigEndianAndRefusesUnknownVersionsAndTypes) {
  // The id has four different bytes, so a swapped order would show. SYN and FIN together give 1 +
  // 4 = 5 in the flags.
  Header h{0, FrameType::kWindowUpdate, kFlagSyn | kFlagFin, 0x01020304, 0xA0B0C0D0};
  const std::string bytes = detail::EncodeHeader(h);
  // The explicit length of 12 is needed because the first byte is zero; built from the bare
  // literal the string would be empty.
  EXPECT_EQ(bytes, std::string("\x00\x01\x00\x05\x01\x02\x03\x04\xA0\xB0\xC0\xD0", 12));
  auto back = detail::DecodeHeader(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, h);

  struct Case {
    std::string bytes;
    const char* error;
  };
  // Type 4 is the first number after the four known types, and the last case has 3 of the 12
  // header bytes.
  const Case bad[] = {
      {std::string("\x01\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12), "yamux: unsupported protocol version 1"},
      {std::string("\x00\x04\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12), "yamux: unknown frame type 4"},
      {std::string("\x00\x00\x00", 3), "yamux: short frame header"},
  };
  for (const auto& c : bad) {
    auto r = detail::DecodeHeader(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(YamuxTranscriptTest, ClientStreamOpensWritesReadsAndHalfCloses) {
  auto w = Connect(Role::kClient);
  auto s1 = w.session->Open();
  ASSERT_TRUE(s1);
  auto s2 = w.session->Open();
  ASSERT_TRUE(s2);
  EXPECT_EQ((*s1)->id(), 1u);
  EXPECT_EQ((*s2)->id(), 3u);  // client streams are odd

  // Opening sends a window update with SYN and no extra window.
  Frame syn = w.peer->Next();
  EXPECT_EQ(syn.h, (Header{0, FrameType::kWindowUpdate, kFlagSyn, 1, 0}));
  EXPECT_EQ(w.peer->Next().h, (Header{0, FrameType::kWindowUpdate, kFlagSyn, 3, 0}));

  // Written before the peer has accepted the stream: the opener may send at once, within the
  // initial window.
  ASSERT_TRUE((*s1)->Write("hello"));
  Frame data = w.peer->Next();
  EXPECT_EQ(data.h, (Header{0, FrameType::kData, 0, 1, 5}));
  EXPECT_EQ(data.payload, "hello");

  // The peer accepts with ACK, answers and closes its side.
  w.peer->Send(FrameType::kWindowUpdate, kFlagAck, 1, 0);
  w.peer->Send(FrameType::kData, 0, 1, 6, "world!");
  // An empty data frame can carry FIN. It ends ReadAll below, while our own direction stays open
  // until CloseWrite.
  w.peer->Send(FrameType::kData, kFlagFin, 1, 0);
  EXPECT_EQ(ReadAll(**s1), "world!");

  (*s1)->CloseWrite();
  // Closing the writing side sends FIN on a window update that grants nothing. A later write fails
  // locally.
  EXPECT_EQ(w.peer->Next().h, (Header{0, FrameType::kWindowUpdate, kFlagFin, 1, 0}));
  auto st = (*s1)->Write("late");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "yamux: stream closed");
}

TEST(YamuxTranscriptTest, PingsAreAnsweredWithTheirValueAndOursWaitForTheAnswer) {
  auto w = Connect(Role::kClient);
  w.peer->Send(FrameType::kPing, kFlagSyn, 0, 0xCAFE);
  // Pings use stream 0, the session itself. The value sits in the length field and has to come
  // back unchanged, with ACK in place of SYN.
  EXPECT_EQ(w.peer->Next().h, (Header{0, FrameType::kPing, kFlagAck, 0, 0xCAFE}));

  base::TaskGroup tasks("peer");
  // Ping blocks until its answer arrives, so the peer has to answer from another task. It returns
  // the value it received, which is how the answer is matched.
  tasks.Spawn("answer", [&](const base::Context&) {
    Frame ping = w.peer->Next();
    EXPECT_EQ(ping.h.type, FrameType::kPing);
    EXPECT_EQ(ping.h.flags, kFlagSyn);
    w.peer->Send(FrameType::kPing, kFlagAck, 0, ping.h.length);
  });
  auto rtt = w.session->Ping();
  EXPECT_TRUE(rtt) << rtt.error().message();
}

TEST(YamuxTranscriptTest, AcceptedStreamsAnswerWithAckAndRefuseBeyondTheBacklog) {
  Config c = Quiet();
  c.accept_backlog = 1;
  auto w = Connect(Role::kServer, c);
  w.peer->Send(FrameType::kWindowUpdate, kFlagSyn, 1, 0);
  // Stream 1 fills the backlog of one, as nobody has accepted it yet. The two payload bytes of the
  // refused stream must still be taken off the wire, or "hi" would be read as the start of the
  // next header.
  w.peer->Send(FrameType::kData, kFlagSyn, 3, 2, "hi");  // backlog full: refused
  EXPECT_EQ(w.peer->Next().h, (Header{0, FrameType::kWindowUpdate, kFlagRst, 3, 0}));

  auto s = w.session->Accept(base::Context::Background());
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->id(), 1u);
  // The ACK comes with the Accept and not on arrival: the refusal of stream 3 was on the wire
  // first, though stream 1 was opened earlier.
  EXPECT_EQ(w.peer->Next().h, (Header{0, FrameType::kWindowUpdate, kFlagAck, 1, 0}));
  ASSERT_TRUE((*s)->Write("x"));
  EXPECT_EQ(w.peer->Next().h, (Header{0, FrameType::kData, 0, 1, 1}));

  // After our Go Away new streams are refused; the open one goes on.
  w.session->GoAway();
  EXPECT_EQ(w.peer->Next().h, (Header{0, FrameType::kGoAway, 0, 0, kGoAwayNormal}));
  w.peer->Send(FrameType::kWindowUpdate, kFlagSyn, 5, 0);
  // A stream opened after our Go Away costs the peer that stream alone; the session does not treat
  // it as a violation.
  EXPECT_EQ(w.peer->Next().h, (Header{0, FrameType::kWindowUpdate, kFlagRst, 5, 0}));
  ASSERT_TRUE((*s)->Write("y"));
  EXPECT_EQ(w.peer->Next().payload, "y");
}

TEST(YamuxTranscriptTest, ResetFailsBothDirections) {
  auto w = Connect(Role::kClient);
  auto s = w.session->Open();
  ASSERT_TRUE(s);
  // The SYN of stream 1 is still unread at the peer's end, which is why it has to be skipped
  // further down.
  w.peer->Send(FrameType::kWindowUpdate, kFlagRst, 1, 0);
  char buf[8];
  auto r = (*s)->Read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "yamux: stream reset");
  EXPECT_FALSE((*s)->Write("x"));

  // Our reset goes out as RST.
  auto s2 = w.session->Open();
  ASSERT_TRUE(s2);
  (*s2)->Reset();
  w.peer->Next();  // SYN of stream 1
  w.peer->Next();  // SYN of stream 3
  // This frame comes straight after the two SYNs, so nothing was sent in answer to the peer's
  // reset of stream 1.
  EXPECT_EQ(w.peer->Next().h, (Header{0, FrameType::kWindowUpdate, kFlagRst, 3, 0}));
}

TEST(YamuxTranscriptTest, ReceiveWindowIsGrantedBackAfterHalfOfItIsRead) {
  auto w = Connect(Role::kClient);
  auto s = w.session->Open();
  ASSERT_TRUE(s);
  w.peer->Next();  // SYN
  const std::string chunk(64 * 1024, 'a');
  // Four chunks of 64 KiB are 256 KiB, exactly the initial window; one byte more would be a
  // violation.
  for (int i = 0; i < 4; ++i) w.peer->Send(FrameType::kData, 0, 1, static_cast<uint32_t>(chunk.size()), chunk);
  std::string got;
  // 32 KiB goes four times into the 128 KiB read below, so full reads stop exactly at half the
  // window. An update sent after 32, 64 or 96 KiB would be the next frame and fail the check.
  char buf[32 * 1024];
  while (got.size() < 128 * 1024) {
    auto n = (*s)->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    got.append(buf, *n);
  }
  // Exactly half the window has been read: it is given back in one update.
  EXPECT_EQ(w.peer->Next().h, (Header{0, FrameType::kWindowUpdate, 0, 1, 128 * 1024}));
}

TEST(YamuxTranscriptTest, WritesWaitForTheWindowAndGoOnWhenItGrows) {
  auto w = Connect(Role::kClient);
  auto s = w.session->Open();
  ASSERT_TRUE(s);
  w.peer->Next();  // SYN
  // 262144 + 1000 bytes: the first part uses up the window, the last 1000 have to wait for an
  // update.
  const std::string big(kInitialWindow + 1000, 'z');
  std::atomic<bool> written{false};
  base::TaskGroup tasks("writer");
  // Write blocks once the window is used up, so it runs in a task while the test plays the peer.
  tasks.Spawn("write", [&](const base::Context&) {
    EXPECT_TRUE((*s)->Write(big));
    written = true;
  });
  size_t seen = 0;
  while (seen < kInitialWindow) {
    Frame f = w.peer->Next();
    ASSERT_EQ(f.h.type, FrameType::kData);
    // A large write is cut into frames of at most 64 KiB, so this window takes at least four of
    // them.
    EXPECT_LE(f.h.length, 64u * 1024);
    seen += f.payload.size();
  }
  EXPECT_EQ(seen, kInitialWindow);  // not a byte beyond the window
  EXPECT_FALSE(written);
  // Grants more than is left. The remaining 1000 bytes come in one frame, and the writer does not
  // wait for 4096 to be filled.
  w.peer->Send(FrameType::kWindowUpdate, 0, 1, 4096);
  Frame rest = w.peer->Next();
  EXPECT_EQ(rest.payload.size(), 1000u);
  // Joined before the flag is read, because the peer can have the last frame before Write has
  // returned.
  tasks.Join();
  EXPECT_TRUE(written);
}

TEST(YamuxTranscriptTest, AFullStreamDoesNotStopPingsButOverrunningItEndsTheSession) {
  auto w = Connect(Role::kClient);
  auto s = w.session->Open();
  ASSERT_TRUE(s);
  w.peer->Next();  // SYN
  const std::string chunk(64 * 1024, 'a');
  for (int i = 0; i < 4; ++i) w.peer->Send(FrameType::kData, 0, 1, static_cast<uint32_t>(chunk.size()), chunk);
  // Nobody reads the stream: its window is used up, and pings are still answered.
  w.peer->Send(FrameType::kPing, kFlagSyn, 0, 7);
  // The reading side must not block on a stream that nobody empties, or one idle stream would hold
  // up the pings and the other streams.
  EXPECT_EQ(w.peer->Next().h, (Header{0, FrameType::kPing, kFlagAck, 0, 7}));

  // The window is at 0, so a single byte is already a violation, and it ends the whole session.
  w.peer->Send(FrameType::kData, 0, 1, 1, "!");
  EXPECT_TRUE(w.peer->Ended());
  ASSERT_TRUE(w.session->Wait(base::Context::Background()));
  EXPECT_EQ(w.session->Err()->message(), "yamux: stream 1 received 1 bytes with a window of 0");
  // What arrived within the window is still read; then the session's end shows.
  size_t got = 0;
  char buf[65536];
  base::Result<size_t> n;
  while ((n = (*s)->Read(buf, sizeof buf)) && *n > 0) got += *n;
  EXPECT_EQ(got, kInitialWindow);
  // The end shows as an error and not as a read of 0 bytes, so a broken session can't be taken for
  // the peer's normal FIN.
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "yamux: stream 1 received 1 bytes with a window of 0");
}

TEST(YamuxTranscriptTest, ProtocolViolationsEndTheSession) {
  struct Case {
    const char* name;
    Role role;
    std::string bytes;
    const char* error;
  };
  // Builds a bare header. The oversized frame is thus refused on its length alone, 262145 against
  // a window of 262144, without waiting for a body that does not come.
  auto frame = [](FrameType t, uint16_t flags, uint32_t id, uint32_t len) {
    return detail::EncodeHeader({0, t, flags, id, len});
  };
  const Case cases[] = {
      {"odd stream opened against a client", Role::kClient, frame(FrameType::kWindowUpdate, kFlagSyn, 1, 0),
       "yamux: the peer opened stream 1, which is not its to open"},
      {"even stream opened against a server", Role::kServer, frame(FrameType::kWindowUpdate, kFlagSyn, 2, 0),
       "yamux: the peer opened stream 2, which is not its to open"},
      {"stream opened twice", Role::kServer,
       frame(FrameType::kWindowUpdate, kFlagSyn, 1, 0) + frame(FrameType::kWindowUpdate, kFlagSyn, 1, 0),
       "yamux: the peer opened stream 1 twice"},
      {"a frame larger than any window", Role::kServer, frame(FrameType::kData, kFlagSyn, 1, kInitialWindow + 1),
       "yamux: stream 1 received 262145 bytes, more than its window"},
      {"unknown version", Role::kClient, std::string("\x07\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12),
       "yamux: unsupported protocol version 7"},
      {"go away with a protocol error", Role::kClient, frame(FrameType::kGoAway, 0, 0, kGoAwayProtocolError),
       "yamux: the peer went away with a protocol error"},
      {"go away with an internal error", Role::kClient, frame(FrameType::kGoAway, 0, 0, kGoAwayInternalError),
       "yamux: the peer went away with an internal error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Connect(c.role);
    w.peer->SendBytes(c.bytes);
    // Ended looks at the first frame, so this also shows that the session sends nothing before it
    // closes.
    EXPECT_TRUE(w.peer->Ended());
    // Nothing waits here, so the error has to be recorded before the peer can see the connection
    // close.
    ASSERT_TRUE(w.session->Err());
    EXPECT_EQ(w.session->Err()->message(), c.error);
    EXPECT_FALSE(w.session->Open());
  }
}

TEST(YamuxTranscriptTest, AfterTheirGoAwayNoStreamOpensButOpenOnesGoOn) {
  auto w = Connect(Role::kClient);
  auto s = w.session->Open();
  ASSERT_TRUE(s);
  w.peer->Next();
  w.peer->Send(FrameType::kGoAway, 0, 0, kGoAwayNormal);
  w.peer->Send(FrameType::kData, 0, 1, 2, "ok");  // ordered after the Go Away
  char buf[4];
  // The data was sent after the Go Away on the same connection, so once it can be read the Go Away
  // has been handled, and Open below must already refuse.
  auto n = (*s)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  auto again = w.session->Open();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "yamux: the peer is not accepting streams");
  // A normal Go Away is no failure, so the session keeps running without an error.
  EXPECT_FALSE(w.session->Err());
}

// A forwarder's destination: what the sink takes and what the reader forwards land in
// one string. It takes at most 5 bytes a call and refuses every third call.
class Destination final : public Sink {
 public:
  // Returns how many bytes it took; what it leaves must come through Read and Forward. With 12
  // bytes offered it takes 5, and calls 3, 6, 9 and so on take none. If later bytes were offered
  // before the rest had been forwarded, out_ would no longer match what was sent.
  size_t TryWrite(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    if (++calls_ % 3 == 0) return 0;
    const size_t n = std::min<size_t>(5, bytes.size());
    out_.append(bytes.substr(0, n));
    return n;
  }
  void Forward(std::string_view bytes) {
    std::lock_guard lock(mu_);
    out_.append(bytes);
  }
  std::string Out() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  std::mutex mu_;
  int calls_ = 0;
  std::string out_;
};

TEST(YamuxTranscriptTest, ASinkTakesWhatItCanAndTheRestIsReadInOrder) {
  auto w = Connect(Role::kClient);
  auto s = w.session->Open();
  ASSERT_TRUE(s);
  w.peer->Next();  // SYN
  // The stream is given just a pointer. dest is declared after the session and so destroyed before
  // it, which is why the sink is removed again once the forwarder is done.
  Destination dest;
  (*s)->SetSink(&dest);
  base::TaskGroup tasks("forwarder");
  tasks.Spawn("forward", [&](const base::Context&) {
    // Seven bytes are fewer than many of the frames hold, so what the sink leaves is also split
    // over several reads.
    char buf[7];
    while (true) {
      auto n = (*s)->Read(buf, sizeof buf);
      if (!n || *n == 0) return;
      dest.Forward(std::string_view(buf, *n));
    }
  });
  std::string sent;
  for (int i = 0; i < 400; ++i) {
    // Number, filler and a semicolon: frame 0 is "0:;" and frame 12 has twelve m's. The lengths
    // vary, so the cuts fall at different places. At 17 bytes or fewer, 400 frames stay under 6800
    // bytes, and the peer need not watch the window.
    std::string frame = std::to_string(i) + ":" + std::string(static_cast<size_t>(i % 13), 'a' + i % 26) + ";";
    w.peer->Send(FrameType::kData, 0, 1, static_cast<uint32_t>(frame.size()), frame);
    sent += frame;
  }
  w.peer->Send(FrameType::kData, kFlagFin, 1, 0);
  tasks.Join();
  (*s)->SetSink(nullptr);
  EXPECT_EQ(dest.Out(), sent);

  // Bytes taken by the sink count as read: the window comes back all the same.
  const std::string chunk(64 * 1024, 'b');
  auto s2 = w.session->Open();
  ASSERT_TRUE(s2);
  w.peer->Next();  // SYN of stream 3
  // Nobody reads the second stream. The two chunks of 64 KiB are half the window, so the update
  // below can come from the sink's bytes alone.
  class TakeAll final : public Sink {
    size_t TryWrite(std::string_view bytes) override { return bytes.size(); }
  } all;
  (*s2)->SetSink(&all);
  for (int i = 0; i < 2; ++i) w.peer->Send(FrameType::kData, 0, 3, static_cast<uint32_t>(chunk.size()), chunk);
  Frame f = w.peer->Next();
  while (f.h.stream_id == 1) f = w.peer->Next();  // the first stream's updates
  EXPECT_EQ(f.h, (Header{0, FrameType::kWindowUpdate, 0, 3, 128 * 1024}));
  (*s2)->SetSink(nullptr);
}

TEST(YamuxKeepAliveTest, AnUnansweredPingEndsTheSessionAnAnsweredOneDoesNot) {
  // Starts from the default settings and not from Quiet(), since the pings are what is tested
  // here. The short times keep the test quick.
  Config c;
  c.keep_alive_interval = 20ms;
  c.write_timeout = 100ms;
  {
    auto w = Connect(Role::kClient, c);
    // Answer three pings, then go silent.
    for (int i = 0; i < 3; ++i) {
      Frame ping = w.peer->Next();
      ASSERT_EQ(ping.h.type, FrameType::kPing);
      // The answer returns the ping's own value, as in the ping test above. After the third answer
      // the peer stops reading and writing, and the session has to end by itself.
      w.peer->Send(FrameType::kPing, kFlagAck, 0, ping.h.length);
    }
    EXPECT_FALSE(w.session->Err());
    ASSERT_TRUE(w.session->Wait(base::Context::Background()));
    EXPECT_EQ(w.session->Err()->message(), "yamux: keep-alive timed out");
  }
}

TEST(YamuxSessionTest, ClientAndServerCarryManyStreamsBothWays) {
  auto pair = platform::OpenSocketPair();
  ASSERT_TRUE(pair);
  auto client = Session::Start(Role::kClient, std::make_unique<SocketTransport>(std::move(pair->first)), Quiet());
  auto server = Session::Start(Role::kServer, std::make_unique<SocketTransport>(std::move(pair->second)), Quiet());

  // The server echoes every stream back, then closes its side.
  base::TaskGroup tasks("echo");
  tasks.Spawn("accept", [&](const base::Context& ctx) {
    while (true) {
      auto s = server->Accept(ctx);
      if (!s) return;
      // The handle is copied into the task, because the loop's own one is gone when the next
      // stream is accepted.
      tasks.Spawn("echo", [s = *s](const base::Context&) {
        char buf[16384];
        while (true) {
          auto n = s->Read(buf, sizeof buf);
          if (!n || *n == 0) break;
          if (!s->Write(std::string_view(buf, *n))) return;
        }
        // Reached after the client's FIN, with everything echoed. It ends the client's ReadAll,
        // which would otherwise wait on.
        s->CloseWrite();
      });
    }
  });

  constexpr int kStreams = 8;
  // Sized before the tasks start, so the elements stay in place, and each task fills its own entry
  // of `got` without a lock.
  std::vector<std::string> sent(kStreams), got(kStreams);
  base::TaskGroup clients("clients");
  for (int i = 0; i < kStreams; ++i) {
    // Each more than a window, so updates must flow both ways.
    sent[i].resize(300 * 1024 + static_cast<size_t>(i) * 7777);
    // The pattern starts at a different letter for each stream, so data delivered to the wrong one
    // would show.
    for (size_t j = 0; j < sent[i].size(); ++j) sent[i][j] = static_cast<char>('a' + (i + j) % 26);
    clients.Spawn("stream", [&, i](const base::Context&) {
      auto s = client->Open();
      ASSERT_TRUE(s);
      base::TaskGroup reader("reader");
      // The echo is read while the writing still goes on, so data and window updates cross in both
      // directions.
      reader.Spawn("read", [&, s = *s](const base::Context&) { got[i] = ReadAll(*s); });
      ASSERT_TRUE((*s)->Write(sent[i]));
      (*s)->CloseWrite();
      reader.Join();
    });
  }
  clients.Join();
  // Compared with EXPECT_TRUE, so a mismatch prints the stream's number and not two strings of
  // over 300 KB.
  for (int i = 0; i < kStreams; ++i) EXPECT_TRUE(got[i] == sent[i]) << "stream " << i;
  // Closed once the clients have finished and their data is complete. The accept loop runs until
  // Accept fails, so it has to be ended before the join.
  server->Close();
  tasks.Cancel();
  tasks.Join();
}

}  // namespace
}  // namespace quorvane::bridge::yamux
