// A loopback HTTP/1.1 server for tests. It listens on 127.0.0.1 on a free port from
// construction until Stop() or destruction, answers with scripted responses (plain,
// chunked piece by piece with delays, cut in the middle, delayed headers) and records
// every request.
//
//   HttpServer server;
//   server.Enqueue("/v1/messages", HttpResponse::Sse({SseEvent("{\"a\":1}"), SseEvent("[DONE]")}));
//   ... client talks to server.url() + "/v1/messages" ...
//   ASSERT_TRUE(server.WaitForRequests(1));
//   EXPECT_EQ(server.LastRequest().Header("authorization"), "Bearer k");
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::test {

// Header fields in order, names as written.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first value of `name` (ASCII case-insensitive), or nullopt.
std::optional<std::string> FindHeader(const HttpHeaders& headers, std::string_view name);

struct HttpRequest {
  std::string method;   // "GET", "POST", ...
  std::string target;   // as sent: path plus "?query"
  std::string path;     // target up to '?'
  std::string query;    // after '?', still percent-encoded; empty when none
  std::string version;  // "HTTP/1.1"
  HttpHeaders headers;
  std::string body;     // Content-Length or chunked body, decoded
  int connection = 0;   // 1-based number of the connection it came on (keep-alive checks)

  // First value of a header, case-insensitive; empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // First value of a query parameter, percent-decoded ('+' is a space); nullopt when absent.
  std::optional<std::string> QueryParam(std::string_view name) const;
};

// One piece of a chunked body.
struct BodyPiece {
  std::string data;                    // sent as one chunk, flushed at once; empty = only wait
  std::chrono::milliseconds delay{0};  // waited before the piece is sent
  // Runs on the serving thread after the delay, before the piece goes out; may block to
  // hold the piece back until the test allows it (it must return for Stop to finish).
  std::function<void()> gate;
};

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;  // Content-Length / Transfer-Encoding are added when missing
  std::string body;     // sent with Content-Length when `pieces` is empty
  // Non-empty: the body is sent with chunked transfer encoding, one chunk per piece.
  std::vector<BodyPiece> pieces;
  // Waited before the status line (header time-outs).
  std::chrono::milliseconds header_delay{0};
  // Close the connection once this many body bytes went out (chunk framing not
  // counted; the cut may fall inside a chunk). A chunked body that has a cut never gets
  // its final chunk, even when the cut lies beyond its end.
  std::optional<size_t> cut_after_bytes;
  // Chunked bodies: close after this many pieces, without the final chunk.
  std::optional<size_t> cut_after_pieces;
  // Close the connection without answering (after header_delay).
  bool drop = false;
  // Answer with "Connection: close" and close afterwards.
  bool close = false;

  // Adds a header; returns *this for chaining.
  HttpResponse& Header(std::string name, std::string value);

  static HttpResponse Text(int status, std::string body, std::string content_type = "text/plain");
  static HttpResponse Json(int status, std::string body);
  // A "text/event-stream" body, one chunk per piece, `gap` before every piece but the first.
  static HttpResponse Sse(std::vector<std::string> pieces, std::chrono::milliseconds gap = {});
  static HttpResponse Chunked(std::vector<BodyPiece> pieces, std::string content_type = "text/event-stream");
  static HttpResponse Drop();
};

// One server-sent event: "event: <event>\n" (when given), one "data: " line per line of
// `data`, then a blank line.
std::string SseEvent(std::string_view data, std::string_view event = {});

class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // Starts listening at once (throws std::runtime_error when it cannot).
  HttpServer();
  explicit HttpServer(Handler handler);
  // Listens on `address` (IPv4: "0.0.0.0" for every address, or one that a network
  // namespace of the test holds) and `port` (0: a free one) instead.
  HttpServer(const std::string& address, int port);
  // Stops the server (see Stop).
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>" (the address it listens on)
  std::string url() const;

  // Answers requests that no queued response matches. Without a handler such requests
  // get 404. The handler runs on the connection's thread, possibly several at once.
  void SetHandler(Handler handler);
  // Answers the requests it returns a response for before anything else: they take no
  // queued response and are recorded apart (Intercepted), not in Requests. It runs on
  // the connection's thread, possibly several at once.
  using Interceptor = std::function<std::optional<HttpResponse>(const HttpRequest&)>;
  void SetInterceptor(Interceptor interceptor);
  std::vector<HttpRequest> Intercepted() const;
  // Queues a response for the next request to `path` (query ignored); queued responses
  // for a path are used once each, in order, before the handler. Path "*" matches any
  // path that has no queued response of its own.
  void Enqueue(std::string path, HttpResponse response);

  // Every complete request so far, in arrival order. A request is recorded as soon as it
  // has been read, before it is answered.
  std::vector<HttpRequest> Requests() const;
  size_t RequestCount() const;
  // The latest request (an empty one when none came).
  HttpRequest LastRequest() const;
  // Waits until at least `n` requests arrived; false on time-out.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Connections accepted so far.
  int ConnectionCount() const;

  // Stops listening, cuts every open connection (delays and streams end at once) and
  // joins the serving threads. Idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::test
