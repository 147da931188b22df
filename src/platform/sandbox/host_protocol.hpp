// The caller's end of a kept-up sandbox's host (see relay_posix.cpp): how a request to
// run a command there is read from the relay's "enter" command line and sent. Both the
// relay program and a process the program starts there itself use it, so it takes the C
// library and the standard library only (the relay links nothing of the program).
//
// A request: a 4-byte size with the command's three standard streams passed as
// descriptors, then the body: dir \0 count \0 env... \0 args... \0. The host answers "S"
// once it started the command, then its 4-byte wait status; a caller sends a signal
// number (4 bytes) for the command's process group at any time.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quorvane::platform::host_protocol {

inline constexpr uint32_t kMaxRequest = 16u << 20;  // dir, environment and arguments together
inline constexpr int kStreams = 3;
// The answer: "S", then the wait status.
inline constexpr size_t kAnswerSize = 1 + sizeof(int32_t);

// An "enter SOCKET [--dir D] [--set NAME VALUE]... -- ARGS..." command line, taken apart.
struct Enter {
  std::string socket;
  std::string body;
};

// Reads `argv` (argv[0] the relay, argv[1] "enter"). False when it is not one, with why
// (and what it was about, or empty) as the relay tells it.
inline bool ParseEnter(int argc, const char* const* argv, Enter* out, std::string* why, std::string* detail) {
  if (argc < 3) {
    *why = "usage";
    *detail = "enter SOCKET [--dir D] [--set NAME VALUE]... -- ARGS...";
    return false;
  }
  out->socket = argv[2];
  std::string dir = "/";
  std::string env;
  size_t count = 0;
  int i = 3;
  for (; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--set" && i + 2 < argc) {
      env.append(argv[i + 1]).append("=").append(argv[i + 2]);
      env += '\0';
      ++count;
      i += 2;
    } else {
      *why = "unknown argument";
      *detail = argv[i];
      return false;
    }
  }
  if (i >= argc) {
    *why = "no program to run";
    detail->clear();
    return false;
  }
  if (out->socket.size() >= sizeof(sockaddr_un::sun_path)) {
    *why = "socket path too long";
    *detail = out->socket;
    return false;
  }
  // The command's environment is the one given, whatever the caller inherited.
  std::string& body = out->body;
  body = dir;
  body += '\0';
  body += std::to_string(count);
  body += '\0';
  body += env;
  for (; i < argc; ++i) {
    body += argv[i];
    body += '\0';
  }
  if (body.size() > kMaxRequest) {
    *why = "the command and its environment are too long";
    detail->clear();
    return false;
  }
  return true;
}

// A connection to the host at `socket_path` that has been sent the request with
// `streams` (the command's standard input, output and error): -1 when there is no host
// there (errno tells why).
inline int SendRequest(const std::string& socket_path, const int (&streams)[kStreams], const std::string& body) {
  const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof addr.sun_path) {
    close(sock);
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  int r;
  do {
    r = connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  auto fail = [sock] {
    const int e = errno;
    close(sock);
    errno = e;
    return -1;
  };
  if (r != 0) return fail();
  const uint32_t size = static_cast<uint32_t>(body.size());
  char control[CMSG_SPACE(sizeof(int) * kStreams)] = {};
  iovec iov{const_cast<uint32_t*>(&size), sizeof size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * kStreams);
  std::memcpy(CMSG_DATA(c), streams, sizeof streams);
  ssize_t sent;
  do {
    sent = sendmsg(sock, &msg, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof size)) return fail();
  for (size_t at = 0; at < body.size();) {
    const ssize_t n = send(sock, body.data() + at, body.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail();
    at += static_cast<size_t>(n);
  }
  return sock;
}

}  // namespace quorvane::platform::host_protocol
