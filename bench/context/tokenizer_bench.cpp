// Throughput of the cl100k_base encoder, side by side with the npm tiktoken package
// under node on the same corpus of mixed source code, and the encoder's worst cases.
//
//   build/perf/bench/context_tokenizer_bench
//
// The corpus (about 24 MB, set QV_BENCH_CORPUS_MB to change) is gathered from source
// files on this machine: our own tree, the pinned npm packages, the C++ and Boost
// headers, Python's library and npm's own JavaScript, taken in turns so that every
// language is represented. Files that are not UTF-8, minified (a line over 2000 bytes)
// or larger than 512 KiB are skipped. BM_NpmTiktokenCorpus runs node once and reports
// both throughputs and their ratio (goal: ours at least 10x); the two worst cases should
// each stay under 50 ms.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/context.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "context/tokens.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane::context::BpeEncoder;

// Gathers a corpus of source files once per process, then times how fast the encoder counts its
// tokens, how node does on the same texts, and how the encoder copes with long runs of one letter.
// GetCorpus draws on FilesUnder and Acceptable and keeps its result in a static that the corpus
// benchmarks share. BM_Cl100kCorpus leaves its best time and token count in two globals;
// BM_NpmTiktokenCorpus reads them for its ratio, or fills them with one pass of its own while they
// are unset. Encoder aborts when there is no tokenizer, so callers use the reference unchecked.
const BpeEncoder& Encoder() {
  const BpeEncoder* enc = quorvane::context::GetTokenizer();
  if (enc == nullptr) std::abort();
  return *enc;
}

// GetCorpus raises bytes by the size of each text it adds, so it stays the sum over texts; the
// throughput figures are worked out from it.
struct Corpus {
  std::vector<std::string> texts;
  size_t bytes = 0;
};

// The extension has to match exactly, so C++ standard headers without one, such as vector, stay
// out.
bool Wanted(const fs::path& p) {
  static const std::vector<std::string> exts = {".c",  ".h",   ".cc", ".cpp", ".hpp", ".hh", ".ipp", ".js",
                                                ".cjs", ".mjs", ".ts", ".py",  ".go",  ".rs", ".sh",  ".pl",
                                                ".pm",  ".java", ".scm", ".cmake"};
  const std::string name = p.filename().string();
  if (name == "parser.c" || name.ends_with(".min.js")) return false;  // generated tables, minified code
  if (p.string().find("/encoders/") != std::string::npos) return false;
  return std::find(exts.begin(), exts.end(), p.extension().string()) != exts.end();
}

std::vector<fs::path> FilesUnder(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A root that is absent on this machine gives an empty list, which GetCorpus simply passes over.
  if (!fs::is_directory(root, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // When the size can't be read, file_size returns the largest value of its type, so the file
    // fails the limit and is left out.
    if (it->is_regular_file(ec) && Wanted(it->path()) && it->file_size(ec) <= 512 * 1024) out.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the corpus the same from run to run while the
  // files stay the same.
  std::sort(out.begin(), out.end());
  return out;
}

bool Acceptable(const std::string& text) {
  if (text.empty() || !quorvane::base::ValidUTF8(text)) return false;
  size_t line = 0;
  for (char c : text) {
    // Counts the bytes since the last newline: a line of 2000 bytes passes, and byte 2001 rejects
    // the whole text.
    line = (c == '\n') ? 0 : line + 1;
    if (line > 2000) return false;
  }
  return true;
}

const Corpus& GetCorpus() {
  static const Corpus corpus = [] {
    size_t target = 24u << 20;
    // The value is in MiB: "8" becomes 8 << 20, or 8,388,608 bytes. An unset or empty variable
    // keeps the 24 MiB default.
    if (auto mb = quorvane::platform::env::Get("QV_BENCH_CORPUS_MB"); !mb.empty()) {
      target = static_cast<size_t>(std::atoll(mb.c_str())) << 20;
    }
    const fs::path src = QV_SOURCE_DIR;
    const std::vector<fs::path> roots = {src / "src",
                                         src / "tests",
                                         src / "third_party/npm/node_modules",
                                         "/usr/include/c++",
                                         "/usr/include/boost",
                                         "/usr/lib/python3.11",
                                         "/usr/lib/python3/dist-packages",
                                         "/usr/lib/node_modules/npm",
                                         "/usr/share/perl"};
    std::vector<std::vector<fs::path>> lists;
    for (const auto& r : roots) lists.push_back(FilesUnder(r));
    Corpus c;
    std::vector<size_t> next(lists.size(), 0);
    // Each round takes at most one acceptable file from each list. Lists of 3, 1 and 2 good files
    // give A0 B0 C0, then A1 C1, then A2. A round that adds nothing means that the lists are used
    // up, and ends the loop below the target.
    for (bool any = true; any && c.bytes < target;) {
      any = false;
      for (size_t i = 0; i < lists.size() && c.bytes < target; ++i) {
        while (next[i] < lists[i].size()) {
          // The position moves on even when the file is unreadable or rejected, so no list entry
          // is read twice and the inner loop ends.
          auto text = quorvane::platform::ReadFile(lists[i][next[i]++]);
          if (text && Acceptable(*text)) {
            // The target is tested before each list's turn, so the last text may carry the total
            // past it, by less than one file of the largest size allowed.
            c.bytes += text->size();
            c.texts.push_back(std::move(*text));
            any = true;
            break;
          }
        }
      }
    }
    return c;
  }();
  return corpus;
}

// Zero means not measured yet; both benchmarks test for it.
double g_ours_best_seconds = 0;  // best full pass of BM_Cl100kCorpus
int64_t g_ours_tokens = 0;

int64_t CountCorpus(const Corpus& c) {
  int64_t total = 0;
  for (const auto& t : c.texts) total += Encoder().CountTokens(t);
  return total;
}

void BM_Cl100kCorpus(benchmark::State& state) {
  const Corpus& c = GetCorpus();
  // Called before the loop so that any set-up done on the first call stays out of the timed
  // passes.
  Encoder();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const int64_t total = CountCorpus(c);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(total);
    g_ours_tokens = total;
    // The library may call this function several times while it settles on an iteration count; the
    // global keeps the best pass over all those calls.
    if (g_ours_best_seconds == 0 || s < g_ours_best_seconds) g_ours_best_seconds = s;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
  state.counters["corpus_MB"] = static_cast<double>(c.bytes) / 1e6;
  state.counters["files"] = static_cast<double>(c.texts.size());
  // Based on the fastest pass, unlike the bytes per second above, which the library works out over
  // all iterations.
  state.counters["MBps"] = static_cast<double>(c.bytes) / 1e6 / g_ours_best_seconds;
}
BENCHMARK(BM_Cl100kCorpus)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_NpmTiktokenCorpus(benchmark::State& state) {
  const fs::path src = QV_SOURCE_DIR;
  const fs::path tiktoken = src / "third_party/npm/node_modules/tiktoken";
  auto node = quorvane::platform::LookPath("node");
  std::error_code ec;
  if (!node || !fs::exists(tiktoken / "package.json", ec)) {
    state.SkipWithError("node or the npm tiktoken package is not available");
    // After SkipWithError the library gives this loop no iterations, so its body stays empty.
    for (auto _ : state) {
    }
    return;
  }
  const Corpus& c = GetCorpus();
  if (g_ours_best_seconds == 0) {  // BM_Cl100kCorpus was filtered out: one pass of ours
    const auto t0 = std::chrono::steady_clock::now();
    g_ours_tokens = CountCorpus(c);
    g_ours_best_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  // The random name keeps runs at the same time from overwriting each other's input.
  const fs::path input = quorvane::platform::TempDir() / ("qv-tiktoken-bench-" + quorvane::base::NewUUID() + ".json");
  quorvane::base::Json arr = quorvane::base::Json::array();
  for (const auto& t : c.texts) arr.push_back(t);
  if (auto st = quorvane::platform::WriteFileAtomic(input, quorvane::base::json::Dump(arr)); !st) {
    state.SkipWithError(st.error().what());
    for (auto _ : state) {
    }
    return;
  }
  double npm_seconds = 0;
  int64_t npm_tokens = 0;
  for (auto _ : state) {
    quorvane::platform::ProcessOptions o;
    // node gets the very texts that our encoder counted, through the JSON file, which is what
    // makes the two times comparable.
    o.args = {*node, (src / "bench/context/tiktoken_throughput.cjs").string(), tiktoken.string(), input.string(), "2"};
    auto r = quorvane::platform::RunProcess(quorvane::base::Context::Background(), std::move(o));
    if (!r || !r->Success()) {
      state.SkipWithError(r ? r->stderr_text.c_str() : r.error().what());
      break;
    }
    auto j = quorvane::base::json::Parse(r->stdout_text);
    if (!j) {
      state.SkipWithError("node printed no result");
      break;
    }
    npm_seconds = quorvane::base::json::GetDouble(*j, "seconds");
    npm_tokens = quorvane::base::json::GetInt(*j, "tokens");
    // With UseManualTime the reported time is the one the script printed, so starting node and
    // whatever else it leaves out of that figure do not count against it.
    state.SetIterationTime(npm_seconds);
  }
  // Removed before the early return below, so a failed run leaves no corpus file behind either.
  fs::remove(input, ec);
  // Still zero when the loop broke off on an error; the figures below divide by it.
  if (npm_seconds <= 0) return;
  const double mb = static_cast<double>(c.bytes) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
  state.counters["npm_MBps"] = mb / npm_seconds;
  state.counters["ours_MBps"] = mb / g_ours_best_seconds;
  // Above 1 means ours is faster: 3.0 s for npm against 0.2 s for ours gives 15, which meets the
  // goal of 10.
  state.counters["ratio"] = npm_seconds / g_ours_best_seconds;
  // A 0 here means that the two encoders disagree on the total count, so the ratio no longer
  // compares equal work.
  state.counters["same_tokens"] = npm_tokens == g_ours_tokens ? 1 : 0;
  state.counters["tokens"] = static_cast<double>(npm_tokens);
}
BENCHMARK(BM_NpmTiktokenCorpus)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// One piece of 100,000 letters and one of 512 KiB: the cases that make a quadratic
// merge take minutes.
void BM_WorstCaseRepeatedA(benchmark::State& state) {
  const std::string text(100000, 'a');
  Encoder();
  for (auto _ : state) benchmark::DoNotOptimize(Encoder().CountTokens(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WorstCaseRepeatedA)->Unit(benchmark::kMillisecond);

void BM_WorstCaseRepeatedX512KiB(benchmark::State& state) {
  const std::string text(512 * 1024, 'x');
  Encoder();
  for (auto _ : state) benchmark::DoNotOptimize(Encoder().CountTokens(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WorstCaseRepeatedX512KiB)->Unit(benchmark::kMillisecond);

// The same on a fresh thread each time: no scratch memory kept from an earlier call.
void BM_WorstCaseRepeatedX512KiBCold(benchmark::State& state) {
  const std::string text(512 * 1024, 'x');
  // Fetched on this thread first, so that the new threads meet an encoder that is already there
  // and only their own first-call costs are timed.
  Encoder();
  for (auto _ : state) {
    int64_t n = 0;
    // Starting and joining the thread is part of the measured time. n is read only after join, so
    // the two threads never touch it at once.
    std::thread t([&] { n = Encoder().CountTokens(text); });
    t.join();
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WorstCaseRepeatedX512KiBCold)->Unit(benchmark::kMillisecond);

// What the window manager does on every turn: estimate a whole conversation.
void BM_EstimateConversation(benchmark::State& state) {
  const Corpus& c = GetCorpus();
  std::vector<quorvane::protocol::Message> msgs;
  size_t bytes = 0;
  // Takes texts until they reach 2 MiB; the one that crosses the line is kept whole. Even
  // positions become user messages and odd ones assistant messages.
  for (size_t i = 0; i < c.texts.size() && bytes < (2u << 20); ++i) {
    quorvane::protocol::Message m;
    m.Role = i % 2 ? "assistant" : "user";
    m.Content = c.texts[i];
    bytes += m.Content.size();
    msgs.push_back(std::move(m));
  }
  for (auto _ : state) {
    int64_t total = 0;
    for (const auto& m : msgs) total += quorvane::context::EstimateMessageBudgetedTokens(m);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EstimateConversation)->Unit(benchmark::kMillisecond);

}  // namespace
