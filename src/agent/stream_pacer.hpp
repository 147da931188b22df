// StreamPacer: the pace of a streamed message's updates. The first change goes out at
// once, later ones at most once per interval; a change held back because its interval
// had not ended goes out when the interval ends, from a task of the pacer's own, so a
// model that pauses after a burst leaves the whole burst in view rather than its first
// words until the next piece arrives.
//
// The message is shared with that task: the owner changes it only under Lock() and
// tells the pacer of each change before letting go of the lock. `send` always runs with
// the lock held, on the owner's thread (from Changed) or on the pacer's task.
//
//   StreamPacer pacer(ctx, 50ms, [&] { Send(msg); });
//   {
//     auto lock = pacer.Lock();
//     msg.Content += delta;
//     pacer.Changed(msg.Content.size(), /*at_once=*/false);
//   }
//   pacer.Stop();  // sends what is held; `msg` is the owner's alone again
//
// A held change is dropped once `ctx` has ended: a cancelled run shows nothing more.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "base/context.hpp"
#include "base/task_group.hpp"

namespace quorvane::agent {

class StreamPacer {
 public:
  StreamPacer(const base::Context& ctx, base::Clock::duration interval, std::function<void()> send);
  ~StreamPacer();
  StreamPacer(const StreamPacer&) = delete;
  StreamPacer& operator=(const StreamPacer&) = delete;

  [[nodiscard]] std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(mu_); }

  // The message changed and its text is now `length` bytes long (lock held). Nothing is
  // sent unless the text grew since the last send; it is sent now when `at_once`, for
  // the first send, or when an interval has passed since the last one, and otherwise
  // when that interval ends.
  void Changed(size_t length, bool at_once);
  // The owner sent the message itself, its text `length` bytes long (lock held): what
  // was held went with it.
  void Sent(size_t length);

  // Sends what is held, unless `ctx` has ended, ends the task and returns once it has;
  // nothing is sent afterwards. Idempotent; not with the lock held.
  void Stop();
  // The text's length at the last send, by the pacer or the owner (lock held, or after
  // Stop).
  size_t SentLength() const { return sent_length_; }

 private:
  void SendNow(base::Clock::time_point now);
  void Wait(const base::Context& ctx);

  const base::Clock::duration interval_;
  std::function<void()> send_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool sent_once_ = false;
  base::Clock::time_point last_send_{};
  size_t length_ = 0;       // the text's length at the last change
  size_t sent_length_ = 0;  // and at the last send
  bool held_ = false;
  bool stopped_ = false;
  // Declared last: its task is joined before the state above goes.
  base::TaskGroup tasks_;
  base::TaskHandle timer_;
};

}  // namespace quorvane::agent
