/*
 * Gives a name to one holder at a time by binding it to a Unix socket in Linux's abstract
 * namespace. TryAcquire checks the name, binds it and hands the descriptor to the claim, which
 * keeps the name while that descriptor stays open. Moving passes the descriptor on; Release closes
 * it, and the destructor calls Release.
 */
#include <fmt/core.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_lock.hpp"
#include "platform/posix_util.hpp"

namespace quorvane::platform {

namespace {

bool PrintableName(std::string_view name) {
  if (name.empty() || name.size() > 100) return false;
  for (char c : name) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

base::Result<MachineClaim> MachineClaim::TryAcquire(std::string_view name) {
  if (!PrintableName(name)) return base::Fail(fmt::format("claim {}: not a usable name", name));
#if defined(__linux__)
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return base::Fail(fmt::format("claim {}: {}", name, ErrnoText(errno)));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Abstract: a first byte of zero, then the name; no file anywhere.
  const std::string path = "quorvane/" + std::string(name);
  std::memcpy(addr.sun_path + 1, path.data(), path.size());
  // Every byte within this length belongs to an abstract name, so the unused zeros of sun_path
  // must stay out. The name "agent" makes a path of 14 bytes and a length of 2 + 1 + 14 = 17.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), len) == 0) return MachineClaim(sock.Release());
  // A name already bound is an answer, not an error: the result succeeds with a
  // default-constructed claim.
  if (errno == EADDRINUSE) return MachineClaim();
  return base::Fail(fmt::format("claim {}: {}", name, ErrnoText(errno)));
#else
  return base::Fail(fmt::format("claim {}: needs Linux's abstract sockets", name));
#endif
}

MachineClaim::~MachineClaim() { Release(); }

MachineClaim::MachineClaim(MachineClaim&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

MachineClaim& MachineClaim::operator=(MachineClaim&& o) noexcept {
  if (this != &o) {
    Release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void MachineClaim::Release() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

}  // namespace quorvane::platform
