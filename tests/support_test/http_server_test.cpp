// The loopback HTTP server that provider and network tests script their peers with.
#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Plays both sides of a connection: a test scripts the server through queued answers or a handler,
// then fetches them with a small libcurl wrapper or, for hand-written bytes, a raw socket. The
// transfer code is kept apart from the HTTP status, because a body that is cut short can still
// come with a good status. Calls on one wrapper object share its handle and can reuse its
// connection; a second object opens its own. Where the order of client and server steps matters,
// promises and the server's request count enforce it.
struct CurlResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// Holds one easy handle for its whole life, so options set through handle() stay in force for
// later Get calls. Copying is off because two owners would both clean up the same handle. libcurl
// allows a handle in one thread at a time, which is why threads below build their own object.
class Curl {
 public:
  Curl() {
    // The global set-up has to come before the first handle. The shared flag makes it run once
    // even when two threads build their first object together.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    h_ = curl_easy_init();
  }
  ~Curl() { curl_easy_cleanup(h_); }
  Curl(const Curl&) = delete;
  Curl& operator=(const Curl&) = delete;
  CURL* handle() { return h_; }

  // Called with everything received so far, after each piece of body arrives.
  std::function<void(const std::string&)> on_data;

  // Sends a GET, or a POST when `post` is given, and blocks until the transfer ends. `post` is a
  // pointer so that an empty body can still be posted. When no response line arrives, status stays
  // 0 and only code tells what happened.
  CurlResult Get(const std::string& url, std::vector<std::string> headers = {}, const std::string* post = nullptr) {
    CurlResult r;
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &Curl::Write);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, this);
    if (post) {
      // The size is given explicitly because libcurl would otherwise measure the body with strlen
      // and stop at a NUL. The bytes are not copied, so *post has to live until the transfer ends.
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post->size()));
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, post->data());
    } else {
      // The handle remembers its last method, so a GET that follows a POST has to switch back.
      curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
    }
    // Write appends straight into the result through this pointer, which is valid only while the
    // transfer runs.
    body_ = &r.body;
    r.code = curl_easy_perform(h_);
    body_ = nullptr;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
    // The handle outlives the list, so it has to forget the pointer before the list is freed.
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);
    return r;
  }

 private:
  // Static because libcurl calls it through a plain function pointer; `self` is the object set as
  // WRITEDATA. The data has no ending NUL, hence the explicit length. Returning anything but the
  // full size would make libcurl abort the transfer.
  static size_t Write(char* p, size_t size, size_t n, void* self) {
    auto* c = static_cast<Curl*>(self);
    c->body_->append(p, size * n);
    if (c->on_data) c->on_data(*c->body_);
    return size * n;
  }
  CURL* h_;
  std::string* body_ = nullptr;
};

// A raw connection, for requests libcurl would not send.
std::string RawExchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // With MSG_NOSIGNAL a peer that has already closed gives an error here instead of a SIGPIPE that
  // ends the whole test program.
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string out;
  char buf[4096];
  // Reading goes on until the server closes, so the request has to ask for "Connection: close"; on
  // a connection kept alive this would block.
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

TEST(HttpServerTest, StreamsChunkedPiecesOneByOne) {
  // The second piece is held back until the client has seen the first: a server that
  // buffered the body would never let the client see it, and the gate would time out.
  std::promise<void> first_seen;
  auto seen = first_seen.get_future();
  // The promise, its future and this flag are declared before the server, so they outlive it; the
  // gate refers to them while the server is sending.
  std::atomic<bool> gate_timed_out{false};
  HttpServer server;
  server.Enqueue("/stream", HttpResponse::Chunked({
                                {SseEvent("one"), 0ms, nullptr},
                                {SseEvent("two", "delta"), 0ms,
                                 [&] { gate_timed_out = seen.wait_for(10s) != std::future_status::ready; }},
                                {SseEvent("three"), 50ms, nullptr},
                            }));
  Curl curl;
  std::string before_release;
  bool released = false;
  curl.on_data = [&](const std::string& got) {
    // libcurl may split the body anywhere, so the search covers all the text so far. The flag
    // keeps set_value to one call, since a second would throw. The copy is taken before the gate
    // opens and so cannot hold the second event.
    if (!released && got.find("data: one\n\n") != std::string::npos) {
      before_release = got;
      released = true;
      first_seen.set_value();
    }
  };
  CurlResult r = curl.Get(server.url() + "/stream");
  EXPECT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(gate_timed_out);
  EXPECT_EQ(before_release, "data: one\n\n");
  EXPECT_EQ(r.body, "data: one\n\nevent: delta\ndata: two\n\ndata: three\n\n");
}

TEST(HttpServerTest, CutConnectionLeavesTheBodyIncomplete) {
  struct Case {
    const char* name;
    HttpResponse response;
    std::string received;
  };
  HttpResponse plain = HttpResponse::Text(200, "0123456789");
  plain.cut_after_bytes = 4;
  HttpResponse after_piece = HttpResponse::Sse({"data: a\n\n", "data: b\n\n"});
  after_piece.cut_after_pieces = 1;
  HttpResponse inside_piece = HttpResponse::Sse({"data: a\n\n", "data: b\n\n"});
  // Counts body bytes across pieces: the first piece has 9, so 3 of the second, "dat", still go
  // out.
  inside_piece.cut_after_bytes = 12;
  HttpResponse before_final_chunk = HttpResponse::Sse({"data: a\n\n"});
  // The only piece arrives whole and just the end of the body is missing, so the text looks
  // complete and the transfer code alone shows the cut.
  before_final_chunk.cut_after_pieces = 1;
  std::vector<Case> cases = {
      {"plain body", plain, "0123"},
      {"after a piece", after_piece, "data: a\n\n"},
      {"inside a piece", inside_piece, "data: a\n\ndat"},
      {"before the final chunk", before_final_chunk, "data: a\n\n"},
  };
  HttpServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Enqueue("/cut", c.response);
    Curl curl;
    CurlResult r = curl.Get(server.url() + "/cut");
    EXPECT_NE(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.body, c.received);
  }
  // A dropped connection gets no answer at all.
  server.Enqueue("/drop", HttpResponse::Drop());
  Curl curl;
  EXPECT_EQ(curl.Get(server.url() + "/drop").code, CURLE_GOT_NOTHING);
}

TEST(HttpServerTest, RecordsRequestsWithQueryHeadersAndBody) {
  // The body is pasted in as received, so the answer shows what the server read: "[1,2]" comes
  // back as {"echo":[1,2]}.
  HttpServer server([](const HttpRequest& req) { return HttpResponse::Json(201, "{\"echo\":" + req.body + "}"); });
  Curl curl;
  std::string body = "[1,2]";
  CurlResult r = curl.Get(server.url() + "/v1/items?key=a%2Fb&alt=sse&q=x+y", {"X-Api-Key: secret", "Content-Type: application/json"}, &body);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "{\"echo\":[1,2]}");

  // A large body: libcurl asks for 100-continue; an answer is needed before its time-out.
  std::string big(200000, 'x');
  // By default libcurl waits about a second for the 100 and then sends the body anyway, which
  // would hide a missing answer. Waiting up to 30 s inside a 10 s transfer limit turns that into a
  // time-out.
  curl_easy_setopt(curl.handle(), CURLOPT_EXPECT_100_TIMEOUT_MS, 30000L);
  curl_easy_setopt(curl.handle(), CURLOPT_TIMEOUT_MS, 10000L);
  EXPECT_EQ(curl.Get(server.url() + "/big", {"Expect: 100-continue"}, &big).code, CURLE_OK);

  // A chunked request body with a chunk extension and a trailer.
  std::string raw = RawExchange(server.port(),
                                "PUT /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                                "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n");
  EXPECT_THAT(raw, ::testing::StartsWith("HTTP/1.1 201 Created\r\n"));

  ASSERT_TRUE(server.WaitForRequests(3));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/items");
  // The query is kept as sent and decoded only by QueryParam, which turns %2F into "/" and "+"
  // into a space.
  EXPECT_EQ(reqs[0].query, "key=a%2Fb&alt=sse&q=x+y");
  EXPECT_EQ(reqs[0].QueryParam("key"), "a/b");
  EXPECT_EQ(reqs[0].QueryParam("q"), "x y");
  EXPECT_EQ(reqs[0].QueryParam("missing"), std::nullopt);
  EXPECT_EQ(reqs[0].Header("x-api-key"), "secret");
  EXPECT_EQ(reqs[0].Header("CONTENT-TYPE"), "application/json");
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  EXPECT_EQ(reqs[0].body, "[1,2]");
  EXPECT_EQ(reqs[1].body.size(), big.size());
  EXPECT_EQ(reqs[2].method, "PUT");
  // The chunks of 5 and 6 bytes are joined; the extension after the size and the trailer do not
  // become part of the body.
  EXPECT_EQ(reqs[2].body, "hello world");
  EXPECT_EQ(server.LastRequest().path, "/up");
}

TEST(HttpServerTest, ReusesKeepAliveConnectionsUntilTheServerCloses) {
  HttpServer server([](const HttpRequest& req) {
    HttpResponse r = HttpResponse::Text(200, req.path);
    r.close = req.path == "/last";
    return r;
  });
  Curl curl;
  for (const char* path : {"/a", "/b", "/last", "/c"}) EXPECT_EQ(curl.Get(server.url() + path).body, path);
  std::vector<int> conns;
  for (const auto& r : server.Requests()) conns.push_back(r.connection);
  // Connections are numbered from 1. The first three requests share one, the answer to "/last"
  // closes it, and "/c" has to open the second.
  EXPECT_THAT(conns, ElementsAre(1, 1, 1, 2));
  EXPECT_EQ(server.ConnectionCount(), 2);
}

TEST(HttpServerTest, ServesConcurrentConnections) {
  // "/slow" answers only once "/fast" has arrived, which needs a second connection.
  HttpServer server;
  // The count includes the "/slow" request itself, so waiting for 2 means waiting for "/fast". A
  // server with one connection at a time would end up answering "alone".
  server.SetHandler([&server](const HttpRequest& req) {
    if (req.path == "/slow" && !server.WaitForRequests(2)) return HttpResponse::Text(500, "alone");
    return HttpResponse::Text(200, req.path);
  });
  std::string slow;
  std::thread t([&] {
    Curl curl;
    slow = curl.Get(server.url() + "/slow").body;
  });
  // "/slow" has to be in before "/fast" is sent, or the order the handler relies on would not be
  // certain.
  ASSERT_TRUE(server.WaitForRequests(1));
  Curl curl;
  EXPECT_EQ(curl.Get(server.url() + "/fast").body, "/fast");
  t.join();
  EXPECT_EQ(slow, "/slow");
}

TEST(HttpServerTest, QueuedResponsesComeFirstThenTheHandler) {
  HttpServer server;
  server.Enqueue("/a", HttpResponse::Text(200, "a1"));
  server.Enqueue("/a", HttpResponse::Text(429, "a2"));
  server.Enqueue("*", HttpResponse::Text(200, "any"));
  Curl curl;
  EXPECT_EQ(curl.Get(server.url() + "/a").body, "a1");
  // Queues are matched by path alone, so the query does not keep this request from the second "/a"
  // answer.
  CurlResult second = curl.Get(server.url() + "/a?x=1");
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(second.body, "a2");
  // The queue of "/a" is empty now, so the "*" entry answers. The next request finds neither a
  // queued answer nor a handler and gets 404.
  EXPECT_EQ(curl.Get(server.url() + "/a").body, "any");
  EXPECT_EQ(curl.Get(server.url() + "/a").status, 404);
  server.SetHandler([](const HttpRequest&) { return HttpResponse::Text(200, "handler"); });
  EXPECT_EQ(curl.Get(server.url() + "/b").body, "handler");
}

TEST(HttpServerTest, StopEndsDelayedAndStreamingResponses) {
  // Held by pointer so that the server can be destroyed in the middle of the test.
  auto server = std::make_unique<HttpServer>();
  HttpResponse slow_headers = HttpResponse::Text(200, "late");
  slow_headers.header_delay = 60s;
  server->Enqueue("/headers", slow_headers);
  server->Enqueue("/stream", HttpResponse::Sse({"data: a\n\n", "data: b\n\n"}, 60s));

  // A client with a short time-out gives up while the headers are still held back.
  Curl timed;
  curl_easy_setopt(timed.handle(), CURLOPT_TIMEOUT_MS, 200L);
  EXPECT_EQ(timed.Get(server->url() + "/headers").code, CURLE_OPERATION_TIMEDOUT);

  // Another one is in the middle of a stream when the server stops.
  std::promise<void> first;
  CurlResult streamed;
  std::thread t([&] {
    Curl curl;
    bool once = false;
    curl.on_data = [&](const std::string&) {
      if (!once) first.set_value();
      once = true;
    };
    streamed = curl.Get(server->url() + "/stream");
  });
  // Once the first piece is in, the client thread has finished reading `server` for its address,
  // so the pointer can be reset while the transfer still runs.
  ASSERT_EQ(first.get_future().wait_for(10s), std::future_status::ready);
  server.reset();  // must return without waiting out the delays
  t.join();
  EXPECT_NE(streamed.code, CURLE_OK);
  EXPECT_EQ(streamed.body, "data: a\n\n");
}

}  // namespace
}  // namespace quorvane::test
