// /diff on a large working-tree change: the answer's wall time and the growth of this
// process's peak memory, beside the same git work read by a shell pipeline
// (`git diff --stat; git diff | wc -l`) measured in the same run.
//
// The repository: 50 files of 1 MiB in 100-byte lines, committed, then every line
// rewritten, so the diff is about 100 MB. Counters: wall_s (the /diff answer and the
// anchor), peak_rss_growth_mib (the /diff answer), shown_lines.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/core.h>

#include "base/context.hpp"
#include "platform/process_stats.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/fixtures.hpp"
#include "tui/slash_support.hpp"

namespace qv = quorvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFiles = 50;
constexpr int kLinesPerFile = 10 * 1024;  // of 100 bytes and a line break: about 1 MiB

void Git(const std::string& dir, std::vector<std::string> args) {
  qv::platform::ProcessOptions o;
  o.args = {"git", "-C", dir};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.extra_env = {"GIT_AUTHOR_NAME=b", "GIT_AUTHOR_EMAIL=b@b", "GIT_COMMITTER_NAME=b", "GIT_COMMITTER_EMAIL=b@b"};
  auto r = qv::platform::RunProcess(qv::base::Context::Background(), o);
  if (!r || !r->Success()) std::abort();
}

void WriteFiles(const std::string& dir, char fill) {
  for (int f = 0; f < kFiles; ++f) {
    std::ofstream out(fmt::format("{}/file{:02}.txt", dir, f));
    for (int l = 0; l < kLinesPerFile; ++l) out << fmt::format("{:08} ", l) << std::string(91, fill) << '\n';
  }
}

struct Repo {
  qv::test::TempDir dir{"qv-diff-bench"};
  Repo() {
    const std::string d = dir.path().string();
    Git(d, {"init", "-q"});
    WriteFiles(d, 'a');
    Git(d, {"add", "."});
    Git(d, {"commit", "-qm", "base"});
    WriteFiles(d, 'b');
  }
};

Repo& TheRepo() {
  static Repo repo;
  return repo;
}

// A field of this process's status in KiB ("VmRSS", "VmHWM"), 0 when unreadable.
int64_t ProcStatusKiB(std::string_view key) { return qv::platform::ProcessStatusField(0, key).value_or(0); }

// Sets the peak resident size back to the present one.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_Diff_Answer(benchmark::State& state) {
  const std::string dir = TheRepo().dir.path().string();
  for (auto _ : state) {
    ResetPeak();
    const int64_t before = ProcStatusKiB("VmHWM");
    auto t0 = Clock::now();
    std::string answer = qv::tui::RenderLocalGitDiff(dir);
    state.counters["wall_s"] = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["peak_rss_growth_mib"] = static_cast<double>(ProcStatusKiB("VmHWM") - before) / 1024.0;
    size_t lines = 1;
    for (char c : answer) lines += c == '\n';
    state.counters["shown_lines"] = static_cast<double>(lines);
  }
}

void BM_Diff_GitPipeline(benchmark::State& state) {
  const std::string dir = TheRepo().dir.path().string();
  for (auto _ : state) {
    qv::platform::ProcessOptions o;
    o.args = {"sh", "-c", "git diff --stat >/dev/null; git diff | wc -l >/dev/null"};
    o.dir = dir;
    auto t0 = Clock::now();
    auto r = qv::platform::RunProcess(qv::base::Context::Background(), o);
    state.counters["wall_s"] = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r || !r->Success()) state.SkipWithError("the pipeline failed");
  }
}

}  // namespace

BENCHMARK(BM_Diff_GitPipeline)->Iterations(3)->Unit(benchmark::kSecond);
BENCHMARK(BM_Diff_Answer)->Iterations(3)->Unit(benchmark::kSecond);
