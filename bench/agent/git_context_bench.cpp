// The program's own git work before a model request (the git block of the system
// prompt), in workspaces of 1,000, 10,000 and 100,000 files (25 a folder, a git
// repository, its folders dated an hour back), beside one plain `git status` of the
// same workspace in the same run:
//   BM_GitContextUnchanged/N  the block of a request while nothing changed since the
//                             last one                           goal: <= 1/20 git status
//   BM_GitContextAfterEdit/N  the block right after a one-file edit
//                                                                goal: <= 1.2x git status
//   BM_GitContextOnce/N       the block gathered from nothing (the first request), for
//                             reference
//   BM_GitStatus/N            `git status` of the workspace after the same edit (the anchor)
//
//   build/perf/bench/agent_git_context_bench
//
// The workspaces are made under the temporary folder at first use and removed at exit
// (the 100,000-file one takes a minute and about 1 GB).
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "agent/git_context.hpp"
#include "base/context.hpp"
#include "git/manager.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvane;

bool Run(const fs::path& dir, std::vector<std::string> args) {
  platform::ProcessOptions o;
  o.args = std::move(args);
  o.dir = dir.string();
  o.combine_output = true;
  auto r = platform::RunProcess(base::Context::Background(), std::move(o));
  return r && r->Success();
}

bool Git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> all = {"git", "-c", "user.name=b", "-c", "user.email=b@example.invalid",
                                  "-c", "commit.gpgSign=false"};
  all.insert(all.end(), args.begin(), args.end());
  return Run(dir, std::move(all));
}

class BenchWorkspace {
 public:
  explicit BenchWorkspace(int files) {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / fmt::format("qv-bench-gitctx-{}-{:08x}", files, rd());
    for (int i = 0; i < files; ++i) {
      const fs::path f = dir_ / fmt::format("pkg{:05}", i / 25) / fmt::format("file{:06}.txt", i);
      if (i % 25 == 0) fs::create_directories(f.parent_path());
      (void)platform::WriteFile(f, fmt::format("line one of {}\nhay\n", i));
    }
    // No packing left running behind the first commit (git starts it on its own past
    // some thousands of loose objects): it would take the machine from the rows.
    ok_ = Git(dir_, {"init", "-q"}) && Git(dir_, {"config", "gc.auto", "0"}) &&
          Git(dir_, {"config", "maintenance.auto", "false"}) && Git(dir_, {"add", "."}) &&
          Git(dir_, {"commit", "-q", "-m", "files"});
    // Its folders dated back, as those of a workspace not changed in the last hour.
    const auto back = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (auto it = fs::recursive_directory_iterator(dir_); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory() && !it->is_symlink() && it->path().filename() != ".git") {
        fs::last_write_time(it->path(), back);
      }
      if (it->path().filename() == ".git") it.disable_recursion_pending();
    }
    fs::last_write_time(dir_, back);
    edited_ = dir_ / "pkg00001" / "file000030.txt";
  }
  ~BenchWorkspace() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool ok() const { return ok_; }
  const fs::path& dir() const { return dir_; }
  // One more line in the same file each time: a one-file edit.
  void Edit() { (void)platform::AppendFile(edited_, fmt::format("edit {}\n", ++edits_), 0644); }

 private:
  fs::path dir_;
  fs::path edited_;
  int edits_ = 0;
  bool ok_ = false;
};

BenchWorkspace& Workspace(int files) {
  static std::map<int, std::unique_ptr<BenchWorkspace>> made;
  auto& w = made[files];
  if (!w) w = std::make_unique<BenchWorkspace>(files);
  return *w;
}

void BM_GitStatus(benchmark::State& state) {
  auto& w = Workspace(static_cast<int>(state.range(0)));
  if (!w.ok()) return state.SkipWithError("the workspace could not be made");
  for (auto _ : state) {
    state.PauseTiming();
    w.Edit();
    state.ResumeTiming();
    if (!Run(w.dir(), {"git", "status"})) return state.SkipWithError("git status failed");
  }
}

void BM_GitContextUnchanged(benchmark::State& state) {
  auto& w = Workspace(static_cast<int>(state.range(0)));
  if (!w.ok()) return state.SkipWithError("the workspace could not be made");
  git::Manager m(w.dir().string());
  agent::GitContextGatherer g(&m, {});
  w.Edit();
  const auto ctx = base::Context::Background();
  if (g.Block(ctx, "rules").empty()) return state.SkipWithError("no block");
  const uint64_t before = g.Gathered();
  for (auto _ : state) benchmark::DoNotOptimize(g.Block(ctx, "rules"));
  state.counters["gathered"] = static_cast<double>(g.Gathered() - before);
}

void BM_GitContextAfterEdit(benchmark::State& state) {
  auto& w = Workspace(static_cast<int>(state.range(0)));
  if (!w.ok()) return state.SkipWithError("the workspace could not be made");
  git::Manager m(w.dir().string());
  agent::GitContextGatherer g(&m, {});
  const auto ctx = base::Context::Background();
  if (g.Block(ctx, "rules").empty()) return state.SkipWithError("no block");
  for (auto _ : state) {
    state.PauseTiming();
    w.Edit();
    state.ResumeTiming();
    if (g.Block(ctx, "rules").find("edit ") == std::string::npos) return state.SkipWithError("the edit is not shown");
  }
}

void BM_GitContextOnce(benchmark::State& state) {
  auto& w = Workspace(static_cast<int>(state.range(0)));
  if (!w.ok()) return state.SkipWithError("the workspace could not be made");
  git::Manager m(w.dir().string());
  for (auto _ : state) {
    state.PauseTiming();
    w.Edit();
    state.ResumeTiming();
    benchmark::DoNotOptimize(agent::BuildGitContext(&m));
  }
}

// Each size in turn, its rows together, so that a size's rows meet the same state of
// the machine.
BENCHMARK(BM_GitStatus)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitContextUnchanged)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitContextAfterEdit)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitContextOnce)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitStatus)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitContextUnchanged)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitContextAfterEdit)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitContextOnce)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitStatus)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitContextUnchanged)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitContextAfterEdit)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitContextOnce)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
