#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>

#include "platform/console.hpp"

namespace quorvane::platform {

bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

void WriteStdout(std::string_view bytes) {
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

bool WaitStdinReadable(const base::Context& ctx) {
  while (!ctx.Done()) {
    pollfd p{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
    int n = ::poll(&p, 1, 100);
    if (n > 0) return true;  // data, end of input or an error: a read returns at once
    if (n < 0 && errno != EINTR) return true;
  }
  return false;
}

}  // namespace quorvane::platform
