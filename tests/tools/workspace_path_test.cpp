// The one path resolver: real links, parent steps, absolute paths.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "tools/workspace_path.hpp"

namespace quorvane::tools {
namespace {

namespace fs = std::filesystem;

struct Linked {
  Linked() {
    ws.Write("sub/file.txt", "x");
    elsewhere.Write("notes.md", "n");
    fs::create_symlink(ws.path() / "sub", ws.path() / "link_in");
    fs::create_symlink(elsewhere.path(), ws.path() / "link_out");
    fs::create_symlink("sub", ws.path() / "rel_link");
    fs::create_symlink(elsewhere.path() / "new.txt", ws.path() / "dangling");
    fs::create_symlink(ws.path() / "loop_b", ws.path() / "loop_a");
    fs::create_symlink(ws.path() / "loop_a", ws.path() / "loop_b");
    fs::create_symlink(ws.path(), elsewhere.path() / "ws_link");
  }
  std::string Real(const fs::path& p) const { return fs::weakly_canonical(p).string(); }
  quorvane::test::TempWorkspace ws;
  quorvane::test::TempDir elsewhere{"qv-elsewhere"};
};

TEST(ResolveWorkspacePath, InsideAndOutsideByWhereThePathLeads) {
  Linked l;
  const std::string other = l.Real(l.elsewhere.path());
  struct Case {
    std::string path;
    bool outside;
    std::string relative_or_real;  // relative when inside, real when outside
  };
  const std::vector<Case> cases = {
      {"", false, "."},
      {".", false, "."},
      {"sub/file.txt", false, "sub/file.txt"},
      {"./sub//file.txt", false, "sub/file.txt"},
      {"link_in/file.txt", false, "sub/file.txt"},
      {"rel_link/file.txt", false, "sub/file.txt"},
      {"sub/../file.txt", false, "file.txt"},
      {"new/dir/file.txt", false, "new/dir/file.txt"},
      {"new/../../x", true, l.Real(l.ws.path().parent_path()) + "/x"},
      {(l.ws.path() / "sub/file.txt").string(), false, "sub/file.txt"},
      {(l.elsewhere.path() / "ws_link/sub/file.txt").string(), false, "sub/file.txt"},
      {"link_out/notes.md", true, other + "/notes.md"},
      {"link_out/new/deeper.md", true, other + "/new/deeper.md"},
      {"link_in/../sub/file.txt", false, "sub/file.txt"},
      {"link_out/../x", true, l.Real(l.elsewhere.path().parent_path()) + "/x"},
      {"sub/../../x", true, l.Real(l.ws.path().parent_path()) + "/x"},
      {"dangling", true, other + "/new.txt"},
      {(l.elsewhere.path() / "notes.md").string(), true, other + "/notes.md"},
      {"/", true, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.path + "'");
    auto r = ResolveWorkspacePath(l.ws.path().string(), c.path);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->outside, c.outside);
    EXPECT_EQ(c.outside ? r->real : r->relative, c.relative_or_real);
    EXPECT_EQ(IsOutsideWorkspace(l.ws.path().string(), c.path), c.outside);
  }
}

TEST(ResolveWorkspacePath, WorkspaceGivenThroughALinkAndFailures) {
  Linked l;
  auto r = ResolveWorkspacePath((l.elsewhere.path() / "ws_link").string(), "link_in/file.txt");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->outside);
  EXPECT_EQ(r->relative, "sub/file.txt");
  EXPECT_EQ(r->real, l.Real(l.ws.path() / "sub/file.txt"));

  EXPECT_FALSE(ResolveWorkspacePath(l.ws.path().string(), "loop_a/x").has_value());
  EXPECT_TRUE(IsOutsideWorkspace(l.ws.path().string(), "loop_a/x"));
  EXPECT_FALSE(ResolveWorkspacePath("", "x").has_value());
  EXPECT_TRUE(IsOutsideWorkspace("", "x"));
  EXPECT_FALSE(IsOutsideWorkspace("", ""));
}

}  // namespace
}  // namespace quorvane::tools
