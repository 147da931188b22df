// Byte streams on file descriptors that another part of the process opened: standard
// input and output of a sidecar, or a pipe between two parts in tests. Reads block;
// writes go out whole, and a reader that went away is an error, never a signal.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.hpp"

namespace quorvane::platform {

// Reads what is available, up to `size` bytes, waiting for at least one; 0 at the end
// of input. Interrupted reads are retried.
[[nodiscard]] base::Result<size_t> ReadSome(int fd, char* buf, size_t size);

// Writes all of `bytes`, retrying short and interrupted writes.
[[nodiscard]] base::Status WriteAll(int fd, std::string_view bytes);

void CloseStream(int fd);

// A pipe with both ends blocking and closed on exec.
struct StreamPipe {
  int read_fd = -1;
  int write_fd = -1;
};
[[nodiscard]] base::Result<StreamPipe> OpenStreamPipe();

}  // namespace quorvane::platform
