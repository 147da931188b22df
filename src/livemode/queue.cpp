/*
 * Hands each text for a session to the queue registered for it, or keeps it in a per-session
 * unread list when there is no queue or the push fails. Queues and unread texts have a mutex each,
 * and no method holds both at once.
 */
#include "livemode/queue.hpp"

#include "base/log.hpp"

namespace quorvane::livemode {

void SessionInbox::Register(const std::string& session_id, std::shared_ptr<Queue<std::string>> queue) {
  std::lock_guard lock(consumers_mu_);
  // A second registration for the same session replaces the first queue; texts already unread stay
  // where they are until TakeUnread.
  consumers_[session_id] = std::move(queue);
}

void SessionInbox::Unregister(const std::string& session_id) {
  std::lock_guard lock(consumers_mu_);
  consumers_.erase(session_id);
}

bool SessionInbox::Deliver(const std::string& session_id, const std::string& text) {
  std::shared_ptr<Queue<std::string>> queue;
  {
    // The copied pointer keeps the queue alive for the push after the lock is released, even if
    // Unregister runs in between.
    std::lock_guard lock(consumers_mu_);
    if (auto it = consumers_.find(session_id); it != consumers_.end()) queue = it->second;
  }
  if (queue) {
    // A put that may not wait: an ended context lets Push take only free room.
    auto [now, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    if (queue->Push(now, text)) return true;
  }
  {
    std::lock_guard lock(unread_mu_);
    unread_[session_id].push_back(text);
  }
  base::log::Printf("Message buffered for session {}", session_id);
  return false;
}

std::vector<std::string> SessionInbox::TakeUnread(const std::string& session_id) {
  std::lock_guard lock(unread_mu_);
  auto it = unread_.find(session_id);
  if (it == unread_.end()) return {};
  // Taking empties the list, so a second call returns nothing until another text is buffered.
  auto out = std::move(it->second);
  unread_.erase(it);
  return out;
}

bool SessionInbox::HasConsumer(const std::string& session_id) const {
  std::lock_guard lock(consumers_mu_);
  return consumers_.contains(session_id);
}

}  // namespace quorvane::livemode
