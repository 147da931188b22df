// Golden files: a test compares what it rendered with a file kept beside it, and
// rewrites the file instead when QV_UPDATE_GOLDEN=1 is set (review the diff before
// committing it).
//
//   test::ExpectGolden(std::filesystem::path(QV_GOLDEN_DIR) / "welcome_60.txt", kit::Dump(view));
#pragma once

#include <filesystem>
#include <string>

namespace quorvane::test {

// EXPECTs that the file holds exactly `got` (a missing file fails the test).
void ExpectGolden(const std::filesystem::path& file, const std::string& got);

}  // namespace quorvane::test
