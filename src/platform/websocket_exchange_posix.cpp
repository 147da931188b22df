// ws::Exchange: one request on a connection of its own, on plain blocking sockets with
// poll() for the limit. A one-shot command (`daemon status`) spends here a fraction of
// what an io_context with its reactor, timer and WebSocket stream cost to set up and
// to page in: the exchange is the opening handshake, one masked text frame out, and
// the frames that come back until the answer.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "platform/websocket_frames.hpp"
#include "platform/posix_util.hpp"
#include "platform/websocket.hpp"

namespace quorvane::platform::ws {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxHeader = 16 * 1024;

void Random(void* out, size_t n) {
  if (!FillRandom(out, n)) std::memset(out, 0, n);  // masks need no secrecy; the key only needs to differ
}

// A connected socket with the exchange's deadline on every wait.
class Socket {
 public:
  explicit Socket(Clock::time_point deadline) : deadline_(deadline) {}
  ~Socket() {
    if (fd_ >= 0) {
      ::shutdown(fd_, SHUT_RDWR);
      ::close(fd_);
    }
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool Late() const { return Clock::now() >= deadline_; }

  // Connects to the first address of `host` that answers; the reason of the last
  // failure otherwise. A numeric address is used as it is, without the resolver.
  std::string Connect(const std::string& host, uint16_t port) {
    sockaddr_in v4{.sin_family = AF_INET, .sin_port = htons(port)};
    if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
      return Try(AF_INET, reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
    }
    sockaddr_in6 v6{.sin6_family = AF_INET6, .sin6_port = htons(port)};
    if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
      return Try(AF_INET6, reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
      return rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    }
    std::string why = "no address";
    for (addrinfo* a = found; a; a = a->ai_next) {
      why = Try(a->ai_family, a->ai_addr, a->ai_addrlen);
      if (why.empty() || Late()) break;
    }
    ::freeaddrinfo(found);
    return why;
  }

  // Writes all of `bytes`; false on an error or at the deadline.
  bool WriteAll(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN && Wait(POLLOUT)) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Appends what arrives to `in`: >0 bytes read, 0 at the peer's end, -1 on an error or
  // at the deadline.
  ssize_t ReadSome(std::string& in) {
    char buf[16 * 1024];
    while (true) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) in.append(buf, static_cast<size_t>(n));
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno == EAGAIN && Wait(POLLIN)) continue;
      error_ = errno == EAGAIN ? std::string() : std::strerror(errno);
      return -1;
    }
  }

  const std::string& error() const { return error_; }
  int fd() const { return fd_; }

 private:
  // Connects to one address: empty, or the reason it failed.
  std::string Try(int family, const sockaddr* addr, socklen_t len) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::strerror(errno);
    int err = ::connect(fd, addr, len) == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      fd_ = fd;
      err = Wait(POLLOUT) ? 0 : ETIMEDOUT;
      fd_ = -1;
      if (err == 0) {
        socklen_t err_len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) err = errno;
      }
    }
    if (err != 0) {
      ::close(fd);
      return std::strerror(err);
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = fd;
    return {};
  }

  bool Wait(short events) {
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{.fd = fd_, .events = events, .revents = 0};
      int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 1 << 30)));
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) return false;
    }
  }

  Clock::time_point deadline_;
  int fd_ = -1;
  std::string error_;
};

// One client frame: final, masked.
std::string Frame(uint8_t opcode, std::string_view payload) {
  std::string f;
  f.reserve(payload.size() + 14);
  f.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    f.push_back(static_cast<char>(0x80 | 126));
    for (int shift = 8; shift >= 0; shift -= 8) f.push_back(static_cast<char>((payload.size() >> shift) & 0xFF));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((uint64_t(payload.size()) >> shift) & 0xFF));
  }
  unsigned char mask[4];
  Random(mask, sizeof mask);
  f.append(reinterpret_cast<const char*>(mask), sizeof mask);
  const size_t start = f.size();
  f.append(payload);
  for (size_t i = 0; i < payload.size(); ++i) f[start + i] = static_cast<char>(f[start + i] ^ mask[i & 3]);
  return f;
}

}  // namespace

base::Result<std::string> Exchange(const std::string& host, uint16_t port, std::string_view text,
                                   std::chrono::milliseconds limit,
                                   const std::function<bool(std::string_view)>& is_answer, DialOptions opts) {
  const auto deadline = Clock::now() + limit;
  const std::string host_header =
      fmt::format("{}:{}", host.find(':') != std::string::npos ? "[" + host + "]" : host, port);
  Socket sock(deadline);
  auto dial_failed = [&](std::string message) {
    return base::Fail(
        base::Error::WithCode(std::string(kDialFailed), sock.Late() ? base::DeadlineExceededError().message() : message));
  };
  auto failed = [&](std::string message) -> base::Result<std::string> {
    if (sock.Late()) return base::Fail(base::DeadlineExceededError());
    return base::Fail(std::move(message));
  };

  if (std::string why = sock.Connect(host, port); !why.empty()) {
    return dial_failed(fmt::format("websocket dial {}: {}", host_header, why));
  }

  // The opening handshake.
  unsigned char nonce[16];
  Random(nonce, sizeof nonce);
  const std::string key = base::Base64Encode(std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce));
  std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Key: {}\r\n"
      "Sec-WebSocket-Version: 13\r\n",
      opts.path, host_header, key);
  if (opts.origin) request += fmt::format("Origin: {}\r\n", *opts.origin);
  request += "\r\n";
  if (!sock.WriteAll(request)) return dial_failed(fmt::format("websocket handshake: {}", std::strerror(errno)));
  std::string in;
  size_t head_end;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    if (in.size() > kMaxHeader) return dial_failed("websocket handshake: header too long");
    ssize_t n = sock.ReadSome(in);
    if (n == 0) return dial_failed("websocket handshake: the server closed the connection");
    if (n < 0) return dial_failed(fmt::format("websocket handshake: {}", sock.error()));
  }
  if (std::string refused = detail::CheckUpgrade(std::string_view(in).substr(0, head_end + 2), key); !refused.empty()) {
    return dial_failed("websocket handshake: " + refused);
  }
  in.erase(0, head_end + 4);
  if (opts.check_owner) {
    if (auto st = CheckPeerOwner(sock.fd()); !st) return base::Fail(st.error());
  }

  if (!sock.WriteAll(Frame(0x1, text))) return failed(fmt::format("websocket write: {}", std::strerror(errno)));

  // Frames until the answer; control frames may come between.
  detail::FrameReader frames(opts.max_message);
  while (true) {
    switch (frames.Next(in)) {
      case detail::FrameReader::Step::kNeedMore: {
        ssize_t n = sock.ReadSome(in);
        if (n == 0) return failed("websocket: connection closed");
        if (n < 0) return failed(sock.error().empty() ? "websocket: connection closed" : "websocket read: " + sock.error());
        break;
      }
      case detail::FrameReader::Step::kMessage:
        if (is_answer(frames.message())) return std::move(frames.message());
        break;
      case detail::FrameReader::Step::kPing:
        if (!sock.WriteAll(Frame(0xA, frames.control()))) {
          return failed(fmt::format("websocket write: {}", std::strerror(errno)));
        }
        break;
      case detail::FrameReader::Step::kClose:  // answered, and the exchange ends
        (void)sock.WriteAll(Frame(0x8, std::string_view(frames.control()).substr(0, 2)));
        return failed("websocket: connection closed");
      case detail::FrameReader::Step::kError:
        return failed("websocket read: " + frames.error());
    }
  }
}

}  // namespace quorvane::platform::ws
