#include "agent/stream_pacer.hpp"

#include <utility>

namespace quorvane::agent {

StreamPacer::StreamPacer(const base::Context& ctx, base::Clock::duration interval, std::function<void()> send)
    : interval_(interval), send_(std::move(send)), tasks_("stream pacer", ctx) {}

StreamPacer::~StreamPacer() { Stop(); }

void StreamPacer::Changed(size_t length, bool at_once) {
  length_ = length;
  if (length_ <= sent_length_) return;
  const auto now = base::Clock::now();
  if (at_once || !sent_once_ || now - last_send_ >= interval_) {
    SendNow(now);
    return;
  }
  if (held_) return;  // the task already waits for this interval's end
  held_ = true;
  // The task is started by the first change it has to wait for: a short answer that
  // goes out whole needs none.
  if (!timer_) timer_ = tasks_.Spawn("held update", [this](const base::Context& ctx) { Wait(ctx); });
  cv_.notify_all();
}

void StreamPacer::Sent(size_t length) {
  length_ = sent_length_ = length;
  sent_once_ = true;
  last_send_ = base::Clock::now();
  held_ = false;
}

void StreamPacer::SendNow(base::Clock::time_point now) {
  held_ = false;
  sent_once_ = true;
  last_send_ = now;
  sent_length_ = length_;
  send_();
}

// The task waits for the owner's Stop, which follows the end of the stream, also when
// the run is cancelled; it only sends nothing more then.
void StreamPacer::Wait(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  while (!stopped_) {
    if (!held_) {
      cv_.wait(lock, [&] { return stopped_ || held_; });
      continue;
    }
    const auto due = last_send_ + interval_;
    if (cv_.wait_until(lock, due, [&] { return stopped_ || !held_; })) continue;
    // A cancelled run has ended for whoever watches it: what it held stays unsent.
    if (ctx.Done()) {
      held_ = false;
      continue;
    }
    if (length_ > sent_length_) {
      SendNow(base::Clock::now());
    } else {
      held_ = false;
    }
  }
}

void StreamPacer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    // The end of the stream is the end of the last interval.
    if (length_ > sent_length_ && !tasks_.context().Done()) SendNow(base::Clock::now());
    stopped_ = true;
    held_ = false;
  }
  cv_.notify_all();
  if (timer_) timer_.Wait();
}

}  // namespace quorvane::agent
