// ParseGo against Go's own parser over the Go standard library sources, when a Go
// toolchain with its sources is installed (skipped otherwise).
#include <atomic>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "context/parser/go_parser.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace quorvane::context::parser {
namespace {

// Absent fields print as an empty text or 0, so an incomplete record can still be shown.
// Signatures are not printed, although the comparison of the records includes them.
std::string Describe(const std::vector<nlohmann::json>& defs) {
  std::ostringstream os;
  for (const auto& d : defs) {
    os << "  " << d.value("type", "") << " " << d.value("name", "") << " " << d.value("line_start", 0) << "-"
       << d.value("line_end", 0) << "\n";
  }
  return os.str();
}

TEST(GoTreeComparisonTest, AgreesWithGoParserOnTheStandardLibrary) {
  if (!platform::LookPath("go")) GTEST_SKIP() << "no go toolchain";
  const auto ctx = base::Context::Background();
  platform::ProcessOptions env_opts;
  env_opts.args = {"go", "env", "GOROOT"};
  auto goroot = platform::RunProcess(ctx, std::move(env_opts));
  ASSERT_TRUE(goroot.has_value());
  // The command ends its output with a newline, which has to go before the path is built.
  std::string src = std::string(base::TrimSpace(goroot->stdout_text)) + "/src";
  if (!std::filesystem::exists(src + "/go/parser/parser.go")) GTEST_SKIP() << "no Go sources at " << src;

  std::string script = platform::env::Get("QV_SOURCE_DIR") + "/tests/context/parser/go_decls/main.go";
  platform::ProcessOptions opts;
  // The script prints one JSON object per line for each source file, with its path and either an
  // error or the definitions.
  opts.args = {"go", "run", script, src};
  // Clearing GOFLAGS keeps the user's own settings out of the run, and with modules off the script
  // needs no go.mod.
  opts.extra_env = {"GOFLAGS=", "GO111MODULE=off", "CGO_ENABLED=0"};
  auto listed = platform::RunProcess(ctx, std::move(opts));
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  ASSERT_TRUE(listed->Check().has_value()) << listed->stderr_text;

  std::vector<nlohmann::json> files;
  std::istringstream lines(listed->stdout_text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) files.push_back(nlohmann::json::parse(line));
  }
  // A nearly empty listing would let the comparison pass without testing much.
  ASSERT_GT(files.size(), 1000u);

  // Guards mismatches, which the workers share; the list of files is only read while they run.
  std::mutex mu;
  std::vector<std::string> mismatches;
  std::atomic<size_t> next{0};
  auto work = [&] {
    // Taking the index and advancing the counter is one atomic step, so no two workers get the
    // same file. A worker stops at its first index past the end.
    for (size_t i = next++; i < files.size(); i = next++) {
      const auto& f = files[i];
      std::string path = f.at("path");
      auto content = platform::ReadFile(path);
      std::string problem;
      if (!content) {
        problem = "unreadable: " + content.error().message();
      } else {
        auto ours = ParseGo(*content);
        bool go_failed = f.contains("error");
        if (!ours) {
          // If both parsers reject the file they agree, and the wording of their errors is not
          // compared.
          if (!go_failed) problem = "ours failed: " + ours.error().message();
        } else if (go_failed) {
          problem = "Go's parser failed: " + f.value("error", "");
        } else {
          std::vector<nlohmann::json> mine;
          for (const auto& d : *ours) mine.push_back(ToJson(d));
          std::vector<nlohmann::json> theirs(f.at("defs").begin(), f.at("defs").end());
          // The lists must match in order and in every field, but the order of keys within a
          // record does not count.
          if (mine != theirs) problem = "ours:\n" + Describe(mine) + "Go's:\n" + Describe(theirs);
        }
      }
      if (!problem.empty()) {
        std::lock_guard lock(mu);
        mismatches.push_back(path + ": " + problem);
      }
    }
  };
  {
    // The threads are joined when this block ends, so mismatches can be read afterwards without
    // the lock.
    std::vector<std::jthread> pool;
    // Counting starts at 1 because this thread works too: with 8 hardware threads, 7 are started.
    // The minimum of 2 still gives one helper when the hardware count is reported as 0.
    for (unsigned t = 1; t < std::max(2u, std::thread::hardware_concurrency()); ++t) pool.emplace_back(work);
    work();
  }
  EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " of " << files.size() << " files differ; first: "
                                  << (mismatches.empty() ? "" : mismatches.front());
  // At most ten differences are printed in full, to keep a widespread failure readable.
  for (size_t i = 0; i < mismatches.size() && i < 10; ++i) ADD_FAILURE() << mismatches[i];
}

}  // namespace
}  // namespace quorvane::context::parser
