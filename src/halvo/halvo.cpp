/*
 * Holds events in memory per session until they are drained, and converts single events to and
 * from JSON. The shared mutex covers the map of queues and a queue's own mutex covers its events,
 * so traffic in one session does not hold up another. Enqueue makes a session's queue on first
 * use; Drain empties it but leaves it in the map, so a queue pointer stays current after the map
 * lock is released.
 */
#include "halvo/halvo.hpp"

#include <cctype>
#include <chrono>
#include <optional>

#include "base/json.hpp"

namespace quorvane::halvo {

namespace json = base::json;
using base::SystemClock;

std::shared_ptr<Buffer::Queue> Buffer::Find(const std::string& session_id) {
  std::shared_lock lock(mu_);
  auto it = queues_.find(session_id);
  return it == queues_.end() ? nullptr : it->second;
}

void Buffer::Enqueue(std::string_view session_id, Event event) {
  if (session_id.empty()) return;
  const std::string key(session_id);
  std::shared_ptr<Queue> q = Find(key);
  if (!q) {
    // Find's shared lock is already gone, so another thread may have added the queue meanwhile;
    // the slot is checked again under the exclusive lock to keep that one and its events.
    std::unique_lock lock(mu_);
    auto& slot = queues_[key];
    if (!slot) slot = std::make_shared<Queue>();
    q = slot;
  }
  std::lock_guard lock(q->mu);
  // With 51 events queued, the oldest goes and the new one brings the count back to 51.
  if (q->events.size() > kMaxQueued) q->events.erase(q->events.begin());
  if (event.Timestamp == SystemClock::time_point{}) event.Timestamp = SystemClock::now();
  q->events.push_back(std::move(event));
}

std::vector<Event> Buffer::Drain(std::string_view session_id) {
  if (session_id.empty()) return {};
  std::shared_ptr<Queue> q = Find(std::string(session_id));
  if (!q) return {};
  std::lock_guard lock(q->mu);
  std::vector<Event> out;
  // Swapping keeps the lock short and leaves later events to the next Drain.
  out.swap(q->events);
  return out;
}

Buffer& Get() {
  static Buffer* buffer = new Buffer();  // never destroyed: may be used during exit
  return *buffer;
}

// --- JSON -------------------------------------------------------------------------

namespace {

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// The zero time reads back as zero; anything else as RFC 3339.
std::optional<SystemClock::time_point> ParseTimestamp(std::string_view s) {
  if (s == kZeroTime) return SystemClock::time_point{};
  return base::ParseRFC3339(s);
}

}  // namespace

base::Json ToJson(const Event& v) {
  base::Json j = base::Json::object();
  j["type"] = v.Type;
  j["content"] = v.Content;
  j["timestamp"] = v.Timestamp == SystemClock::time_point{} ? std::string(kZeroTime) : base::FormatRFC3339Nano(v.Timestamp);
  if (!v.Metadata.empty()) {
    base::Json m = base::Json::object();
    for (const auto& [k, val] : v.Metadata) m[k] = val;
    j["metadata"] = std::move(m);
  }
  return j;
}

Event FromJson(const base::Json& j, Event*) {
  Event v;
  v.Type = json::GetString(j, "type");
  v.Content = json::GetString(j, "content");
  // A timestamp that does not parse leaves the zero time, which Enqueue would replace with the
  // current time.
  if (auto t = ParseTimestamp(json::GetString(j, "timestamp"))) v.Timestamp = *t;
  if (const base::Json* m = json::Find(j, "metadata"); m && m->is_object()) {
    for (const auto& [k, val] : m->items()) {
      // Metadata values that are not strings are dropped without an error.
      if (val.is_string()) v.Metadata[k] = val.get<std::string>();
    }
  }
  return v;
}

}  // namespace quorvane::halvo
