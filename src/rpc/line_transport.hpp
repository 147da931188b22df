// JSON lines over a pair of file descriptors: one envelope per line, each line written
// whole in one write under one lock, so lines of several senders never mix. What the
// stdio sidecar speaks on its standard input and output, and the stdio host with it.
#pragma once

#include <cstddef>
#include <mutex>
#include <string_view>

#include "rpc/transport.hpp"

namespace quorvane::rpc {

struct LineTransportOptions {
  // The longest line the loop accepts, its line break included; a longer one ends the
  // loop with an error.
  size_t max_line = 1 << 20;
  // The read buffer starts at this size and grows up to max_line.
  size_t initial_buffer = 64 << 10;
  // Close() and the destructor close both descriptors.
  bool own_fds = false;
};

class LineTransport final : public Transport {
 public:
  LineTransport(int in_fd, int out_fd, LineTransportOptions opts = {});
  ~LineTransport() override;
  LineTransport(const LineTransport&) = delete;
  LineTransport& operator=(const LineTransport&) = delete;

  // Writes the text and a line break. A line break inside the text can only be white
  // space between JSON tokens (JSON strings escape theirs); it is written as a space,
  // so the envelope stays one line.
  [[nodiscard]] base::Status SendText(std::string_view json) override;
  // Lines are split at "\n"; a "\r" before it is dropped, and a last line without a
  // break counts. An empty line reaches the handler as a decoding error. Reads block:
  // the context is checked as each line arrives.
  [[nodiscard]] base::Status Run(const base::Context& ctx, const Handler& handler) override;
  void Close() override;

 private:
  int in_fd_;
  int out_fd_;
  LineTransportOptions opts_;
  std::mutex write_mu_;
  bool closed_ = false;
};

}  // namespace quorvane::rpc
