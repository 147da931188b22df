// The vector store and the workspace index at their expected sizes:
// - loading a store of 10,000 passages of 1,536 floats (about 190 MB), with python3's
//   json.load of the same file beside it (time and peak memory);
// - Search(q, 10) over 100,000 vectors of 1,536 floats, against one pass that only sums
//   the same floats (the memory-bandwidth floor) and a plain brute-force loop;
// - a workspace Rebuild of the system header folder (QV_HEADERS names another) against
//   sha1sum over the recorded files, and after touching one file against find -newer.
//
//   build/perf/bench/index_bench
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "index/vector_store.hpp"
#include "index/workspace.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane::base::Context;
using quorvane::index::Document;
using quorvane::index::LocalStore;
using quorvane::index::WorkspaceIndexManager;
namespace platform = quorvane::platform;

// Times the vector store and the workspace index beside simple yardsticks: Python's JSON loader, a
// plain sum over the same vectors, a brute-force search, sha1sum and find. The inputs are costly,
// so each is built once, on first use, by a function that keeps it in a static: the store file,
// the set of vectors, the list of recorded files and the copied header tree. Files go into one
// folder per process, which Cleanup removes at exit. Benchmarks run in the order they are
// registered, which matters for the peak memory figure, since that never falls within a process.
constexpr size_t kDim = 1536;

// On Linux ru_maxrss is in KiB, hence the division by 1024. It is a high-water mark for the whole
// process and covers whatever ran before the call.
double PeakRssMB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

fs::path BenchDir() {
  static const fs::path dir = [] {
    fs::path d = platform::TempDir() / ("qv-index-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Made after the folder's own static, so it goes first at exit.
struct Cleanup {
  // This initializer runs before main and creates the folder then. The statics built later, during
  // the benchmarks, are destroyed before this object, so the folder outlives them.
  fs::path dir = BenchDir();
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
} cleanup;

// Written in small writes so that making the file does not raise this process's peak.
fs::path LoadFile() {
  // The file is written on the first call only; the store and Python then load the same bytes.
  static const fs::path path = [] {
    fs::path p = BenchDir() / "load.vdb";
    std::ofstream out(p, std::ios::binary);
    // The fixed seed gives the same numbers on each run with the same standard library.
    std::mt19937 rng(1);
    std::normal_distribution<float> dist(0.0f, 0.05f);
    out << '[';
    char buf[32];
    for (int i = 0; i < 10000; ++i) {
      if (i) out << ',';
      // In the raw strings \n stays a backslash and an n, which JSON reads as an escaped newline;
      // a real line break inside a JSON string would be invalid.
      out << R"({"id":"src/file)" << i << R"(.go:1-40","file_path":"src/file)" << i
          << R"(.go","content":"// File: src/file.go\n// function: F\nfunc F() {}","line_start":1,"line_end":40,"embedding":[)";
      for (size_t k = 0; k < kDim; ++k) {
        if (k) out << ',';
        // to_chars writes the shortest text that reads back as the same float and adds no
        // terminator, so the length comes from r.ptr.
        auto r = std::to_chars(buf, buf + sizeof buf, dist(rng));
        out.write(buf, r.ptr - buf);
      }
      out << R"(],"metadata":{"imports":["fmt","os"],"name":"F","pagerank":0.0123,"type":"function"}})";
    }
    out << ']';
    return p;
  }();
  return path;
}

void BM_LoadStore10k(benchmark::State& state) {
  const fs::path p = LoadFile();
  for (auto _ : state) {
    // A new store per iteration, so that each Load starts from an empty one. Destroying it falls
    // inside the timed loop too.
    LocalStore store(p);
    if (!store.Load()) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(store.Count());
  }
  // Registered first, so the figure is taken before the search set, with its 100,000 x 1,536 x 4
  // bytes (about 614 MB), could raise the peak.
  state.counters["peak_rss_MB"] = PeakRssMB();
  state.counters["file_MB"] = static_cast<double>(fs::file_size(p)) / 1e6;
}
BENCHMARK(BM_LoadStore10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PythonJsonLoad10k(benchmark::State& state) {
  if (!platform::LookPath("python3")) {
    state.SkipWithError("python3 is not installed");
    return;
  }
  const fs::path p = LoadFile();
  for (auto _ : state) {
    platform::ProcessOptions o;
    // The script times only the open and json.load and prints seconds and peak MiB. The
    // benchmark's own time also holds the interpreter's start and exit, so json_load_ms is the
    // figure to set beside our load.
    o.args = {"python3", "-c",
              "import json,resource,sys,time\n"
              "t=time.perf_counter(); d=json.load(open(sys.argv[1])); t=time.perf_counter()-t\n"
              "print(t, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss/1024)",
              p.string()};
    auto r = platform::RunProcess(Context::Background(), std::move(o));
    if (!r || !r->Success()) {
      state.SkipWithError("python3 failed");
      return;
    }
    double secs = 0, mb = 0;
    if (std::sscanf(r->stdout_text.c_str(), "%lf %lf", &secs, &mb) == 2) {
      state.counters["json_load_ms"] = secs * 1000;
      state.counters["python_peak_rss_MB"] = mb;
    }
  }
}
BENCHMARK(BM_PythonJsonLoad10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// ---- search --------------------------------------------------------------------------

struct SearchSet {
  LocalStore store{BenchDir() / "unused.vdb"};
  std::vector<float> query;
  std::vector<std::shared_ptr<const Document>> docs;
  SearchSet() {
    std::mt19937 rng(2);
    std::normal_distribution<float> dist;
    std::vector<Document> batch;
    for (int i = 0; i < 100000; ++i) {
      Document d;
      d.ID = std::to_string(i);
      d.Embedding.resize(kDim);
      for (auto& x : d.Embedding) x = dist(rng);
      batch.push_back(std::move(d));
      // Adding in batches keeps the second copy of the vectors small. The total must stay a
      // multiple of 1000, as a shorter last batch would never be added: 100,000 makes exactly 100
      // batches.
      if (batch.size() == 1000) {
        store.Add(batch);
        batch.clear();
      }
    }
    query.resize(kDim);
    for (auto& x : query) x = dist(rng);
    // Taken after the last Add; the sum and the brute-force loop read their vectors from here.
    docs = store.Snapshot();
  }
};

SearchSet& Set() {
  // Built on the first call, which each benchmark makes before its loop, so the set-up is not
  // timed and costs nothing when these benchmarks are filtered out.
  static SearchSet set;
  return set;
}

void BM_Search100k(benchmark::State& state) {
  auto& s = Set();
  for (auto _ : state) {
    auto r = s.store.Search(s.query, 10);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Search100k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SumSameFloats100k(benchmark::State& state) {
  auto& s = Set();
  for (auto _ : state) {
    float total = 0;
    for (const auto& d : s.docs) {
      float sum = 0;
      for (float x : d->Embedding) sum += x;
      total += sum;
    }
    // Without a use of the total the compiler could drop the loops that read the floats.
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_SumSameFloats100k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BruteForce100k(benchmark::State& state) {
  auto& s = Set();
  for (auto _ : state) {
    // Each score carries its document's index, so the sort can move the pairs without losing track
    // of the document.
    std::vector<std::pair<double, size_t>> scores(s.docs.size());
    for (size_t i = 0; i < s.docs.size(); ++i) {
      scores[i] = {quorvane::index::CosineSimilarity(s.query, s.docs[i]->Embedding), i};
    }
    // Only the first ten places are put in order, highest score first; the rest stay unsorted.
    // This needs at least ten documents.
    std::partial_sort(scores.begin(), scores.begin() + 10, scores.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    benchmark::DoNotOptimize(scores.data());
  }
}
BENCHMARK(BM_BruteForce100k)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- workspace index -----------------------------------------------------------------

fs::path Headers() {
  const char* env = std::getenv("QV_HEADERS");
  return env && *env ? fs::path(env) : fs::path("/usr/include");
}

const std::vector<std::string>& RecordedFiles() {
  static const std::vector<std::string> files = [] {
    std::vector<std::string> out;
    // Hashing the files the index recorded, rather than all files in the folder, gives sha1sum the
    // same set to work on.
    WorkspaceIndexManager m(Headers());
    (void)m.Rebuild(Context::Background());
    for (const auto& r : m.Records()) out.push_back((Headers() / r.Path).string());
    return out;
  }();
  return files;
}

void BM_WorkspaceRebuildHeaders(benchmark::State& state) {
  for (auto _ : state) {
    // A new manager per iteration, so no records held in memory carry over from the last one.
    WorkspaceIndexManager m(Headers());
    if (!m.Rebuild(Context::Background())) state.SkipWithError("rebuild failed");
    state.counters["files"] = static_cast<double>(m.Status().FilesIndexed);
  }
}
BENCHMARK(BM_WorkspaceRebuildHeaders)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Sha1sumRecordedFiles(benchmark::State& state) {
  const auto& files = RecordedFiles();
  for (auto _ : state) {
    platform::ProcessOptions o;
    o.args = {"xargs", "-0", "sha1sum"};
    o.stdin_mode = platform::StdinMode::kData;
    // The names end in a NUL byte to match xargs -0, so spaces in a path do no harm. The character
    // '\0' is needed: the literal "\0" would append nothing.
    for (const auto& f : files) o.stdin_data += f + '\0';
    o.collect_limit = 0;
    auto r = platform::RunProcess(Context::Background(), std::move(o));
    if (!r) state.SkipWithError("sha1sum failed");
  }
  state.counters["files"] = static_cast<double>(files.size());
}
BENCHMARK(BM_Sha1sumRecordedFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

struct TouchableTree {
  // Needs no destructor of its own, as the tree lies in the folder that Cleanup removes.
  fs::path root = BenchDir() / "tree";
  TouchableTree() {
    platform::ProcessOptions o;
    // -a keeps the modification times. The target must not exist yet, or cp would put the copy in
    // a subfolder of it; Tree makes the copy only once.
    o.args = {"cp", "-a", Headers().string(), root.string()};
    auto r = platform::RunProcess(Context::Background(), std::move(o));
    if (!r || !r->Success()) root.clear();
  }
};

TouchableTree& Tree() {
  static TouchableTree tree;
  return tree;
}

void BM_WorkspaceRebuildAfterTouch(benchmark::State& state) {
  auto& tree = Tree();
  if (tree.root.empty()) {
    state.SkipWithError("could not copy the header tree");
    return;
  }
  // Kept across the iterations: the first Rebuild, outside the loop, fills it, so the timed ones
  // start from existing records.
  WorkspaceIndexManager m(tree.root);
  (void)m.Rebuild(Context::Background());
  // A folder named by QV_HEADERS needs a stdio.h at its top for the touch to take effect.
  const fs::path touched = tree.root / "stdio.h";
  for (auto _ : state) {
    // Setting the file time is kept out of the measurement; only the Rebuild counts.
    state.PauseTiming();
    std::error_code ec;
    fs::last_write_time(touched, fs::file_time_type::clock::now(), ec);
    state.ResumeTiming();
    if (!m.Rebuild(Context::Background())) state.SkipWithError("rebuild failed");
  }
}
BENCHMARK(BM_WorkspaceRebuildAfterTouch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_FindNewer(benchmark::State& state) {
  auto& tree = Tree();
  if (tree.root.empty()) {
    state.SkipWithError("could not copy the header tree");
    return;
  }
  const fs::path stamp = BenchDir() / "stamp";
  // The temporary stream closes at the end of this statement, so the stamp is on disk before find
  // starts. find compares the entries with it one by one, so it walks the whole tree however few
  // match.
  std::ofstream(stamp) << "x";
  for (auto _ : state) {
    platform::ProcessOptions o;
    o.args = {"find", tree.root.string(), "-newer", stamp.string()};
    o.collect_limit = 0;
    auto r = platform::RunProcess(Context::Background(), std::move(o));
    if (!r) state.SkipWithError("find failed");
  }
}
BENCHMARK(BM_FindNewer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
