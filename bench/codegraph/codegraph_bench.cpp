// The code graph over a large Go tree (the Go standard library sources; QV_GO_SRC
// names another folder): a cold Rebuild plus ranking against a bare tree-sitter parse
// of the same files, on one thread and on all cores, with ctags beside it; a Rebuild
// after one file changed; and the repository map.
//
//   build/perf/bench/codegraph_bench
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "codegraph/codegraph.hpp"
#include "context/syntax_tree.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane::codegraph::Service;
using quorvane::codegraph::ServiceOptions;

fs::path GoTree() {
  const char* env = std::getenv("QV_GO_SRC");
  fs::path p = env && *env ? fs::path(env) : fs::path("/usr/lib/go-1.19/src");
  std::error_code ec;
  fs::path real = fs::canonical(p, ec);
  return ec ? fs::path() : real;
}

// The Go files the graph takes in, in walk order, as a fresh Service finds them.
const std::vector<std::string>& GoFiles() {
  static const std::vector<std::string> files = [] {
    std::vector<std::string> out;
    Service graph(ServiceOptions{.parse_threads = 0});
    if (graph.Rebuild(quorvane::base::Context::Background(), GoTree())) out = graph.GetAllFiles();
    return out;
  }();
  return files;
}

void ReportMemory(benchmark::State& state, size_t files) {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  state.counters["files_per_s"] = benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
}

bool HaveTree(benchmark::State& state) {
  if (GoTree().empty() || GoFiles().empty()) {
    state.SkipWithError("no Go tree (install golang-1.19-src or set QV_GO_SRC)");
    return false;
  }
  return true;
}

// Read and parse every file with tree-sitter, nothing else: the floor for a cold build.
void BM_BareTreeSitterParse(benchmark::State& state) {
  if (!HaveTree(state)) return;
  const auto& files = GoFiles();
  for (auto _ : state) {
    quorvane::context::SyntaxParser parser;
    size_t nodes = 0;
    for (const std::string& path : files) {
      auto content = quorvane::platform::ReadFile(path);
      if (!content) continue;
      auto tree = parser.Parse(quorvane::context::GoGrammar(), *content);
      if (tree) nodes += ts_node_child_count(tree->Root());
    }
    benchmark::DoNotOptimize(nodes);
  }
  ReportMemory(state, files.size() * state.iterations());
}
BENCHMARK(BM_BareTreeSitterParse)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Read, parse and query every file, one by one: the cold build without the walk, the
// stat calls and the ranking.
void BM_AnalyzeFiles(benchmark::State& state) {
  if (!HaveTree(state)) return;
  const auto& files = GoFiles();
  for (auto _ : state) {
    size_t defs = 0;
    for (const std::string& path : files) {
      auto content = quorvane::platform::ReadFile(path);
      if (!content) continue;
      auto node = quorvane::codegraph::AnalyzeFile(path, *content);
      if (node && *node) defs += (*node)->Definitions.size();
    }
    benchmark::DoNotOptimize(defs);
  }
  ReportMemory(state, files.size() * state.iterations());
}
BENCHMARK(BM_AnalyzeFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// A cold Rebuild and the ranking; the argument is the number of parse threads (0: all).
void BM_ColdRebuildAndRank(benchmark::State& state) {
  if (!HaveTree(state)) return;
  for (auto _ : state) {
    Service graph(ServiceOptions{.parse_threads = static_cast<unsigned>(state.range(0))});
    if (!graph.Rebuild(quorvane::base::Context::Background(), GoTree())) state.SkipWithError("rebuild failed");
    graph.CalculatePageRank();
    benchmark::DoNotOptimize(graph.GetAllFiles().size());
  }
  ReportMemory(state, GoFiles().size() * state.iterations());
}
BENCHMARK(BM_ColdRebuildAndRank)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_CtagsGo(benchmark::State& state) {
  if (!HaveTree(state)) return;
  if (!quorvane::platform::LookPath("ctags")) {
    state.SkipWithError("ctags is not installed");
    return;
  }
  for (auto _ : state) {
    quorvane::platform::ProcessOptions o;
    o.args = {"ctags", "-R", "--languages=Go", "-f", "/dev/null", GoTree().string()};
    auto r = quorvane::platform::RunProcess(quorvane::base::Context::Background(), std::move(o));
    if (!r || !r->Success()) state.SkipWithError("ctags failed");
  }
  state.counters["files_per_s"] =
      benchmark::Counter(static_cast<double>(GoFiles().size() * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CtagsGo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// A copy of the tree with its old modification times, so one file can be touched.
struct TouchableTree {
  fs::path root;
  TouchableTree() {
    root = quorvane::platform::TempDir() / ("qv-graph-bench-" + std::to_string(::getpid()));
    quorvane::platform::ProcessOptions o;
    o.args = {"cp", "-a", GoTree().string(), root.string()};
    auto r = quorvane::platform::RunProcess(quorvane::base::Context::Background(), std::move(o));
    if (!r || !r->Success()) root.clear();
  }
  ~TouchableTree() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

void BM_RebuildAfterTouchingOneFile(benchmark::State& state) {
  if (!HaveTree(state)) return;
  TouchableTree tree;
  if (tree.root.empty()) {
    state.SkipWithError("could not copy the tree");
    return;
  }
  Service graph(ServiceOptions{.parse_threads = static_cast<unsigned>(state.range(0))});
  if (!graph.Rebuild(quorvane::base::Context::Background(), tree.root)) state.SkipWithError("rebuild failed");
  const fs::path touched = tree.root / "fmt" / "print.go";
  for (auto _ : state) {
    fs::last_write_time(touched, fs::file_time_type::clock::now());
    if (!graph.Rebuild(quorvane::base::Context::Background(), tree.root)) state.SkipWithError("rebuild failed");
    graph.CalculatePageRank();
  }
}
BENCHMARK(BM_RebuildAfterTouchingOneFile)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GenerateRepoMap100(benchmark::State& state) {
  if (!HaveTree(state)) return;
  static Service graph;
  static const bool ready = [] {
    bool ok = graph.Rebuild(quorvane::base::Context::Background(), GoTree()).has_value();
    graph.CalculatePageRank();
    return ok;
  }();
  if (!ready) {
    state.SkipWithError("rebuild failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(graph.GenerateRepoMap(100));
}
BENCHMARK(BM_GenerateRepoMap100)->Unit(benchmark::kMicrosecond);

}  // namespace
