/*
 * Tests the loopback WebSocket server, its clients and the handshake and frame helpers, mostly
 * over real sockets. Where a test needs exact bytes or an awkward peer, RawUpgrade and SendRaw
 * write the HTTP request by hand, ReadFrame and WriteFrame carry single frames, and SilentPeer
 * listens without answering. The other network tests pair a Server with Client, Conn or Exchange.
 * Server handlers run while the test thread goes on, so the counters and lists they touch are
 * atomic or under a mutex, and counts that change in the background are polled through WaitFor.
 */
#include "platform/websocket.hpp"
#include "platform/http_client.hpp"
#include "platform/websocket_conn.hpp"
#include "platform/websocket_frames.hpp"
#include "platform/websocket_stream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quorvane::platform::ws {
namespace {

using namespace std::chrono_literals;

TEST(WebSocketOriginTest, OnlyListedOriginsPass) {
  // The blank before the second entry, and the capitals and trailing blank in the second case
  // below, pin down that surrounding blanks and letter case do not matter. "null" is listed on
  // purpose: browsers send it for pages without a usable origin, and it must be refused even when
  // someone lists it.
  const std::vector<std::string> listed = {"https://ide.example.test", " http://localhost:3000", "null"};
  struct Case {
    const char* origin;
    bool ok;
  };
  // The port is part of the match. Port 3000 is listed, so 3001 and a missing port both fail, and
  // ":443" fails against the entry without a port although 443 is the default for https.
  const Case cases[] = {
      {"https://ide.example.test", true},
      {"HTTP://LOCALHOST:3000 ", true},
      // Pages on this machine are not trusted for where they are served from.
      {"http://localhost:3001", false},
      {"http://localhost", false},
      {"http://127.0.0.1:3000", false},
      {"http://127.0.0.2:8080", false},
      {"http://[::1]:9", false},
      {"https://LOCALHOST.", false},
      // Nor anything that only looks like a listed one, nor a sandboxed page.
      {"https://ide.example.test.evil", false},
      {"https://ide.example.test:443", false},
      {"null", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(OriginAllowed(c.origin, listed), c.ok) << c.origin;
  // With an empty list even the origins accepted above are refused, so no origin is let in by
  // default.
  for (const auto& c : cases) EXPECT_FALSE(OriginAllowed(c.origin, {})) << c.origin;
}

TEST(WebSocketOriginTest, AllowedListSplitsOnCommas) {
  // The commas cut this into four pieces. The two with text are trimmed and kept; the empty one
  // between the double commas and the blank one at the end are dropped.
  EXPECT_EQ(ParseAllowedOrigins(" https://a.test ,,https://b.test, "),
            (std::vector<std::string>{"https://a.test", "https://b.test"}));
  EXPECT_TRUE(ParseAllowedOrigins("").empty());
}

TEST(WebSocketOwnerTest, FindsTheRowOfBothEnds) {
  // Rows as the kernel prints them (columns trimmed after the uid).
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1\n"
      "   1: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 2\n"
      "   2: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 3\n";
  EXPECT_EQ(FindSocketOwner(v4, "127.0.0.1:50000", "127.0.0.1:8080"), 1000u);
  // Swapping the ends selects row 2, the other side of the same connection, with uid 0. The
  // listening row 0 has the same local address but a remote of zeros, so matching on the local end
  // alone would not be enough.
  EXPECT_EQ(FindSocketOwner(v4, "127.0.0.1:8080", "127.0.0.1:50000"), 0u);
  EXPECT_EQ(FindSocketOwner(v4, "127.0.0.1:50001", "127.0.0.1:8080"), std::nullopt);
  // An address that cannot be parsed gives no owner, just like a connection that is not in the
  // table. It must not turn into uid 0, which is a real user.
  EXPECT_EQ(FindSocketOwner(v4, "garbage", "127.0.0.1:8080"), std::nullopt);
  const std::string v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:C350 00000000000000000000000001000000:1F90 01 00000000:00000000 "
      "00:00000000 00000000  4242        0 9\n";
  // An IPv6 address is printed as four 32-bit words, each with its bytes reversed, so ::1 ends in
  // 01000000 rather than 00000001.
  EXPECT_EQ(FindSocketOwner(v6, "[::1]:50000", "[::1]:8080"), 4242u);
  EXPECT_EQ(FindSocketOwner("", "[::1]:50000", "[::1]:8080"), std::nullopt);
}

// A hub that echoes to everyone and remembers what it saw.
struct Hub {
  // Guards seen and refusals, which the handlers append to. closes is atomic and needs no lock.
  std::mutex mu;
  std::vector<std::string> seen;
  std::atomic<int> closes{0};
  std::vector<std::string> refusals;
  // Declared last and so destroyed first: a handler that runs while the server goes down still
  // finds the mutex, the counter and the lists alive.
  std::unique_ptr<Server> server;

  // The handlers capture this and reach the server through the member, which is filled only after
  // Listen returns. That order holds because a message needs a client, and the tests dial only
  // once the Hub is built.
  explicit Hub(ServerOptions opts = {}) {
    Server::Handlers h;
    h.on_message = [this](ClientId, std::string text) {
      {
        // The inner block ends before Broadcast, so the hub's mutex is not held during the call
        // into the server.
        std::lock_guard lock(mu);
        seen.push_back(text);
      }
      server->Broadcast(text);
    };
    h.on_close = [this](ClientId) { ++closes; };
    h.on_refused = [this](std::string_view reason) {
      std::lock_guard lock(mu);
      refusals.emplace_back(reason);
    };
    auto s = Server::Listen(std::move(opts), std::move(h));
    // A constructor cannot use ASSERT_TRUE, which returns from the function. A failed Listen
    // therefore leaves server null, and each test that builds a Hub asserts hub.server before
    // using it.
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    if (s) server = std::move(*s);
  }
};

base::Context WithSeconds(int s) {
  // The cancel functions stay here for the rest of the run, so callers handle only the context and
  // it ends by its deadline. The list has no lock: call this from the test's own thread.
  static std::vector<base::CancelFunc> keep;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(s));
  keep.push_back(std::move(cancel));
  return ctx;
}

bool WaitFor(const std::function<bool()>& cond) {
  // Up to 500 checks with 10 ms between them, so at least 5 s before giving up. The condition runs
  // on the calling thread, possibly many times, and must not change what it looks at.
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, since the condition may have come true during the final sleep.
  return cond();
}

TEST(WebSocketTest, MessagesReachEveryClient) {
  Hub hub;
  ASSERT_TRUE(hub.server);
  auto ctx = WithSeconds(10);
  auto a = Client::Dial(ctx, "127.0.0.1", hub.server->port());
  auto b = Client::Dial(ctx, "127.0.0.1", hub.server->port());
  ASSERT_TRUE(a && b);
  // A finished Dial does not show that the server has counted the client yet. Without this wait
  // the first echo could go out while only one client is known.
  ASSERT_TRUE(WaitFor([&] { return hub.server->ClientCount() == 2; }));
  // 3 MiB is far beyond the 65535 bytes that a frame's 16-bit length can express, so this also
  // covers long messages.
  std::string big(3 << 20, 'x');
  big[0] = '{';
  ASSERT_TRUE((*a)->Send("hello"));
  ASSERT_TRUE((*a)->Send(big));
  // The sender is among the receivers, because the hub broadcasts each message to everyone. Both
  // clients must see the two messages in the order they were sent.
  for (auto* c : {&*a, &*b}) {
    auto m1 = (*c)->Read(ctx);
    ASSERT_TRUE(m1);
    EXPECT_EQ(*m1, "hello");
    auto m2 = (*c)->Read(ctx);
    ASSERT_TRUE(m2);
    EXPECT_EQ(*m2, big);
  }
  (*a)->Close();
  ASSERT_TRUE(WaitFor([&] { return hub.server->ClientCount() == 1 && hub.closes == 1; }));
  EXPECT_FALSE((*a)->Send("after close"));
  hub.server->Stop();
  // Stop ends the connection that is still open, so this read gives an error instead of a message.
  auto end = (*b)->Read(ctx);
  EXPECT_FALSE(end);
}

TEST(WebSocketTest, HandshakeRulesForPathAndOrigin) {
  Hub hub(ServerOptions{.allowed_origins = {"https://ide.example.test"}});
  ASSERT_TRUE(hub.server);
  auto ctx = WithSeconds(10);
  struct Case {
    std::string path;
    std::optional<std::string> origin;
    std::string want;  // "" for success, else the error text
  };
  // A request without an Origin header passes even though a list is set, while loopback origins
  // get no exception. The last row has both a wrong path and an unlisted origin and expects 404,
  // which shows that the path is judged before the origin.
  const Case cases[] = {
      {"/ws", std::nullopt, ""},
      {"/ws", "https://ide.example.test", ""},
      {"/ws", "http://localhost:3000", "websocket handshake: 403 Forbidden"},
      {"/ws", "http://127.0.0.1", "websocket handshake: 403 Forbidden"},
      {"/ws", "http://[::1]:8080", "websocket handshake: 403 Forbidden"},
      {"/ws", "null", "websocket handshake: 403 Forbidden"},
      {"/ws", "http://localhost.evil.test", "websocket handshake: 403 Forbidden"},
      {"/ws", "http://evil.test", "websocket handshake: 403 Forbidden"},
      {"/", std::nullopt, "websocket handshake: 404 Not Found"},
      {"/wsx", "http://localhost", "websocket handshake: 404 Not Found"},
  };
  for (const auto& c : cases) {
    auto cli = Client::Dial(ctx, "127.0.0.1", hub.server->port(), DialOptions{.path = c.path, .origin = c.origin});
    if (c.want.empty()) {
      EXPECT_TRUE(cli) << c.path << " " << c.origin.value_or("-") << ": " << (cli ? "" : cli.error().message());
    } else {
      ASSERT_FALSE(cli) << c.path << " " << c.origin.value_or("-");
      EXPECT_EQ(cli.error().message(), c.want);
    }
  }
}

TEST(WebSocketTest, RefusedRequestsAreReportedOnceWithoutWhatTheyCarried) {
  Hub hub(ServerOptions{.allowed_origins_setting = "QV_ORIGINS"});
  ASSERT_TRUE(hub.server);
  const std::string base = "http://127.0.0.1:" + std::to_string(hub.server->port());
  // These make a proper upgrade request except for the missing Sec-WebSocket-Key, so the request
  // passes the checks for path and origin and fails only in the handshake itself.
  const http::Headers upgrade = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}};
  struct Case {
    const char* name;
    std::string path;
    http::Headers headers;
    int status;
    std::string reason;
  };
  const Case cases[] = {
      {"no upgrade", "/ws?token=qq-secret-1", {{"Authorization", "Bearer qq-secret-2"}}, 426,
       "not a WebSocket upgrade request (426 Upgrade Required)"},
      // The origin is named, with the setting that would let it in; nothing else is.
      {"unlisted origin", "/ws?token=qq-secret-1", {{"Origin", "http://localhost:3000"}, {"Cookie", "qq-secret-3"}},
       403, "origin \"http://localhost:3000\" not allowed (403 Forbidden); to allow it, list it in QV_ORIGINS"},
      {"overlong origin", "/ws", {{"Origin", "http://" + std::string(300, 'o') + ".test"}}, 403,
       "origin \"http://" + std::string(193, 'o') + "\"... not allowed (403 Forbidden); to allow it, list it in "
       "QV_ORIGINS"},
      {"other path", "/qq-secret-4?token=qq-secret-1", {}, 404,
       "no WebSocket endpoint at the requested path (404 Not Found)"},
      // Upgrade headers without a key: the accept itself refuses and answers.
      {"failed accept", "/ws?token=qq-secret-1", upgrade, 400,
       "websocket handshake failed: The WebSocket handshake Sec-WebSocket-Key field is missing"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    auto resp = http::Do(WithSeconds(10), {.url = base + c.path, .headers = c.headers});
    ASSERT_TRUE(resp) << c.name << ": " << resp.error().message();
    EXPECT_EQ(resp->status, c.status) << c.name;
    ++n;
    // The client may have its answer before the handler has recorded the refusal. The lock is
    // taken anew for each poll and released between polls, since otherwise the handler could not
    // append.
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard lock(hub.mu);
      return hub.refusals.size() >= n;
    })) << c.name;
    std::lock_guard lock(hub.mu);
    // An exact count, not a minimum: a request reported twice fails here, or in the next round if
    // the second report comes late.
    ASSERT_EQ(hub.refusals.size(), n) << c.name;
    EXPECT_EQ(hub.refusals.back(), c.reason) << c.name;
    EXPECT_EQ(hub.refusals.back().find("qq-secret"), std::string::npos) << c.name;
  }
  // A refused request must not have been counted as a client, whichever step refused it.
  EXPECT_EQ(hub.server->ClientCount(), 0u);
}

TEST(WebSocketTest, ListenRefusesOtherAddresses) {
  auto s = Server::Listen(ServerOptions{.host = "0.0.0.0"}, {});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("not a loopback address"), std::string::npos);
}

TEST(WebSocketTest, AServerOnIpv6LoopbackFindsTheOwnerOfItsClients) {
  std::unique_ptr<Server> srv;
  // The handler needs the server that Listen has yet to return, so it captures the empty pointer
  // by reference. The pointer is filled below before the first client dials, and so before a
  // message can arrive.
  Server::Handlers echo{.on_message = [&srv](ClientId id, std::string text) { srv->Send(id, std::move(text)); }};
  auto s = Server::Listen(ServerOptions{.host = "::1"}, std::move(echo));
  // A machine without IPv6 cannot run this test, so a failed Listen skips it rather than failing
  // it.
  if (!s) GTEST_SKIP() << "no IPv6 loopback here: " << s.error().message();
  srv = std::move(*s);
  auto ctx = WithSeconds(10);
  auto cli = Client::Dial(ctx, "::1", srv->port());
  ASSERT_TRUE(cli) << cli.error().message();
  ASSERT_TRUE((*cli)->Send("over six"));
  auto back = (*cli)->Read(ctx);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, "over six");
}

TEST(WebSocketTest, OversizedMessageClosesOnlyItsConnection) {
  Hub hub(ServerOptions{.max_message = 1024});
  ASSERT_TRUE(hub.server);
  auto ctx = WithSeconds(10);
  auto a = Client::Dial(ctx, "127.0.0.1", hub.server->port());
  auto b = Client::Dial(ctx, "127.0.0.1", hub.server->port());
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(WaitFor([&] { return hub.server->ClientCount() == 2; }));
  // 4096 bytes against a limit of 1024. Sending still succeeds, because the limit is the server's;
  // the refusal shows when the next read on this connection fails.
  ASSERT_TRUE((*a)->Send(std::string(4096, 'y')));
  EXPECT_FALSE((*a)->Read(ctx));
  ASSERT_TRUE((*b)->Send("still here"));
  // The first message b sees is its own. Had the oversized one reached on_message, the hub would
  // have echoed it to b ahead of this.
  auto got = (*b)->Read(ctx);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "still here");
}

// A socket connected to `port` on 127.0.0.1, or -1.
int ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // This also catches a failed socket call, since connect on -1 fails too. On success the caller
  // owns the descriptor and must close it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connects and upgrades by hand, then never reads. Returns the socket, or -1.
int RawUpgrade(uint16_t port, std::string* response = nullptr) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return -1;
  std::string req =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  // A short write counts as failure. The request is tiny and the socket is new, so there is no
  // loop to send a remainder.
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  std::string got;
  // The head is read one byte at a time so that nothing after the blank line is taken. A frame the
  // server sends right behind its answer stays in the socket for the test to read.
  char c;
  while (got.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) got += c;
  // The socket is returned whatever the server answered, even a refusal. A caller that depends on
  // the upgrade must look at the status line in response.
  if (response) *response = got;
  return fd;
}

// Sends `pieces` one after another on a fresh connection (a pause between them, so the
// server sees the request arrive in parts), optionally ends the sending side, and reads
// the answer: up to the end of its head when the upgrade was accepted, else to the end
// of the connection. Empty when the server closed without a word.
std::string SendRaw(uint16_t port, const std::vector<std::string>& pieces, bool end_sending) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return "connect failed";
  // Bounds each read, so a server that neither answers nor closes makes the case fail after 30 s
  // instead of hanging the run.
  timeval limit{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(20ms);
    // The server may already have closed after an earlier piece. MSG_NOSIGNAL turns that into an
    // error instead of a SIGPIPE that would end the test process, and the loop stops so that any
    // answer can still be read.
    if (::send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL) != static_cast<ssize_t>(pieces[i].size())) break;
  }
  // Only the sending half is shut: the server sees its input end in mid-request, yet an answer
  // could still come back.
  if (end_sending) ::shutdown(fd, SHUT_WR);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    got.append(buf, static_cast<size_t>(n));
    // An accepted connection stays open, so waiting for its end would only run into the receive
    // limit. Other answers are read until the server closes.
    if (got.starts_with("HTTP/1.1 101 ") && got.find("\r\n\r\n") != std::string::npos) break;
  }
  ::close(fd);
  return got;
}

TEST(WebSocketTest, OpeningRequestsGetTheirAnswerOrTheEnd) {
  Hub hub;
  ASSERT_TRUE(hub.server);
  const std::string line = "GET /ws HTTP/1.1\r\n";
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string version = "Sec-WebSocket-Version: 13\r\n";
  const std::string good = line + host + upgrade + key + version + "\r\n";
  // The accept value is derived from the key above by SHA-1 and base64, as the protocol defines,
  // so the two constants must be changed together.
  const std::string accepted = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string status;  // the answer's first line; empty: closed without an answer
    std::string holds;   // a piece of the answer's text, if any
    bool end_sending = false;
  };
  // The cuts at 10 and 38 fall inside the request line, after "GET /ws HT", and inside a header
  // name, after "Upg". A valid key has 24 characters, and the extra "x" makes it 25. The head that
  // is too long carries 71680 bytes of padding. The early frame is an empty masked text frame; its
  // length of 6 is given explicitly because a plain literal would end at the first zero byte.
  const Case cases[] = {
      {"whole", {good}, "HTTP/1.1 101 Switching Protocols", accepted},
      {"in pieces", {good.substr(0, 10), good.substr(10, 28), good.substr(38)}, "HTTP/1.1 101 Switching Protocols", accepted},
      {"with a body", {line + host + upgrade + key + version + "Content-Length: 5\r\n\r\n", "hello"},
       "HTTP/1.1 101 Switching Protocols", accepted},
      {"another version", {line + host + upgrade + key + "Sec-WebSocket-Version: 12\r\n\r\n"},
       "HTTP/1.1 426 Upgrade Required", "Sec-WebSocket-Version: 13\r\n"},
      {"no key", {line + host + upgrade + version + "\r\n"}, "HTTP/1.1 400 Bad Request",
       "The WebSocket handshake Sec-WebSocket-Key field is missing"},
      {"key too long", {line + host + upgrade + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==x\r\n" + version + "\r\n"},
       "HTTP/1.1 400 Bad Request", "The WebSocket handshake Sec-WebSocket-Key field is invalid"},
      {"no host", {line + upgrade + key + version + "\r\n"}, "HTTP/1.1 400 Bad Request",
       "The WebSocket handshake Host field is missing"},
      {"HTTP/1.0", {"GET /ws HTTP/1.0\r\n" + host + upgrade + key + version + "\r\n"}, "HTTP/1.0 426 Upgrade Required",
       "websocket only"},
      {"not GET", {"POST /ws HTTP/1.1\r\n" + host + upgrade + key + version + "Content-Length: 0\r\n\r\n"},
       "HTTP/1.1 426 Upgrade Required", "websocket only"},
      {"no upgrade token", {line + host + "Upgrade: websocket\r\nConnection: keep-alive\r\n" + key + version + "\r\n"},
       "HTTP/1.1 426 Upgrade Required", "websocket only"},
      {"other protocol", {line + host + "Upgrade: h2c\r\nConnection: Upgrade\r\n" + key + version + "\r\n"},
       "HTTP/1.1 426 Upgrade Required", "websocket only"},
      {"other path", {"GET /wss HTTP/1.1\r\n" + host + upgrade + key + version + "\r\n"}, "HTTP/1.1 404 Not Found",
       "not found"},
      {"foreign origin", {line + host + upgrade + key + version + "Origin: http://evil.test\r\n\r\n"},
       "HTTP/1.1 403 Forbidden", "origin not allowed"},
      {"malformed header", {line + host + "Upgrade websocket\r\n" + key + version + "\r\n"}, ""},
      {"not HTTP", {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n"}, ""},
      {"head too long", {line + host + "X-Pad: " + std::string(70 << 10, 'p') + "\r\n" + upgrade + key + version + "\r\n"},
       ""},
      {"cut short", {line + host + upgrade}, "", "", true},
      // A client must wait for the answer before it sends a frame.
      {"a frame before the answer", {good + std::string("\x81\x80\0\0\0\0", 6)}, ""},
  };
  for (const auto& c : cases) {
    const std::string got = SendRaw(hub.server->port(), c.pieces, c.end_sending);
    // When there is no answer, find returns npos and substr yields an empty string, which equals
    // the empty status of those cases.
    EXPECT_EQ(got.substr(0, got.find("\r\n")), c.status) << c.name << ": " << got.substr(0, 300);
    // An empty holds is found at position 0 even in an empty answer, so cases that expect no text
    // pass here without a branch.
    EXPECT_NE(got.find(c.holds), std::string::npos) << c.name << ": " << got.substr(0, 300);
  }
  // SendRaw closes its sockets, so the accepted cases must leave the count again, and refused ones
  // must leave nothing behind.
  EXPECT_TRUE(WaitFor([&] { return hub.server->ClientCount() == 0; }));
}

TEST(WebSocketTest, AClientThatNeverReadsIsDroppedWithoutStallingOthers) {
  Hub hub;
  ASSERT_TRUE(hub.server);
  std::string head;
  int stuck = RawUpgrade(hub.server->port(), &head);
  ASSERT_GE(stuck, 0);
  // rfind with position 0 can match only at the start, so this is a prefix test. A refused socket
  // would never be stuck and would prove nothing here.
  ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
  auto ctx = WithSeconds(20);
  auto reader = Client::Dial(ctx, "127.0.0.1", hub.server->port());
  ASSERT_TRUE(reader);
  ASSERT_TRUE(WaitFor([&] { return hub.server->ClientCount() == 2; }));
  const std::string chunk(256 << 10, 'z');
  const int n = 96;  // 24 MiB: far past what the kernel buffers and the 8 MiB queue hold
  std::atomic<int> got{0};
  std::thread drain([&] {
    for (int i = 0; i < n; ++i) {
      auto m = (*reader)->Read(ctx);
      // Leaving on the first bad message keeps got below n, and the comparison after the join
      // reports it. No gtest check is needed on this thread.
      if (!m || *m != chunk) return;
      ++got;
    }
  });
  for (int i = 0; i < n; ++i) {
    // When the wait below succeeds, at most 5 chunks are outstanding: after chunk i = 10, 11 have
    // been sent and at least 6 received. That is 1.25 MiB against a queue of 8 MiB.
    hub.server->Broadcast(chunk);
    // Keep the reading client well inside its allowance; the stuck one falls behind.
    if (!WaitFor([&] { return got >= i - 4; })) break;
  }
  // This join ends even if the loop broke off early, because the reads are bound to ctx and its 20
  // s.
  drain.join();
  EXPECT_EQ(got, n);
  EXPECT_TRUE(WaitFor([&] { return hub.server->ClientCount() == 1; }));
  ::close(stuck);
}

// `n` clients of the server on `port`; fewer when a dial fails (the caller checks).
std::vector<std::unique_ptr<Client>> DialMany(const base::Context& ctx, uint16_t port, int n) {
  std::vector<std::unique_ptr<Client>> out;
  for (int i = 0; i < n; ++i) {
    auto c = Client::Dial(ctx, "127.0.0.1", port);
    if (!c) break;
    out.push_back(std::move(*c));
  }
  return out;
}

// Reads `n` messages "<sender>:<seq>" from `c` and checks that each sender's messages
// arrive complete and in the order sent. Empty when all is well, else what went wrong.
std::string ReadInOrder(Client& c, const base::Context& ctx, int senders, int n) {
  // next[s] is the number expected from sender s. It must rise by exactly one each time, so a
  // lost, repeated or swapped message shows at once. Messages of different senders may interleave
  // freely.
  std::vector<int> next(static_cast<size_t>(senders), 0);
  for (int i = 0; i < n; ++i) {
    auto m = c.Read(ctx);
    if (!m) return "read " + std::to_string(i) + ": " + m.error().message();
    auto colon = m->find(':');
    if (colon == std::string::npos) return "odd message " + *m;
    const int who = std::stoi(m->substr(0, colon));
    // The number ends at the first blank and the padding after it is ignored: "2:3 ppp" gives
    // sender 2 and sequence 3.
    const int seq = std::stoi(m->substr(colon + 1, m->find(' ') - colon - 1));
    // The range is checked before who is used as an index into next.
    if (who < 0 || who >= senders) return "odd sender in " + *m;
    if (seq != next[static_cast<size_t>(who)]) {
      return "sender " + std::to_string(who) + ": got " + std::to_string(seq) + ", want " +
             std::to_string(next[static_cast<size_t>(who)]);
    }
    ++next[static_cast<size_t>(who)];
  }
  return "";
}

TEST(WebSocketFanOutTest, BroadcastsFromSeveralThreadsReachEveryClientInOrder) {
  auto srv = Server::Listen({}, {});
  ASSERT_TRUE(srv);
  auto ctx = WithSeconds(60);
  constexpr int kClients = 6, kSenders = 4, kEach = 300;
  auto clients = DialMany(ctx, (*srv)->port(), kClients);
  ASSERT_EQ(clients.size(), static_cast<size_t>(kClients));
  ASSERT_TRUE(WaitFor([&] { return (*srv)->ClientCount() == kClients; }));
  // Each reader thread writes only its own slot and the vector never grows, so no lock is needed.
  // The slots are read after the readers are joined.
  std::vector<std::string> problems(kClients);
  std::vector<std::thread> readers;
  for (int i = 0; i < kClients; ++i) {
    readers.emplace_back([&, i] { problems[i] = ReadInOrder(*clients[i], ctx, kSenders, kSenders * kEach); });
  }
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Both kinds of broadcast: one copy made by the server, one shared by the caller.
        const std::string text = std::to_string(t) + ":" + std::to_string(i) + " " + std::string(i % 97, 'p');
        // Odd numbers go out as text and even ones as a shared string, so each sender alternates
        // between the two. An order kept only within one kind would fail in ReadInOrder.
        if (i % 2) {
          (*srv)->Broadcast(text);
        } else {
          (*srv)->Broadcast(std::make_shared<const std::string>(text));
        }
      }
    });
  }
  for (auto& t : senders) t.join();
  for (auto& t : readers) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(problems[i], "") << "client " << i;
  // No client was dropped for falling behind, so the complete counts did not come at the price of
  // a connection.
  EXPECT_EQ((*srv)->ClientCount(), size_t{kClients});
}

TEST(WebSocketFanOutTest, AStuckClientIsCutWhileTheReadersGetEverything) {
  std::atomic<int> closes{0};
  auto srv = Server::Listen({.max_queued = size_t{2} << 20}, {.on_close = [&](ClientId) { ++closes; }});
  ASSERT_TRUE(srv);
  int stuck = RawUpgrade((*srv)->port());
  ASSERT_GE(stuck, 0);
  auto ctx = WithSeconds(60);
  constexpr int kReaders = 3, kSenders = 2, kEach = 64;  // 16 MiB each: far past the 2 MiB allowance
  auto readers = DialMany(ctx, (*srv)->port(), kReaders);
  ASSERT_EQ(readers.size(), static_cast<size_t>(kReaders));
  // The extra one is the stuck client. Broadcasting before all are counted could leave a reader
  // without the first chunks.
  ASSERT_TRUE(WaitFor([&] { return (*srv)->ClientCount() == kReaders + 1; }));
  // Sized once here: atomics cannot be moved, so the vector could not grow later.
  std::vector<std::atomic<int>> got(kReaders);
  std::vector<std::string> problems(kReaders);
  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i) {
    threads.emplace_back([&, i] {
      std::vector<int> next(kSenders, 0);
      for (int n = 0; n < kSenders * kEach; ++n) {
        auto m = readers[i]->Read(ctx);
        if (!m) {
          problems[i] = m.error().message();
          return;
        }
        const int who = (*m)[0] - '0';
        // The sender is a single digit, so the number starts at index 2: in "1:12 zzz" the blank
        // is at 4, and 4 - 2 characters give 12.
        const int seq = std::stoi(m->substr(2, m->find(' ') - 2));
        // The range tests come first, so next[who] is touched only for a valid sender. The
        // increment belongs to the comparison and also happens when it fails, which is harmless
        // because the thread returns then.
        if (who < 0 || who >= kSenders || seq != next[who]++) {
          // Only the start is kept, since the message is 256 KiB long.
          problems[i] = "out of order: " + m->substr(0, 16);
          return;
        }
        ++got[i];
      }
    });
  }
  std::atomic<int> sent{0};
  for (int t = 0; t < kSenders; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string chunk = std::to_string(t) + ":" + std::to_string(i) + " ";
        chunk.resize(256 << 10, 'z');
        (*srv)->Broadcast(chunk);
        // Counted once Broadcast has returned, over both senders. Each sender then waits until no
        // reader is more than two chunks behind. With one more in flight per sender that makes
        // about four, or 1 MiB, against an allowance of 2 MiB.
        ++sent;
        // The readers stay well inside their allowance; the stuck one falls behind.
        WaitFor([&] {
          for (auto& g : got) {
            if (g < sent - 2) return false;
          }
          return true;
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kReaders; ++i) {
    EXPECT_EQ(problems[i], "") << "reader " << i;
    EXPECT_EQ(got[i], kSenders * kEach) << "reader " << i;
  }
  // Exactly one close, and the three readers still counted: the stuck client was cut and nobody
  // else was.
  EXPECT_TRUE(WaitFor([&] { return (*srv)->ClientCount() == kReaders && closes == 1; }));
  ::close(stuck);
}

TEST(WebSocketFanOutTest, StopWhileBroadcastingClosesEveryClientOnce) {
  std::atomic<int> opens{0}, closes{0};
  auto srv = Server::Listen({}, {.on_open = [&](ClientId) { ++opens; }, .on_close = [&](ClientId) { ++closes; }});
  ASSERT_TRUE(srv);
  auto ctx = WithSeconds(60);
  constexpr int kClients = 5;
  auto clients = DialMany(ctx, (*srv)->port(), kClients);
  ASSERT_EQ(clients.size(), static_cast<size_t>(kClients));
  ASSERT_TRUE(WaitFor([&] { return (*srv)->ClientCount() == kClients; }));
  std::atomic<bool> done{false};
  std::vector<std::atomic<int>> read(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    // Each reader runs until its Read fails, so these threads end only if Stop really ends the
    // connections or the context runs out.
    threads.emplace_back([&, i] {
      while (clients[i]->Read(ctx)) ++read[i];
    });
  }
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      // Broadcasts and direct sends to ids 1 to 5 go on until done is set, which happens after
      // Stop, so the server is stopped while its queues are being filled. The results are ignored
      // because sends begin to fail at that point.
      for (uint64_t n = 0; !done; ++n) {
        (*srv)->Broadcast(std::string(1000 + t, 'b'));
        (void)(*srv)->Send(1 + n % kClients, "direct");
        if (n % 64 == 0) std::this_thread::yield();
      }
    });
  }
  // More than 100 messages at one client show that traffic is flowing, so Stop does not meet an
  // idle server.
  ASSERT_TRUE(WaitFor([&] { return read[0] > 100; }));
  (*srv)->Stop();
  // Checked without WaitFor on purpose: when Stop returns, every client must be gone and every
  // on_close call made.
  EXPECT_EQ((*srv)->ClientCount(), 0u);
  EXPECT_EQ(closes, kClients);
  // Queuing after Stop is refused quietly.
  EXPECT_FALSE((*srv)->Send(1, "late"));
  // Set only after the checks on Stop, so the senders are still calling into the stopped server
  // until here.
  done = true;
  for (auto& t : threads) t.join();  // every reader saw its connection end
  EXPECT_EQ(opens, kClients);
  // Counted again after the joins, so a second on_close caused by a late send or by a reader's end
  // would show.
  EXPECT_EQ(closes, kClients);
  // The server is destroyed once no thread uses it any more, while the counters its handlers refer
  // to still exist.
  srv->reset();
}

TEST(WebSocketTest, AClientThatSaysGoodbyeGetsTheCloseReplyThenTheEnd) {
  std::atomic<int> closes{0};
  auto srv = Server::Listen({}, {.on_close = [&](ClientId) { ++closes; }});
  ASSERT_TRUE(srv);
  int fd = RawUpgrade((*srv)->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WaitFor([&] { return (*srv)->ClientCount() == 1; }));
  (*srv)->Broadcast("before");
  std::string got;
  char buf[4096];
  // The expected frame is 8 bytes: 0x81 for a final text frame, 0x06 for the length, and the 6
  // letters of "before". One read may return less than that.
  while (got.size() < 8) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, std::string("\x81\x06") + "before");
  // A masked close frame, status 1000 (a zero mask leaves the payload as it is).
  const unsigned char bye[] = {0x88, 0x82, 0, 0, 0, 0, 0x03, 0xE8};
  ASSERT_EQ(::write(fd, bye, sizeof bye), static_cast<ssize_t>(sizeof bye));
  got.clear();
  // Reads to the end of the connection, so the comparison below covers all the server still sent.
  // Its close frame repeats status 1000 (0x03E8) and carries no mask, as frames from a server do
  // not.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_EQ(got, std::string("\x88\x02\x03\xe8", 4));
  EXPECT_TRUE(WaitFor([&] { return closes == 1 && (*srv)->ClientCount() == 0; }));
}

// One frame read from a raw socket: its opcode, payload and whether it ends its
// message; nullopt once the connection ends (reads wait at most 30 s).
struct Frame {
  int opcode = 0;
  std::string payload;
  bool fin = true;
};
std::optional<Frame> ReadFrame(int fd) {
  timeval limit{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // A read may return fewer bytes than asked for, so this repeats until n have arrived. For n = 0
  // it returns an empty string without reading, which is what an empty payload needs.
  auto exactly = [fd](size_t n) -> std::optional<std::string> {
    std::string out(n, '\0');
    for (size_t got = 0; got < n;) {
      ssize_t r = ::read(fd, out.data() + got, n - got);
      if (r <= 0) return std::nullopt;
      got += static_cast<size_t>(r);
    }
    return out;
  };
  auto head = exactly(2);
  if (!head) return std::nullopt;
  // The low seven bits hold the length or a marker: 126 means that 2 length bytes follow, 127
  // means 8, most significant first. For example, 7e 01 00 is a length of 256. No mask key is
  // read, since the server's frames are unmasked.
  uint64_t len = static_cast<unsigned char>((*head)[1]) & 0x7f;
  if (len >= 126) {
    auto ext = exactly(len == 126 ? 2 : 8);
    if (!ext) return std::nullopt;
    len = 0;
    for (char c : *ext) len = (len << 8) | static_cast<unsigned char>(c);
  }
  auto payload = exactly(len);
  if (!payload) return std::nullopt;
  const auto first = static_cast<unsigned char>((*head)[0]);
  // For example, a first byte of 0x89 gives opcode 9 with fin set, a whole ping.
  return Frame{.opcode = first & 0x0f, .payload = std::move(*payload), .fin = (first & 0x80) != 0};
}

// One whole message: its frames joined (the server may split a long one).
std::optional<Frame> ReadMessage(int fd) {
  auto f = ReadFrame(fd);
  while (f && !f->fin) {
    auto next = ReadFrame(fd);
    // Opcode 0 marks a continuation. Anything else in mid-message ends the read with nullopt, even
    // a ping, so use this only where the server has no reason to ping.
    if (!next || next->opcode != 0) return std::nullopt;
    f->payload += next->payload;
    f->fin = next->fin;
  }
  return f;
}

// Writes one masked frame (a zero mask leaves the payload as it is).
bool WriteFrame(int fd, int opcode, std::string_view payload) {
  // 0x80 marks the frame as final here. In the second byte the same bit says that a mask follows,
  // which the protocol demands of clients.
  std::string f{static_cast<char>(0x80 | opcode)};
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else {
    // Only the 2-byte length form is written, so the payload may have at most 65535 bytes.
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  }
  f.append(4, '\0');
  f.append(payload);
  return ::write(fd, f.data(), f.size()) == static_cast<ssize_t>(f.size());
}

TEST(WebSocketTest, ASilentClientIsPingedThenDroppedAndOneThatAnswersStays) {
  std::atomic<int> closes{0};
  // Long enough for a busy machine to answer a ping within it.
  auto srv = Server::Listen({.idle_ping = 2s}, {.on_close = [&](ClientId) { ++closes; }});
  ASSERT_TRUE(srv);
  int silent = RawUpgrade((*srv)->port());
  int answering = RawUpgrade((*srv)->port());
  ASSERT_GE(silent, 0);
  ASSERT_GE(answering, 0);
  // The one that answers each ping is pinged again and again, and never dropped.
  for (int i = 0; i < 2; ++i) {
    auto ping = ReadFrame(answering);
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->opcode, 0x9);
    // A pong must carry the ping's payload back.
    ASSERT_TRUE(WriteFrame(answering, 0xA, ping->payload));
  }
  // The silent one got its ping, then the end.
  auto ping = ReadFrame(silent);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->opcode, 0x9);
  // ReadFrame also gives nullopt when its own 30 s run out, so this alone does not prove a drop.
  // The counts on the next line do.
  EXPECT_FALSE(ReadFrame(silent));
  EXPECT_TRUE(WaitFor([&] { return closes == 1 && (*srv)->ClientCount() == 1; }));
  ::close(silent);
  ::close(answering);
}

// Answers sent from the message handler itself go straight to the socket when nothing
// else waits; whatever the sizes and however far the client falls behind, they arrive
// whole, framed right and in order, behind what other threads queued before them.
TEST(WebSocketTest, AnswersFromTheHandlerArriveWholeAndInOrder) {
  std::unique_ptr<Server> srv;
  std::atomic<int> answered{0};
  Server::Handlers h;
  h.on_message = [&](ClientId id, std::string text) {
    // The join makes the order certain: the other thread's message is queued before the handler
    // sends its own. If the handler wrote directly without looking at the queue, its answer would
    // overtake.
    if (text == "queued first") {
      // Queued from another thread while this handler runs: it goes out first.
      std::thread([&, id] { srv->Send(id, "from another thread"); }).join();
      srv->Send(id, "from the handler");
    } else {
      const size_t n = std::stoul(text.substr(0, text.find(' ')));
      // The letter uses the count before it is raised. "queued first" has taken 0, so the answer
      // to request i is filled with letter (i + 1) % 26, which is what the check at the end
      // expects.
      srv->Send(id, std::string(n, static_cast<char>('a' + answered % 26)));
    }
    ++answered;
  };
  // Room for a client that reads nothing until everything is answered.
  auto s = Server::Listen({.max_queued = size_t{256} << 20}, std::move(h));
  ASSERT_TRUE(s);
  srv = std::move(*s);
  int fd = RawUpgrade(srv->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteFrame(fd, 0x1, "queued first"));
  for (std::string_view want : {"from another thread", "from the handler"}) {
    auto f = ReadMessage(fd);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, want);
  }
  // Sizes at the edges of the frame's length forms, then enough 60 KB answers to fill
  // the socket's buffers many times over.
  std::vector<size_t> sizes = {0, 1, 125, 126, 127, 65535, 65536, 200000};
  for (int i = 0; i < 300; ++i) sizes.push_back(60000);
  // All requests are written before an answer is read, so the answers pile up at the server. They
  // come to about 18 MB, well within the 256 MiB allowance, so the client is not cut for being
  // slow. The handler takes the size from the text before the blank.
  for (size_t i = 0; i < sizes.size(); ++i) {
    ASSERT_TRUE(WriteFrame(fd, 0x1, fmt::format("{} #{}", sizes[i], i)));
  }
  // Payloads up to 125 bytes fit the one-byte length, 126 to 65535 use the 2-byte form and larger
  // ones the 8-byte form. A server that splits a long message may use smaller forms, which is why
  // whole messages are compared here.
  for (size_t i = 0; i < sizes.size(); ++i) {
    auto f = ReadMessage(fd);
    ASSERT_TRUE(f) << "answer " << i;
    EXPECT_EQ(f->opcode, 0x1);
    ASSERT_EQ(f->payload, std::string(sizes[i], static_cast<char>('a' + (i + 1) % 26))) << "answer " << i;
  }
  ::close(fd);
}

TEST(WebSocketTest, SocketsOfAnotherUserAreRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Hub hub;
  ASSERT_TRUE(hub.server);
  uint16_t port = hub.server->port();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child must leave through _exit. Returning would run the rest of the tests a second time
  // and destroy its copy of the hub, whose server belongs to the parent.
  if (pid == 0) {
    // The group has to change first, because after setuid the process no longer has the right to
    // change it. Exit code 2 keeps a failed switch apart from an upgrade that went through, which
    // is 1.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    std::string head;
    int fd = RawUpgrade(port, &head);
    ::_exit(fd >= 0 && head.rfind("HTTP/1.1 101", 0) == 0 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another user's socket was upgraded";
  // The owner itself still gets in.
  std::string head;
  // Without this check, a server that refused everybody would also pass the part above.
  int fd = RawUpgrade(port, &head);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
  ::close(fd);
}

}  // namespace
}  // namespace quorvane::platform::ws

namespace quorvane::platform::ws {
namespace {

TEST(WebSocketDialTest, ASilentPeerEndsWithTheContext) {
  // A socket that listens but never answers: the kernel completes the TCP handshake and
  // the WebSocket one never comes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  // bind was given port 0, so the kernel chose a free one and it can only be learned here.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  auto cli = Client::Dial(ctx, "127.0.0.1", ntohs(addr.sin_port));
  ASSERT_FALSE(cli);
  // The deadline is reported as the context's own error, not as a socket failure, so a caller can
  // tell why the dial ended.
  EXPECT_EQ(cli.error().message(), "context deadline exceeded");
  auto [done, cancel2] = base::WithCancel(base::Context::Background());
  cancel2();
  // The context is over before the dial begins, and the cause stays distinct: canceled here,
  // deadline exceeded above.
  auto early = Client::Dial(done, "127.0.0.1", ntohs(addr.sin_port));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "context canceled");
  cancel();
  ::close(fd);
}

// A socket that listens and never answers; closed with the object.
struct SilentPeer {
  SilentPeer() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
  }
  ~SilentPeer() { ::close(fd); }
  int fd = -1;
  uint16_t port = 0;
};

TEST(WebSocketConnTest, ReadsMessagesInPiecesAndWritesBinaryMessages) {
  std::mutex mu;
  std::vector<std::string> got;
  Server::Handlers h;
  h.on_message = [&](ClientId, std::string m) {
    std::lock_guard lock(mu);
    got.push_back(std::move(m));
  };
  h.on_open = [&](ClientId) {};
  auto srv = Server::Listen({.port = 0}, std::move(h));
  ASSERT_TRUE(srv);
  auto conn = Conn::Dial(base::Context::Background(), fmt::format("ws://127.0.0.1:{}/ws", (*srv)->port()));
  ASSERT_TRUE(conn) << conn.error().message();
  while ((*srv)->ClientCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  (*srv)->Broadcast("hello");
  (*srv)->Broadcast("");
  (*srv)->Broadcast("!");
  struct Piece {
    std::string bytes;
    bool end;
  };
  std::vector<Piece> pieces;
  // Three bytes are too few for "hello", which forces a split: "hel" without the end mark, then
  // "lo" with it. With the empty message and "!" that makes the four pieces the loop waits for.
  char buf[3];
  while (pieces.size() < 4) {
    // Reset for each read, so a mark left from the previous piece cannot pass for this one's.
    bool end = false;
    auto n = (*conn)->ReadSome(buf, sizeof buf, end);
    ASSERT_TRUE(n) << n.error().message();
    pieces.push_back({std::string(buf, *n), end});
  }
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[0].bytes, "hel");
  EXPECT_FALSE(pieces[0].end);
  EXPECT_EQ(pieces[1].bytes, "lo");
  EXPECT_TRUE(pieces[1].end);
  EXPECT_EQ(pieces[2].bytes, "");  // the empty message
  EXPECT_TRUE(pieces[2].end);
  EXPECT_EQ(pieces[3].bytes, "!");

  // The explicit length keeps the leading zero byte. 0xff never occurs in UTF-8, so these bytes
  // could not travel as a text message.
  const std::string binary("\x00\xff\x01", 3);
  ASSERT_TRUE((*conn)->WriteBinary(binary));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return !got.empty();
  }));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], binary);
  }
  (*conn)->Close();
  bool end = false;
  // After Close both directions must fail at once instead of waiting for a peer.
  EXPECT_FALSE((*conn)->ReadSome(buf, sizeof buf, end));
  EXPECT_FALSE((*conn)->WriteBinary("x"));
}

TEST(WebSocketConnTest, DialFailuresSayWhatFailed) {
  auto srv = Server::Listen({.port = 0}, {});
  ASSERT_TRUE(srv);
  auto refused = Conn::Dial(base::Context::Background(), fmt::format("ws://127.0.0.1:{}/other", (*srv)->port()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "websocket handshake: 404 Not Found");
  auto scheme = Conn::Dial(base::Context::Background(), "http://127.0.0.1:1/");
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().message(), "unsupported scheme \"http\" (want ws or wss)");
  // wss lives in a module beside the program: without it, the dial says which file it
  // looked for and dials nothing.
  detail::UseTlsModule("/nonexistent/quorvane_tls.so");
  auto no_tls = Conn::Dial(base::Context::Background(), fmt::format("wss://127.0.0.1:{}/ws", (*srv)->port()));
  // Called ahead of the ASSERT, which could return from the test and leave the missing path in
  // force for later ones.
  detail::UseTlsModule({});
  ASSERT_FALSE(no_tls);
  EXPECT_TRUE(no_tls.error().message().starts_with("wss needs the TLS module: /nonexistent/quorvane_tls.so"))
      << no_tls.error().message();
  // Neither the 404, the wrong scheme nor the missing module may leave a client at the server.
  EXPECT_EQ((*srv)->ClientCount(), 0u);

  SilentPeer silent;
  const std::string url = fmt::format("ws://127.0.0.1:{}/ws", silent.port);
  // Two limits can end a handshake, and their errors differ. The option's own limit names the
  // address and the time, while the context's deadline below gives the plain context error.
  auto slow = Conn::Dial(base::Context::Background(), url, {.handshake_timeout = std::chrono::milliseconds(200)});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), fmt::format("dial 127.0.0.1:{}: opening handshake timed out after 200ms", silent.port));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  auto ended = Conn::Dial(ctx, url);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "context deadline exceeded");
}


// One request on the calling thread: the answer the predicate picks, the dial's own
// errors marked as such, and the limit over the whole exchange.
TEST(WebSocketExchangeTest, TheServersAnswerToTheHandshake) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";  // its accept value is the one below
  const std::string ok_headers =
      "Upgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
  // An empty refused means the upgrade is accepted. The good headers spell "WebSocket" with
  // capitals and hide "Upgrade" behind "keep-alive", so the check must ignore case and search the
  // list. The "AAAA" answer has everything but the accept value that belongs to the key.
  struct Case {
    std::string head;
    std::string refused;
  } cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\n" + ok_headers, ""},
      {"HTTP/1.1 403 Forbidden\r\n", "403 Forbidden"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
       "Sec-WebSocket-Accept: AAAA\r\n",
       "the server did not accept the upgrade"},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\n", "the server did not accept the upgrade"},
      {"SSH-2.0-x\r\n", "bad response"},
      {"", "bad response"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::CheckUpgrade(c.head, key), c.refused) << c.head;
}

TEST(WebSocketExchangeTest, FramesReadTheSameInAnyPieces) {
  // A message in two fragments with a ping between them, a masked message, a pong, a close.
  std::string bytes = std::string("\x01\x03{\"a", 5) + std::string("\x89\x02hi", 4) + std::string("\x80\x02\":", 4) +
                      std::string("\x81\x83\x01\x02\x03\x04", 6) + std::string("\x60\x60\x60", 3) +
                      std::string("\x8a\x00", 2) + std::string("\x88\x02\x03\xe8", 4);
  // Steps of 1 and 3 bytes cut through headers, masks and payloads; the last step hands over
  // everything at once.
  for (size_t step : {size_t{1}, size_t{3}, bytes.size()}) {
    detail::FrameReader reader(64);
    std::string in;
    std::vector<std::string> seen;
    // off may equal the size when the step divides it. substr then yields an empty string, and the
    // reader is asked once more with nothing new.
    for (size_t off = 0; off <= bytes.size(); off += step) {
      in.append(bytes.substr(off, step));
      // One append can complete several frames, so Next is called until it wants more. in is never
      // cleared here: Next must take out the bytes it has used and leave a partial frame for the
      // next round.
      for (auto got = reader.Next(in); got != detail::FrameReader::Step::kNeedMore; got = reader.Next(in)) {
        if (got == detail::FrameReader::Step::kMessage) seen.push_back("message " + reader.message());
        if (got == detail::FrameReader::Step::kPing) seen.push_back("ping " + reader.control());
        if (got == detail::FrameReader::Step::kClose) seen.push_back("close " + std::to_string(reader.control().size()));
        if (got == detail::FrameReader::Step::kError) seen.push_back("error " + reader.error());
      }
    }
    // The ping comes before the message it interrupts, because that message is complete only with
    // its second fragment. The masked bytes 60 60 60 under 01 02 03 give 61 62 63, "abc". The pong
    // leaves no entry.
    EXPECT_EQ(seen, (std::vector<std::string>{"ping hi", "message {\"a\":", "message abc", "close 2"})) << step;
  }

  struct Bad {
    std::string bytes;
    std::string error;
  } bad[] = {
      {std::string("\x81\x7f\x00\x00\x00\x00\x00\x00\x01\x00", 10), "message too big"},  // 256 bytes > 64
      {std::string("\x80\x01x", 3), "bad frame"},                                           // continuation of nothing
      {std::string("\x83\x00", 2), "bad frame"},                                            // no such opcode
  };
  // Each is judged from its first bytes. The oversized frame announces 256 bytes but none follow,
  // so it must be refused on its header rather than waited for.
  for (const auto& b : bad) {
    detail::FrameReader reader(64);
    std::string in = b.bytes;
    EXPECT_EQ(reader.Next(in), detail::FrameReader::Step::kError);
    EXPECT_EQ(reader.error(), b.error);
  }
}

TEST(WebSocketExchangeTest, AnswersDialFailuresAndTheLimit) {
  Hub hub;
  ASSERT_TRUE(hub.server);
  // Needs no lock, because the predicate runs on the thread that called Exchange.
  std::vector<std::string> offered;
  auto got = Exchange("127.0.0.1", hub.server->port(), "ping-1", 5s, [&](std::string_view m) {
    offered.emplace_back(m);
    return m == "ping-1";
  });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "ping-1");
  EXPECT_EQ(offered, std::vector<std::string>{"ping-1"});

  auto answer = [](std::string_view) { return true; };
  // A numeric address is dialled as it is, a name through the resolver; a host that
  // is neither, or an address nobody listens on, fails the dial.
  const std::pair<const char*, bool> hosts[] = {
      {"localhost", true}, {"127.0.0.1", true}, {"::1", false}, {"no-such-host.invalid", false}, {"127.0.0.1.5", false},
  };
  // ::1 is a valid address, but the hub listens on the IPv4 loopback only. "127.0.0.1.5" looks
  // numeric but is neither an address nor a name that resolves.
  for (auto [host, ok] : hosts) {
    auto r = Exchange(host, hub.server->port(), "h", 5s, answer);
    EXPECT_EQ(r.has_value(), ok) << host;
    if (!r) { EXPECT_TRUE(r.error().Is(kDialFailed)) << host << ": " << r.error().message(); }
  }
  auto refused = Exchange("127.0.0.1", hub.server->port(), "x", 5s, answer, DialOptions{.path = "/other"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kDialFailed));
  EXPECT_EQ(refused.error().message(), "websocket handshake: 404 Not Found");

  SilentPeer silent;
  auto slow = Exchange("127.0.0.1", silent.port, "x", 200ms, answer);
  ASSERT_FALSE(slow);
  // The TCP connection was made here, yet a handshake that never finishes still counts as a failed
  // dial.
  EXPECT_TRUE(slow.error().Is(kDialFailed));
  EXPECT_EQ(slow.error().message(), "context deadline exceeded");

  // Connected, but no message is the answer: the limit ends the wait.
  auto unanswered = Exchange("127.0.0.1", hub.server->port(), "y", 300ms, [](std::string_view) { return false; });
  ASSERT_FALSE(unanswered);
  // The same error text as for the silent peer but without the mark: the connection was up, so the
  // message may have reached the server.
  EXPECT_FALSE(unanswered.error().Is(kDialFailed));
  EXPECT_EQ(unanswered.error().message(), "context deadline exceeded");

  hub.server->Stop();
  auto gone = Exchange("127.0.0.1", hub.server->port(), "z", 5s, answer);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(kDialFailed));
}

}  // namespace
}  // namespace quorvane::platform::ws
