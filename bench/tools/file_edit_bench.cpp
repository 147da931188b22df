// The cost of the edit tools beside writing the same bytes directly.
//
// - replace_file_content of one line in a 50 MB file (auto-approved; the checkpoint is
//   a stub with no cost, the shadow repository has benchmarks of its own) beside
//   writing the same 50 MB with an atomic write (write, fsync, rename): goal within 2x,
//   and heap memory above the starting level under 2.5x the file ("peak_extra_x").
// - batch_edit of 1,000 files of 4 KB beside writing the same contents the same way:
//   goal within 2.5x.
#include <algorithm>
#include <filesystem>
#include <memory>

#include <unistd.h>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/json.hpp"
#include "config/auto_approval.hpp"
#include "host/native_host.hpp"
#include "platform/fs.hpp"
#include "safeguard/manager.hpp"
#include "tools/executor.hpp"
#include "tools/heap_tracker.hpp"

namespace {

using namespace quorvane;
namespace fs = std::filesystem;

constexpr size_t kBigFile = 50u << 20;
constexpr int kBatchFiles = 1000;
constexpr size_t kBatchFileBytes = 4096;

// Checkpoints that cost nothing.
class StubRepo : public safeguard::ShadowRepository {
 public:
  base::Status Init() override { return base::Ok(); }
  base::Result<std::string> Commit(std::string_view) override { return std::string("stub"); }
  base::Status Restore(std::string_view) override { return base::Ok(); }
};

// Numbered lines up to half the size, then middle, then the numbering goes on to the full size.
// The last line may run past bytes; the reserve leaves 64 for it, more than the 43 bytes of a line
// with a seven-digit number, so the string does not reallocate while it grows.
std::string Lines(size_t bytes, const std::string& middle) {
  std::string out;
  out.reserve(bytes + middle.size() + 64);
  size_t n = 0;
  while (out.size() < bytes / 2) out += "line " + std::to_string(n++) + " of the generated file, padded\n";
  out += middle;
  while (out.size() < bytes) out += "line " + std::to_string(n++) + " of the generated file, padded\n";
  return out;
}

// One workspace and executor for the whole program.
struct Setup {
  Setup() {
    // The tool works under ws and the direct writes go under direct, in one folder named by the
    // process id, so runs side by side do not share files.
    dir = platform::TempDir() / ("qv-edit-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "ws/batch");
    fs::create_directories(dir / "direct/batch");
    auto store = safeguard::NewPermissionStoreAt(dir / "home");
    auto guard = std::make_shared<safeguard::Manager>(dir / "ws", std::make_unique<StubRepo>(), std::move(*store));
    auto flags = config::NewAutoApprovalHolder();
    flags->Update([](config::AutoApprovalSettings& s) {
      s.enabled = true;
      s.edit_files = true;
    });
    guard->SetAutoApproval(flags);
    tools::ExecutorDeps deps;
    deps.host = host::NewNativeHost((dir / "ws").string());
    deps.safeguard = guard;
    exec = tools::NewNativeExecutor(std::move(deps));

    big = Lines(kBigFile, "TARGET LINE A\n");
    (void)platform::WriteFileAtomic(dir / "ws/big.txt", big);

    // Two versions of the batch, one letter apart in every file: file 0 is all 'a' in version 0
    // and all 'b' in version 1, file 25 is 'z' and then 'a'. Switching between them changes the
    // content of each file.
    for (int v = 0; v < 2; ++v) {
      base::Json edits = base::Json::array();
      contents[v].clear();
      for (int i = 0; i < kBatchFiles; ++i) {
        std::string body(kBatchFileBytes, static_cast<char>('a' + (i + v) % 26));
        edits.push_back({{"path", "batch/f" + std::to_string(i) + ".txt"}, {"type", "write"}, {"content", body}});
        // Moved only after the JSON above has its copy; in the other order the edit would get a
        // moved-from string.
        contents[v].push_back(std::move(body));
      }
      batch_args[v].text = base::json::Dump(base::Json{{"edits", edits}});
    }
  }
  ~Setup() {
    // The executor goes first, while the folder its host and permission store were given still
    // exists. The error_code overload keeps a failed removal from throwing out of the destructor.
    exec.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  std::unique_ptr<tools::NativeExecutor> exec;
  std::string big;
  std::vector<std::string> contents[2];
  base::RawJson batch_args[2];
};

Setup& S() {
  static Setup s;
  return s;
}

void BM_ReplaceOneLineIn50MB(benchmark::State& state) {
  Setup& s = S();
  // Each call undoes the one before it, so the next finds its target; the first swap twice in a
  // row would look for a line that is gone.
  const base::RawJson swap[2] = {
      {R"({"path":"big.txt","TargetContent":"TARGET LINE A","ReplacementContent":"TARGET LINE B"})"},
      {R"({"path":"big.txt","TargetContent":"TARGET LINE B","ReplacementContent":"TARGET LINE A"})"},
  };
  size_t worst = 0;
  int i = 0;
  for (auto _ : state) {
    // After the reset the peak equals start and can only rise, so the subtraction below cannot
    // wrap below zero.
    const size_t start = bench::ResetHeapPeak();
    auto r = s.exec->Execute(base::Context::Background(), "replace_file_content", swap[i++ % 2]);
    if (!r) state.SkipWithError(r.error().message().c_str());
    worst = std::max(worst, bench::HeapPeak() - start);
  }
  // The library may call this function several times with different iteration counts, and each
  // call begins by swapping A for B. Three iterations leave B in the file, so one more swap,
  // outside the timed loop, puts A back.
  if (i % 2) (void)s.exec->Execute(base::Context::Background(), "replace_file_content", swap[1]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigFile));
  state.counters["peak_extra_x"] = static_cast<double>(worst) / static_cast<double>(kBigFile);
}
// Wall time, because the work waits on the disk and CPU time would leave that out.
BENCHMARK(BM_ReplaceOneLineIn50MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteSame50MB(benchmark::State& state) {
  Setup& s = S();
  for (auto _ : state) {
    if (auto st = platform::WriteFileAtomic(s.dir / "direct/big.txt", s.big); !st) {
      state.SkipWithError(st.error().message().c_str());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigFile));
}
BENCHMARK(BM_WriteSame50MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BatchEdit1000Files(benchmark::State& state) {
  Setup& s = S();
  int i = 0;
  for (auto _ : state) {
    auto r = s.exec->Execute(base::Context::Background(), "batch_edit", s.batch_args[i++ % 2]);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_BatchEdit1000Files)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteSame1000Files(benchmark::State& state) {
  Setup& s = S();
  int i = 0;
  for (auto _ : state) {
    // The same two versions in the same order as BM_BatchEdit1000Files.
    const auto& contents = s.contents[i++ % 2];
    for (int f = 0; f < kBatchFiles; ++f) {
      auto st = platform::WriteFileAtomic(s.dir / "direct/batch" / ("f" + std::to_string(f) + ".txt"),
                                          contents[static_cast<size_t>(f)]);
      if (!st) state.SkipWithError(st.error().message().c_str());
    }
  }
}
BENCHMARK(BM_WriteSame1000Files)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
