/*
 * Turns event types to and from their wire names, and fans each emitted event out to the
 * subscribed listeners on background tasks. Emit copies the event into one queue per Worker and
 * signals it; Run, one task per Worker, takes events off and calls the listener. mu_ guards the
 * list of workers, while each Worker's own mu guards its queue and stop flag.
 */
#include "agent/session/emitter.hpp"

#include <array>
#include <exception>
#include <utility>

#include "base/json.hpp"
#include "base/log.hpp"

namespace quorvane::agent::session {

namespace {

// The size must equal the number of rows: a spare slot would be zero-filled as kMcpHubStatus with
// an empty name, and ParseEventType("") would then match it.
constexpr std::array<std::pair<EventType, std::string_view>, 10> kEventNames{{
    {EventType::kMcpHubStatus, "mcp_hub_status"},
    {EventType::kProviderRequestStarted, "provider_request_started"},
    {EventType::kProviderRequestRetrying, "provider_request_retrying"},
    {EventType::kProviderRequestSucceeded, "provider_request_succeeded"},
    {EventType::kProviderRequestFailed, "provider_request_failed"},
    {EventType::kVetoed, "vetoed"},
    {EventType::kPlanUpdated, "plan_updated"},
    {EventType::kTaskStarted, "task_started"},
    {EventType::kTaskFinished, "task_finished"},
    {EventType::kFileChanged, "file_changed"},
}};

}  // namespace

std::string_view EventTypeName(EventType type) {
  for (const auto& [t, name] : kEventNames) {
    if (t == type) return name;
  }
  return "";
}

std::optional<EventType> ParseEventType(std::string_view name) {
  for (const auto& [t, n] : kEventNames) {
    if (n == name) return t;
  }
  return std::nullopt;
}

Event MakeEvent(EventType type, std::string session_id, base::Json payload) {
  Event e;
  e.Type = type;
  e.SessionID = std::move(session_id);
  e.Payload = std::make_shared<const base::Json>(std::move(payload));
  return e;
}

base::Json ToJson(const Event& e) {
  base::Json j = base::Json::object();
  j["type"] = EventTypeName(e.Type);
  base::json::PutNonEmpty(j, "session_id", e.SessionID);
  if (e.Payload && e.Payload->is_object() && !e.Payload->empty()) j["payload"] = *e.Payload;
  return j;
}

EventEmitter::~EventEmitter() {
  std::unique_lock lk(mu_);
  for (auto& w : workers_) {
    std::lock_guard wl(w->mu);
    w->stop = true;
    w->cv.notify_one();
  }
  // Released before joining, since a listener still running may call Emit, which needs mu_;
  // holding it here would deadlock.
  lk.unlock();
  tasks_.Join();
}

void EventEmitter::Run(Worker& w) {
  std::unique_lock lk(w.mu);
  for (;;) {
    w.cv.wait(lk, [&] { return w.stop || !w.queue.empty(); });
    // Tested before the queue is read, so stopping wins over waiting events.
    if (w.stop) return;
    Event e = std::move(w.queue.front());
    w.queue.pop_front();
    // Unlocked during the call so that Emit, even from this listener, can keep queueing.
    lk.unlock();
    try {
      w.listener(e);
    } catch (const std::exception& ex) {
      base::log::Printf("[Events] listener failed on {}: {}", EventTypeName(e.Type), ex.what());
    } catch (...) {
      base::log::Printf("[Events] listener failed on {}", EventTypeName(e.Type));
    }
    lk.lock();
  }
}

void EventEmitter::Subscribe(EventListener listener) {
  if (!listener) return;
  auto w = std::make_unique<Worker>();
  w->listener = std::move(listener);
  // Stays valid as workers_ grows, because the vector moves only the owning pointers.
  Worker* raw = w.get();
  std::unique_lock lk(mu_);
  workers_.push_back(std::move(w));
  tasks_.Spawn("listener", [raw](const base::Context&) { Run(*raw); });
}

void EventEmitter::Emit(Event event) {
  std::shared_lock lk(mu_);
  for (auto& w : workers_) {
    std::lock_guard wl(w->mu);
    w->queue.push_back(event);
    w->cv.notify_one();
  }
}

}  // namespace quorvane::agent::session
