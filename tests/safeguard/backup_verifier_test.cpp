/*
 * Tests two things done around a file edit: copying the file into a history folder, and checking a
 * Go file by running go vet. The backup tests work on real files and compare names, contents and
 * permission bits, passing one fixed time so that name clashes are certain. The verifier tests put
 * a small shell script named go first on PATH; it reports its folder and arguments and exits with
 * a code read from a file beside it. Each verifier test sets that code before calling Verify.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "safeguard/backup.hpp"
#include "support/fixtures.hpp"

using namespace quorvane;
using namespace quorvane::safeguard;
namespace fs = std::filesystem;

namespace {

// Keeps the permission bits with setuid, setgid and sticky, and drops the file type. A failed stat
// gives 0, which shows up as a mismatch in the comparisons below.
unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The mode becomes 0750. Without the owner's execute bit the script could not be started through
// PATH.
fs::path Executable(const test::TempDir& dir, const std::string& rel, const std::string& body) {
  auto p = dir.Write(rel, body);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return p;
}

// "<name>-YYYYMMDD-HHMMSS" of `t` in local time.
std::string Stem(const std::string& name, std::chrono::system_clock::time_point t) {
  time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  // The stamp takes 8 + 1 + 6 = 15 characters and a terminating null, so 32 bytes are ample.
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return name + "-" + buf;
}

TEST(BackupTest, CopiesKeepModeAndNeverOverwrite) {
  test::TempDir src;
  test::TempDir history_parent;
  // Not created here on purpose: the first BackupTo has to make it, with mode 0755.
  fs::path history = history_parent.path() / "history";
  auto env = src.Write(".env", "KEY=1\n");
  fs::permissions(env, fs::perms::owner_read | fs::perms::owner_write);
  auto script = src.Write("run.sh", "#!/bin/sh\n");
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);

  // One time for every call, so the later copies of .env want a name already taken and must get
  // "-1" and "-2".
  auto now = std::chrono::system_clock::now();
  auto first = BackupTo(env, history, now);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->filename().string(), Stem(".env", now) + ".bak");
  EXPECT_EQ(ModeOf(history), 0755u);

  // A second and third copy in the same second get numeric suffixes; the first is kept.
  ASSERT_TRUE(platform::WriteFileAtomic(env, "KEY=2\n", 0600).has_value());
  auto second = BackupTo(env, history, now);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->filename().string(), Stem(".env", now) + "-1.bak");
  auto third = BackupTo(env, history, now);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->filename().string(), Stem(".env", now) + "-2.bak");
  EXPECT_EQ(*platform::ReadFile(*first), "KEY=1\n");
  EXPECT_EQ(*platform::ReadFile(*second), "KEY=2\n");

  for (const auto& p : {*first, *second, *third}) EXPECT_EQ(ModeOf(p), 0600u) << p;
  auto exe = BackupTo(script, history, now);
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(ModeOf(*exe), 0755u);

  // A missing source is a success with an empty path, not an error, so a caller must test for
  // empty before using the result.
  auto missing = BackupTo(src.path() / "nope.txt", history, now);
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
}

TEST(BackupTest, DefaultFolderIsHistoryInProductFolder) {
  // Must come before Backup, which finds the product folder through the home.
  test::TempHome home;
  test::TempDir src;
  auto f = src.Write("main.go", "package main\n");
  auto b = Backup(f);
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(b->parent_path(), home.ProductDir() / "history");
  EXPECT_EQ(*platform::ReadFile(*b), "package main\n");
}

class VerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ExitWith(0);
    // The fake go comes first so that it hides an installed one; the system folders supply cat and
    // dirname for the script.
    env_.Set("PATH", bin_.path().string() + ":/usr/bin:/bin");
    // Says its folder and arguments (vet runs in the sandbox, which keeps no file it
    // writes), prints a finding to each stream, exits as told.
    Executable(bin_, "go",
               "#!/bin/sh\n"
               "printf '%s|%s\\n' \"$PWD\" \"$*\"\n"
               "echo 'out: vet says'\n"
               "echo 'main.go:3:2: undefined: y' >&2\n"
               "exit \"$(cat \"$(dirname \"$0\")/exit-code\")\"\n");
  }
  // The code the fake go exits with (a file beside it: the sandbox passes on only the
  // variables programs need).
  void ExitWith(int code) { bin_.Write("exit-code", std::to_string(code) + "\n"); }

  test::TempDir bin_;
  test::TempDir ws_;
  // Declared last, so it is destroyed first, while the folder PATH names still exists.
  platform::env::ScopedEnv env_;
};

TEST_F(VerifierTest, GoVetRunsOnThePackageFolder) {
  auto file = ws_.Write("pkg/sub/main.go", "package sub\n");
  ws_.Write("pkg/sub/other.go", "package sub\nvar y = 1\n");
  auto v = NewShadowVerifier();
  // The script prints findings even when it exits with 0, so this passes only if the exit code
  // decides and not the output.
  auto first = v.Verify(base::Context::Background(), file.string());
  ASSERT_TRUE(first.has_value()) << first.error().message();

  ExitWith(1);
  auto st = v.Verify(base::Context::Background(), file.string());
  ASSERT_FALSE(st.has_value());
  // The part before "|" is the working folder and the part after it the arguments: vet ran in
  // pkg/sub on ".", not on the one file. Standard output comes before standard error.
  EXPECT_EQ(st.error().message(), "go vet failed:\n" + (ws_.path() / "pkg/sub").string() +
                                      "|vet .\nout: vet says\nmain.go:3:2: undefined: y\n");
}

// Files of other kinds run nothing: a go that fails would fail them.
TEST_F(VerifierTest, OtherFilesRunNothing) {
  ExitWith(1);
  auto v = NewShadowVerifier();
  // "main.go.txt" shows that the ending counts, not ".go" somewhere in the name.
  for (const char* name : {"README.md", "app.ts", "view.tsx", "x.js", "y.jsx", "main.go.txt"}) {
    auto f = ws_.Write(name, "x");
    EXPECT_TRUE(v.Verify(base::Context::Background(), f.string()).has_value()) << name;
  }
}

TEST_F(VerifierTest, NoGoOnThePathPasses) {
  test::TempDir empty;
  env_.Set("PATH", empty.path().string());
  // If the fake go were still found, this code would make Verify fail.
  ExitWith(1);
  auto f = ws_.Write("main.go", "package main\n");
  EXPECT_TRUE(NewShadowVerifier().Verify(base::Context::Background(), f.string()).has_value());
}

}  // namespace
