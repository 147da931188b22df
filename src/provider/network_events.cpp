#include "provider/network_events.hpp"

#include <memory>

#include "base/json.hpp"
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

Json ToJson(const ProviderNetworkEvent& e) {
  Json j = Json::object();
  j["type"] = e.Type;
  json::PutNonEmpty(j, "provider", e.Provider);
  json::PutNonEmpty(j, "model", e.Model);
  json::PutNonEmpty(j, "session_id", e.SessionID);
  json::PutNonEmpty(j, "run_id", e.RunID);
  json::PutNonEmpty(j, "method", e.Method);
  json::PutNonEmpty(j, "url", e.URL);
  json::PutNonZero(j, "status_code", static_cast<int64_t>(e.StatusCode));
  json::PutNonZero(j, "attempt", static_cast<int64_t>(e.Attempt));
  json::PutNonZero(j, "max_attempts", static_cast<int64_t>(e.MaxAttempts));
  json::PutNonZero(j, "delay_ms", e.DelayMs);
  json::PutNonZero(j, "latency_ms", e.LatencyMs);
  json::PutNonEmpty(j, "error", e.Error);
  json::PutNonEmpty(j, "category", e.Category);
  j["timestamp"] = e.Timestamp;
  return j;
}

base::Context WithProviderNetworkObserver(const base::Context& ctx, ProviderNetworkObserver observer) {
  return ctx.WithValue(kObserverKey, std::make_shared<const ProviderNetworkObserver>(std::move(observer)));
}

base::Context WithProviderNetworkMetadata(const base::Context& ctx, std::string provider, std::string model,
                                          std::string session_id, std::string run_id) {
  return ctx.WithValue(kMetadataKey, ProviderNetworkMetadata{std::move(provider), std::move(model),
                                                             std::move(session_id), std::move(run_id)});
}

void emitProviderNetworkEvent(const base::Context& ctx, ProviderNetworkEvent event) {
  const auto* observer = ctx.ValueAs<std::shared_ptr<const ProviderNetworkObserver>>(kObserverKey);
  if (!observer || !*observer || !**observer) return;
  if (const auto* md = ctx.ValueAs<ProviderNetworkMetadata>(kMetadataKey)) {
    event.Provider = md->Provider;
    event.Model = md->Model;
    event.SessionID = md->SessionID;
    event.RunID = md->RunID;
  }
  if (event.Timestamp == 0) event.Timestamp = base::UnixMilli();
  (**observer)(event);
}

}  // namespace quorvane::provider
