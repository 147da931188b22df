// Ends a condition-variable wait when a context ends. The context's callback takes the
// waiter's lock and sets a flag, so a wait's predicate reads ended() (under that lock)
// instead of ctx.Done(): Done() runs the callbacks of a passed deadline on the calling
// thread, which would then wait for the lock it holds.
//
//   ContextWaker waker(ctx, owner, mu_, cv_);   // before taking the lock: an ended
//   std::unique_lock lock(mu_);                 // context runs the callback at once
//   cv_.wait(lock, [&] { return ready_ || waker.ended(); });
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/context.hpp"

namespace quorvane::bridge {

class ContextWaker {
 public:
  // `owner` keeps `mu` and `cv` alive for a callback that runs late, after the wait
  // has returned.
  ContextWaker(const base::Context& ctx, std::shared_ptr<const void> owner, std::mutex& mu,
               std::condition_variable& cv)
      : ctx_(ctx), st_(std::make_shared<State>(State{std::move(owner), &mu, &cv, false})) {
    hook_ = ctx_.OnDone([st = st_] {
      std::lock_guard lock(*st->mu);
      st->ended = true;
      st->cv->notify_all();
    });
  }
  ~ContextWaker() { ctx_.RemoveOnDone(hook_); }
  ContextWaker(const ContextWaker&) = delete;
  ContextWaker& operator=(const ContextWaker&) = delete;

  // Under the lock.
  bool ended() const { return st_->ended; }

 private:
  struct State {
    std::shared_ptr<const void> owner;
    std::mutex* mu;
    std::condition_variable* cv;
    bool ended;
  };
  base::Context ctx_;
  std::shared_ptr<State> st_;
  uint64_t hook_ = 0;
};

}  // namespace quorvane::bridge
