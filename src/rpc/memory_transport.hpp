// Two transports joined in memory, for tests: what one end sends, the other end's
// loop reads, in order. Envelopes travel as JSON text and are decoded on arrival, so
// a malformed text reaches the handler as the same decoding error as on a real wire.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "rpc/transport.hpp"

namespace quorvane::rpc {

namespace detail {
struct MemoryChannel;
}  // namespace detail

class MemoryTransport final : public Transport {
 public:
  // Use NewMemoryPair().
  MemoryTransport(std::shared_ptr<detail::MemoryChannel> in, std::shared_ptr<detail::MemoryChannel> out);
  ~MemoryTransport() override;
  MemoryTransport(const MemoryTransport&) = delete;
  MemoryTransport& operator=(const MemoryTransport&) = delete;

  [[nodiscard]] base::Status SendText(std::string_view json) override;
  [[nodiscard]] base::Status Run(const base::Context& ctx, const Handler& handler) override;
  void Close() override;

  // The next text the peer sent, undecoded; nullopt once the peer has closed and
  // everything is read, or when `ctx` ends first. For a test that plays the peer
  // itself instead of running a loop.
  std::optional<std::string> Next(const base::Context& ctx);

 private:
  std::shared_ptr<detail::MemoryChannel> in_;
  std::shared_ptr<detail::MemoryChannel> out_;
};

// The two ends of one connection.
std::pair<std::unique_ptr<MemoryTransport>, std::unique_ptr<MemoryTransport>> NewMemoryPair();

}  // namespace quorvane::rpc
