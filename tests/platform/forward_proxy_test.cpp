// The browser's proxy: the heads it reads and rewrites, and, live on loopback, that a
// connection goes to the addresses the judge named and to no other, that a refusal sends
// nothing on, and that every plain request comes on a connection of its own.
#include "platform/forward_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_server.hpp"

namespace quorvane::platform {
namespace {

TEST(ProxyHeads, ReadsWhatTheBrowserSendsAndRefusesWhatItCannotForward) {
  struct Row {
    std::string head;
    std::string host;  // empty: refused
    uint16_t port = 0;
    std::string url;      // a plain request's address
    std::string forward;  // a plain request's head as it goes on
  };
  const std::vector<Row> rows = {
      {"CONNECT Example.TEST:443 HTTP/1.1\r\nHost: example.test:443\r\nProxy-Connection: keep-alive\r\n\r\n",
       "example.test", 443, "", ""},
      {"CONNECT [::1]:8443 HTTP/1.1\r\n\r\n", "::1", 8443, "", ""},
      {"GET http://127.0.0.1:8080/admin?x=1#frag HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nProxy-Connection: keep-alive\r\n"
       "Proxy-Authorization: Basic eA==\r\nKeep-Alive: 5\r\nAccept: */*\r\n\r\n",
       "127.0.0.1", 8080, "http://127.0.0.1:8080/admin?x=1",
       "GET /admin?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
      {"POST HTTP://site.test?q HTTP/1.0\r\nContent-Length: 4\r\nConnection: keep-alive\r\n\r\n", "site.test", 80,
       "http://site.test/?q", "POST /?q HTTP/1.0\r\nContent-Length: 4\r\nConnection: close\r\n\r\n"},
      // Refused: a server's own form, credentials, other schemes, bad hosts, ports and fields.
      {"GET /x HTTP/1.1\r\nHost: a\r\n\r\n", "", 0, "", ""},
      {"GET http://user:pw@example.test/ HTTP/1.1\r\n\r\n", "", 0, "", ""},
      {"GET https://example.test/ HTTP/1.1\r\n\r\n", "", 0, "", ""},
      {"GET ftp://example.test/ HTTP/1.1\r\n\r\n", "", 0, "", ""},
      {"CONNECT example.test HTTP/1.1\r\n\r\n", "", 0, "", ""},
      {"CONNECT example.test:0 HTTP/1.1\r\n\r\n", "", 0, "", ""},
      {"CONNECT example.test:65536 HTTP/1.1\r\n\r\n", "", 0, "", ""},
      {"CONNECT ex%61mple.test:443 HTTP/1.1\r\n\r\n", "", 0, "", ""},
      {"CONNECT [::1%25eth0]:443 HTTP/1.1\r\n\r\n", "", 0, "", ""},
      {"GET http://a.test/ HTTP/1.1\r\nX: y\r\n folded\r\n\r\n", "", 0, "", ""},
      {"GET http://a.test/ HTTP/1.1\r\nX: a\nInjected: b\r\n\r\n", "", 0, "", ""},
      {"GET http://a.test/  HTTP/1.1\r\n\r\n", "", 0, "", ""},
      {"GET http://a.test/ HTTP/2\r\n\r\n", "", 0, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.head);
    auto got = proxy::ParseRequestHead(row.head + "early bytes");
    if (row.host.empty()) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->target.host, row.host);
    EXPECT_EQ((*got)->target.port, row.port);
    EXPECT_EQ((*got)->target.url, row.url);
    EXPECT_EQ((*got)->tunnel, row.url.empty());
    EXPECT_EQ((*got)->forward, row.forward);
    EXPECT_EQ((*got)->size, row.head.size());
  }
  // Incomplete: read on; too long without its end: refused.
  auto partial = proxy::ParseRequestHead("GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n");
  ASSERT_TRUE(partial);
  EXPECT_FALSE(*partial);
  EXPECT_FALSE(proxy::ParseRequestHead("GET http://a.test/ HTTP/1.1\r\nX: " + std::string(proxy::kMaxHead, 'x')));
}

TEST(ProxyHeads, AnAnswerSaysTheConnectionCloses) {
  auto final_head =
      proxy::RewriteResponseHead("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\nKeep-Alive: 5\r\n\r\n");
  EXPECT_EQ(final_head.text,
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n");
  EXPECT_FALSE(final_head.interim);
  EXPECT_TRUE(proxy::RewriteResponseHead("HTTP/1.1 100 Continue\r\n\r\n").interim);
  EXPECT_FALSE(proxy::RewriteResponseHead("HTTP/1.1 101 Switching Protocols\r\n\r\n").interim);
  // What no HTTP client could read goes on as it came.
  EXPECT_EQ(proxy::RewriteResponseHead("SSH-2.0-x\r\n\r\n").text, "SSH-2.0-x\r\n\r\n");
}

// Sends `bytes` to the proxy and reads until it closes.
std::string Exchange(uint16_t port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  for (size_t off = 0; off < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

struct LiveProxy : ::testing::Test {
  void SetUp() override {
    server.SetHandler([](const test::HttpRequest& r) { return test::HttpResponse::Text(200, "page " + r.target); });
    auto started = ForwardProxy::Start(base::Context::Background(),
                                       [this](const base::Context&, const ProxyTarget& t)
                                           -> base::Result<std::vector<std::string>> {
                                         std::lock_guard lock(mu);
                                         judged.push_back(t);
                                         if (t.host == "refused.test") return base::Fail("refused by the judge");
                                         // A name no resolver knows: the judge alone says where it goes.
                                         if (t.host == "named.test") return std::vector<std::string>{"127.0.0.1"};
                                         // The first address has no listener: the next one is tried.
                                         if (t.host == "two.test") return std::vector<std::string>{"127.0.0.2", "127.0.0.1"};
                                         if (t.host == "nowhere.test") return std::vector<std::string>{"127.0.0.2"};
                                         return base::Fail("unknown");
                                       });
    ASSERT_TRUE(started) << started.error().message();
    proxy = std::move(*started);
  }
  std::vector<ProxyTarget> Judged() {
    std::lock_guard lock(mu);
    return judged;
  }
  std::string Port() const { return std::to_string(server.port()); }

  test::HttpServer server;
  std::mutex mu;
  std::vector<ProxyTarget> judged;
  std::unique_ptr<ForwardProxy> proxy;
};

TEST_F(LiveProxy, AConnectionGoesToTheJudgedAddressesAndNoOther) {
  // A plain request: judged with its address, sent on in origin form, answered closing.
  const std::string got = Exchange(proxy->Port(), "GET http://named.test:" + Port() +
                                                      "/a?b=1 HTTP/1.1\r\nHost: named.test:" + Port() +
                                                      "\r\nProxy-Connection: keep-alive\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("page /a?b=1")) << got;
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].target, "/a?b=1");
  EXPECT_EQ(server.Requests()[0].Header("connection"), "close");
  EXPECT_FALSE(server.Requests()[0].HasHeader("proxy-connection"));
  ASSERT_EQ(Judged().size(), 1u);
  EXPECT_EQ(Judged()[0].url, "http://named.test:" + Port() + "/a?b=1");

  // A tunnel, with bytes the browser sent before the answer: relayed both ways.
  const std::string tunnel = Exchange(proxy->Port(), "CONNECT two.test:" + Port() + " HTTP/1.1\r\n\r\n" +
                                                         "GET /t HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(tunnel.starts_with("HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 200 OK\r\n")) << tunnel;
  EXPECT_TRUE(tunnel.ends_with("page /t")) << tunnel;
  ASSERT_EQ(Judged().size(), 2u);
  EXPECT_EQ(Judged()[1].host, "two.test");
  EXPECT_EQ(Judged()[1].url, "");
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(LiveProxy, ARefusalOrAnUnreachableAddressSendsNothingOn) {
  EXPECT_EQ(Exchange(proxy->Port(), "CONNECT refused.test:" + Port() + " HTTP/1.1\r\n\r\nhello"),
            "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Exchange(proxy->Port(), "GET http://refused.test:" + Port() + "/ HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Exchange(proxy->Port(), "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // Nothing listens at the one address judged: a tunnel is told so, a plain request's
  // connection closes unanswered.
  EXPECT_EQ(Exchange(proxy->Port(), "CONNECT nowhere.test:" + Port() + " HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Exchange(proxy->Port(), "GET http://nowhere.test:" + Port() + "/ HTTP/1.1\r\n\r\n"), "");
  EXPECT_EQ(server.RequestCount(), 0u);
  EXPECT_EQ(server.ConnectionCount(), 0);

  // Stopped: the port no longer answers.
  const uint16_t port = proxy->Port();
  proxy->Stop();
  EXPECT_EQ(Exchange(port, "CONNECT named.test:1 HTTP/1.1\r\n\r\n"), "connect failed");
}

}  // namespace
}  // namespace quorvane::platform
