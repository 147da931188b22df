/*
 * Checks the build record from three sides: the running binary's own values against the build
 * macro and their expected formats, the text shown for a version, and the JSON form, which must
 * match byte for byte and parse back to an equal record.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "base/json.hpp"
#include "version/version.hpp"

using namespace quorvane;

TEST(Version, RecordCarriesTheBuildValues) {
  version::Info info = version::Get();
  EXPECT_EQ(info.Version, QV_PROJECT_VERSION);
  // The whole group is optional, so an empty commit passes; otherwise it must be 4 to 40 lowercase
  // hex digits.
  EXPECT_TRUE(std::regex_match(info.Commit, std::regex("([0-9a-f]{4,40})?"))) << info.Commit;
  EXPECT_TRUE(std::regex_match(info.BuildTime, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << info.BuildTime;
  ASSERT_FALSE(info.ExecutablePath.empty());
  EXPECT_TRUE(std::filesystem::path(info.ExecutablePath).is_absolute());
  EXPECT_EQ(std::filesystem::path(info.ExecutablePath).filename(), "version_test");
  EXPECT_EQ(version::Display(), QV_PROJECT_VERSION);
}

TEST(Version, DisplayShowsDevForAnEmptyVersion) {
  EXPECT_EQ(version::Display(""), "dev");
  EXPECT_EQ(version::Display("1.0.0-rc1"), "1.0.0-rc1");
}

TEST(Version, InfoGoldenJson) {
  version::Info empty;
  // Empty fields are still written, so the set of keys does not depend on the values.
  EXPECT_EQ(base::json::Dump(version::ToJson(empty)), R"({"version":"","commit":"","build_time":"","executable_path":""})");
  version::Info full{"0.2.14", "abc1234", "2026-01-02T03:04:05Z", "/usr/bin/quorvane"};
  const std::string golden =
      R"({"version":"0.2.14","commit":"abc1234","build_time":"2026-01-02T03:04:05Z","executable_path":"/usr/bin/quorvane"})";
  EXPECT_EQ(base::json::Dump(version::ToJson(full)), golden);
  auto j = base::json::Parse(golden);
  ASSERT_TRUE(j);
  EXPECT_EQ(version::FromJson(*j, nullptr), full);
}
