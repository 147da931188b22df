// The bounded queues through which a messenger bot hands user texts and button presses
// to live mode, the signal that lets one listener wait on several of them at once, and
// a bot's per-session consumers of texts (SessionInbox).
//
//   auto signal = std::make_shared<livemode::Signal>();
//   bot.Responses().Watch(signal);
//   for (;;) {
//     uint64_t seen = signal->Count();
//     if (auto m = bot.Responses().TryPop()) { handle(*m); continue; }
//     if (!signal->Wait(ctx, seen)) break;   // the context ended
//   }
//
// A producer's Push waits while the queue is full (as a bot handler stalls until live
// mode reads) and gives up when its context ends. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"

namespace quorvane::livemode {

inline constexpr size_t kQueueCapacity = 100;

// Counts the entries put into the queues that watch it and wakes whoever waits.
class Signal {
 public:
  void Notify() {
    {
      std::lock_guard lock(mu_);
      ++count_;
    }
    cv_.notify_all();
  }
  uint64_t Count() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  // Waits until the count differs from `seen`; false when the context ended first.
  bool Wait(const base::Context& ctx, uint64_t seen) {
    const uint64_t id = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ != seen || ctx.Done(); });
    const bool woken = count_ != seen;
    lock.unlock();
    ctx.RemoveOnDone(id);
    return woken || !ctx.Done();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t count_ = 0;
};

template <typename T>
class Queue {
 public:
  explicit Queue(size_t capacity = kQueueCapacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends the value, waiting while the queue is full; false (nothing put) when the
  // context ends first.
  bool Push(const base::Context& ctx, T value) {
    const uint64_t id = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      not_full_.notify_all();
    });
    std::shared_ptr<Signal> signal;
    {
      std::unique_lock lock(mu_);
      not_full_.wait(lock, [&] { return items_.size() < capacity_ || ctx.Done(); });
      if (items_.size() >= capacity_) {
        lock.unlock();
        ctx.RemoveOnDone(id);
        return false;
      }
      items_.push_back(std::move(value));
      signal = signal_;
    }
    ctx.RemoveOnDone(id);
    if (signal) signal->Notify();
    return true;
  }

  // The oldest entry, or nullopt when the queue is empty.
  std::optional<T> TryPop() {
    std::optional<T> out;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    not_full_.notify_one();
    return out;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  // Every later Push notifies `signal` (one watcher; a later call replaces it). Entries
  // already waiting notify it once now.
  void Watch(std::shared_ptr<Signal> signal) {
    bool waiting = false;
    {
      std::lock_guard lock(mu_);
      signal_ = signal;
      waiting = !items_.empty();
    }
    if (signal && waiting) signal->Notify();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  std::shared_ptr<Signal> signal_;
};

// The consumers a bot's texts for a session go to: a text for a session is given to the
// queue registered for it when that has room at once, else kept until TakeUnread takes
// the session's kept texts. Thread-safe.
class SessionInbox {
 public:
  void Register(const std::string& session_id, std::shared_ptr<Queue<std::string>> queue);
  void Unregister(const std::string& session_id);
  // True when the session's queue took the text; false when it was kept.
  bool Deliver(const std::string& session_id, const std::string& text);
  // The kept texts of the session, which are then forgotten.
  std::vector<std::string> TakeUnread(const std::string& session_id);
  bool HasConsumer(const std::string& session_id) const;

 private:
  mutable std::mutex consumers_mu_;
  std::map<std::string, std::shared_ptr<Queue<std::string>>> consumers_;
  std::mutex unread_mu_;
  std::map<std::string, std::vector<std::string>> unread_;
};

}  // namespace quorvane::livemode
