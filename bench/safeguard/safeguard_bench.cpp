// Path checks run for every tool call and for every hit of a code search; the toolchains
// the sandbox shows are looked at again before every confined command.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "safeguard/ignore.hpp"
#include "safeguard/manager.hpp"
#include "safeguard/permission_store.hpp"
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

// Every approved command writes a line into the permission store's audit before it
// runs. One more line to a store already holding its most (the audit's cap), as after a
// working day: what each command pays for it. The anchor, BM_AuditFileWriteOnly, writes
// the same file as the store does (atomically, synced), without the store's work.
void AuditLine(benchmark::State& state, bool write_only) {
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / ("qv-bench-audit-" + std::to_string(rd()));
  auto store = NewPermissionStoreAt(dir);
  if (!store) {
    state.SkipWithError("no store");
    return;
  }
  auto line = [n = 0]() mutable {
    return PermissionAuditEntry{.Tool = "execute_command",
                                .Target = "git commit -m 'change " + std::to_string(n++) + "' && git push origin main",
                                .Project = "/home/dev/src/project",
                                .SessionID = "default",
                                .Decision = "allow",
                                .Source = "auto_approval",
                                .Reason = "safe command"};
  };
  for (size_t i = 0; i < kMaxAuditEntries; ++i) (void)(*store)->AppendAudit(line());
  if (write_only) {
    auto text = quorvane::platform::ReadFile((*store)->path());
    for (auto _ : state) {
      benchmark::DoNotOptimize(quorvane::platform::ReadFile((*store)->path()));
      benchmark::DoNotOptimize(quorvane::platform::WriteFileAtomic((*store)->path(), text ? *text : "", 0600));
    }
  } else {
    for (auto _ : state) benchmark::DoNotOptimize((*store)->AppendAudit(line()));
  }
  fs::remove_all(dir);
}
void BM_AuditLineFullStore(benchmark::State& state) { AuditLine(state, false); }
void BM_AuditFileWriteOnly(benchmark::State& state) { AuditLine(state, true); }
BENCHMARK(BM_AuditLineFullStore)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AuditFileWriteOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
