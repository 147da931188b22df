// A connected pair of local stream sockets, for handing one end to a library that talks
// over a socket of its own (the cloud bridge's RPC channel) while this process carries
// the other end's bytes somewhere else.
//
//   auto pair = platform::OpenSocketPair();
//   if (!pair) return base::Fail(pair.error());
//   int lib_fd = pair->second.Release();          // the library owns that end now
//   auto n = pair->first.Read(buf, sizeof buf);   // waits; 0 once the other end closed
//
// Both ends are non-blocking (libraries that poll their descriptor need that); Read and
// WriteAll wait for data or room themselves. Shutdown, from any thread, wakes a Read or
// WriteAll that waits on the same socket: the read sees the end of the stream, the write
// fails, and the other end sees the end of the stream too. On POSIX the pair comes from
// socketpair(2); where that does not exist it is a loopback TCP connection.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace quorvane::platform {

class LocalSocket {
 public:
  LocalSocket() = default;
  explicit LocalSocket(int fd) : fd_(fd) {}
  ~LocalSocket();
  LocalSocket(LocalSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  LocalSocket& operator=(LocalSocket&& o) noexcept;
  LocalSocket(const LocalSocket&) = delete;
  LocalSocket& operator=(const LocalSocket&) = delete;

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor away; this object no longer closes it.
  int Release() { return std::exchange(fd_, -1); }

  // Up to `size` bytes, waiting for at least one; 0 at the end of the stream.
  [[nodiscard]] base::Result<size_t> Read(char* buf, size_t size);
  // All of `bytes`, waiting for room; fails once the other end is gone or after Shutdown.
  [[nodiscard]] base::Status WriteAll(std::string_view bytes);
  // As much of `bytes` as fits now, without waiting: the count written (0 when there is
  // no room, or the socket failed; a later WriteAll reports the failure).
  size_t TryWrite(std::string_view bytes);
  // Ends both directions (see above). The descriptor stays open until destruction.
  void Shutdown();

 private:
  int fd_ = -1;
};

[[nodiscard]] base::Result<std::pair<LocalSocket, LocalSocket>> OpenSocketPair();

}  // namespace quorvane::platform
