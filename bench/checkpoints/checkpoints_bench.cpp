// Checkpoints of a large workspace: 30,000 text files in 1,500 folders plus four 25 MB
// binaries. Each operation of the checkpoint service runs beside plain git doing the
// same work on an identical copy (the anchor):
//   Init      vs  git init && git add -A && git commit           goal: <= 1.3x
//   Save      vs  git add -A && git commit -q                    goal: <= 1.2x
//             (after 200 changed files and one changed binary)
//   Restore   vs  git add -A && git commit -q && git reset -q --hard S && git clean -qfd
//             (full restore with a safety snapshot, same changes) goal: <= 1.5x
//
//   build/perf/bench/checkpoints_bench
//
// The workspaces are built once under the temporary folder (about 350 MB) and removed
// at exit; HOME points at a fresh folder with a git identity for the anchors and
// automatic garbage collection off for both sides.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "base/context.hpp"
#include "checkpoints/service.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvane;

constexpr int kFolders = 1500;
constexpr int kFilesPerFolder = 20;
constexpr int kBinaries = 4;
constexpr size_t kBinaryBytes = 25u << 20;
constexpr int kChangedFiles = 200;

void WriteFile(const fs::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << data;
}

std::string TextFile(std::mt19937& gen, int n) {
  std::string s;
  int lines = 20 + static_cast<int>(gen() % 60);
  for (int i = 0; i < lines; ++i) s += fmt::format("line {} of file {}: {:08x}\n", i, n, gen());
  return s;
}

void BuildWorkspace(const fs::path& root) {
  std::mt19937 gen(42);
  for (int d = 0; d < kFolders; ++d) {
    fs::path dir = root / fmt::format("pkg{:02}", d / 100) / fmt::format("mod{:04}", d);
    fs::create_directories(dir);
    for (int f = 0; f < kFilesPerFolder; ++f) WriteFile(dir / fmt::format("file{:02}.txt", f), TextFile(gen, f));
  }
  fs::create_directories(root / "assets");
  for (int b = 0; b < kBinaries; ++b) {
    std::string blob(kBinaryBytes, '\0');
    for (size_t i = 0; i < blob.size(); i += 4) {
      uint32_t v = gen();
      blob.replace(i, 4, reinterpret_cast<const char*>(&v), 4);
    }
    WriteFile(root / "assets" / fmt::format("blob{}.bin", b), blob);
  }
}

// Changes 200 text files and one binary, differently each round.
void Change(const fs::path& root, int round) {
  for (int i = 0; i < kChangedFiles; ++i) {
    int d = (i * 7 + round) % kFolders;
    fs::path p = root / fmt::format("pkg{:02}", d / 100) / fmt::format("mod{:04}", d) / fmt::format("file{:02}.txt", i % kFilesPerFolder);
    std::ofstream(p, std::ios::app) << fmt::format("round {}\n", round);
  }
  std::fstream f(root / "assets" / "blob0.bin", std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>((round * 4096) % kBinaryBytes));
  f << fmt::format("round {}", round);
}

void Sh(const fs::path& dir, const std::string& line) {
  platform::ProcessOptions o;
  o.args = platform::ShellArgs(line);
  o.dir = dir.string();
  auto r = platform::RunProcess(base::Context::Background(), std::move(o));
  if (!r || !r->Success()) std::abort();
}

class Fixture {
 public:
  Fixture() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / fmt::format("qv-bench-ckpt-{:08x}", rd());
    fs::create_directories(dir_ / "home");
    WriteFile(dir_ / "home" / ".gitconfig", "[user]\n\tname = Bench\n\temail = bench@example.invalid\n[gc]\n\tauto = 0\n");
    home_.Set("HOME", (dir_ / "home").string());
    BuildWorkspace(work());
    Sh(dir_, fmt::format("cp -a '{}' '{}'", work().string(), anchor().string()));
    // Written out before anything is timed, so no side pays for the other's writeback.
    Sh(dir_, "sync");
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path work() const { return dir_ / "work"; }
  fs::path anchor() const { return dir_ / "anchor"; }
  fs::path base() const { return dir_ / "base"; }

 private:
  fs::path dir_;
  platform::env::ScopedEnv home_;  // HOME points into dir_ until the end
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_Init_Service(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(F().base(), ec);
    checkpoints::CheckpointService svc("bench", F().work().string(), F().base().string());
    state.ResumeTiming();
    if (!svc.Init()) state.SkipWithError("init failed");
  }
}
BENCHMARK(BM_Init_Service)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Init_Git(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(F().anchor() / ".git", ec);
    state.ResumeTiming();
    Sh(F().anchor(), "git init -q && git add -A && git commit -q -m initial");
  }
}
BENCHMARK(BM_Init_Git)->Unit(benchmark::kMillisecond)->Iterations(3);

checkpoints::CheckpointService& Service() {
  static checkpoints::CheckpointService svc("bench", F().work().string(), F().base().string());
  if (!svc.IsInitialized() && !svc.Init()) std::abort();
  return svc;
}

int round_counter = 0;

void BM_Save_Service(benchmark::State& state) {
  auto& svc = Service();
  for (auto _ : state) {
    state.PauseTiming();
    Change(F().work(), ++round_counter);
    state.ResumeTiming();
    if (!svc.Save("bench")) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_Save_Service)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Save_Git(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Change(F().anchor(), ++round_counter);
    state.ResumeTiming();
    Sh(F().anchor(), "git add -A && git commit -q -m bench");
  }
}
BENCHMARK(BM_Save_Git)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Restore_Service(benchmark::State& state) {
  auto& svc = Service();
  auto snap = svc.Save("restore target");
  if (!snap) std::abort();
  for (auto _ : state) {
    state.PauseTiming();
    Change(F().work(), ++round_counter);
    protocol::CheckpointRestoreRequest req;
    req.CheckpointHash = *snap;
    req.Mode = "full";
    req.CreateSafetyCheckpoint = true;
    state.ResumeTiming();
    if (!svc.RestoreWithOptions(req)) state.SkipWithError("restore failed");
  }
}
BENCHMARK(BM_Restore_Service)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Restore_Git(benchmark::State& state) {
  Sh(F().anchor(), "git add -A && git commit -q --allow-empty -m target && git tag -f target");
  for (auto _ : state) {
    state.PauseTiming();
    Change(F().anchor(), ++round_counter);
    state.ResumeTiming();
    Sh(F().anchor(), "git add -A && git commit -q -m safety && git reset -q --hard target && git clean -qfd");
  }
}
BENCHMARK(BM_Restore_Git)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
