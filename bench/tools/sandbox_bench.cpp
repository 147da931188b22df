// A command approved as safe runs in the sandbox; what that costs, through the path the
// program takes for a model's `execute_command` call: the tool executor, its approval
// by the settings (which writes an audit line into the permission store), the command
// orchestrator (log file, previews, events) and, for the confined command, the sandbox
// kept up for the workspace through the relay. The anchor is the same call approved by
// the setting for every command, which runs the command plainly through the same path.
//
// Rows: BM_Confined/<command>/<files>/<phase> beside BM_Plain/<same>.
//   command: 0 `git status`, 1 `ls`;
//   files:   the workspace's files, 25 a folder, in a git repository, folders dated an
//            hour back (1,000, 10,000, 100,000);
//   phase:   0 steady; 1 right after a one-file edit (before each command a file of
//            another folder is written); 2 right after a new file to hide appears (a
//            new ".env.<n>" before each command); 3 in a workspace of 1,000 files that
//            also holds `files` files the file tools refuse (half in an ignored folder of
//            installed packages, half ".env.<n>" files in one folder).
// Goals (issue 96): git status within 1.3x plain (phases 0 and 1); ls within plain + 3 ms
// steady and + 10 ms after an edit (the counter extra_ms); phase 2 within 2x plain;
// phase 3 within 2x plain.
//
//   build/perf/bench/tools_sandbox_bench
//
// Each iteration runs the command both ways, plain and confined, in turn, and the row
// counts its own way only (manual timing): both rows then meet the same load of a busy
// machine. The goals are read from the confined row's own counters, `ratio` (confined
// over plain) and `extra_ms`, taken in that loop: the rows run one after another on
// one workspace per size, and the new files of phase 2 stay, so a plain row and a
// confined row of the same arguments do not see the same workspace. HOME points at a fresh temporary folder holding the workspaces; it is removed
// at exit. Without a sandbox on the machine every row is skipped with the reason.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "base/context.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "config/auto_approval.hpp"
#include "host/native_host.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "safeguard/manager.hpp"
#include "safeguard/permission_store.hpp"
#include "safeguard/sandbox.hpp"
#include "tools/executor.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvane;

constexpr const char* kCommands[] = {"git status", "ls"};
constexpr int kFilesPerFolder = 25;

void Git(const fs::path& dir, std::vector<std::string> args) {
  platform::ProcessOptions o;
  o.args = {"git", "-c", "user.name=b", "-c", "user.email=b@example.invalid"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.dir = dir.string();
  o.combine_output = true;
  auto r = platform::RunProcess(base::Context::Background(), std::move(o));
  if (!r || !r->Success()) fmt::print(stderr, "git {} failed\n", args.front());
}

// Writes a file, making its folder when it is missing.
void Put(const fs::path& file, std::string_view text) {
  std::error_code ec;
  if (!fs::is_directory(file.parent_path(), ec)) fs::create_directories(file.parent_path(), ec);
  (void)platform::WriteFile(file, text);
}

// The program's host for the benchmark: commands as the sidecar runs them, events nowhere.
class QuietHost : public host::NativeHost {
 public:
  using host::NativeHost::NativeHost;
  void SendMessage(const protocol::RPCMessage&) override {}
  void ShowMessage(const std::string&, const std::string&) override {}
};

// HOME, the relay, and the permission store, for the whole program.
class BenchHome {
 public:
  BenchHome() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / fmt::format("qv-bench-sandbox-{:08x}", rd());
    fs::create_directories(dir_);
    home_.Set("HOME", dir_.string());
    helper_.Set(std::string(platform::kSandboxHelperEnv), QV_SANDBOX_HELPER);
  }
  ~BenchHome() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  platform::env::ScopedEnv home_;  // HOME points into dir_ until the end
  platform::env::ScopedEnv helper_;
};

BenchHome& Home() {
  static BenchHome h;
  return h;
}

// A workspace and the two executors over it: one whose settings approve every command
// (plain), one whose settings approve safe commands only (confined).
class BenchWorkspace {
 public:
  BenchWorkspace(int files, bool refused) {
    ws_ = Home().dir() / fmt::format("ws-{}{}", files, refused ? "-refused" : "");
    const int normal = refused ? 1000 : files;
    for (int i = 0; i < normal; ++i) {
      Put(ws_ / fmt::format("d{:05}/f{:06}.txt", i / kFilesPerFolder, i), fmt::format("line one of {}\n", i));
    }
    Put(ws_ / ".env", "SECRET=1\n");
    if (refused) {
      Put(ws_ / ".quorvaneignore", "node_modules/\n");
      for (int i = 0; i < files / 2; ++i) {
        Put(ws_ / fmt::format("node_modules/p{:04}/i{:05}.js", i / kFilesPerFolder, i), "x\n");
        Put(ws_ / fmt::format("config/.env.{:05}", i), "S\n");
      }
    }
    Put(ws_ / ".gitignore", "node_modules/\nconfig/.env.*\n");
    Git(ws_, {"init", "-q"});
    // No packing left running behind the first commit (git starts it on its own past
    // some thousands of loose objects): it would take the machine from the rows.
    Git(ws_, {"config", "gc.auto", "0"});
    Git(ws_, {"config", "maintenance.auto", "false"});
    Git(ws_, {"add", "."});
    Git(ws_, {"commit", "-q", "-m", "files"});
    // Its folders dated back, as those of a workspace not changed in the last seconds.
    const auto back = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (auto it = fs::recursive_directory_iterator(ws_); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory() && !it->is_symlink()) fs::last_write_time(it->path(), back);
    }
    fs::last_write_time(ws_, back);
    folders_ = normal / kFilesPerFolder;
    plain_ = Executor({.enabled = true, .execute_all_commands = true});
    confined_ = Executor({.enabled = true, .execute_safe_commands = true});
  }
  const fs::path& ws() const { return ws_; }
  tools::NativeExecutor& plain() { return *plain_; }
  tools::NativeExecutor& confined() { return *confined_; }

  // A one-file edit, each time in another folder.
  void Edit() {
    const int i = (edits_++ * kFilesPerFolder) % (folders_ * kFilesPerFolder);
    Put(ws_ / fmt::format("d{:05}/f{:06}.txt", i / kFilesPerFolder, i), fmt::format("edited {}\n", edits_));
  }
  // A new file the file tools refuse, each time in another folder.
  void NewHidden() {
    const int n = hidden_++;
    Put(ws_ / fmt::format("d{:05}/.env.{}", n % folders_, n), "S\n");
  }

 private:
  std::unique_ptr<tools::NativeExecutor> Executor(config::AutoApprovalSettings settings) {
    auto store = safeguard::NewPermissionStore();
    if (!store) return nullptr;
    auto guard = std::make_shared<safeguard::Manager>(ws_, nullptr, std::move(*store));
    guard->SetAutoApproval(config::NewAutoApprovalHolder(settings));
    tools::ExecutorDeps deps;
    deps.host = std::make_shared<QuietHost>(ws_.string(), nullptr);
    deps.safeguard = std::move(guard);
    return tools::NewNativeExecutor(std::move(deps));
  }

  fs::path ws_;
  int folders_ = 1;
  int edits_ = 0;
  int hidden_ = 0;
  std::unique_ptr<tools::NativeExecutor> plain_, confined_;
};

BenchWorkspace& Workspace(int files, bool refused) {
  static std::map<std::pair<int, bool>, std::unique_ptr<BenchWorkspace>> made;
  auto& w = made[{files, refused}];
  if (!w) w = std::make_unique<BenchWorkspace>(files, refused);
  return *w;
}

void Run(benchmark::State& state, bool confined) {
  const char* command = kCommands[state.range(0)];
  const int files = static_cast<int>(state.range(1));
  const int phase = static_cast<int>(state.range(2));
  Home();  // before the sandbox is first made: it finds the relay through the environment
  if (auto why = safeguard::Sandbox::System()->Unavailable()) {
    state.SkipWithError(("no sandbox: " + *why).c_str());
    return;
  }
  auto& w = Workspace(files, phase == 3);
  const base::RawJson args{base::json::Dump(base::Json{{"command", command}})};
  const base::Context ctx = base::Context::Background();
  auto once = [&](tools::NativeExecutor& exec) -> std::optional<double> {
    const auto began = std::chrono::steady_clock::now();
    auto out = exec.Execute(ctx, "execute_command", args);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    // A confined result ends with the note that it ran in the sandbox; anything else
    // about the sandbox is a failure (it could not start, or may be why it failed).
    std::string_view said = out ? std::string_view(*out) : std::string_view();
    if (base::EndsWith(said, safeguard::kRanInSandbox)) said.remove_suffix(safeguard::kRanInSandbox.size());
    if (!out || said.find("sandbox") != std::string_view::npos) {
      state.SkipWithError((out ? "the command failed: " + *out : out.error().message()).c_str());
      return std::nullopt;
    }
    return took.count();
  };
  auto before = [&] {
    if (phase == 1) w.Edit();
    if (phase == 2) w.NewHidden();
  };
  // The first command of each way pays for what is made once (the walk, the host).
  if (!once(w.plain()) || !once(w.confined())) return;
  double extra = 0, plain_sum = 0, confined_sum = 0;
  for (auto _ : state) {
    before();
    auto a = once(w.plain());
    before();
    auto b = a ? once(w.confined()) : std::nullopt;
    if (!b) return;
    extra += *b - *a;
    plain_sum += *a;
    confined_sum += *b;
    state.SetIterationTime(confined ? *b : *a);
  }
  if (confined && state.iterations() > 0) {
    state.counters["extra_ms"] = extra * 1e3 / static_cast<double>(state.iterations());
    state.counters["ratio"] = confined_sum / plain_sum;
  }
}

void BM_Plain(benchmark::State& state) { Run(state, false); }
void BM_Confined(benchmark::State& state) { Run(state, true); }

void Rows(benchmark::internal::Benchmark* b) {
  for (int files : {1000, 10000, 100000}) {
    for (int command : {0, 1}) {
      for (int phase : {0, 1, 2}) b->Args({command, files, phase});
    }
  }
  for (int command : {0, 1}) b->Args({command, 20000, 3});
  b->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);
}

BENCHMARK(BM_Plain)->Apply(Rows);
BENCHMARK(BM_Confined)->Apply(Rows);

}  // namespace
