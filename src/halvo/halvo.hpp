// Per-session buffer of messenger events (messages, button presses, reactions) that
// arrived while the agent was busy; the agent drains a session's queue at the start of
// each turn. One buffer per process.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json_fwd.hpp"
#include "base/time.hpp"

namespace quorvane::halvo {

using EventType = std::string;
inline constexpr std::string_view kUserMessage = "user_message";
inline constexpr std::string_view kReaction = "reaction";

struct Event {
  EventType Type;                                // "type"
  std::string Content;                           // "content"
  base::SystemClock::time_point Timestamp{};     // "timestamp": RFC 3339 text; the
                                                 // default value is the zero time
  std::map<std::string, std::string> Metadata;   // "metadata", omitted when empty
  bool operator==(const Event&) const = default;
};

// A session's queue keeps at most this many events plus the one just added: once it
// holds more than kMaxQueued, each new event pushes out the oldest.
inline constexpr size_t kMaxQueued = 50;

class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Adds the event to the session's queue; an event with the zero time gets the current
  // time. An empty session id is ignored.
  void Enqueue(std::string_view session_id, Event event);
  // The session's events in arrival order; the queue is left empty. Nothing for an
  // empty or unknown session id.
  std::vector<Event> Drain(std::string_view session_id);

 private:
  struct Queue {
    std::mutex mu;
    std::vector<Event> events;
  };
  std::shared_ptr<Queue> Find(const std::string& session_id);

  std::shared_mutex mu_;  // guards the map only
  std::unordered_map<std::string, std::shared_ptr<Queue>> queues_;
};

// The process-wide buffer, created on first use.
Buffer& Get();

base::Json ToJson(const Event& v);
Event FromJson(const base::Json& j, Event*);

}  // namespace quorvane::halvo
