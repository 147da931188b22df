/*
 * Checks how paths are cleaned, how a workspace is turned into a hash and which folders are named
 * from it. The hash is compared with the output of `sha256sum`, so the expected value does not
 * come from the code under test. The folder names are then built from that same hash.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "paths/paths.hpp"
#include "support/fixtures.hpp"

using namespace quorvane;
namespace fs = std::filesystem;

namespace {

// The digest as the coreutils tool prints it, as an outside reference.
std::string Sha256sum(const std::string& text) {
  test::TempDir dir;
  auto file = dir.Write("in", text);
  std::string cmd = "sha256sum '" + file.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  char buf[128] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  // The output is the digest followed by the file's name; the first 64 characters are the hex
  // digest. With no output this is empty, which the size check in the hash test catches.
  return std::string(buf, n).substr(0, 64);
}

}  // namespace

TEST(Paths, CleanFollowsLexicalRules) {
  // At the root a `..` has nowhere to go and is dropped (`/../..//x` gives `/x`), while a relative
  // path keeps it (`a/../../b` gives `../b`).
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/../..//x", "/x"},
      {"a/../../b", "../b"},
      {"./", "."},
      {"a/b/..", "a"},
      {"/a/b/c/../../..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::Clean(c.in), c.want) << "input " << c.in;
}

TEST(Paths, WorkspaceHashIsDigestPrefixOfAbsoluteCleanPath) {
  // The test moves into the workspace because the relative spellings below are resolved against
  // the current folder.
  test::TempWorkspace ws(/*chdir=*/true);
  fs::create_directories(ws.path() / "sub");
  const std::string abs = ws.path().string();

  std::string want = Sha256sum(abs).substr(0, 16);
  ASSERT_EQ(want.size(), 16u);
  EXPECT_EQ(paths::GetWorkspaceHash(ws.path()), want);

  // Other spellings of the same folder share the hash.
  for (const std::string& spelling : {abs + "/", abs + "//sub/..", abs + "/./", std::string("."),
                                      std::string("sub/.."), std::string("")}) {
    EXPECT_EQ(paths::GetWorkspaceHash(spelling), want) << "spelling " << spelling;
  }
  EXPECT_NE(paths::GetWorkspaceHash(ws.path() / "sub"), want);
  EXPECT_EQ(paths::GetWorkspaceHash("/"), Sha256sum("/").substr(0, 16));
}

TEST(Paths, FoldersLieUnderTheProductFolder) {
  test::TempHome home;
  const fs::path product = home.ProductDir();
  EXPECT_EQ(paths::GetGlobalDir(), product);
  EXPECT_EQ(paths::GetTmpDir(), product / "tmp");
  const std::string h = paths::GetWorkspaceHash("/work/project");
  EXPECT_EQ(paths::GetLogDir("/work/project"), product / "logs" / h);
  // The trailing slash must not change the hash, so `h` still fits.
  EXPECT_EQ(paths::GetShadowGitDir("/work/project/"), product / "shadow-git" / h);
  EXPECT_FALSE(fs::exists(product)) << "naming a folder must not create it";
}
