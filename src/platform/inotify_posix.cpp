/*
 * Empties a non-blocking inotify descriptor through one stack buffer, passing events to the
 * callback in the order read, until a read would block.
 */
#include "platform/inotify_posix.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvane::platform::detail {

base::Status DrainInotify(int fd, const std::function<void(const inotify_event&)>& each, bool* overflow) {
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return base::Ok();
      return base::Fail(fmt::format("watch: read: {}", std::strerror(errno)));
    }
    if (got == 0) return base::Ok();
    for (ssize_t at = 0; at < got;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      // Records vary in length: 16 bytes plus `len` for the padded name. The step comes before the
      // overflow check, whose `continue` would otherwise meet the same record forever.
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        *overflow = true;
        continue;
      }
      each(*ev);
    }
  }
}

}  // namespace quorvane::platform::detail
