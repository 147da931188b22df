/*
 * Adds, edits, removes and hands out the messages held in a session's MessageQueue field. Each
 * change finds the session and passes SessionManager::Update a lambda that edits the field,
 * returns true when it changed something and leaves its result in a captured local. New messages
 * go to the back whatever their delivery; steer messages get their precedence only when taken out.
 * RunQueuedMessages repeats take and run until take gives nothing, and RunQueued binds it to one
 * session's queue.
 */
#include "agent/session/queue.hpp"

#include <algorithm>

#include "base/digest.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"

namespace quorvane::agent::session {

// Applied both when a message is stored and when the order is decided, so a record that holds "
// Steer " still goes first and an empty or unknown delivery counts as ordinary.
std::string NormalizeQueuedMessageDelivery(std::string_view delivery) {
  return base::ToLower(base::TrimSpace(delivery)) == protocol::kDeliverySteer ? std::string(protocol::kDeliverySteer)
                                                                              : std::string(protocol::kDeliveryQueue);
}

std::vector<protocol::QueuedMessage> OrderQueuedMessagesForDelivery(std::vector<protocol::QueuedMessage> messages) {
  if (messages.size() < 2) return messages;
  std::vector<protocol::QueuedMessage> out;
  out.reserve(messages.size());
  for (auto& m : messages) {
    // Copied rather than moved, because the second pass reads every Delivery again and a
    // moved-from message could be taken for an ordinary one and added twice. The two passes keep
    // arrival order within each group: q1, s1, q2, s2 become s1, s2, q1, q2.
    if (NormalizeQueuedMessageDelivery(m.Delivery) == protocol::kDeliverySteer) out.push_back(m);
  }
  for (auto& m : messages) {
    if (NormalizeQueuedMessageDelivery(m.Delivery) != protocol::kDeliverySteer) out.push_back(std::move(m));
  }
  return out;
}

MessageQueue::MessageQueue(SessionManager& store, SessionCreator create) : store_(store), create_(std::move(create)) {}

std::optional<protocol::QueuedMessage> MessageQueue::EnqueueUserMessage(
    const std::string& session_id, const std::string& run_id, const std::string& text, const std::string& via,
    std::vector<protocol::ContextFileAttachment> files) {
  return Enqueue(session_id, run_id, text, via, protocol::kDeliveryQueue, std::move(files));
}

std::optional<protocol::QueuedMessage> MessageQueue::SteerQueuedMessage(
    const std::string& session_id, const std::string& run_id, const std::string& text, const std::string& via,
    std::vector<protocol::ContextFileAttachment> files) {
  return Enqueue(session_id, run_id, text, via, protocol::kDeliverySteer, std::move(files));
}

std::optional<protocol::QueuedMessage> MessageQueue::Enqueue(const std::string& session_id,
                                                             const std::string& run_id, const std::string& text,
                                                             const std::string& via, std::string_view delivery,
                                                             std::vector<protocol::ContextFileAttachment> files) {
  // Comes before the session lookup, so a blank text never creates a session. The trimming is only
  // for this test; the text is stored as given.
  if (base::TrimSpace(text).empty()) return std::nullopt;
  SessionPtr s = store_.GetSession(session_id);
  // An unknown session is created here, whereas the edit, delete and take methods give up on one.
  if (!s) s = create_ ? create_(session_id) : store_.CreateSessionWithID(session_id);
  if (!s) return std::nullopt;
  protocol::QueuedMessage m;
  m.ID = base::NewUUID();
  m.SessionID = session_id;
  m.RunID = run_id;
  m.Text = text;
  m.Via = via;
  m.ContextFiles = std::move(files);
  m.Delivery = NormalizeQueuedMessageDelivery(delivery);
  m.Timestamp = base::UnixMilli();
  base::log::Dropped(store_.Update(s,
                                   [&](SessionFields& f) {
                                     // Pushed as a copy, since m is also the return value.
                                     f.MessageQueue.push_back(m);
                                     return true;
                                   }),
                     "session queue");
  return m;
}

std::optional<protocol::QueuedMessage> MessageQueue::UpdateQueuedMessage(const std::string& session_id,
                                                                         const std::string& message_id,
                                                                         const std::string& text) {
  if (base::TrimSpace(message_id).empty() || base::TrimSpace(text).empty()) return std::nullopt;
  SessionPtr s = store_.GetSession(session_id);
  if (!s) return std::nullopt;
  std::optional<protocol::QueuedMessage> updated;
  base::log::Dropped(store_.Update(s,
                                   [&](SessionFields& f) {
                                     // Only the text and UpdatedAt change; the message keeps its
                                     // id, delivery and place in the queue.
                                     for (auto& m : f.MessageQueue) {
                                       if (m.ID == message_id) {
                                         m.Text = text;
                                         m.UpdatedAt = base::UnixMilli();
                                         updated = m;
                                         return true;
                                       }
                                     }
                                     // The id is not in the queue, for example because a drain has
                                     // already taken the message; updated then stays empty.
                                     return false;
                                   }),
                     "session queue");
  return updated;
}

bool MessageQueue::DeleteQueuedMessage(const std::string& session_id, const std::string& message_id) {
  if (base::TrimSpace(message_id).empty()) return false;
  SessionPtr s = store_.GetSession(session_id);
  if (!s) return false;
  bool removed = false;
  base::log::Dropped(store_.Update(s,
                                   [&](SessionFields& f) {
                                     for (auto it = f.MessageQueue.begin(); it != f.MessageQueue.end(); ++it) {
                                       if (it->ID == message_id) {
                                         f.MessageQueue.erase(it);
                                         removed = true;
                                         // Leaves at once, because the erase has invalidated the
                                         // iterator the loop would advance.
                                         return true;
                                       }
                                     }
                                     return false;
                                   }),
                     "session queue");
  return removed;
}

std::vector<protocol::QueuedMessage> MessageQueue::DrainQueuedMessages(const std::string& session_id) {
  SessionPtr s = store_.GetSession(session_id);
  if (!s) return {};
  std::vector<protocol::QueuedMessage> drained;
  base::log::Dropped(store_.Update(s,
                                   [&](SessionFields& f) {
                                     // The swap takes the whole queue in one step and leaves it
                                     // empty. Sorting waits until after Update, as it works on the
                                     // local list alone.
                                     drained.swap(f.MessageQueue);
                                     return !drained.empty();
                                   }),
                     "session queue");
  return OrderQueuedMessagesForDelivery(std::move(drained));
}

std::optional<protocol::QueuedMessage> MessageQueue::TakeNextQueuedMessage(const std::string& session_id) {
  SessionPtr s = store_.GetSession(session_id);
  if (!s) return std::nullopt;
  std::optional<protocol::QueuedMessage> taken;
  base::log::Dropped(store_.Update(s,
                                   [&](SessionFields& f) {
                                     auto& q = f.MessageQueue;
                                     if (q.empty()) return false;
                                     // Picks the first steer message, or else the front. Repeated
                                     // calls thus give the order of OrderQueuedMessagesForDelivery
                                     // for an unchanged set: q1, s1, q2 come out as s1, q1, q2. A
                                     // steer message that arrives midway overtakes the ordinary
                                     // ones still waiting.
                                     auto next = std::find_if(q.begin(), q.end(), [](const auto& m) {
                                       return NormalizeQueuedMessageDelivery(m.Delivery) == protocol::kDeliverySteer;
                                     });
                                     if (next == q.end()) next = q.begin();
                                     // Moved out before the erase, which destroys the element.
                                     taken = std::move(*next);
                                     q.erase(next);
                                     return true;
                                   }),
                     "session queue");
  return taken;
}

void RunQueuedMessages(const std::function<std::optional<protocol::QueuedMessage>()>& take, const QueuedRun& run,
                       const QueuedFailure& failed, const DrainEnd& end) {
  while (true) {
    std::optional<protocol::QueuedMessage> next;
    {
      // This scope ends before run is called, so the front end can take the lock and queue more
      // messages during a run. Without a lock the object stays empty and guards nothing.
      std::unique_lock<std::mutex> held;
      if (end.lock) held = std::unique_lock(*end.lock);
      next = take();
      if (!next) {
        // Called while the lock is still held. If it were released first, a message could be
        // queued between the empty look and the clearing of the mark, and nothing would run it.
        if (end.idle) end.idle();
        return;
      }
    }
    // The message has already left the queue, so a failed run is reported and not repeated. The
    // callback is called without a test and must be set if a run can fail.
    if (auto st = run(*next); !st) failed(*next, st.error());
  }
}

void MessageQueue::RunQueued(const std::string& session_id, const QueuedRun& run, const QueuedFailure& failed,
                             const DrainEnd& end) {
  // The take runs under end.lock and then enters SessionManager::Update, so code that needs both
  // must take the front end's lock first.
  RunQueuedMessages([&] { return TakeNextQueuedMessage(session_id); }, run, failed, end);
}

bool MessageQueue::HasQueuedMessages(const std::string& session_id) {
  SessionPtr s = store_.GetSession(session_id);
  // False for an unknown session. The answer holds only for the moment of the look, as another
  // thread may queue or take a message right after.
  return s && !s->Fields().MessageQueue.empty();
}

}  // namespace quorvane::agent::session
