// Token and cost accounting of model calls.
//
// One UsageTracker per agent controller keeps, per session and for the whole process,
// the token and cost totals broken down by provider, model and key source, and the
// last 100 calls as events. Nothing is stored: the totals last as long as the process.
//
//   UsageTracker tracker(&providers);
//   UsageSnapshot s = tracker.Track({.SessionID = "s1", .TurnID = "t1", .Provider = "deepseek",
//                                    .Model = "deepseek-chat", .InputTokens = 1200, ...});
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json_fwd.hpp"

namespace quorvane::config {
class ProvidersManager;
}

namespace quorvane::provider {

// "actual" (the provider reported the counts) or "estimated".
using UsageSource = std::string;
inline constexpr std::string_view kUsageSourceActual = "actual";
inline constexpr std::string_view kUsageSourceEstimated = "estimated";

// The kind of call; the agent core uses "chat" (the default) and "worker".
using UsageOperation = std::string;
inline constexpr std::string_view kUsageOperationChat = "chat";
inline constexpr std::string_view kUsageOperationWorker = "worker";

// Events kept per session and for the process.
inline constexpr size_t kUsageEventWindow = 100;

// One model call.
struct UsageEvent {
  std::string ReservationID;          // "reservationId", left out when empty
  std::string SessionID;              // "sessionId"
  std::string RunID;                  // "runId", left out when empty
  std::string TurnID;                 // "turnId", left out when empty
  std::string Provider;               // "provider"
  std::string Model;                  // "model"
  std::string KeySource;              // "keySource", left out when empty
  int64_t InputTokens = 0;            // "inputTokens"
  int64_t OutputTokens = 0;           // "outputTokens"
  int64_t CachedInputTokens = 0;      // "cachedInputTokens", left out when 0
  int64_t CacheCreationTokens = 0;    // "cacheCreationTokens", left out when 0
  int64_t ReasoningOutputTokens = 0;  // "reasoningOutputTokens", left out when 0
  int64_t ContextTokens = 0;          // "contextTokens", left out when 0
  int64_t ContextWindow = 0;          // "contextWindow", left out when 0
  double EstimatedCostUSD = 0;        // "estimatedCostUsd"
  UsageSource Source;                 // "source"
  UsageOperation Operation;           // "operation"
  int64_t Timestamp = 0;              // "timestamp", Unix ms, left out when 0
  bool operator==(const UsageEvent&) const = default;
};

// Totals of one provider, model and key source.
struct UsageModelTotal {
  std::string Provider;               // "provider"
  std::string Model;                  // "model"
  std::string KeySource;              // "keySource", left out when empty
  int64_t InputTokens = 0;            // "inputTokens"
  int64_t OutputTokens = 0;           // "outputTokens"
  int64_t CachedInputTokens = 0;      // "cachedInputTokens", left out when 0
  int64_t CacheCreationTokens = 0;    // "cacheCreationTokens", left out when 0
  int64_t ReasoningOutputTokens = 0;  // "reasoningOutputTokens", left out when 0
  double EstimatedCostUSD = 0;        // "estimatedCostUsd"
  int64_t RequestCount = 0;           // "requestCount"
  int64_t ActualCount = 0;            // "actualCount"
  int64_t EstimatedCount = 0;         // "estimatedCount"
  UsageSource Source;                 // "source"
  bool operator==(const UsageModelTotal&) const = default;
};

// Totals of a session, or of the process (empty SessionID).
struct UsageSnapshot {
  std::string SessionID;                // "sessionId", left out when empty
  int64_t InputTokens = 0;              // "inputTokens"
  int64_t OutputTokens = 0;             // "outputTokens"
  int64_t CachedInputTokens = 0;        // "cachedInputTokens", left out when 0
  int64_t CacheCreationTokens = 0;      // "cacheCreationTokens", left out when 0
  int64_t ReasoningOutputTokens = 0;    // "reasoningOutputTokens", left out when 0
  int64_t ContextTokens = 0;            // "contextTokens", left out when 0
  int64_t ContextWindow = 0;            // "contextWindow", left out when 0
  double EstimatedCostUSD = 0;          // "estimatedCostUsd"
  int64_t RequestCount = 0;             // "requestCount"
  int64_t ActualCount = 0;              // "actualCount"
  int64_t EstimatedCount = 0;           // "estimatedCount"
  UsageSource Source;                   // "source"
  std::vector<UsageModelTotal> Models;  // "models", always written
  std::vector<UsageEvent> Events;       // "events", newest last, at most 100; left out when empty
  std::optional<UsageEvent> LastEvent;  // "lastEvent", left out when absent
  bool operator==(const UsageSnapshot&) const = default;
};

// Prices in US dollars per million tokens.
struct ModelPricing {
  double InputPrice = 0;
  double OutputPrice = 0;
  bool IsFree = false;
  bool operator==(const ModelPricing&) const = default;
};

base::Json ToJson(const UsageEvent& e);
base::Json ToJson(const UsageModelTotal& t);
base::Json ToJson(const UsageSnapshot& s);

class UsageTracker {
 public:
  // `registry` may be null; when given it must outlive the tracker.
  explicit UsageTracker(const config::ProvidersManager* registry);
  UsageTracker(const UsageTracker&) = delete;
  UsageTracker& operator=(const UsageTracker&) = delete;

  // Adds one call (counted once per turn id, or per run, provider, model and timestamp
  // when the turn id is empty) and returns the session's totals. An empty session id
  // is "default", an empty operation "chat", an empty source "estimated"; a cost of 0
  // is priced from the catalogue.
  UsageSnapshot Track(UsageEvent event);
  // The session's totals; zero totals with source "estimated" for an unknown session.
  UsageSnapshot GetSessionUsage(const std::string& session_id) const;
  UsageSnapshot GetGlobalUsage() const;

  // US dollars for a call; 0 for free and unknown models. Cached input tokens cost a
  // tenth of the input price.
  double CalculateCost(const std::string& provider_id, const std::string& model_id, int64_t input_tokens,
                       int64_t output_tokens, int64_t cached_input_tokens) const;
  // The registry's prices (the given provider's models, or every provider's in display
  // order when the provider id is empty), else the built-in fallback table.
  std::pair<ModelPricing, bool> LookupPricing(const std::string& provider_id, const std::string& model_id) const;
  // The key source the registry reports for the provider ("user", "hosted", ...), or
  // empty text when the provider is unknown or there is no registry.
  std::string KeySource(const std::string& provider_id) const;

 private:
  struct Accumulator {
    UsageSnapshot totals;  // without Models
    std::map<std::string, UsageModelTotal> models;
    std::set<std::string> seen;
  };
  // Prices and key sources derived from one generation of the registry's catalogue.
  struct PriceIndex;

  static void Apply(Accumulator& acc, const UsageEvent& event);
  static UsageSnapshot Snapshot(const Accumulator& acc);
  std::shared_ptr<const PriceIndex> Index() const;

  const config::ProvidersManager* registry_;
  const std::unordered_map<std::string, ModelPricing> fallback_;

  mutable std::shared_mutex mu_;  // sessions_ and global_
  std::unordered_map<std::string, Accumulator> sessions_;
  Accumulator global_;

  mutable std::mutex index_mu_;  // index_ only; never held while the registry is called
  mutable std::shared_ptr<const PriceIndex> index_;
};

std::unique_ptr<UsageTracker> NewUsageTracker(const config::ProvidersManager* registry);

}  // namespace quorvane::provider
