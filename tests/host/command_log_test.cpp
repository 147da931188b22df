// The bound of a command's log file: what it keeps of short, long and endless output.
#include "host/command_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "support/fixtures.hpp"

namespace quorvane::host {
namespace {

// The file a log of a 10-byte head and an 8-byte tail leaves for `chunks`.
std::string Logged(const std::vector<std::string>& chunks) {
  test::TempDir dir;
  auto log = CommandLog::Create(dir / "c.log", 10, 8);
  EXPECT_TRUE(log) << log.error().message();
  if (!log) return {};
  for (const auto& c : chunks) EXPECT_TRUE((*log)->Write(c));
  (*log)->Close();
  (*log)->Close();  // once only
  EXPECT_EQ(platform::FileMode(dir / "c.log").value_or(0) & 0777, 0600u);
  return *platform::ReadFile(dir / "c.log");
}

std::string Note(size_t cut) {
  return "\n[... " + std::to_string(cut) +
         " bytes of output cut here: a command's log keeps the first 10 bytes and the last 8 bytes ...]\n";
}

TEST(CommandLogTest, KeepsTheHeadAndTheTailOfWhatIsTooLong) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string want;
  };
  const std::string many(1000, 'x');
  const Case cases[] = {
      {"within the head", {"0123", "456"}, "0123456"},
      {"within head and tail", {"0123456789", "abcdefgh"}, "0123456789abcdefgh"},
      {"one byte over", {"0123456789abcdefgh", "!"}, "0123456789" + Note(1) + "bcdefgh!"},
      {"endless, in many chunks",
       std::vector<std::string>(50, many),
       std::string(10, 'x') + Note(50 * 1000 - 18) + std::string(8, 'x')},
      // Neither cut splits a character: "é" is two bytes, "€" three.
      {"characters at the cuts", {"012345678é", "abc", "€€€€"}, "012345678" + Note(11) + "€€"},
  };
  for (const auto& c : cases) EXPECT_EQ(Logged(c.chunks), c.want) << c.name;
}

TEST(CommandLogTest, NeverOpensAFileThatIsThere) {
  test::TempDir dir;
  dir.Write("c.log", "someone else's");
  auto log = CommandLog::Create(dir / "c.log");
  EXPECT_FALSE(log);
  EXPECT_EQ(dir.Read("c.log"), "someone else's");
}

}  // namespace
}  // namespace quorvane::host
