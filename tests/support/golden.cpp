/*
 * Checks rendered text against a stored file, and can replace that file when the environment asks
 * for it.
 */
#include "support/golden.hpp"

#include <gtest/gtest.h>

#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace quorvane::test {

void ExpectGolden(const std::filesystem::path& file, const std::string& got) {
  auto want = platform::ReadFile(file);
  if (want && *want == got) return;
  if (platform::env::Get("QV_UPDATE_GOLDEN") == "1") {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    auto written = platform::WriteFileAtomic(file, got);
    ASSERT_TRUE(written) << "failed to write golden " << file << ": " << written.error().message();
    ADD_FAILURE() << "golden updated: " << file << " (review the diff, then run the tests again)";
    return;
  }
  // ASSERT_TRUE returns from this function only, so the calling test carries on; it also keeps
  // *want below from being read when there is no value.
  ASSERT_TRUE(want) << "missing golden " << file << " (QV_UPDATE_GOLDEN=1 writes it): " << want.error().message();
  EXPECT_EQ(got, *want) << "golden " << file.filename() << " differs (QV_UPDATE_GOLDEN=1 rewrites it)";
}

}  // namespace quorvane::test
