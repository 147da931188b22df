// The agent's broadcast channel for events not tied to one run's callback: MCP server
// status, provider request steps, hook vetoes, plan changes, task starts and ends.
//
// Each listener has its own queue, drained by its own worker in arrival order; Emit
// only puts the event on every queue and never waits for a listener, and a listener
// that blocks holds up nobody but itself. All listeners share the event's payload,
// which is read-only once emitted.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.hpp"
#include "base/task_group.hpp"

namespace quorvane::agent::session {

enum class EventType {
  kMcpHubStatus,
  kProviderRequestStarted,
  kProviderRequestRetrying,
  kProviderRequestSucceeded,
  kProviderRequestFailed,
  kVetoed,
  kPlanUpdated,
  kTaskStarted,
  kTaskFinished,
  kFileChanged,
};

// "mcp_hub_status", "provider_request_started", ... "file_changed".
std::string_view EventTypeName(EventType type);
std::optional<EventType> ParseEventType(std::string_view name);

struct Event {
  EventType Type = EventType::kMcpHubStatus;
  std::string SessionID;                    // empty for controller-wide events
  std::shared_ptr<const base::Json> Payload;  // an object, or null when there is none
};

// An event with its payload object (null or an empty object for none).
Event MakeEvent(EventType type, std::string session_id, base::Json payload);
// {"type", "session_id" (left out when empty), "payload" (left out when empty)}.
base::Json ToJson(const Event& e);

using EventListener = std::function<void(const Event&)>;

class EventEmitter {
 public:
  EventEmitter() = default;
  // Stops the workers after the events they are delivering; events still waiting are
  // dropped.
  ~EventEmitter();
  EventEmitter(const EventEmitter&) = delete;
  EventEmitter& operator=(const EventEmitter&) = delete;

  // The listener receives every event emitted after Subscribe returns. Listeners are
  // never removed.
  void Subscribe(EventListener listener);
  // Hands the event to every listener; returns without waiting for any.
  void Emit(Event event);

 private:
  struct Worker {
    EventListener listener;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Event> queue;
    bool stop = false;
  };
  static void Run(Worker& w);

  std::shared_mutex mu_;
  std::vector<std::unique_ptr<Worker>> workers_;
  // One task per listener; joined by the destructor before the workers go.
  base::TaskGroup tasks_{"event listeners"};
};

}  // namespace quorvane::agent::session
