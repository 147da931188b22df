/*
 * Carries bytes over non-blocking local sockets while giving callers waiting reads and writes:
 * each transfer tries the system call first and polls only when the kernel answers EAGAIN. An
 * object owns its descriptor through fd_, where -1 means it owns nothing, so moved-from and
 * released sockets close nothing. Shutdown keeps fd_ open, so a thread polling it wakes and its
 * next call on the socket sees the end.
 */
#include "platform/socket_pair.hpp"

#include <poll.h>
#include <sys/socket.h>

#include "platform/posix_util.hpp"

namespace quorvane::platform {

LocalSocket::~LocalSocket() {
  if (fd_ >= 0) ::close(fd_);
}

LocalSocket& LocalSocket::operator=(LocalSocket&& o) noexcept {
  // Without this check a self-move would close the descriptor and then keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

namespace {

// Waits until `fd` is ready for `events` (or hung up, or in error).
void WaitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

base::Result<size_t> LocalSocket::Read(char* buf, size_t size) {
  if (fd_ < 0) return base::Fail("read: socket closed");
  while (true) {
    ssize_t n = ::recv(fd_, buf, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      WaitFor(fd_, POLLIN);
      continue;
    }
    // A reset from the other end is its end all the same.
    if (errno == ECONNRESET) return size_t{0};
    return base::Fail("read: " + ErrnoText(errno));
  }
}

base::Status LocalSocket::WriteAll(std::string_view bytes) {
  if (fd_ < 0) return base::Fail("write: socket closed");
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // After a short send, say 3 of 10 bytes, the view keeps the last 7 and the loop sends those.
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      WaitFor(fd_, POLLOUT);
      continue;
    }
    // A send that returns 0 sets no errno, so EPIPE stands in for it.
    return base::Fail("write: " + ErrnoText(n < 0 ? errno : EPIPE));
  }
  return base::Ok();
}

size_t LocalSocket::TryWrite(std::string_view bytes) {
  if (fd_ < 0 || bytes.empty()) return 0;
  while (true) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return 0;
  }
}

void LocalSocket::Shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

base::Result<std::pair<LocalSocket, LocalSocket>> OpenSocketPair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) {
    return base::Fail("socketpair: " + ErrnoText(errno));
  }
  return std::pair<LocalSocket, LocalSocket>(LocalSocket(AboveStdio(sv[0])), LocalSocket(AboveStdio(sv[1])));
}

}  // namespace quorvane::platform
