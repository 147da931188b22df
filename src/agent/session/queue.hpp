// Messages that wait for the end of a session's run. Each waits in its session's queue
// (saved with the session) until it is drained; "steer" messages are delivered ahead of
// ordinary ones. Every operation changes and saves the queue under the session's lock,
// so a drain racing a queueing loses nothing.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/session/session.hpp"
#include "base/error.hpp"
#include "protocol/events.hpp"

namespace quorvane::agent::session {

// Trimmed and lower-cased: exactly "steer" gives "steer", anything else "queue".
std::string NormalizeQueuedMessageDelivery(std::string_view delivery);

// Steered messages first, then the others, each group in arrival order.
std::vector<protocol::QueuedMessage> OrderQueuedMessagesForDelivery(std::vector<protocol::QueuedMessage> messages);

// How a drain runs one queued message, and hears of one whose run failed.
using QueuedRun = std::function<base::Status(const protocol::QueuedMessage&)>;
using QueuedFailure = std::function<void(const protocol::QueuedMessage&, const base::Error&)>;

// The end of a drain, for a front end that marks its session busy while it runs and
// queues a message (instead of running it) while the mark is set. Every look at the
// queue is taken under `lock`, the lock that front end's test of the mark and its
// queueing hold together, and `idle` (which clears the mark) is called under it when a
// look finds the queue empty. So a message queued while the session is marked is found
// by a look and runs in the drain, and one that arrives after the last look finds the
// session free and starts a run of its own: none is left in the queue with nothing to
// run it. `lock` must not be held by the caller; without it `idle` still ends the drain.
struct DrainEnd {
  std::mutex* lock = nullptr;
  std::function<void()> idle;
};

// The drain rule of MessageQueue::RunQueued over any source of queued messages: `take`
// gives the next message to run (taken out of its queue) or nullopt when none waits.
void RunQueuedMessages(const std::function<std::optional<protocol::QueuedMessage>()>& take, const QueuedRun& run,
                       const QueuedFailure& failed, const DrainEnd& end = {});

class MessageQueue {
 public:
  // Makes a session that a queueing names but that does not exist yet; the store's
  // CreateSessionWithID when empty (the controller passes its own, which also fires
  // its session hooks).
  using SessionCreator = std::function<SessionPtr(const std::string& id)>;

  explicit MessageQueue(SessionManager& store, SessionCreator create = {});

  // The queued record, or nullopt for a blank text.
  std::optional<protocol::QueuedMessage> EnqueueUserMessage(const std::string& session_id, const std::string& run_id,
                                                            const std::string& text, const std::string& via,
                                                            std::vector<protocol::ContextFileAttachment> files = {});
  std::optional<protocol::QueuedMessage> SteerQueuedMessage(const std::string& session_id, const std::string& run_id,
                                                            const std::string& text, const std::string& via,
                                                            std::vector<protocol::ContextFileAttachment> files = {});
  // Queues with the delivery as the caller gave it (normalised).
  std::optional<protocol::QueuedMessage> Enqueue(const std::string& session_id, const std::string& run_id,
                                                 const std::string& text, const std::string& via,
                                                 std::string_view delivery,
                                                 std::vector<protocol::ContextFileAttachment> files);

  // The edited record, or nullopt (blank id or text, unknown session or message).
  std::optional<protocol::QueuedMessage> UpdateQueuedMessage(const std::string& session_id,
                                                             const std::string& message_id, const std::string& text);
  bool DeleteQueuedMessage(const std::string& session_id, const std::string& message_id);
  // Empties the queue and returns its messages in delivery order.
  std::vector<protocol::QueuedMessage> DrainQueuedMessages(const std::string& session_id);
  // Takes the first message in delivery order out of the queue and saves the queue;
  // nullopt when none waits. Taken one at a time, the messages not yet run stay in the
  // session file until their turn, so a crash loses none of them.
  std::optional<protocol::QueuedMessage> TakeNextQueuedMessage(const std::string& session_id);
  // The one way a session's queue is run after a run that succeeded: the messages one
  // at a time in delivery order, each taken out just before `run` gets it, so those not
  // yet run stay saved with the session and one queued meanwhile runs in its turn too.
  // A run that fails (or is cancelled) goes to `failed` and the drain goes on with the
  // next, so nothing is left stranded in the queue. (After a run that failed the queue
  // is not run: it waits for the session's next run.) `end` ties the drain's last look
  // at the queue to the front end's busy mark (DrainEnd).
  void RunQueued(const std::string& session_id, const QueuedRun& run, const QueuedFailure& failed,
                 const DrainEnd& end = {});
  // Whether a message waits in the session's queue.
  bool HasQueuedMessages(const std::string& session_id);

 private:
  SessionManager& store_;
  SessionCreator create_;
};

}  // namespace quorvane::agent::session
