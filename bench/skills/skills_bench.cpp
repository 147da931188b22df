// Skill loading and matching, each beside a plain anchor doing comparable work:
//   LoadSkills (500 project skill folders)  vs  listing the folders and reading every
//                                               SKILL.md in a plain loop       goal: <= 1x
//   FindApplicableSkills (4 KB prompt)      vs  the same match compiling every intent
//                                               pattern on each call           goal: >= 10x faster
//
//   build/perf/bench/skills_bench
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "skills/skill.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvane;

constexpr int kSkills = 500;

struct Workspace {
  fs::path root;
  Workspace() {
    root = fs::temp_directory_path() / fmt::format("qv-skills-bench-{}", ::getpid());
    fs::create_directories(root / "global");
    for (int i = 0; i < kSkills; ++i) {
      fs::path dir = root / ".quorvane" / "skills" / fmt::format("skill-{:03}", i);
      fs::create_directories(dir);
      std::ofstream(dir / "SKILL.md") << fmt::format(
          "---\nname: skill-{0:03}\ndescription: Skill number {0}\nallowed_tools: [read_file, list_dir]\n"
          "triggers:\n  keywords: [word{0}x]\n  intentPatterns: ['(?i)(do|make).*thing{0}', 'fix.*part{0}\\b']\n"
          "---\n# Skill {0}\n\nSome instructions for the model.\n",
          i);
    }
    // A user's skill files were written long before a load; a load takes the reading of a
    // file that changed within the last second again, so the rows start past that.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Workspace& Shared() {
  static Workspace ws;
  return ws;
}

std::string Prompt() {
  std::string p;
  while (p.size() < 4096) p += "Please look at the build output and tell me what went wrong with the parser. ";
  return p.substr(0, 4096);
}

void BM_LoadSkills(benchmark::State& state) {
  skills::Manager m(Shared().root, Shared().root / "global");
  for (auto _ : state) {
    if (!m.LoadSkills()) state.SkipWithError("load failed");
  }
}
BENCHMARK(BM_LoadSkills)->Unit(benchmark::kMillisecond);

void BM_ListAndReadAnchor(benchmark::State& state) {
  for (auto _ : state) {
    size_t bytes = 0;
    std::vector<fs::path> dirs;
    for (const auto& e : fs::directory_iterator(Shared().root / ".quorvane" / "skills")) dirs.push_back(e.path());
    std::sort(dirs.begin(), dirs.end());
    for (const auto& d : dirs) {
      std::ifstream in(d / "SKILL.md");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      bytes += text.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ListAndReadAnchor)->Unit(benchmark::kMillisecond);

void BM_FindApplicableSkills(benchmark::State& state) {
  skills::Manager m(Shared().root, Shared().root / "global");
  if (!m.LoadSkills()) state.SkipWithError("load failed");
  const std::string prompt = Prompt();
  for (auto _ : state) benchmark::DoNotOptimize(m.FindApplicableSkills(prompt, {}));
}
BENCHMARK(BM_FindApplicableSkills)->Unit(benchmark::kMicrosecond);

void BM_CompilePerCallAnchor(benchmark::State& state) {
  skills::Manager m(Shared().root, Shared().root / "global");
  if (!m.LoadSkills()) state.SkipWithError("load failed");
  const auto table = m.ListAllSkills();
  const std::string prompt = Prompt();
  for (auto _ : state) {
    size_t hits = 0;
    for (const auto& r : table) {
      for (const auto& p : r.prompt_triggers.intent_patterns) {
        RE2 re("(?i)" + p, RE2::Quiet);
        if (re.ok() && RE2::PartialMatch(prompt, re)) ++hits;
      }
    }
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_CompilePerCallAnchor)->Unit(benchmark::kMicrosecond);

}  // namespace
