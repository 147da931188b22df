// The check after a `.go` edit, as the program runs it: `go vet` of the edited file's
// folder (the verification of a written file), then the quality check's `go build ./...`
// on its throwaway copy, both confined, with the check's own Go build cache for the
// workspace kept between checks; beside the same two commands run plainly with the
// user's warm build cache. The module has 8 packages in a chain and a program; every
// iteration first edits a file of the fourth package, so it and the ones after it build
// again. The first confined check fills its cache and is not timed: the goal, from the
// second edit on, is confined within 1.5 times plain.
//
//   build/perf/bench/qc_go_check_bench
//
// HOME points at a fresh temporary folder holding the workspace; it is removed at exit.
// Without go or a sandbox both rows are skipped with the reason.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "base/context.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "qc/qc.hpp"
#include "safeguard/backup.hpp"
#include "safeguard/sandbox.hpp"
#include "safeguard/workspace_trust.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvane;

constexpr int kPackages = 8;
constexpr int kEdited = 3;

std::string PackageSource(int i, int edit) {
  std::string imports = "import (\n\t\"fmt\"\n\t\"sort\"\n\t\"strings\"\n";
  if (i > 0) imports += fmt::format("\n\t\"example.invalid/bench/p{}\"\n", i - 1);
  imports += ")\n";
  std::string body;
  for (int f = 0; f < 12; ++f) {
    body += fmt::format(
        "func F{0}(xs []string) string {{\n\tys := append([]string(nil), xs...)\n\tsort.Strings(ys)\n"
        "\treturn fmt.Sprintf(\"%d:%s\", {0}, strings.Join(ys, \",\"))\n}}\n\n",
        f);
  }
  const std::string use = i > 0 ? fmt::format("func Chain() string {{ return p{}.Chain() + F0(nil) }}\n", i - 1)
                                : "func Chain() string { return F0(nil) }\n";
  return fmt::format("package p{}\n\n{}\n{}{}// edit {}\n", i, imports, body, use, edit);
}

class GoWorkspace {
 public:
  GoWorkspace() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / fmt::format("qv-bench-gocheck-{:08x}", rd());
    fs::create_directories(ws());
    home_.Set("HOME", dir_.string());
    helper_.Set(std::string(platform::kSandboxHelperEnv), QV_SANDBOX_HELPER);
    (void)platform::WriteFile(ws() / "go.mod", "module example.invalid/bench\n\ngo 1.19\n");
    for (int i = 0; i < kPackages; ++i) {
      (void)platform::MakeDirs(ws() / fmt::format("p{}", i));
      (void)platform::WriteFile(ws() / fmt::format("p{}/p.go", i), PackageSource(i, 0));
    }
    (void)platform::MakeDirs(ws() / "cmd/app");
    (void)platform::WriteFile(ws() / "cmd/app/main.go",
                              fmt::format("package main\n\nimport \"example.invalid/bench/p{}\"\n\nfunc main() {{ "
                                          "println(p{}.Chain()) }}\n",
                                          kPackages - 1, kPackages - 1));
    (void)safeguard::WorkspaceTrust::ForWorkspace(ws(), dir_ / ".quorvane").Trust({"go.mod"});
  }
  ~GoWorkspace() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path ws() const { return dir_ / "ws"; }
  fs::path Edited() const { return ws() / fmt::format("p{}/p.go", kEdited); }
  void Edit() { (void)platform::WriteFile(Edited(), PackageSource(kEdited, ++edits_)); }

 private:
  fs::path dir_;
  platform::env::ScopedEnv home_;
  platform::env::ScopedEnv helper_;
  int edits_ = 0;
};

GoWorkspace& Workspace() {
  static GoWorkspace w;
  return w;
}

bool RunPlain(const std::vector<std::string>& args, const fs::path& dir) {
  platform::ProcessOptions o;
  o.args = args;
  o.dir = dir.string();
  o.combine_output = true;
  auto r = platform::RunProcess(base::Context::Background(), std::move(o));
  return r && r->Success();
}

// Each iteration edits the file and checks it both ways, plain and confined, in turn; the
// row counts its own way only, so both meet the same load of a busy machine.
void Run(benchmark::State& state, bool confined) {
  if (!platform::LookPath("go")) {
    state.SkipWithError("no go on the search path");
    return;
  }
  auto sandbox = safeguard::Sandbox::System();
  if (auto why = sandbox->Unavailable()) {
    state.SkipWithError(("no sandbox: " + *why).c_str());
    return;
  }
  auto& w = Workspace();
  const safeguard::MayRead all = [](std::string_view) { return true; };
  safeguard::GoLinter vet({.root = w.ws().string(), .may_read = all, .sandbox = sandbox});
  qc::Manager check(w.ws(), {.timeout = std::chrono::minutes(5), .sandbox = sandbox, .may_read = all});
  const base::Context ctx = base::Context::Background();
  auto plain = [&]() -> std::optional<double> {
    const auto began = std::chrono::steady_clock::now();
    if (!RunPlain({"go", "vet", "."}, w.Edited().parent_path()) || !RunPlain({"go", "build", "./..."}, w.ws())) {
      return std::nullopt;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  };
  auto inside = [&]() -> std::optional<double> {
    const auto began = std::chrono::steady_clock::now();
    if (auto st = vet.Lint(ctx, w.Edited().string()); !st) return std::nullopt;
    if (auto r = check.RunCheck(ctx); !r.Success || r.Command.empty()) return std::nullopt;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  };
  // The user's cache and the check's own, each filled once.
  w.Edit();
  if (!plain() || !inside()) {
    state.SkipWithError("the check failed");
    return;
  }
  for (auto _ : state) {
    w.Edit();
    auto a = plain();
    auto b = a ? inside() : std::nullopt;
    if (!b) {
      state.SkipWithError("the check failed");
      return;
    }
    state.SetIterationTime(confined ? *b : *a);
  }
}

void BM_GoCheckPlain(benchmark::State& state) { Run(state, false); }
void BM_GoCheckConfined(benchmark::State& state) { Run(state, true); }

BENCHMARK(BM_GoCheckPlain)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_GoCheckConfined)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
