// Golden files: a test compares what it rendered with a file kept beside it.
//
// With QV_UPDATE_GOLDEN=1 (that value exactly) a file that is missing or differs is
// rewritten instead, and the test fails with "golden updated: <file>": a rewrite is
// never a pass, so review the diff and run the tests again. Any other value, or none,
// compares and changes no file.
//
//   test::ExpectGolden(std::filesystem::path(QV_GOLDEN_DIR) / "welcome_60.txt", kit::Dump(view));
#pragma once

#include <filesystem>
#include <string>

namespace quorvane::test {

// EXPECTs that the file holds exactly `got` (a missing file fails the test).
void ExpectGolden(const std::filesystem::path& file, const std::string& got);

}  // namespace quorvane::test
