#include <unistd.h>

#include <cstdio>

#include "platform/console.hpp"

namespace quorvane::platform {

bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

void WriteStdout(std::string_view bytes) {
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

}  // namespace quorvane::platform
