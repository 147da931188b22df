// The folders swarm workers run in (WorkerWorkspaces), each beside the same work done by
// familiar programs:
//   - worktrees: five workers one after the other, each given a git worktree of a
//     20,000-file repository on a branch of its own, with the workspace's 200 uncommitted
//     files (180 changed, 20 new) copied in, then the worktree removed
//     (BM_WorkerWorktrees: Prepare then Release, which check the repository, run
//     `git worktree add -b worker-<id>`, copy the uncommitted state and remove the
//     worktree), against `git worktree add -b`, one `cp --parents -p` of the same 200
//     files and `git worktree remove --force` (BM_WorktreeAddAndCp). Goal: within 1.3x.
//   - snapshot: a folder that is not a repository, of 20,000 files beside a 50,000-file
//     node_modules, given to a worker (BM_WorkspaceSnapshot: Prepare, which finds no
//     repository and copies the folder without its skipped folders) against `rsync -a`
//     leaving out the same ten folder names (BM_RsyncExclude). Goal: within 1.2x.
// The time of one iteration is the whole job; the counters split a worker's time by
// step (prepare_ms, release_ms against add_ms, cp_ms, remove_ms). The branches made are
// deleted, and snapshot copies removed, between iterations outside the time. Both
// fixtures live in one temporary folder, removed when the program ends.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/swarm.hpp"
#include "agent/swarm_workspace.hpp"
#include "base/context.hpp"
#include "git/manager.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace {

using namespace quorvane;
namespace fs = std::filesystem;

constexpr int kWorkers = 5;
constexpr int kRepoFiles = 20000;
constexpr int kChanged = 180;
constexpr int kAdded = 20;
constexpr int kModuleFiles = 50000;
// The folder names a snapshot leaves out.
const std::vector<std::string> kSkipped = {".git", ".quorvane", "node_modules", "target", "dist",
                                           "build", ".next", ".turbo", ".venv", "__pycache__"};

// Source-like text of a few hundred bytes to a few KiB.
std::string Content(int i) {
  std::string s = fmt::format("// file {}\n", i);
  for (int line = 0; line < 8 + i % 90; ++line) s += fmt::format("const value_{}_{} = compute({}, {});\n", i, line, i, line);
  return s;
}

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// `files` files spread over folders of 40, two levels deep, below `dir`.
void WriteFiles(const fs::path& dir, int files, const std::string& stem) {
  for (int i = 0; i < files; ++i) {
    Write(dir / fmt::format("{}{:02}", stem, i / 2000) / fmt::format("part{:02}", (i / 40) % 50) /
              fmt::format("file{:05}.ts", i),
          Content(i));
  }
}

base::Status Run(const std::vector<std::string>& args, const fs::path& dir) {
  platform::ProcessOptions o;
  o.args = args;
  o.dir = dir.string();
  auto r = platform::RunProcess(base::Context::Background(), std::move(o));
  if (!r) return base::Fail(r.error());
  if (auto st = r->Check(); !st) {
    return base::Fail(base::Errorf("{}: {}: {}{}", args.front(), st.error().message(), r->stdout_text, r->stderr_text));
  }
  return base::Ok();
}

class Fixtures {
 public:
  static Fixtures& Get() {
    static Fixtures f;
    return f;
  }
  ~Fixtures() {
    std::error_code ec;
    if (!top_.empty()) fs::remove_all(top_, ec);
  }

  const fs::path& Top() const { return top_; }

  // The repository, made on first use; an error text when it could not be made.
  const std::string& Repo() {
    if (repo_.empty() && repo_error_.empty()) MakeRepo();
    return repo_error_;
  }
  fs::path RepoDir() const { return top_ / "repo"; }
  const std::vector<std::string>& Dirty() const { return dirty_; }

  fs::path Workspace() {
    if (workspace_.empty()) {
      workspace_ = top_ / "workspace";
      WriteFiles(workspace_ / "src", kRepoFiles, "pkg");
      WriteFiles(workspace_ / "node_modules", kModuleFiles, "module");
    }
    return workspace_;
  }

 private:
  Fixtures() {
    if (auto dir = platform::MakeTempDir("qv-swarm-bench"); dir) top_ = *dir;
  }

  void MakeRepo() {
    const fs::path dir = RepoDir();
    WriteFiles(dir / "src", kRepoFiles, "pkg");
    const std::vector<std::vector<std::string>> steps = {
        {"git", "init", "-q", "-b", "main"},
        {"git", "add", "-A"},
        {"git", "-c", "user.name=Bench", "-c", "user.email=bench@example.invalid", "commit", "-q", "-m", "files"},
    };
    for (const auto& s : steps) {
      if (auto st = Run(s, dir); !st) {
        repo_error_ = st.error().message();
        return;
      }
    }
    // The uncommitted state: changed files across the tree and new ones in a new folder.
    for (int i = 0; i < kChanged; ++i) {
      const int n = i * (kRepoFiles / kChanged);
      const std::string rel =
          fmt::format("src/pkg{:02}/part{:02}/file{:05}.ts", n / 2000, (n / 40) % 50, n);
      std::ofstream(dir / rel, std::ios::app) << "// changed\n";
      dirty_.push_back(rel);
    }
    for (int i = 0; i < kAdded; ++i) {
      const std::string rel = fmt::format("src/new/added{:02}.ts", i);
      Write(dir / rel, Content(i));
      dirty_.push_back(rel);
    }
    repo_ = dir;
  }

  fs::path top_;
  fs::path repo_;
  std::string repo_error_;
  std::vector<std::string> dirty_;
  fs::path workspace_;
};

std::atomic<int> next_id{0};

// The time of each step of a worker's folder, summed; reported per worker.
struct Steps {
  explicit Steps(std::vector<std::string> names) : names(std::move(names)), spent(this->names.size()) {}
  std::vector<std::string> names;
  std::vector<std::chrono::steady_clock::duration> spent;
  int workers = 0;

  base::Status Time(size_t step, const std::function<base::Status()>& run) {
    const auto from = std::chrono::steady_clock::now();
    auto st = run();
    spent[step] += std::chrono::steady_clock::now() - from;
    return st;
  }
  void Report(benchmark::State& state) const {
    state.counters["workers"] = kWorkers;
    for (size_t i = 0; i < spent.size() && workers > 0; ++i) {
      state.counters[names[i]] = std::chrono::duration<double, std::milli>(spent[i]).count() / workers;
    }
  }
};

// Deletes the branches an iteration made (outside the time).
void DeleteBranches(const fs::path& repo, const std::vector<std::string>& branches) {
  std::vector<std::string> args = {"git", "branch", "-q", "-D"};
  args.insert(args.end(), branches.begin(), branches.end());
  (void)Run(args, repo);
}

bool RepoReady(benchmark::State& state) {
  auto& f = Fixtures::Get();
  if (f.Top().empty()) {
    state.SkipWithError("cannot make a temporary folder");
    return false;
  }
  if (const auto& err = f.Repo(); !err.empty()) {
    state.SkipWithError(("repository: " + err).c_str());
    return false;
  }
  return true;
}

void BM_WorkerWorktrees(benchmark::State& state) {
  if (!RepoReady(state)) return;
  auto& f = Fixtures::Get();
  const git::Manager git(f.RepoDir().string());
  const agent::WorkerWorkspaces folders(git, f.RepoDir().string(), f.Top());
  Steps steps({"prepare_ms", "release_ms"});
  for (auto _ : state) {
    std::vector<std::string> branches;
    for (int w = 0; w < kWorkers; ++w) {
      const std::string id = fmt::format("agent-{:08x}", next_id++);
      branches.push_back("worker-" + id);
      agent::WorkerFolder folder;
      base::Status st = steps.Time(0, [&]() -> base::Status {
        folder = folders.Prepare(base::Context::Background(), id);
        if (folder.worktree) return base::Ok();
        return base::Fail(fmt::format("no worktree: {}", folder.shared_reason));
      });
      if (st) st = steps.Time(1, [&]() -> base::Status {
        folders.Release(id, folder);
        return base::Ok();
      });
      ++steps.workers;
      if (!st) {
        state.SkipWithError(st.error().message().c_str());
        return;
      }
    }
    state.PauseTiming();
    DeleteBranches(f.RepoDir(), branches);
    state.ResumeTiming();
  }
  steps.Report(state);
}

void BM_WorktreeAddAndCp(benchmark::State& state) {
  if (!RepoReady(state)) return;
  auto& f = Fixtures::Get();
  Steps steps({"add_ms", "cp_ms", "remove_ms"});
  for (auto _ : state) {
    std::vector<std::string> branches;
    for (int w = 0; w < kWorkers; ++w) {
      const std::string id = fmt::format("anchor-{:08x}", next_id++);
      const std::string path = (f.Top() / ("anchor-worktree-" + id)).string();
      branches.push_back(id);
      std::vector<std::string> cp = {"cp", "--parents", "-p"};
      cp.insert(cp.end(), f.Dirty().begin(), f.Dirty().end());
      cp.push_back(path);
      base::Status st =
          steps.Time(0, [&] { return Run({"git", "worktree", "add", "-q", "-b", id, path, "HEAD"}, f.RepoDir()); });
      if (st) st = steps.Time(1, [&] { return Run(cp, f.RepoDir()); });
      if (st) st = steps.Time(2, [&] { return Run({"git", "worktree", "remove", "--force", path}, f.RepoDir()); });
      ++steps.workers;
      if (!st) {
        state.SkipWithError(st.error().message().c_str());
        return;
      }
    }
    state.PauseTiming();
    DeleteBranches(f.RepoDir(), branches);
    state.ResumeTiming();
  }
  steps.Report(state);
}

void BM_WorkspaceSnapshot(benchmark::State& state) {
  auto& f = Fixtures::Get();
  if (f.Top().empty()) {
    state.SkipWithError("cannot make a temporary folder");
    return;
  }
  const std::string root = f.Workspace().string();
  const git::Manager git(root);
  const agent::WorkerWorkspaces folders(git, root, f.Top());
  for (auto _ : state) {
    const std::string id = fmt::format("agent-{:08x}", next_id++);
    const agent::WorkerFolder folder = folders.Prepare(base::Context::Background(), id);
    if (!folder.isolated || folder.worktree) {
      state.SkipWithError(("no snapshot: " + folder.shared_reason).c_str());
      return;
    }
    state.PauseTiming();
    folders.Release(id, folder);
    state.ResumeTiming();
  }
}

void BM_RsyncExclude(benchmark::State& state) {
  auto& f = Fixtures::Get();
  if (f.Top().empty()) {
    state.SkipWithError("cannot make a temporary folder");
    return;
  }
  if (!platform::LookPath("rsync")) {
    state.SkipWithError("rsync not found (Debian package rsync)");
    return;
  }
  const std::string root = f.Workspace().string();
  const std::string dest = (f.Top() / "rsync-snapshot").string();
  std::vector<std::string> args = {"rsync", "-a"};
  // A trailing "/" matches folders only, at any depth, as the snapshot does.
  for (const auto& name : kSkipped) args.push_back("--exclude=" + name + "/");
  args.push_back(root + "/");
  args.push_back(dest + "/");
  for (auto _ : state) {
    if (auto st = Run(args, f.Top()); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(dest, ec);
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_WorkerWorktrees)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorktreeAddAndCp)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkspaceSnapshot)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RsyncExclude)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
