#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "platform/websocket.hpp"

namespace quorvane::platform::ws {
namespace {

// One end of a socket as the kernel's socket look-up takes it.
struct Endpoint {
  int family = AF_INET;
  std::array<unsigned char, 16> addr{};
  uint16_t port = 0;
};

std::optional<Endpoint> ParseEndpoint(std::string_view endpoint) {
  size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(endpoint.substr(0, colon));
  std::string port_text(endpoint.substr(colon + 1));
  if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  unsigned port = static_cast<unsigned>(std::stoul(port_text));
  if (port > 65535) return std::nullopt;
  Endpoint e;
  e.port = static_cast<uint16_t>(port);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    e.family = AF_INET6;
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), e.addr.data()) != 1) return std::nullopt;
  } else if (inet_pton(AF_INET, host.c_str(), e.addr.data()) != 1) {
    return std::nullopt;
  }
  return e;
}

// An IPv4 or IPv6 socket address as an Endpoint; an IPv4 address mapped into IPv6 as
// the IPv4 one. nullopt for other families.
std::optional<Endpoint> FromSockaddr(const sockaddr& sa) {
  Endpoint e;
  if (sa.sa_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, &sa, sizeof in);
    std::memcpy(e.addr.data(), &in.sin_addr, 4);
    e.port = ntohs(in.sin_port);
    return e;
  }
  if (sa.sa_family != AF_INET6) return std::nullopt;
  sockaddr_in6 in6;
  std::memcpy(&in6, &sa, sizeof in6);
  e.port = ntohs(in6.sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
    std::memcpy(e.addr.data(), in6.sin6_addr.s6_addr + 12, 4);
    return e;
  }
  e.family = AF_INET6;
  std::memcpy(e.addr.data(), in6.sin6_addr.s6_addr, 16);
  return e;
}

// 127.0.0.0/8 and ::1.
bool IsLoopback(const Endpoint& e) {
  if (e.family == AF_INET) return e.addr[0] == 127;
  static constexpr std::array<unsigned char, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return e.addr == kV6Loopback;
}

// "127.0.0.1:80" / "[::1]:80", for messages.
std::string Text(const Endpoint& e) {
  char host[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(e.family, e.addr.data(), host, sizeof host);
  return e.family == AF_INET6 ? fmt::format("[{}]:{}", host, e.port) : fmt::format("{}:{}", host, e.port);
}

// An endpoint in the kernel table's form: the address as the words it keeps in memory,
// each printed as a host-order hex number, then ":" and the port in hex.
std::string KernelForm(const Endpoint& e) {
  std::string out;
  for (size_t w = 0; w < (e.family == AF_INET6 ? 4u : 1u); ++w) {
    uint32_t v;
    std::memcpy(&v, e.addr.data() + w * 4, 4);
    out += fmt::format("{:08X}", v);
  }
  return fmt::format("{}:{:04X}", out, e.port);
}

// The socket diagnostics socket of the calling thread, kept open between questions (one
// per thread, so the answers of two threads' questions never mix).
class DiagSocket {
 public:
  ~DiagSocket() { Reset(); }
  // The open socket, or -1.
  int Get() {
    if (fd_ < 0) fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    return fd_;
  }
  uint32_t NextSeq() { return ++seq_; }
  // After any surprise: the next question starts on a fresh socket.
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  uint32_t seq_ = 0;
};

// The owner of the one TCP socket whose ends are `l` and `r`, asked of the kernel's
// socket diagnostics by those ends: reading the whole socket table instead costs
// milliseconds on a machine with thousands of sockets. nullopt when the kernel cannot
// answer (the caller then reads the table).
std::optional<uint32_t> AskSocketOwner(const Endpoint& l, const Endpoint& r) {
  if (l.family != r.family) return std::nullopt;
  thread_local DiagSocket diag;
  const int fd = diag.Get();
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 req;
  } msg{};
  msg.header.nlmsg_len = sizeof msg;
  msg.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.header.nlmsg_flags = NLM_F_REQUEST;
  msg.header.nlmsg_seq = diag.NextSeq();
  msg.req.sdiag_family = static_cast<uint8_t>(l.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(l.port);
  msg.req.id.idiag_dport = htons(r.port);
  const size_t len = l.family == AF_INET6 ? 16 : 4;
  std::memcpy(msg.req.id.idiag_src, l.addr.data(), len);
  std::memcpy(msg.req.id.idiag_dst, r.addr.data(), len);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<uint32_t> owner;
  bool answered = false;  // one whole answer to this question was read
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof msg)) {
    alignas(nlmsghdr) char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      int left = static_cast<int>(n);
      // The kernel's NLMSG_OK compares its unsigned length field with the signed count.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
#pragma GCC diagnostic pop
        if (h->nlmsg_seq != msg.header.nlmsg_seq) break;
        answered = true;
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
        const auto* m = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (m->id.idiag_sport == msg.req.id.idiag_sport && m->id.idiag_dport == msg.req.id.idiag_dport &&
            std::memcmp(m->id.idiag_src, msg.req.id.idiag_src, len) == 0 &&
            std::memcmp(m->id.idiag_dst, msg.req.id.idiag_dst, len) == 0) {
          owner = m->idiag_uid;
        }
        break;
      }
    }
  }
  if (!answered) diag.Reset();
  return owner;
}

bool SameHex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::optional<uint32_t> FindOwnerInTable(std::string_view table, const Endpoint& local, const Endpoint& remote) {
  const std::string want_local = KernelForm(local);
  const std::string want_remote = KernelForm(remote);
  std::istringstream in{std::string(table)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string sl, loc, rem, st, queues, timer, retr, uid;
    if (!(row >> sl >> loc >> rem >> st >> queues >> timer >> retr >> uid)) continue;
    if (!SameHex(loc, want_local) || !SameHex(rem, want_remote)) continue;
    if (uid.empty() || uid.find_first_not_of("0123456789") != std::string::npos || uid.size() > 10) continue;
    unsigned long v = std::stoul(uid);
    if (v > UINT32_MAX) continue;
    return static_cast<uint32_t>(v);
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint32_t> FindSocketOwner(std::string_view table, std::string_view local, std::string_view remote) {
  auto l = ParseEndpoint(local);
  auto r = ParseEndpoint(remote);
  if (!l || !r) return std::nullopt;
  return FindOwnerInTable(table, *l, *r);
}

base::Result<uint32_t> SocketOwner(const sockaddr& local, const sockaddr& remote) {
  auto l = FromSockaddr(local);
  auto r = FromSockaddr(remote);
  if (!l || !r) return base::Fail(base::Errorf("socket owner: not an IP socket"));
  if (auto uid = AskSocketOwner(*l, *r)) return *uid;
  const char* table = l->family == AF_INET6 ? "/proc/net/tcp6" : "/proc/net/tcp";
  auto text = ReadFile(table);
  if (!text) return base::Fail(base::Wrapf(text.error(), "socket owner of {}: {}", Text(*l), text.error()));
  if (auto uid = FindOwnerInTable(*text, *l, *r)) return *uid;
  return base::Fail(base::Errorf("socket owner of {}: not found in {}", Text(*l), table));
}

uint32_t CurrentUser() { return static_cast<uint32_t>(::getuid()); }

std::string UserName(uint32_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf, sizeof buf, &found) != 0 || !found || !found->pw_name) return {};
  return found->pw_name;
}

base::Status CheckPeerOwner(int fd) {
  sockaddr_storage ours{}, peer{};
  socklen_t ours_len = sizeof ours, peer_len = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &ours_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
    const std::string why = std::strerror(errno);
    return base::Fail(
        base::Error::WithCode(std::string(kPeerOfAnotherUser), "the server's owner cannot be found: " + why));
  }
  auto far = FromSockaddr(*reinterpret_cast<const sockaddr*>(&peer));
  if (!far || !IsLoopback(*far)) return base::Ok();
  // The server's socket is the one whose local end is the peer's address.
  auto owner = SocketOwner(*reinterpret_cast<const sockaddr*>(&peer), *reinterpret_cast<const sockaddr*>(&ours));
  if (!owner) {
    return base::Fail(base::Error::WithCode(
        std::string(kPeerOfAnotherUser),
        fmt::format("the owner of the server at {} cannot be found: {}", Text(*far), owner.error().message())));
  }
  if (*owner == CurrentUser()) return base::Ok();
  const std::string name = UserName(*owner);
  return base::Fail(base::Error::WithCode(
      std::string(kPeerOfAnotherUser),
      fmt::format("the server at {} belongs to another user: {}", Text(*far),
                  name.empty() ? fmt::format("uid {}", *owner) : fmt::format("{} (uid {})", name, *owner))));
}

uint32_t CurrentProcess() { return static_cast<uint32_t>(::getpid()); }

}  // namespace quorvane::platform::ws
