#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "support/fixtures.hpp"

using namespace quorvane;

TEST(Fs, AtomicWriteReplacesWholeFileWithMode) {
  test::TempDir dir;
  auto p = dir / "settings.json";
  ASSERT_TRUE(platform::WriteFileAtomic(p, "first", 0644));
  ASSERT_TRUE(platform::WriteFileAtomic(p, "second", 0600));
  EXPECT_EQ(platform::ReadFile(p).value(), "second");
  EXPECT_EQ(platform::FileMode(p).value(), 0600u);
  // No temporary file is left behind.
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++n;
  EXPECT_EQ(n, 1);
  auto missing = platform::ReadFile(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_FALSE(platform::WriteFileAtomic(dir / "no/such/dir/x", "x"));
  // A file where a folder should be is an error, not a silent success.
  EXPECT_FALSE(platform::MakeDirs(p / "sub"));
  EXPECT_FALSE(platform::MakeDirs(p));
  EXPECT_TRUE(platform::MakeDirs(dir / "a/b/c"));
  EXPECT_TRUE(platform::MakeDirs(dir / "a/b/c"));
}

TEST(Fs, AppendCreatesWithModeAndKeepsWhatIsThere) {
  test::TempDir dir;
  auto p = dir / "log.jsonl";
  ASSERT_TRUE(platform::AppendFile(p, "one\n", 0600, true));
  ASSERT_TRUE(platform::AppendFile(p, "two\n", 0644, false));  // the mode applies only at creation
  EXPECT_EQ(platform::ReadFile(p).value(), "one\ntwo\n");
  EXPECT_EQ(platform::FileMode(p).value(), 0600u);
  EXPECT_FALSE(platform::AppendFile(dir / "no/such/dir/x", "x"));
}

TEST(Env, FacadeAndHome) {
  {
    platform::env::ScopedEnv e("QV_TEST_VAR", "one");
    EXPECT_EQ(platform::env::Get("QV_TEST_VAR"), "one");
    platform::env::Set("QV_TEST_VAR", "two");
    EXPECT_EQ(platform::env::Lookup("QV_TEST_VAR").value(), "two");
  }
  EXPECT_FALSE(platform::env::Lookup("QV_TEST_VAR").has_value());
  test::TempHome home;
  EXPECT_EQ(platform::HomeDir().value(), home.path());
  EXPECT_EQ(platform::ProductDir().value(), home.path() / ".quorvane");
}
