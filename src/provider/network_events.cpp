/*
 * Gives a provider request's network events their JSON forms and carries them to an observer by
 * way of the context. Observer and metadata sit in the context under two private keys and may be
 * added in either order; each emit looks both up, completes its own copy of the event and calls
 * the observer before it returns. An event without an observer is dropped, and nothing is kept
 * here between calls.
 */
#include "provider/network_events.hpp"

#include <memory>

#include "base/json.hpp"
#include "base/json_strict.hpp"
#include "base/time.hpp"

namespace quorvane::provider {

namespace json = base::json;
using base::Json;

namespace {

// Private tags: context keys owned by this file cannot collide with anybody else's.
const char kObserverTag = 0;
const char kMetadataTag = 0;
const base::ContextKey kObserverKey{&kObserverTag, "provider_network_observer"};
const base::ContextKey kMetadataKey{&kMetadataTag, "provider_network_metadata"};

}  // namespace

Json ProviderNetworkEvent::Payload() const {
  Json j = Json::object();
  j["type"] = Type;
  j["provider"] = Provider;
  j["model"] = Model;
  j["session_id"] = SessionID;
  j["run_id"] = RunID;
  j["method"] = Method;
  j["url"] = URL;
  j["status_code"] = StatusCode;
  j["attempt"] = Attempt;
  j["max_attempts"] = MaxAttempts;
  j["delay_ms"] = DelayMs;
  j["latency_ms"] = LatencyMs;
  j["error"] = Error;
  j["category"] = Category;
  j["timestamp"] = Timestamp;
  return j;
}

// A request that got no reply, with StatusCode 0, has no "status_code" key in this form, while
// Payload writes the 0.
Json ToJson(const ProviderNetworkEvent& e) {
  return json::Write(e, [](auto& f, auto& v) {
    f.Always("type", v.Type);
    f.IfSet("provider", v.Provider);
    f.IfSet("model", v.Model);
    f.IfSet("session_id", v.SessionID);
    f.IfSet("run_id", v.RunID);
    f.IfSet("method", v.Method);
    f.IfSet("url", v.URL);
    f.IfSet("status_code", v.StatusCode);
    f.IfSet("attempt", v.Attempt);
    f.IfSet("max_attempts", v.MaxAttempts);
    f.IfSet("delay_ms", v.DelayMs);
    f.IfSet("latency_ms", v.LatencyMs);
    f.IfSet("error", v.Error);
    f.IfSet("category", v.Category);
    f.Always("timestamp", v.Timestamp);
  });
}

base::Context WithProviderNetworkObserver(const base::Context& ctx, ProviderNetworkObserver observer) {
  return ctx.WithValue(kObserverKey, std::make_shared<const ProviderNetworkObserver>(std::move(observer)));
}

base::Context WithProviderNetworkMetadata(const base::Context& ctx, std::string provider, std::string model,
                                          std::string session_id, std::string run_id) {
  return ctx.WithValue(kMetadataKey, ProviderNetworkMetadata{std::move(provider), std::move(model),
                                                             std::move(session_id), std::move(run_id)});
}

// Takes the event by value because it fills in fields before the observer sees them; the caller's
// object stays as it was.
void EmitProviderNetworkEvent(const base::Context& ctx, ProviderNetworkEvent event) {
  const auto* observer = ctx.ValueAs<std::shared_ptr<const ProviderNetworkObserver>>(kObserverKey);
  // The last test catches an empty std::function, whose call would throw.
  if (!observer || !*observer || !**observer) return;
  if (const auto* md = ctx.ValueAs<ProviderNetworkMetadata>(kMetadataKey)) {
    event.Provider = md->Provider;
    event.Model = md->Model;
    event.SessionID = md->SessionID;
    event.RunID = md->RunID;
  }
  // 0 means not set; a time the sender recorded is kept.
  if (event.Timestamp == 0) event.Timestamp = base::UnixMilli();
  (**observer)(event);
}

}  // namespace quorvane::provider
