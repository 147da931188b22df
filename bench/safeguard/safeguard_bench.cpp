// Path checks run for every tool call and for every hit of a code search; the toolchains
// the sandbox shows are looked at again before every confined command.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "safeguard/ignore.hpp"
#include "safeguard/manager.hpp"
#include "safeguard/toolchains.hpp"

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

// What a confined command pays for the toolchains before it runs while nothing changed:
// a home with a venv, a node tarball and 60 programs in ~/.local/bin (links to pipx
// environments and compiled programs), git settings, and a repository's git folders
// outside the workspace (a worktree). Goal: well under a millisecond.
void BM_FindToolchainsUnchanged(benchmark::State& state) {
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / ("qv-bench-tc-" + std::to_string(rd()));
  const fs::path home = dir / "home", ws = dir / "ws";
  fs::create_directories(home / ".local/bin");
  std::ofstream(home / ".gitconfig") << "[user]\n\tname = b\n[credential]\n\thelper = store\n";
  fs::create_directories(home / ".config/git");
  std::ofstream(home / ".config/git/ignore") << ".idea/\n";
  fs::create_directories(home / "node-v20/lib/node_modules/npm/bin");
  fs::create_directories(home / "node-v20/bin");
  fs::copy_file("/bin/true", home / "node-v20/bin/node", fs::copy_options::overwrite_existing);
  for (int i = 0; i < 30; ++i) {
    const fs::path venv = home / ".local/share/pipx/venvs" / ("tool" + std::to_string(i));
    fs::create_directories(venv / "bin");
    std::ofstream(venv / "pyvenv.cfg") << "home = /usr/bin\n";
    std::ofstream(venv / "bin" / ("tool" + std::to_string(i))) << "#!/bin/sh\n";
    fs::create_symlink(venv / "bin" / ("tool" + std::to_string(i)), home / ".local/bin" / ("tool" + std::to_string(i)));
    fs::copy_file("/bin/true", home / ".local/bin" / ("bin" + std::to_string(i)));
  }
  fs::create_directories(dir / "main/.git/worktrees/ws");
  std::ofstream(dir / "main/.git/worktrees/ws/commondir") << "../..\n";
  fs::create_directories(ws);
  std::ofstream(ws / ".git") << "gitdir: " << (dir / "main/.git/worktrees/ws").string() << "\n";
  const std::vector<std::string> environ = {
      "HOME=" + home.string(),
      "PATH=" + (home / ".local/bin").string() + ":" + (home / "node-v20/bin").string() + ":/usr/bin:/bin"};
  Toolchains found;
  const ToolchainPlaces places{.home = home.string(),
                               .product = (home / ".quorvane").string(),
                               .root = ws.string(),
                               .dir = ws.string(),
                               .copies = (home / ".quorvane/sandbox").string()};
  size_t shown = found.Find(places, environ).readable.size();
  for (auto _ : state) benchmark::DoNotOptimize(found.Find(places, environ));
  state.counters["readable"] = static_cast<double>(shown);
  fs::remove_all(dir);
}
BENCHMARK(BM_FindToolchainsUnchanged)->Unit(benchmark::kMicrosecond);

}  // namespace
