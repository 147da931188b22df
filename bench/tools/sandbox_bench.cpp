// A command approved as safe runs in the sandbox; what that costs, as the whole run of a
// foreground command through the orchestrator (log file, previews), in a git workspace of
// 1,000 files: `git status` (/0) and `grep -r` (/1) confined (the hidden files found by
// the file tools' read rules, or their earlier answer while no folder changed; the relay
// into the sandbox kept up for the workspace, as the program runs it) beside the same
// command run plainly. Goal: confined within 1.3 times plain.
//
//   build/perf/bench/tools_sandbox_bench
//
// HOME points at a fresh temporary folder holding the workspace; it is removed at exit.
// Without a sandbox on the machine both rows are skipped with the reason.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "base/context.hpp"
#include "host/orchestrator.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "safeguard/read_rules.hpp"
#include "safeguard/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvane;

constexpr const char* kCommands[] = {"git status", "grep -r needle ."};

void Git(const fs::path& dir, std::vector<std::string> args) {
  platform::ProcessOptions o;
  o.args = {"git", "-c", "user.name=b", "-c", "user.email=b@example.invalid"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.dir = dir.string();
  o.combine_output = true;
  auto r = platform::RunProcess(base::Context::Background(), std::move(o));
  if (!r || !r->Success()) fmt::print(stderr, "git {} failed\n", args.front());
}

class BenchWorkspace {
 public:
  BenchWorkspace() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / fmt::format("qv-bench-sandbox-{:08x}", rd());
    fs::create_directories(ws());
    home_.Set("HOME", dir_.string());
    helper_.Set(std::string(platform::kSandboxHelperEnv), QV_SANDBOX_HELPER);
    for (int i = 0; i < 1000; ++i) {
      const fs::path f = ws() / fmt::format("pkg{:02}/file{:04}.txt", i % 40, i);
      fs::create_directories(f.parent_path());
      (void)platform::WriteFile(f, fmt::format("line one of {}\n{}\n", i, i % 100 == 0 ? "needle" : "hay"));
    }
    (void)platform::WriteFile(ws() / ".env", "SECRET=1\n");
    Git(ws(), {"init", "-q"});
    Git(ws(), {"add", "."});
    Git(ws(), {"commit", "-q", "-m", "files"});
    // Its folders dated back, as those of a workspace not changed in the last seconds:
    // the hidden files found by a walk are then used again while nothing changes.
    const auto back = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (auto it = fs::recursive_directory_iterator(ws()); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory() && !it->is_symlink()) fs::last_write_time(it->path(), back);
    }
    fs::last_write_time(ws(), back);
    rules_ = safeguard::LoadReadRules(ws());
  }
  ~BenchWorkspace() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path ws() const { return dir_ / "ws"; }
  const std::shared_ptr<safeguard::ReadRules>& rules() const { return rules_; }

 private:
  fs::path dir_;
  platform::env::ScopedEnv home_;  // HOME points into dir_ until the end
  platform::env::ScopedEnv helper_;
  std::shared_ptr<safeguard::ReadRules> rules_;
};

BenchWorkspace& Workspace() {
  static BenchWorkspace w;
  return w;
}

// Each iteration runs the command both ways, plain and confined, in turn, and the row
// counts its own way only: both rows then meet the same load of a busy machine.
void Run(benchmark::State& state, bool confined) {
  auto& w = Workspace();
  auto sandbox = safeguard::Sandbox::System();
  if (auto why = sandbox->Unavailable()) {
    state.SkipWithError(("no sandbox: " + *why).c_str());
    return;
  }
  host::CommandOrchestrator orch(w.ws().string());
  const std::string root = w.ws().string();
  auto rules = w.rules();
  struct Inside : host::CommandConfinement {
    std::shared_ptr<safeguard::Sandbox> sandbox;
    std::string root;
    std::shared_ptr<safeguard::ReadRules> rules;
    base::Result<std::vector<std::string>> Wrap(const std::string& dir, const std::vector<std::string>& args) override {
      const safeguard::IgnoreMatcher::Pin pin(rules->Ignore());
      auto c = sandbox->Describe(
          root, dir, [&](std::string_view rel) { return rules->Check({std::string(rel)}).has_value(); },
          rules->Revision());
      if (!c) return base::Fail(c.error());
      return sandbox->Wrap(*c, args);
    }
    std::optional<std::string> Withheld() override { return std::nullopt; }
  };
  auto inside = std::make_shared<Inside>();
  inside->sandbox = sandbox;
  inside->root = root;
  inside->rules = rules;
  const char* command = kCommands[state.range(0)];
  auto once = [&](std::shared_ptr<host::CommandConfinement> confine) -> std::optional<double> {
    const auto began = std::chrono::steady_clock::now();
    auto st = orch.Execute(base::Context::Background(), command, {.confine = std::move(confine)});
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    if (!st || st->Status != host::CommandLabel::kCompleted) {
      state.SkipWithError(st ? "the command failed" : st.error().message().c_str());
      return std::nullopt;
    }
    std::error_code ec;
    fs::remove(st->LogFile, ec);
    return took.count();
  };
  for (auto _ : state) {
    auto a = once(nullptr);
    auto b = a ? once(inside) : std::nullopt;
    if (!b) return;
    state.SetIterationTime(confined ? *b : *a);
  }
}

void BM_Plain(benchmark::State& state) { Run(state, false); }
void BM_Confined(benchmark::State& state) { Run(state, true); }

BENCHMARK(BM_Plain)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_Confined)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
