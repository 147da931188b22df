// A command that prints a lot: `seq 10000000` (about 76 MiB in 10 million lines) run
// as a foreground command of the orchestrator (log file, previews, no event sink),
// beside the shell writing the same output straight to a file, `bash -c 'seq 10000000
// > file'`. Goals: the orchestrator's wall time within 1.5 times the shell's, and the
// process's peak resident memory during the command under 32 MiB.
//
//   build/perf/bench/host_command_bench
//
// HOME points at a fresh temporary folder, so the command logs land there; each log is
// removed after its run.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/context.hpp"
#include "host/orchestrator.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvane;

constexpr const char* kCommand = "seq 10000000";

class BenchHome {
 public:
  BenchHome() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / fmt::format("qv-bench-host-{:08x}", rd());
    fs::create_directories(dir_ / "work");
    home_.Set("HOME", dir_.string());
  }
  ~BenchHome() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path work() const { return dir_ / "work"; }

 private:
  fs::path dir_;
  platform::env::ScopedEnv home_;  // HOME points into dir_ until the end
};

BenchHome& Home() {
  static BenchHome home;
  return home;
}

// Resets the peak resident size of this process (Linux); false where unsupported.
bool ResetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  if (!f) return false;
  f << "5";
  return static_cast<bool>(f.flush());
}

// Peak resident size in KiB since the last reset (VmHWM), or 0.
long PeakKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

void BM_OrchestratorForeground(benchmark::State& state) {
  auto& home = Home();
  host::CommandOrchestrator orch(home.work().string());
  long peak = 0;
  size_t output_bytes = 0;
  for (auto _ : state) {
    ResetPeak();
    auto st = orch.Execute(base::Context::Background(), kCommand, {});
    peak = std::max(peak, PeakKiB());
    if (!st || st->Status != host::CommandLabel::kCompleted) {
      state.SkipWithError(st ? st->Error.c_str() : st.error().message().c_str());
      return;
    }
    state.PauseTiming();
    std::error_code ec;
    output_bytes = fs::file_size(st->LogFile, ec);
    fs::remove(st->LogFile, ec);
    state.ResumeTiming();
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
  state.counters["output_MiB"] = static_cast<double>(output_bytes) / (1024.0 * 1024.0);
}

void BM_ShellToFile(benchmark::State& state) {
  auto& home = Home();
  std::string file = (home.work() / "seq.out").string();
  for (auto _ : state) {
    platform::ProcessOptions o;
    o.args = {"bash", "-c", fmt::format("{} > '{}'", kCommand, file)};
    auto r = platform::RunProcess(base::Context::Background(), std::move(o));
    if (!r || !r->Success()) {
      state.SkipWithError("bash failed");
      return;
    }
    state.PauseTiming();
    std::error_code ec;
    fs::remove(file, ec);
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_ShellToFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_OrchestratorForeground)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
