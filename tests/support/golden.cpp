#include "support/golden.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quorvane::test {

void ExpectGolden(const std::filesystem::path& file, const std::string& got) {
  const char* update = std::getenv("QV_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << got;
    return;
  }
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in.good()) << "missing golden file " << file << " (run with QV_UPDATE_GOLDEN=1)";
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(got, ss.str()) << "golden " << file.filename() << " differs (QV_UPDATE_GOLDEN=1 rewrites it)";
}

}  // namespace quorvane::test
