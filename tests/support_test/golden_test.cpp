// The golden-file helper: only QV_UPDATE_GOLDEN=1 rewrites a file, and a rewrite fails
// the test, so a run that changed a golden file is never green.
#include "support/golden.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/fixtures.hpp"

using namespace quorvane;

namespace {

// The failure messages of one ExpectGolden call, however it reports them.
std::vector<std::string> FailuresOf(const std::filesystem::path& file, const std::string& got) {
  testing::TestPartResultArray results;
  {
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    test::ExpectGolden(file, got);
  }
  std::vector<std::string> out;
  for (int i = 0; i < results.size(); ++i) out.push_back(results.GetTestPartResult(i).message());
  return out;
}

}  // namespace

TEST(Golden, OnlyOneRewritesAndARewriteNeverPasses) {
  struct Case {
    const char* name;
    std::optional<std::string> update;  // QV_UPDATE_GOLDEN; nullopt: unset
    std::optional<std::string> file;    // the golden file before; nullopt: missing
    std::string failure;                // what the one failure says; empty: none
    std::optional<std::string> after;   // the file after the call
  };
  const Case cases[] = {
      {"same, unset", std::nullopt, "rendered\n", "", "rendered\n"},
      {"same, =0", "0", "rendered\n", "", "rendered\n"},
      {"same, =1", "1", "rendered\n", "", "rendered\n"},
      {"differs, unset", std::nullopt, "old\n", "differs (QV_UPDATE_GOLDEN=1 rewrites it)", "old\n"},
      {"differs, =0", "0", "old\n", "differs (QV_UPDATE_GOLDEN=1 rewrites it)", "old\n"},
      {"differs, empty", "", "old\n", "differs (QV_UPDATE_GOLDEN=1 rewrites it)", "old\n"},
      {"differs, =true", "true", "old\n", "differs (QV_UPDATE_GOLDEN=1 rewrites it)", "old\n"},
      {"differs, =1", "1", "old\n", "golden updated: ", "rendered\n"},
      {"missing, =0", "0", std::nullopt, "missing golden ", std::nullopt},
      {"missing, =1", "1", std::nullopt, "golden updated: ", "rendered\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto file = dir.path() / "golden" / "view.txt";
    if (c.file) dir.Write("golden/view.txt", *c.file);
    test::ScopedEnv env("QV_UPDATE_GOLDEN", c.update);

    const auto failures = FailuresOf(file, "rendered\n");
    if (c.failure.empty()) {
      EXPECT_EQ(failures, std::vector<std::string>{});
    } else {
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_NE(failures[0].find(c.failure), std::string::npos) << failures[0];
    }
    if (c.after) {
      EXPECT_EQ(dir.Read("golden/view.txt"), *c.after);
    } else {
      EXPECT_FALSE(std::filesystem::exists(file));
    }
  }
}
