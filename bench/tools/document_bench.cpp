// document_parse of a 1 GiB text file (default limit, so the file is digested whole and
// 12,000 bytes are kept) beside `sha1sum` of the same file in the same run: goal within
// 1.3x, and heap memory above the starting level under 32 MiB ("peak_extra_mib").
//
// The file is written once under the temporary folder (TMPDIR=/dev/shm keeps the disk
// out of both figures) and read from the page cache by both.
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "base/json.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "tools/document_tools.hpp"
#include "tools/heap_tracker.hpp"

namespace {

using namespace quorvane;
namespace fs = std::filesystem;

constexpr size_t kFileBytes = size_t{1} << 30;

struct Setup {
  Setup() {
    dir = platform::TempDir() / ("qv-document-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string chunk;
    for (size_t n = 0; chunk.size() < (size_t{1} << 20); ++n) {
      chunk += "line " + std::to_string(n) + " of a long document, with some words to read\n";
    }
    chunk.resize(size_t{1} << 20);
    file = dir / "big.txt";
    auto st = platform::WriteFileAtomic(
        file,
        [&](const platform::PieceWriter& write) -> base::Status {
          for (size_t written = 0; written < kFileBytes; written += chunk.size()) {
            if (auto s = write(chunk); !s) return s;
          }
          return base::Ok();
        },
        0644, nullptr);
    if (!st) error = st.error().message();
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  fs::path file;
  std::string error;
};

Setup& S() {
  static Setup s;
  return s;
}

void BM_DocumentParse1GiB(benchmark::State& state) {
  Setup& s = S();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  tools::DocumentParseTool tool(s.dir.string(), nullptr);
  const base::RawJson args{R"({"path":"big.txt"})"};
  size_t worst = 0;
  for (auto _ : state) {
    const size_t start = bench::ResetHeapPeak();
    auto r = tool.Execute(base::Context::Background(), args);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r->data());
    worst = std::max(worst, bench::HeapPeak() - start);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
  state.counters["peak_extra_mib"] = static_cast<double>(worst) / (1 << 20);
}
BENCHMARK(BM_DocumentParse1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Sha1sum1GiB(benchmark::State& state) {
  Setup& s = S();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  for (auto _ : state) {
    platform::ProcessOptions o;
    o.args = {"sha1sum", s.file.string()};
    auto r = platform::RunProcess(base::Context::Background(), std::move(o));
    if (!r || !r->Success()) return state.SkipWithError("sha1sum failed");
    benchmark::DoNotOptimize(r->stdout_text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_Sha1sum1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
