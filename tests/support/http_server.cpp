/*
 * Runs a scripted HTTP/1.1 server for tests that must see requests and control the answers, down
 * to delays and broken connections. One thread accepts connections and starts a thread for each,
 * which reads a request, offers it to the interceptor, records it, picks a response and writes it,
 * then repeats until the connection must close. Scripts and records are shared with the test under
 * one mutex, and callbacks run outside it. A constructed server is already listening; Stop, which
 * the destructor also calls, wakes and joins the threads before closing the listening socket.
 */
#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/core.h>

#include "base/text.hpp"

namespace quorvane::test {

namespace {

// Bounds a single unfinished line, not the whole header block: ReadLine gives up once more than 1
// << 20 = 1048576 bytes are waiting without a CRLF.
constexpr size_t kMaxHeaderBytes = 1 << 20;

const char* Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a query component. An incomplete or non-hex escape is kept as it stands: "a%20b+c%4"
// becomes "a b c%4".
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Sends all of `data`; false when the peer is gone.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the whole test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads more bytes into `buf`; false on end of stream or error.
bool Fill(int fd, std::string& buf) {
  char tmp[16384];
  for (;;) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }
}

// Reads one CRLF-terminated line starting at `pos` (the terminator is consumed).
bool ReadLine(int fd, std::string& buf, size_t& pos, std::string& line) {
  for (;;) {
    size_t eol = buf.find("\r\n", pos);
    if (eol != std::string::npos) {
      line.assign(buf, pos, eol - pos);
      pos = eol + 2;
      return true;
    }
    // Bytes received beyond the line stay in buf, so the next read has to start from pos and not
    // from the socket.
    if (buf.size() - pos > kMaxHeaderBytes || !Fill(fd, buf)) return false;
  }
}

// Takes exactly `n` bytes, buffered ones first, and appends them to `out`, so repeated calls join
// chunks into one body.
bool ReadBytes(int fd, std::string& buf, size_t& pos, size_t n, std::string& out) {
  while (buf.size() - pos < n) {
    if (!Fill(fd, buf)) return false;
  }
  out.append(buf, pos, n);
  pos += n;
  return true;
}

// kBad is answered with a 400 before the connection closes; kClosed ends it without an answer.
enum class ReadResult { kOk, kClosed, kBad };

}  // namespace

// Names are compared without regard to case, and the first of several equal headers wins.
std::optional<std::string> FindHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

std::string HttpRequest::Header(std::string_view name) const { return FindHeader(headers, name).value_or(""); }

// Tells a header sent with an empty value from one not sent; Header() returns "" for both.
bool HttpRequest::HasHeader(std::string_view name) const { return FindHeader(headers, name).has_value(); }

std::optional<std::string> HttpRequest::QueryParam(std::string_view name) const {
  if (query.empty()) return std::nullopt;
  for (const auto& part : base::Split(query, "&")) {
    std::string_view p = part;
    size_t eq = p.find('=');
    std::string key = PercentDecode(p.substr(0, eq));
    if (key != name) continue;
    // A key without '=' is present but empty: for "a=1&flag", flag gives "" while b gives nullopt.
    // The first match wins.
    return eq == std::string_view::npos ? std::string() : PercentDecode(p.substr(eq + 1));
  }
  return std::nullopt;
}

HttpResponse& HttpResponse::Header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

HttpResponse HttpResponse::Text(int status, std::string body, std::string content_type) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

HttpResponse HttpResponse::Json(int status, std::string body) {
  return Text(status, std::move(body), "application/json");
}

HttpResponse HttpResponse::Sse(std::vector<std::string> pieces, std::chrono::milliseconds gap) {
  std::vector<BodyPiece> out;
  out.reserve(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    // The gap lies between pieces, so the first goes out at once: three pieces with a 50 ms gap
    // wait 0, 50 and 50 ms.
    out.push_back(BodyPiece{std::move(pieces[i]), i == 0 ? std::chrono::milliseconds(0) : gap, nullptr});
  }
  return Chunked(std::move(out));
}

// Respond chooses chunked encoding because `pieces` is not empty; an empty list is therefore sent
// as an ordinary response with Content-Length: 0.
HttpResponse HttpResponse::Chunked(std::vector<BodyPiece> pieces, std::string content_type) {
  HttpResponse r;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.headers.emplace_back("Cache-Control", "no-cache");
  r.pieces = std::move(pieces);
  return r;
}

HttpResponse HttpResponse::Drop() {
  HttpResponse r;
  r.drop = true;
  return r;
}

std::string SseEvent(std::string_view data, std::string_view event) {
  std::string out;
  if (!event.empty()) out += fmt::format("event: {}\n", event);
  // Each line of the data needs its own field: "a\nb" becomes "data: a\ndata: b\n", and the blank
  // line added below ends the event.
  for (const auto& line : base::Split(data, "\n")) out += fmt::format("data: {}\n", line);
  out += "\n";
  return out;
}

struct HttpServer::Impl {
  struct Conn {
    // Held by Serve while it closes the descriptor and by Stop while it shuts it down, so Stop
    // cannot hit a number that the system has already reused.
    std::mutex mu;  // guards fd against a shutdown racing the close
    int fd = -1;
    int number = 0;
    std::thread thread;
    // Set as the last step of Serve, so the accept loop can join the thread without a long wait.
    std::atomic<bool> done{false};
  };

  int listen_fd = -1;
  // A pipe that ends the accept loop: it polls the read end, wake[0], and Stop writes a byte to
  // wake[1].
  int wake[2] = {-1, -1};
  int port = 0;
  std::string address = "127.0.0.1";  // where it listens
  std::thread acceptor;

  // Guards the fields from here down to `accepted`. It is not recursive, so handlers and
  // interceptors must run without it if they are to call the server's own methods.
  mutable std::mutex mu;
  mutable std::condition_variable cv;  // new requests and stop
  // `stopping` is what the connection threads watch; `stopped` makes a repeated Stop return at
  // once.
  bool stopping = false;
  bool stopped = false;
  Handler handler;
  Interceptor interceptor;
  std::map<std::string, std::deque<HttpResponse>> queues;
  std::vector<HttpRequest> requests;
  std::vector<HttpRequest> intercepted;
  int accepted = 0;

  // Guards the list while the accept loop runs. The loop takes `mu` while holding this one, so
  // code that needs both must keep that order.
  std::mutex conns_mu;
  std::list<std::unique_ptr<Conn>> conns;

  bool Stopping() const {
    std::lock_guard lk(mu);
    return stopping;
  }

  // Waits `d` unless the server stops first; false when it stopped.
  bool Pause(std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    // New requests notify the same condition variable, so the predicate keeps such a wake-up from
    // shortening the delay.
    if (d.count() > 0) cv.wait_for(lk, d, [&] { return stopping; });
    return !stopping;
  }

  void AcceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      // No timeout is set: the loop sleeps until a connection or the wake byte arrives.
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Turns off Nagle's algorithm, so small pieces go out when they are written and their
      // scripted timing holds.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lk(conns_mu);
      // Join connections that have finished so threads do not pile up.
      for (auto it = conns.begin(); it != conns.end();) {
        if ((*it)->done) {
          (*it)->thread.join();
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
      auto conn = std::make_unique<Conn>();
      conn->fd = fd;
      {
        std::lock_guard lk2(mu);
        // Numbers start at 1 and are copied into each request, so a test can tell whether two
        // requests shared a connection.
        conn->number = ++accepted;
      }
      Conn* c = conn.get();
      conns.push_back(std::move(conn));
      c->thread = std::thread([this, c] { Serve(c); });
    }
  }

  // Owns the connection until it closes. `buf` lives outside the loop because one read may bring
  // in the start of the next request, which must carry over.
  void Serve(Conn* c) {
    std::string buf;
    for (;;) {
      HttpRequest req;
      ReadResult rr = ReadRequest(c->fd, buf, req);
      if (rr == ReadResult::kBad) SendAll(c->fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      if (rr != ReadResult::kOk) break;
      req.connection = c->number;
      Interceptor first;
      {
        // Copied out under the lock and called after it is released, so the callback may use the
        // server and a test may replace it meanwhile.
        std::lock_guard lk(mu);
        first = interceptor;
      }
      std::optional<HttpResponse> early;
      if (first) early = first(req);
      {
        std::lock_guard lk(mu);
        (early ? intercepted : requests).push_back(req);
      }
      cv.notify_all();
      HttpResponse resp = early ? std::move(*early) : Pick(req);
      if (!Respond(c->fd, req, resp) || Stopping()) break;
    }
    std::lock_guard lk(c->mu);
    ::close(c->fd);
    c->fd = -1;
    c->done = true;
  }

  // Reads one request, headers and body, from the buffered bytes and the socket. `req` is complete
  // only when kOk is returned.
  ReadResult ReadRequest(int fd, std::string& buf, HttpRequest& req) {
    size_t pos = 0;
    std::string line;
    // Tolerate blank lines between requests.
    do {
      // With nothing left over, the peer simply closed between requests; leftover bytes mean that
      // a line was cut short or grew too long.
      if (!ReadLine(fd, buf, pos, line)) return buf.size() > pos ? ReadResult::kBad : ReadResult::kClosed;
    } while (line.empty());
    auto parts = base::Fields(line);
    if (parts.size() != 3) return ReadResult::kBad;
    req.method = parts[0];
    req.target = parts[1];
    req.version = parts[2];
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    for (;;) {
      if (!ReadLine(fd, buf, pos, line)) return ReadResult::kBad;
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string::npos) return ReadResult::kBad;
      req.headers.emplace_back(line.substr(0, colon), std::string(base::TrimSpace(std::string_view(line).substr(colon + 1))));
    }
    // A client that sent this header may hold back its body until the interim answer arrives, so
    // it must go out before the body is read.
    if (base::EqualFold(req.Header("Expect"), "100-continue")) {
      if (!SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return ReadResult::kClosed;
    }
    // Chunked encoding takes precedence, and Content-Length is then not looked at.
    if (base::ContainsFold(req.Header("Transfer-Encoding"), "chunked")) {
      for (;;) {
        if (!ReadLine(fd, buf, pos, line)) return ReadResult::kBad;
        std::string_view size_text = base::TrimSpace(std::string_view(line).substr(0, line.find(';')));
        if (size_text.empty()) return ReadResult::kBad;
        size_t size = 0;
        for (char ch : size_text) {
          int v = HexValue(ch);
          // The check comes before the multiplication so that size * 16 cannot overflow. For "1a"
          // the size grows from 1 to 1 * 16 + 10 = 26.
          if (v < 0 || size > (SIZE_MAX >> 4)) return ReadResult::kBad;
          size = size * 16 + static_cast<size_t>(v);
        }
        if (size == 0) break;
        if (!ReadBytes(fd, buf, pos, size, req.body)) return ReadResult::kBad;
        if (!ReadLine(fd, buf, pos, line) || !line.empty()) return ReadResult::kBad;
      }
      do {  // trailer fields up to the blank line
        if (!ReadLine(fd, buf, pos, line)) return ReadResult::kBad;
      } while (!line.empty());
    } else if (auto cl = FindHeader(req.headers, "Content-Length")) {
      size_t n = 0;
      // std::stoull throws when there is no number to read or it is too large; both end as a bad
      // request.
      try {
        n = std::stoull(*cl);
      } catch (const std::exception&) {
        return ReadResult::kBad;
      }
      if (!ReadBytes(fd, buf, pos, n, req.body)) return ReadResult::kBad;
    }
    // Drops only what this request used; bytes of a following request stay for the next call.
    buf.erase(0, pos);
    return ReadResult::kOk;
  }

  // Looks for an answer in a fixed order: the queue for the exact path, the "*" queue, the
  // handler, and then a 404 that names the request. Queued responses are used once each, in the
  // order they were added.
  HttpResponse Pick(const HttpRequest& req) {
    Handler h;
    {
      std::lock_guard lk(mu);
      for (const std::string& key : {req.path, std::string("*")}) {
        auto it = queues.find(key);
        if (it != queues.end() && !it->second.empty()) {
          HttpResponse r = std::move(it->second.front());
          it->second.pop_front();
          return r;
        }
      }
      h = handler;
    }
    if (!h) return HttpResponse::Text(404, fmt::format("no scripted response for {} {}", req.method, req.path));
    // An exception leaving a thread's function would end the test process, so it is turned into a
    // 500 that carries its text.
    try {
      return h(req);
    } catch (const std::exception& e) {
      return HttpResponse::Text(500, fmt::format("test handler threw: {}", e.what()));
    }
  }

  // Writes the response; false when the connection must close afterwards.
  bool Respond(int fd, const HttpRequest& req, const HttpResponse& resp) {
    // The delay is served first even for a dropped response, which then closes without sending a
    // byte.
    if (!Pause(resp.header_delay) || resp.drop) return false;
    bool chunked = !resp.pieces.empty();
    // The script, the client or the scripted headers can each ask for closing; an HTTP/1.0 request
    // also closes unless it asked for keep-alive.
    bool close = resp.close || base::EqualFold(req.Header("Connection"), "close") ||
                 (req.version == "HTTP/1.0" && !base::EqualFold(req.Header("Connection"), "keep-alive")) ||
                 base::EqualFold(FindHeader(resp.headers, "Connection").value_or(""), "close");
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", resp.status, Reason(resp.status));
    for (const auto& [k, v] : resp.headers) head += fmt::format("{}: {}\r\n", k, v);
    // Framing headers are added only when the script has not set them, so a test can send its own
    // values.
    if (chunked && !FindHeader(resp.headers, "Transfer-Encoding")) head += "Transfer-Encoding: chunked\r\n";
    if (!chunked && !FindHeader(resp.headers, "Content-Length")) {
      head += fmt::format("Content-Length: {}\r\n", resp.body.size());
    }
    if (close && !FindHeader(resp.headers, "Connection")) head += "Connection: close\r\n";
    head += "\r\n";
    bool head_only = req.method == "HEAD";

    if (!chunked) {
      if (head_only) return SendAll(fd, head) && !close;
      // The header still announces the full length: a 10-byte body cut after 4 sends
      // Content-Length: 10 and 4 bytes, and the client sees the body end early.
      if (resp.cut_after_bytes && *resp.cut_after_bytes < resp.body.size()) {
        SendAll(fd, head + resp.body.substr(0, *resp.cut_after_bytes));
        return false;
      }
      return SendAll(fd, head + resp.body) && !close;
    }

    if (!SendAll(fd, head)) return false;
    if (head_only) return !close;
    size_t sent = 0;
    for (size_t i = 0; i < resp.pieces.size(); ++i) {
      // Checked before the piece's delay, so a cut after 1 piece closes without waiting for the
      // second.
      if (resp.cut_after_pieces && i >= *resp.cut_after_pieces) return false;
      const BodyPiece& piece = resp.pieces[i];
      if (!Pause(piece.delay)) return false;
      // Runs on the connection's thread and may block until the test lets the piece go, hence the
      // second look at the stop flag after it.
      if (piece.gate) piece.gate();
      if (Stopping()) return false;
      if (piece.data.empty()) continue;  // an empty chunk would end the body
      std::string chunk = fmt::format("{:x}\r\n", piece.data.size());
      // `sent` counts body bytes, not framing. With "hello" and "world" cut after 7, the first
      // chunk goes out whole, then "5\r\nwo", and the connection closes inside the second chunk.
      if (resp.cut_after_bytes && sent + piece.data.size() > *resp.cut_after_bytes) {
        SendAll(fd, chunk + piece.data.substr(0, *resp.cut_after_bytes - sent));
        return false;
      }
      chunk += piece.data;
      chunk += "\r\n";
      if (!SendAll(fd, chunk)) return false;
      sent += piece.data.size();
    }
    // A cut that was not reached still leaves the body unfinished: no final chunk.
    if (resp.cut_after_pieces || resp.cut_after_bytes) return false;
    return SendAll(fd, "0\r\n\r\n") && !close;
  }

  void Start() {
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) throw std::runtime_error(fmt::format("test http server: socket: {}", std::strerror(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof addr;
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
      // A throwing constructor gets no destructor call, so the descriptors opened so far are
      // closed here.
      Close();
      throw std::runtime_error("test http server: not an IPv4 address: " + address);
    }
    if (port != 0) {
      // A port asked for by number may still have connections of an earlier server closing.
      const int one = 1;
      ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd, 64) != 0 ||
        ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe2(wake, O_CLOEXEC) != 0) {
      // Saved first, because closing descriptors may change errno.
      std::string err = std::strerror(errno);
      Close();
      throw std::runtime_error(fmt::format("test http server: cannot listen on {}:{}: {}", address, port, err));
    }
    // With port 0 the system chose a free port, and getsockname has put it into addr.
    port = ntohs(addr.sin_port);
    acceptor = std::thread([this] { AcceptLoop(); });
  }

  // The order matters: raise the flag and wake delayed responses, end the accept loop so that the
  // connection list can no longer grow, cut the open sockets, and join their threads. After the
  // accept loop is joined, the list needs no lock.
  void Stop() {
    {
      std::lock_guard lk(mu);
      if (stopped) return;
      stopped = true;
      stopping = true;
    }
    cv.notify_all();
    if (acceptor.joinable()) {
      while (::write(wake[1], "x", 1) < 0 && errno == EINTR) {
      }
      acceptor.join();
    }
    // No new connections from here on; cut the open ones so blocked reads end.
    for (auto& c : conns) {
      std::lock_guard lk(c->mu);
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    for (auto& c : conns) c->thread.join();
    conns.clear();
    Close();
  }

  // Resets each descriptor to -1, so it can follow a Start that failed halfway and can be called
  // twice.
  void Close() {
    for (int* fd : {&listen_fd, &wake[0], &wake[1]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) { impl_->Start(); }

// The delegated constructor has already started the server, so a request arriving before
// SetHandler would get the 404.
HttpServer::HttpServer(Handler handler) : HttpServer() { SetHandler(std::move(handler)); }

HttpServer::HttpServer(const std::string& address, int port) : impl_(std::make_unique<Impl>()) {
  impl_->address = address;
  impl_->port = port;
  impl_->Start();
}

HttpServer::~HttpServer() { Stop(); }

int HttpServer::port() const { return impl_->port; }

std::string HttpServer::url() const { return fmt::format("http://{}:{}", impl_->address, impl_->port); }

void HttpServer::SetHandler(Handler handler) {
  std::lock_guard lk(impl_->mu);
  impl_->handler = std::move(handler);
}

void HttpServer::SetInterceptor(Interceptor interceptor) {
  std::lock_guard lk(impl_->mu);
  impl_->interceptor = std::move(interceptor);
}

std::vector<HttpRequest> HttpServer::Intercepted() const {
  std::lock_guard lk(impl_->mu);
  return impl_->intercepted;
}

// The key is the path without its query: "/a" also serves "/a?x=1". The key "*" serves requests
// whose own path has nothing queued.
void HttpServer::Enqueue(std::string path, HttpResponse response) {
  std::lock_guard lk(impl_->mu);
  impl_->queues[std::move(path)].push_back(std::move(response));
}

std::vector<HttpRequest> HttpServer::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

size_t HttpServer::RequestCount() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests.size();
}

HttpRequest HttpServer::LastRequest() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests.empty() ? HttpRequest{} : impl_->requests.back();
}

// `n` is the total since the server started, not the number of new requests; false means the
// timeout passed first.
bool HttpServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->requests.size() >= n; });
}

// Counts every connection ever accepted, including closed ones, so a value below the request count
// shows reuse.
int HttpServer::ConnectionCount() const {
  std::lock_guard lk(impl_->mu);
  return impl_->accepted;
}

void HttpServer::Stop() { impl_->Stop(); }

}  // namespace quorvane::test
