// Context: cancellation that flows from parent to children, an optional deadline,
// and request-scoped values. Cheap to copy (one shared pointer); safe across threads.
//
//   auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(5));
//   while (!ctx.Done()) { ... ctx.WaitFor(100ms); }
//   cancel();
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.hpp"

namespace quorvane::base {

using Clock = std::chrono::steady_clock;

// A key for context values. Two keys are equal only when both the owner tag and the
// name match, so a package's private keys never collide with another's plain names.
struct ContextKey {
  const void* owner = nullptr;  // address of a tag object private to the owning package
  std::string name;
  bool operator==(const ContextKey& o) const { return owner == o.owner && name == o.name; }
};

class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::function<void()> f) : f_(std::move(f)) {}
  void operator()() const {
    if (f_) f_();
  }

 private:
  std::function<void()> f_;
};

namespace detail {
struct CancelState;
struct ContextNode;
// How many deadlines the process's timer holds (for tests).
std::size_t ScheduledDeadlines();
}  // namespace detail

class Context {
 public:
  // A context that is never cancelled and has no deadline or values.
  static Context Background();
  Context();  // same as Background()

  // True once the context has been cancelled or its deadline passed.
  bool Done() const;
  // CanceledError(), DeadlineExceededError(), or nullopt while not done.
  std::optional<Error> Err() const;
  // Err() as a Status: ok while the context is live.
  Status Check() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (nullopt without deadline; zero or less when passed).
  std::optional<Clock::duration> Remaining() const;

  // Blocks until the context ends or the duration passes; returns Done().
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;
  // Blocks until the context ends (forever for Background()).
  void Wait() const;

  // Runs `f` once when the context ends (at once, on this thread, if it already has).
  // The returned id removes the callback with RemoveOnDone. Callbacks run on the
  // cancelling thread and must not block.
  uint64_t OnDone(std::function<void()> f) const;
  // Once it returns the callback will not run and is not running: when the context's
  // end is running it on another thread at the moment, this waits until it returns, so
  // the caller must not hold a lock the callback takes.
  void RemoveOnDone(uint64_t id) const;

  // The value stored under `key` by this context or an ancestor, or nullptr.
  const std::any* Value(const ContextKey& key) const;
  // The value as T when it has that type, else nullptr.
  template <typename T>
  const T* ValueAs(const ContextKey& key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // A child that carries one more value; it shares this context's cancellation.
  Context WithValue(ContextKey key, std::any value) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  explicit Context(std::shared_ptr<const detail::ContextNode> node);
  std::shared_ptr<const detail::ContextNode> node_;
};

// A child that ends when `cancel` is called or when the parent ends.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at `deadline` (or at the parent's, if earlier).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

// Sleeps for `d` unless the context ends first. Returns the context's error in that case.
Status SleepContext(const Context& ctx, Clock::duration d);

}  // namespace quorvane::base
