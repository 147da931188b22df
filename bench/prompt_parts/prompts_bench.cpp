// Texts paid for on every turn: the project rules (read from disk each turn), the
// memory part and its secret check, and the start-up prompt over a workspace whose
// dependency folder holds thousands of files.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "memory/memory.hpp"
#include "prompts/prompts.hpp"
#include "rules/rules.hpp"

namespace fs = std::filesystem;
using namespace quorvane;

namespace {

// Builds a throwaway workspace on disk and times the prompt and rules code over it, then times the
// secret check on a string held in memory. The tree is made on the first call to Workspace() and
// shared by the two disk benchmarks, so neither may change it. It holds 5,000 empty files under
// node_modules, 20 packages of 20 empty .go files with an AGENTS.md each, and 20 rule files.
fs::path MakeWorkspace() {
  std::random_device rd;
  fs::path p = fs::temp_directory_path() / ("qv-bench-" + std::to_string(rd()));
  fs::create_directories(p / "node_modules");
  for (int i = 0; i < 5000; ++i) std::ofstream(p / "node_modules" / ("m" + std::to_string(i) + ".js"));
  for (int d = 0; d < 20; ++d) {
    fs::create_directories(p / "src" / ("pkg" + std::to_string(d)));
    std::ofstream(p / "src" / ("pkg" + std::to_string(d)) / "AGENTS.md") << "Package notes <!-- hidden -->\n";
    for (int f = 0; f < 20; ++f) std::ofstream(p / "src" / ("pkg" + std::to_string(d)) / ("f" + std::to_string(f) + ".go"));
  }
  fs::create_directories(p / ".quorvane" / "rules");
  for (int r = 0; r < 20; ++r) {
    std::ofstream(p / ".quorvane" / "rules" / ("r" + std::to_string(r) + ".md"))
        << "---\nname: rule " << r << "\npaths: [\"**/*.go\", \"*.ts\"]\n---\nKeep functions short.\n";
  }
  std::ofstream(p / "AGENTS.md") << "Root instructions.\n";
  return p;
}

// Removed when the program ends.
struct WorkspaceDir {
  fs::path path = MakeWorkspace();
  ~WorkspaceDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal instead of throwing; an exception leaving
    // this destructor would end the program.
    fs::remove_all(path, ec);
  }
};

const fs::path& Workspace() {
  static const WorkspaceDir dir;
  return dir.path;
}

void BM_BuildSystemPrompt(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(prompts::BuildSystemPrompt(Workspace()));
}
BENCHMARK(BM_BuildSystemPrompt);

void BM_RulesForTurn(benchmark::State& state) {
  rules::Manager m(Workspace().string());
  std::vector<std::string> files;
  // One path per package, src/pkg0/f0.go to src/pkg19/f0.go, relative to the workspace root; each
  // names a file MakeWorkspace created.
  for (int d = 0; d < 20; ++d) files.push_back("src/pkg" + std::to_string(d) + "/f0.go");
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.GetScopedInstructions(files));
    benchmark::DoNotOptimize(m.GetRulesForFiles(files));
  }
}
BENCHMARK(BM_RulesForTurn);

void BM_SecretCheck(benchmark::State& state) {
  std::string text(4096, 'a');
  // Gives 4,096 + 17 = 4,113 bytes, with the one word that contains "token" at the very end.
  text += " uses a tokenizer";
  for (auto _ : state) benchmark::DoNotOptimize(memory::LooksLikeSecret(text));
}
BENCHMARK(BM_SecretCheck);

}  // namespace
