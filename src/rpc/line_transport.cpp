/*
 * Carries envelopes as text lines over two descriptors. Sending turns the text into a single line
 * and writes it under the lock that also guards the closed flag, so no line starts after Close().
 * Receiving keeps one buffer in which each line is found, decoded and handed on before more input
 * is read.
 */
#include "rpc/line_transport.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "platform/stream.hpp"

namespace quorvane::rpc {

LineTransport::LineTransport(int in_fd, int out_fd, LineTransportOptions opts)
    : in_fd_(in_fd), out_fd_(out_fd), opts_(opts) {
  opts_.max_line = std::max<size_t>(opts_.max_line, 2);
  // Needs the limit above first: with max_line at least 2 the bounds are valid, and a buffer of at
  // least one byte can grow by doubling.
  opts_.initial_buffer = std::clamp<size_t>(opts_.initial_buffer, 1, opts_.max_line);
}

LineTransport::~LineTransport() {
  Close();
  // Close() has already closed the output, so a descriptor used for both directions must not be
  // closed a second time here.
  if (opts_.own_fds && in_fd_ != out_fd_) platform::CloseStream(in_fd_);
}

base::Status LineTransport::SendText(std::string_view json) {
  std::string line;
  line.reserve(json.size() + 1);
  line.append(json);
  for (size_t at = line.find_first_of("\r\n"); at != std::string::npos; at = line.find_first_of("\r\n", at + 1)) {
    line[at] = ' ';
  }
  line += '\n';
  std::lock_guard lk(write_mu_);
  if (closed_) return base::Fail("transport closed");
  return platform::WriteAll(out_fd_, line);
}

void LineTransport::Close() {
  std::lock_guard lk(write_mu_);
  if (closed_) return;
  closed_ = true;
  if (opts_.own_fds) platform::CloseStream(out_fd_);
}

base::Status LineTransport::Run(const base::Context& ctx, const Handler& handler) {
  std::vector<char> buf(opts_.initial_buffer);
  size_t start = 0;  // first byte of the current line
  size_t end = 0;    // end of the bytes read
  size_t scanned = 0;  // bytes from start known to hold no line break
  auto deliver = [&](std::string_view line) -> base::Status {
    if (auto err = ctx.Err()) return base::Fail(*err);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    handler(protocol::Decode<protocol::RPCMessage>(line));
    return {};
  };
  while (true) {
    const char* from = buf.data() + start + scanned;
    if (const void* nl = std::memchr(from, '\n', end - start - scanned)) {
      size_t at = static_cast<size_t>(static_cast<const char*>(nl) - buf.data());
      auto st = deliver(std::string_view(buf.data() + start, at - start));
      start = at + 1;
      scanned = 0;
      if (!st) return st;
      continue;
    }
    // After "abc" without a break, the next search starts at the fourth byte instead of reading
    // the three again.
    scanned = end - start;
    // With max_line 8, seven bytes and their break pass, while eight bytes without a break end the
    // loop.
    if (end - start >= opts_.max_line) {
      return base::Fail(fmt::format("line longer than {} bytes", opts_.max_line));
    }
    if (start > 0) {  // keep the partial line at the front
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    // The length check and the move above ensure that a full buffer is still below max_line, so it
    // grows and the read never asks for zero bytes, whose result would look like the end of input.
    if (end == buf.size()) buf.resize(std::min(buf.size() * 2, opts_.max_line));
    auto n = platform::ReadSome(in_fd_, buf.data() + end, buf.size() - end);
    if (!n) return base::Fail(n.error());
    if (*n == 0) {
      if (end > start) return deliver(std::string_view(buf.data() + start, end - start));
      return {};
    }
    end += *n;
  }
}

}  // namespace quorvane::rpc
