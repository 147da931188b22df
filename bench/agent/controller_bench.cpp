// The controller's footprint: resident memory and threads of the process before and
// 5 s after NewController with no shared services (in an empty HOME, and with 1,000
// stored sessions of about 20 KB each), and the thread count after destruction.
// Read the counters against: at most 10 MiB and 4 threads more when empty; resident
// growth at most 1.5x the stored sessions' bytes; threads back to where they were.
// In a sanitizer build, run with ASAN_OPTIONS=quarantine_size_mb=0: freed memory held
// in the quarantine would otherwise count as resident.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "agent/controller.hpp"
#include "agent/session/session.hpp"
#include "host/native_host.hpp"
#include "platform/process_stats.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace {

using namespace quorvane;
namespace fs = std::filesystem;

// A field of this process's status ("VmRSS" in KiB, "Threads"), 0 when unreadable.
int64_t ProcStatus(std::string_view key) { return platform::ProcessStatusField(0, key).value_or(0); }

void WriteSessions(const fs::path& dir, int count, size_t bytes) {
  fs::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    agent::session::SessionData d;
    d.ID = fmt::format("s_bench_{}", i);
    d.CreatedAt = base::SystemClock::now();
    d.Messages.push_back({.Role = "user", .Content = std::string(bytes, static_cast<char>('a' + i % 26))});
    (void)platform::WriteFileAtomic(dir / (d.ID + ".json"), agent::session::EncodeSessionData(d));
  }
}

void Footprint(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  const fs::path home = platform::TempDir() / fmt::format("qv-controller-bench-{}", std::random_device{}());
  fs::create_directories(home / "ws");
  platform::env::ScopedEnv env("HOME", home.string());
  if (sessions > 0) WriteSessions(home / ".quorvane" / "sessions", sessions, 20 * 1024);
  int64_t disk = 0;
  if (fs::exists(home / ".quorvane" / "sessions"))
    for (const auto& e : fs::directory_iterator(home / ".quorvane" / "sessions")) disk += static_cast<int64_t>(e.file_size());

  for (auto _ : state) {
    const int64_t rss0 = ProcStatus("VmRSS"), threads0 = ProcStatus("Threads");
    auto cfg = std::make_shared<agent::Config>();
    cfg->Provider = {.Provider = "anthropic", .APIKey = "k", .Model = "m"};
    agent::ControllerDeps deps;
    deps.GlobalDir = (home / ".quorvane").string();
    // The empty workspace, not the benchmark's working folder.
    deps.Host = host::NewNativeHost((home / "ws").string());
    auto c = agent::NewController(cfg, deps);
    if (!c) {
      state.SkipWithError(c.error().message().c_str());
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const int64_t rss1 = ProcStatus("VmRSS"), threads1 = ProcStatus("Threads");
    c->reset();
    const int64_t threads2 = ProcStatus("Threads");
    state.counters["rss_growth_mib"] = static_cast<double>(rss1 - rss0) / 1024.0;
    state.counters["thread_growth"] = static_cast<double>(threads1 - threads0);
    state.counters["threads_left_after_destruction"] = static_cast<double>(threads2 - threads0);
    if (disk > 0) state.counters["rss_growth_over_disk"] = static_cast<double>((rss1 - rss0) * 1024) / static_cast<double>(disk);
  }
  std::error_code ec;
  fs::remove_all(home, ec);
}
BENCHMARK(Footprint)->Arg(0)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
