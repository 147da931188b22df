/*
 * Keeps token and cost totals of model calls in memory, one accumulator per session and one for
 * the process, and writes them as JSON. Track fills in an event's defaults and price, then applies
 * it to both accumulators under one exclusive lock; the getters copy totals out under a shared
 * lock. Prices come from an index of the registry's catalogue, rebuilt when the catalogue's
 * generation changes, with a fixed table behind it. Track may take index_mu_ while it holds mu_,
 * so code holding index_mu_ must not take mu_.
 */
#include "provider/usage.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.hpp"
#include "base/json_strict.hpp"
#include "config/providers.hpp"

namespace quorvane::provider {

namespace json = base::json;
using base::Json;

namespace {

// Prices used when the registry does not know a model (US dollars per million tokens).
std::unordered_map<std::string, ModelPricing> FallbackPrices() {
  // The values are input price, output price and the free flag. The key is the model id alone, so
  // an entry applies whichever provider was asked for.
  return {
      {"deepseek-chat", {0.27, 1.1, false}},
      {"deepseek-reasoner", {0.55, 2.19, false}},
      {"claude-sonnet-4-20250514", {3.0, 15.0, false}},
      {"claude-3-5-sonnet-20241022", {3.0, 15.0, false}},
      {"gpt-4.1", {2.0, 8.0, false}},
      {"gpt-4o", {2.5, 10.0, false}},
      {"gemini-3-flash", {0, 0, true}},
      {"gemini-2.5-flash", {0, 0, true}},
      {"codestral-latest", {0, 0, true}},
      {"ministral-8b-latest", {0, 0, true}},
      {"qwen/qwen3-coder:free", {0, 0, true}},
      {"minimax/minimax-m2.5:free", {0, 0, true}},
      {"google/gemma-4-26b-a4b-it:free", {0, 0, true}},
  };
}

// An empty total takes the event's source and equal sources stay as they are. Any mix becomes
// "estimated": "actual" followed by "estimated" gives "estimated", and a later "actual" does not
// turn it back.
std::string MergeSource(const std::string& total, const std::string& event) {
  if (total.empty()) return event;
  if (total == event) return total;
  return std::string(kUsageSourceEstimated);
}

// Serves both the snapshot and the per-model total, which share these field names. One of the two
// source counts rises with each event, so RequestCount stays the sum of ActualCount and
// EstimatedCount; a source other than "actual" counts as estimated.
template <typename Totals>
void AddCounts(Totals& t, const UsageEvent& e) {
  t.InputTokens += e.InputTokens;
  t.OutputTokens += e.OutputTokens;
  t.CachedInputTokens += e.CachedInputTokens;
  t.CacheCreationTokens += e.CacheCreationTokens;
  t.ReasoningOutputTokens += e.ReasoningOutputTokens;
  t.EstimatedCostUSD += e.EstimatedCostUSD;
  t.RequestCount += 1;
  if (e.Source == kUsageSourceActual) {
    t.ActualCount += 1;
  } else {
    t.EstimatedCount += 1;
  }
  t.Source = MergeSource(t.Source, e.Source);
}

UsageSnapshot EmptySnapshot(const std::string& session_id) {
  UsageSnapshot s;
  s.SessionID = session_id;
  s.Source = std::string(kUsageSourceEstimated);
  return s;
}

}  // namespace

// ---- JSON ---------------------------------------------------------------------------

namespace {

// The token counts every usage record writes (with the context window's where the
// record keeps them), and their estimated cost.
template <typename F, typename V>
void TokenFields(F& f, V& v) {
  f.Always("inputTokens", v.InputTokens);
  f.Always("outputTokens", v.OutputTokens);
  f.IfSet("cachedInputTokens", v.CachedInputTokens);
  f.IfSet("cacheCreationTokens", v.CacheCreationTokens);
  f.IfSet("reasoningOutputTokens", v.ReasoningOutputTokens);
  // Chosen at compile time: events and snapshots have the context fields, while UsageModelTotal
  // has none and skips this block.
  if constexpr (requires { v.ContextTokens; }) {
    f.IfSet("contextTokens", v.ContextTokens);
    f.IfSet("contextWindow", v.ContextWindow);
  }
  f.Always("estimatedCostUsd", v.EstimatedCostUSD);
}

// The request counts of a total, and where its figures came from.
template <typename F, typename V>
void CountFields(F& f, V& v) {
  f.Always("requestCount", v.RequestCount);
  f.Always("actualCount", v.ActualCount);
  f.Always("estimatedCount", v.EstimatedCount);
  f.Always("source", v.Source);
}

}  // namespace

Json ToJson(const UsageEvent& e) {
  return json::Write(e, [](auto& f, auto& v) {
    f.IfSet("reservationId", v.ReservationID);
    f.Always("sessionId", v.SessionID);
    f.IfSet("runId", v.RunID);
    f.IfSet("turnId", v.TurnID);
    f.Always("provider", v.Provider);
    f.Always("model", v.Model);
    f.IfSet("keySource", v.KeySource);
    TokenFields(f, v);
    f.Always("source", v.Source);
    f.Always("operation", v.Operation);
    f.IfSet("timestamp", v.Timestamp);
  });
}

Json ToJson(const UsageModelTotal& t) {
  return json::Write(t, [](auto& f, auto& v) {
    f.Always("provider", v.Provider);
    f.Always("model", v.Model);
    f.IfSet("keySource", v.KeySource);
    TokenFields(f, v);
    CountFields(f, v);
  });
}

Json ToJson(const UsageSnapshot& s) {
  return json::Write(s, [](auto& f, auto& v) {
    f.IfSet("sessionId", v.SessionID);
    TokenFields(f, v);
    CountFields(f, v);
    f.Always("models", v.Models);
    f.IfSet("events", v.Events);
    f.IfSet("lastEvent", v.LastEvent);
  });
}

// ---- the price index ------------------------------------------------------------------

struct UsageTracker::PriceIndex {
  // Compared for equality with the registry's current number to decide whether this index can be
  // reused.
  uint64_t generation = 0;
  // Per provider: its models' prices, the first entry of an id winning.
  std::unordered_map<std::string, std::unordered_map<std::string, ModelPricing>> by_provider;
  // Every provider's models in display order, the first provider listing an id winning.
  std::unordered_map<std::string, ModelPricing> any_provider;
  // Provider id to key source, filled even for a provider that lists no models.
  std::unordered_map<std::string, std::string> key_sources;
};

std::shared_ptr<const UsageTracker::PriceIndex> UsageTracker::Index() const {
  if (!registry_) return nullptr;
  // Read the generation before the catalogue: a change that lands while the index is
  // built bumps it again, so the next call rebuilds.
  uint64_t generation = registry_->CatalogGeneration();
  {
    // The lock is released before the registry is called, so a slow catalogue read does not block
    // threads that can use the stored index.
    std::lock_guard lk(index_mu_);
    if (index_ && index_->generation == generation) return index_;
  }
  auto built = std::make_shared<PriceIndex>();
  built->generation = generation;
  for (const auto& p : registry_->GetAvailableProviders()) {
    built->key_sources.emplace(p.id, p.key_source);
    auto& models = built->by_provider[p.id];
    for (const auto& m : p.models) {
      ModelPricing price{m.input_price, m.output_price, m.is_free};
      models.emplace(m.id, price);
      built->any_provider.emplace(m.id, price);
    }
  }
  std::lock_guard lk(index_mu_);
  // Several threads may have built an index for the same generation; the one stored first stays.
  // Each caller still gets a complete index, and its shared pointer keeps that index alive after a
  // replacement.
  if (!index_ || index_->generation != generation) index_ = built;
  return built;
}

// ---- the tracker ------------------------------------------------------------------------

UsageTracker::UsageTracker(const config::ProvidersManager* registry)
    : registry_(registry), fallback_(FallbackPrices()) {
  // The empty session id marks the process totals and keeps "sessionId" out of their JSON.
  global_.totals = EmptySnapshot("");
}

std::unique_ptr<UsageTracker> NewUsageTracker(const config::ProvidersManager* registry) {
  return std::make_unique<UsageTracker>(registry);
}

std::pair<ModelPricing, bool> UsageTracker::LookupPricing(const std::string& provider_id,
                                                          const std::string& model_id) const {
  // With a provider id, only that provider's models are searched before the fallback table; other
  // providers' prices are not borrowed. A provider the registry does not list, asked for
  // "gpt-4.1", therefore gets 2.0 and 8.0 from the table. The returned flag tells an unknown model
  // from one priced at zero.
  if (auto index = Index()) {
    if (provider_id.empty()) {
      if (auto it = index->any_provider.find(model_id); it != index->any_provider.end()) return {it->second, true};
    } else if (auto p = index->by_provider.find(provider_id); p != index->by_provider.end()) {
      if (auto it = p->second.find(model_id); it != p->second.end()) return {it->second, true};
    }
  }
  if (auto it = fallback_.find(model_id); it != fallback_.end()) return {it->second, true};
  return {ModelPricing{}, false};
}

double UsageTracker::CalculateCost(const std::string& provider_id, const std::string& model_id, int64_t input_tokens,
                                   int64_t output_tokens, int64_t cached_input_tokens) const {
  auto [price, found] = LookupPricing(provider_id, model_id);
  if (!found || price.IsFree) return 0;
  // Cached tokens are part of the input count, so they are taken out before the full price
  // applies; the clamp stops a cached count above the input from lowering the cost. At prices 3.0
  // and 15.0, 1,000,000 input tokens with 400,000 cached and 100,000 output cost 1.80 + 0.12 +
  // 1.50 = 3.42 dollars.
  int64_t uncached = std::max<int64_t>(0, input_tokens - cached_input_tokens);
  constexpr double kMillion = 1'000'000.0;
  return price.InputPrice * static_cast<double>(uncached) / kMillion +
         0.1 * (price.InputPrice * static_cast<double>(cached_input_tokens) / kMillion) +
         price.OutputPrice * static_cast<double>(output_tokens) / kMillion;
}

std::string UsageTracker::KeySource(const std::string& provider_id) const {
  auto index = Index();
  if (!index) return "";
  auto it = index->key_sources.find(provider_id);
  return it == index->key_sources.end() ? "" : it->second;
}

void UsageTracker::Apply(Accumulator& acc, const UsageEvent& e) {
  // Without a turn id the key looks like "r1:deepseek:deepseek-chat:1700". Calls of one run to the
  // same model then need distinct timestamps, or the later ones are dropped as repeats.
  std::string key =
      !e.TurnID.empty() ? e.TurnID : fmt::format("{}:{}:{}:{}", e.RunID, e.Provider, e.Model, e.Timestamp);
  // A repeat leaves before any total, event or context figure changes. Each accumulator has its
  // own seen set.
  if (!acc.seen.insert(std::move(key)).second) return;

  UsageSnapshot& t = acc.totals;
  AddCounts(t, e);
  // Context figures describe the latest call, so they are overwritten, not summed.
  t.ContextTokens = e.ContextTokens;
  t.ContextWindow = e.ContextWindow;
  t.LastEvent = e;
  t.Events.push_back(e);
  // Drops the oldest events: with 101 held, the first goes and 100 stay. The totals still include
  // dropped events.
  if (t.Events.size() > kUsageEventWindow) {
    t.Events.erase(t.Events.begin(), t.Events.end() - static_cast<std::ptrdiff_t>(kUsageEventWindow));
  }

  // The key source is part of the key, so the same model used with two key sources gets two
  // totals.
  std::string model_key = e.Provider + ":" + e.Model + ":" + e.KeySource;
  auto [it, created] = acc.models.try_emplace(std::move(model_key));
  UsageModelTotal& m = it->second;
  if (created) {
    m.Provider = e.Provider;
    m.Model = e.Model;
    m.KeySource = e.KeySource;
    m.Source = e.Source;
  }
  AddCounts(m, e);
}

// Reads the accumulator without locking, so the caller must hold mu_. Models come out in the order
// of their map keys, and the result is a full copy that stays valid after the lock is released.
UsageSnapshot UsageTracker::Snapshot(const Accumulator& acc) {
  UsageSnapshot s = acc.totals;
  s.Models.reserve(acc.models.size());
  for (const auto& [key, total] : acc.models) s.Models.push_back(total);
  return s;
}

UsageSnapshot UsageTracker::Track(UsageEvent event) {
  std::unique_lock lk(mu_);
  // The defaults go in before the event is used, since the session id picks the accumulator and
  // the source decides which count rises.
  if (event.SessionID.empty()) event.SessionID = "default";
  if (event.Operation.empty()) event.Operation = std::string(kUsageOperationChat);
  if (event.Source.empty()) event.Source = std::string(kUsageSourceEstimated);
  // A cost the caller supplied is kept; only zero is priced here. A free or unknown model stays at
  // zero.
  if (event.EstimatedCostUSD == 0) {
    event.EstimatedCostUSD =
        CalculateCost(event.Provider, event.Model, event.InputTokens, event.OutputTokens, event.CachedInputTokens);
  }
  auto [it, created] = sessions_.try_emplace(event.SessionID);
  if (created) it->second.totals = EmptySnapshot(event.SessionID);
  // Both updates happen under the same exclusive lock, so no reader gets in between them.
  Apply(it->second, event);
  Apply(global_, event);
  return Snapshot(it->second);
}

UsageSnapshot UsageTracker::GetSessionUsage(const std::string& session_id) const {
  std::shared_lock lk(mu_);
  auto it = sessions_.find(session_id);
  // Asking about an unknown session does not create an entry for it.
  if (it == sessions_.end()) return EmptySnapshot(session_id);
  return Snapshot(it->second);
}

UsageSnapshot UsageTracker::GetGlobalUsage() const {
  std::shared_lock lk(mu_);
  return Snapshot(global_);
}

}  // namespace quorvane::provider
