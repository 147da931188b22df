// The network events of provider requests: one event per step in the life of a
// request (started, retrying, failed, succeeded), delivered to the observer that the
// request's context carries, with the context's provider metadata.
//
//   auto ctx = WithProviderNetworkObserver(parent, [](const ProviderNetworkEvent& e) { ... });
//   ctx = WithProviderNetworkMetadata(ctx, "openai", "gpt-4o", session_id, run_id);
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/json_fwd.hpp"

namespace quorvane::provider {

inline constexpr std::string_view kProviderRequestStarted = "provider_request_started";
inline constexpr std::string_view kProviderRequestRetrying = "provider_request_retrying";
inline constexpr std::string_view kProviderRequestFailed = "provider_request_failed";
inline constexpr std::string_view kProviderRequestSucceeded = "provider_request_succeeded";

// One step in the life of one provider request.
struct ProviderNetworkEvent {
  std::string Type;        // "type"
  std::string Provider;    // "provider"
  std::string Model;       // "model"
  std::string SessionID;   // "session_id"
  std::string RunID;       // "run_id"
  std::string Method;      // "method"
  std::string URL;         // "url": without its query
  int StatusCode = 0;      // "status_code"
  int Attempt = 0;         // "attempt", from 1
  int MaxAttempts = 0;     // "max_attempts"
  int64_t DelayMs = 0;     // "delay_ms"
  int64_t LatencyMs = 0;   // "latency_ms"
  std::string Error;       // "error"
  std::string Category;    // "category"
  int64_t Timestamp = 0;   // "timestamp": Unix milliseconds

  // All fifteen keys, empty texts and zeros included (the agent event's payload).
  base::Json Payload() const;
  bool operator==(const ProviderNetworkEvent&) const = default;
};

// The JSON form: every key but "type" and "timestamp" left out when empty or 0.
base::Json ToJson(const ProviderNetworkEvent& e);

using ProviderNetworkObserver = std::function<void(const ProviderNetworkEvent&)>;

struct ProviderNetworkMetadata {
  std::string Provider;
  std::string Model;
  std::string SessionID;
  std::string RunID;
};

// A context whose provider requests report their events to `observer`.
base::Context WithProviderNetworkObserver(const base::Context& ctx, ProviderNetworkObserver observer);
// A context whose provider requests' events carry these four texts.
base::Context WithProviderNetworkMetadata(const base::Context& ctx, std::string provider, std::string model,
                                          std::string session_id, std::string run_id);

// Delivers `event` to the context's observer (nothing without one), with the context's
// metadata (all four, empty ones included) and the current time when Timestamp is 0.
void EmitProviderNetworkEvent(const base::Context& ctx, ProviderNetworkEvent event);

}  // namespace quorvane::provider
