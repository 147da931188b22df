/*
 * Joins two transports through a pair of shared queues, each with its own lock, condition variable
 * and closed flag. A sender appends to its outgoing queue and wakes the reader, which waits in
 * Next() for a text, a close or the end of its context. Run() is a loop over Next() that decodes
 * each text.
 */
#include "rpc/memory_transport.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace quorvane::rpc {

namespace detail {
// One direction of the connection.
struct MemoryChannel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> texts;
  bool closed = false;
};
}  // namespace detail

MemoryTransport::MemoryTransport(std::shared_ptr<detail::MemoryChannel> in,
                                 std::shared_ptr<detail::MemoryChannel> out)
    : in_(std::move(in)), out_(std::move(out)) {}

MemoryTransport::~MemoryTransport() { Close(); }

base::Status MemoryTransport::SendText(std::string_view json) {
  {
    std::lock_guard lk(out_->mu);
    if (out_->closed) return base::Fail("transport closed");
    out_->texts.emplace_back(json);
  }
  out_->cv.notify_all();
  return {};
}

void MemoryTransport::Close() {
  {
    std::lock_guard lk(out_->mu);
    out_->closed = true;
  }
  out_->cv.notify_all();
}

std::optional<std::string> MemoryTransport::Next(const base::Context& ctx) {
  // The hook holds its own share of the channel, so it does not depend on this transport's
  // lifetime.
  auto in = in_;
  uint64_t hook = ctx.OnDone([in] {
    { std::lock_guard lk(in->mu); }  // a waiter is either not yet checking or asleep
    in->cv.notify_all();
  });
  std::optional<std::string> text;
  {
    std::unique_lock lk(in->mu);
    in->cv.wait(lk, [&] { return !in->texts.empty() || in->closed || ctx.Done(); });
    // An ended context wins over waiting texts, which stay queued; a close does not, so texts sent
    // before it are still delivered.
    if (!in->texts.empty() && !ctx.Done()) {
      text = std::move(in->texts.front());
      in->texts.pop_front();
    }
  }
  // Done after the lock is released, since the hook takes the same lock.
  ctx.RemoveOnDone(hook);
  return text;
}

base::Status MemoryTransport::Run(const base::Context& ctx, const Handler& handler) {
  while (auto text = Next(ctx)) handler(protocol::Decode<protocol::RPCMessage>(*text));
  if (auto err = ctx.Err()) return base::Fail(*err);
  return {};
}

std::pair<std::unique_ptr<MemoryTransport>, std::unique_ptr<MemoryTransport>> NewMemoryPair() {
  auto a_to_b = std::make_shared<detail::MemoryChannel>();
  auto b_to_a = std::make_shared<detail::MemoryChannel>();
  // The queues are crossed: what the first end writes to a_to_b is what the second reads.
  return {std::make_unique<MemoryTransport>(b_to_a, a_to_b), std::make_unique<MemoryTransport>(a_to_b, b_to_a)};
}

}  // namespace quorvane::rpc
