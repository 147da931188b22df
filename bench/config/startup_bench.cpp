// Start-up cost of the configuration: every process of the product opens the settings
// store and builds the provider list before it does anything else. Measured side by
// side with `git config --get user.name`, the cheapest command a developer runs all the
// time, over the same number of runs; the goal is to be faster than it.
//
//   build/perf/bench/config_startup_bench
//
// Both run with HOME in a fresh temporary folder holding a settings file with a few
// provider keys (written by the first run), so no user file is read or changed.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "base/context.hpp"
#include "config/providers.hpp"
#include "config/settings.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvane;

constexpr int kRuns = 300;

// HOME in a temporary folder for the life of the program.
class BenchHome {
 public:
  BenchHome() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / fmt::format("qv-bench-home-{:08x}", rd());
    fs::create_directories(dir_);
    home_.Set("HOME", dir_.string());
    auto store = config::NewStore();
    if (!store) std::abort();
    auto st = (*store)->Update([](config::Settings& s) {
      s.provider.api_keys = {
          {"openai", "sk-bench-openai"}, {"anthropic", "sk-bench-anthropic"}, {"openrouter", "sk-bench-openrouter"}};
    });
    if (!st) std::abort();
  }
  ~BenchHome() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  platform::env::ScopedEnv home_;  // HOME points into dir_ until the end
};

BenchHome& Home() {
  static BenchHome home;
  return home;
}

void BM_OpenSettingsAndListProviders(benchmark::State& state) {
  Home();
  size_t providers = 0;
  for (auto _ : state) {
    auto store = config::NewStore();
    if (!store) {
      state.SkipWithError(store.error().message().c_str());
      return;
    }
    auto pm = config::NewProvidersManager(config::FindConfigFile());
    for (const auto& [id, key] : (*store)->Get().provider.api_keys) pm->SetUserKey(id, key);
    auto list = pm->GetAvailableProviders();
    providers = list.size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["providers"] = static_cast<double>(providers);
}
BENCHMARK(BM_OpenSettingsAndListProviders)->Iterations(kRuns)->Unit(benchmark::kMicrosecond);

void BM_GitConfigGetUserName(benchmark::State& state) {
  Home();
  for (auto _ : state) {
    platform::ProcessOptions o;
    o.args = {"git", "config", "--get", "user.name"};
    o.dir = Home().dir().string();
    auto r = platform::RunProcess(base::Context::Background(), std::move(o));
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GitConfigGetUserName)->Iterations(kRuns)->Unit(benchmark::kMicrosecond);

}  // namespace
