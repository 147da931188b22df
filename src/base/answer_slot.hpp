// AnswerSlot: one answer handed from the task that receives it to the task that waits
// for it (an approval question's button press or reply). The first Put is the answer;
// Abandon ends the wait without one (a newer question took the slot's place).
//
//   auto slot = std::make_shared<base::AnswerSlot>();
//   ... file it where the answering task finds it ...
//   auto got = slot->Wait(ctx);          // the answer, or nullopt
//   if (!got) return slot->Abandoned() ? Fail("replaced") : Fail(*ctx.Err());
//
// Put never blocks. Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.hpp"

namespace quorvane::base {

class AnswerSlot {
 public:
  void Put(std::string answer) {
    std::lock_guard lock(mu_);
    if (!answer_ && !abandoned_) answer_ = std::move(answer);
    cv_.notify_all();
  }
  void Abandon() {
    std::lock_guard lock(mu_);
    abandoned_ = true;
    cv_.notify_all();
  }
  bool Abandoned() const {
    std::lock_guard lock(mu_);
    return abandoned_ && !answer_;
  }
  // Waits for the answer; nullopt when the slot was abandoned or the context ended.
  std::optional<std::string> Wait(const Context& ctx) {
    const uint64_t id = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return answer_ || abandoned_ || ctx.Done(); });
    std::optional<std::string> out = answer_;
    lock.unlock();
    ctx.RemoveOnDone(id);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> answer_;
  bool abandoned_ = false;
};

}  // namespace quorvane::base
