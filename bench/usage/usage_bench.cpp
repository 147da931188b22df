// Cost of accounting one model call: the tracker prices every call from the provider
// catalogue (74 built-in models) while it holds its write lock, so a price look-up must
// stay a hash look-up however large the catalogue is, not a walk over a fresh copy of
// the provider list.
//
//   build/perf/bench/usage_bench
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <memory>
#include <string>

#include "provider/usage.hpp"
#include "config/providers.hpp"

namespace {

using namespace quorvane;

std::unique_ptr<config::ProvidersManager> Catalogue() {
  return std::make_unique<config::ProvidersManager>(config::BuiltinCatalog(), config::ServiceAddresses{});
}

void BM_CalculateCostFromCatalogue(benchmark::State& state) {
  auto registry = Catalogue();
  provider::UsageTracker tracker(registry.get());
  for (auto _ : state) {
    benchmark::DoNotOptimize(tracker.CalculateCost("deepseek", "deepseek-chat", 120'000, 2'000, 80'000));
  }
}
BENCHMARK(BM_CalculateCostFromCatalogue);

// An empty provider id searches every provider.
void BM_CalculateCostAnyProvider(benchmark::State& state) {
  auto registry = Catalogue();
  provider::UsageTracker tracker(registry.get());
  for (auto _ : state) {
    benchmark::DoNotOptimize(tracker.CalculateCost("", "no-such-model", 120'000, 2'000, 0));
  }
}
BENCHMARK(BM_CalculateCostAnyProvider);

// One tracked call with its price look-up and the copy of the session's snapshot (up to
// 100 events) that Track returns.
void BM_Track(benchmark::State& state) {
  auto registry = Catalogue();
  provider::UsageTracker tracker(registry.get());
  int64_t n = 0;
  for (auto _ : state) {
    provider::UsageEvent e;
    e.SessionID = "bench";
    e.TurnID = fmt::format("turn-{}", n++);
    e.Provider = "deepseek";
    e.Model = "deepseek-chat";
    e.InputTokens = 120'000;
    e.OutputTokens = 2'000;
    e.Source = "actual";
    benchmark::DoNotOptimize(tracker.Track(std::move(e)));
  }
}
BENCHMARK(BM_Track);

}  // namespace
