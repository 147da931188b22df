// Path checks run for every tool call and for every hit of a code search.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "safeguard/ignore.hpp"
#include "safeguard/manager.hpp"

namespace fs = std::filesystem;
using namespace quorvane::safeguard;

namespace {

fs::path MakeWorkspace() {
  std::random_device rd;
  fs::path p = fs::temp_directory_path() / ("qv-bench-" + std::to_string(rd()));
  fs::create_directories(p);
  std::ofstream(p / ".quorvaneignore") << "node_modules/\n*.pem\n**/secret*.txt\ndist/\n/build/\n*.log\n";
  return p;
}

const std::vector<std::string>& Paths() {
  static const std::vector<std::string> kPaths = {
      "src/main.go", "./lib/a/b/c/util.ts", "node_modules/x/index.js", ".git/objects/ab/cd",
      "config/.env", "docs/../README.md", "deep/er/and/deeper/file.secret", "certs/server.pem"};
  return kPaths;
}

void BM_CheckFileAccessDefaults(benchmark::State& state) {
  fs::path ws = MakeWorkspace();
  Manager m(ws, nullptr, nullptr);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.CheckFileAccess(Paths()[i++ % Paths().size()], false));
  }
  fs::remove_all(ws);
}
BENCHMARK(BM_CheckFileAccessDefaults);

void BM_IgnoreIsIgnored(benchmark::State& state) {
  fs::path ws = MakeWorkspace();
  IgnoreMatcher m(ws);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.IsIgnored(Paths()[i++ % Paths().size()]));
  }
  fs::remove_all(ws);
}
BENCHMARK(BM_IgnoreIsIgnored);

}  // namespace
