// The history scan that judges git lines showing content ("git log -p", "git show"), on a
// repository near the size past which it is not read at all: the first read, which runs
// git over every object, beside git's own walk of the same objects, and a read kept from
// before, which only looks at the refs, the index and the store's folders.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "base/context.hpp"
#include "git/history.hpp"
#include "platform/process.hpp"
#include "safeguard/command_reads.hpp"

namespace fs = std::filesystem;
using namespace quorvane;

namespace {

constexpr int kCommits = 1500;
constexpr int kFilesPerCommit = 60;  // 90,000 blobs, and 3,000 trees and 1,500 commits

void Run(const fs::path& dir, std::vector<std::string> args, std::string input = {}) {
  platform::ProcessOptions o;
  o.args = std::move(args);
  o.dir = dir.string();
  o.extra_env = {"GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1"};
  if (!input.empty()) {
    o.stdin_mode = platform::StdinMode::kData;
    o.stdin_data = std::move(input);
  }
  auto r = platform::RunProcess(base::Context::Background(), std::move(o));
  if (!r || !r->Success()) std::abort();
}

// A repository of kCommits commits, each adding kFilesPerCommit files of its own folder,
// made once for the run through git fast-import, every folder's time a minute back.
const fs::path& Repository() {
  static const fs::path dir = [] {
    std::random_device rd;
    fs::path p = fs::temp_directory_path() / ("qv-history-bench-" + std::to_string(rd()));
    fs::create_directories(p);
    Run(p, {"git", "init", "-q", "-b", "main"});
    std::string stream;
    for (int c = 0; c < kCommits; ++c) {
      stream += "commit refs/heads/main\ncommitter T <t@example.invalid> " + std::to_string(1700000000 + c) +
                " +0000\ndata 2\nc\n";
      if (c == 0) stream += "deleteall\n";
      for (int f = 0; f < kFilesPerCommit; ++f) {
        const std::string body = "file " + std::to_string(c) + "/" + std::to_string(f) + "\n";
        stream += "M 644 inline d" + std::to_string(c) + "/f" + std::to_string(f) + ".txt\ndata " +
                  std::to_string(body.size()) + "\n" + body;
      }
    }
    Run(p, {"git", "fast-import", "--quiet"}, stream);
    Run(p, {"git", "reset", "-q", "--hard"});
    const auto then = fs::file_time_type::clock::now() - std::chrono::minutes(1);
    for (auto it = fs::recursive_directory_iterator(p / ".git"); it != fs::recursive_directory_iterator(); ++it) {
      fs::last_write_time(it->path(), then);
    }
    return p;
  }();
  return dir;
}

// Each iteration asks for a size limit of its own: nothing kept is used.
void BM_HistoryFirstRead(benchmark::State& state) {
  const fs::path& repo = Repository();
  size_t limit = safeguard::kMaxHistoryObjects;
  for (auto _ : state) {
    auto h = git::ReadHistory(repo, ++limit);
    if (!h || h->paths.empty()) state.SkipWithError("no history");
  }
}
BENCHMARK(BM_HistoryFirstRead)->Unit(benchmark::kMillisecond);

void BM_HistoryKeptRead(benchmark::State& state) {
  const fs::path& repo = Repository();
  (void)git::ReadHistory(repo, safeguard::kMaxHistoryObjects);
  for (auto _ : state) {
    auto h = git::ReadHistory(repo, safeguard::kMaxHistoryObjects);
    if (!h || h->paths.empty()) state.SkipWithError("no history");
  }
}
BENCHMARK(BM_HistoryKeptRead)->Unit(benchmark::kMillisecond);

// The anchor: git's own walk of every object the refs reach.
void BM_GitRevListObjects(benchmark::State& state) {
  const fs::path& repo = Repository();
  for (auto _ : state) Run(repo, {"git", "rev-list", "--objects", "--all", "--quiet"});
}
BENCHMARK(BM_GitRevListObjects)->Unit(benchmark::kMillisecond);

}  // namespace
