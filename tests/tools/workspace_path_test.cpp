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

// A workspace and a folder outside it, joined by links in both directions: into the workspace, out
// of it, relative, in a loop, and from outside back in. The target of "dangling" does not exist,
// so that link can only be judged by where it would lead.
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
  // The temporary folder may itself be reached through a link, so expected paths are made
  // canonical first. The weak form also accepts a path whose last parts do not exist.
  std::string Real(const fs::path& p) const { return fs::weakly_canonical(p).string(); }
  quorvane::test::TempWorkspace ws;
  quorvane::test::TempDir elsewhere{"qv-elsewhere"};
};

// Links are followed before a parent step is applied. "link_out/../x" would be "x" in the
// workspace if the text were shortened first, but it leads to the parent of the other folder and
// counts as outside. A missing folder still takes part: in "new/../../x" the first step up cancels
// "new" and the second leaves the workspace.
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
    // The yes-or-no question must agree with the full resolver on each path.
    EXPECT_EQ(IsOutsideWorkspace(l.ws.path().string(), c.path), c.outside);
  }
}

TEST(ResolveWorkspacePath, WorkspaceGivenThroughALinkAndFailures) {
  Linked l;
  // The root is given through a link as well, so root and path must both be made real before they
  // are compared.
  auto r = ResolveWorkspacePath((l.elsewhere.path() / "ws_link").string(), "link_in/file.txt");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->outside);
  EXPECT_EQ(r->relative, "sub/file.txt");
  EXPECT_EQ(r->real, l.Real(l.ws.path() / "sub/file.txt"));

  EXPECT_FALSE(ResolveWorkspacePath(l.ws.path().string(), "loop_a/x").has_value());
  // A path that cannot be resolved counts as outside, so a caller asking only this question never
  // takes a failure for an inside path.
  EXPECT_TRUE(IsOutsideWorkspace(l.ws.path().string(), "loop_a/x"));
  EXPECT_FALSE(ResolveWorkspacePath("", "x").has_value());
  EXPECT_TRUE(IsOutsideWorkspace("", "x"));
  // With no workspace, an empty path is the exception: it names nothing and is not reported as
  // outside.
  EXPECT_FALSE(IsOutsideWorkspace("", ""));
}

// A path through a magic link is resolved nowhere: it cannot pass a judgement.
TEST(ResolveWorkspacePath, MagicLinksAreNotFollowed) {
  Linked l;
  fs::create_symlink("/proc/self/cwd", l.ws.path() / "proc");
  const std::string ws = l.ws.path().string();
  // "proc/../x" fails although its text shortens to a plain "x", because the walk has to pass
  // through the link first. The last two reach a magic link directly, without the workspace's own
  // link.
  for (const std::string path : {"proc", "proc/x", "proc/../x", "/proc/self/cwd/x", "/proc/self/fd/0"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(ResolveWorkspacePath(ws, path).has_value());
    EXPECT_TRUE(IsOutsideWorkspace(ws, path));
  }
}

// What is opened or written is the file that was judged, or nothing.
TEST(OpenJudged, ReadsAndWritesOnlyWhatWasJudged) {
  Linked l;
  const std::string ws = l.ws.path().string();
  // Judges and reads in one go. A failure at either step shows up below as "?", which matches no
  // file's content.
  auto read = [&](const std::string& path) -> base::Result<std::string> {
    auto judged = ResolveWorkspacePath(ws, path);
    if (!judged) return base::Fail(judged.error());
    return ReadJudged(ws, *judged);
  };
  EXPECT_EQ(read("link_in/file.txt").value_or("?"), "x");
  EXPECT_EQ(read("link_in/../sub/file.txt").value_or("?"), "x");
  EXPECT_EQ(read("link_out/notes.md").value_or("?"), "n") << "an outside read, once approved";
  // Leaves through the link, steps up to the parent of the other folder and comes back down by its
  // name, reaching the same notes.md.
  EXPECT_EQ(read("link_out/../" + l.elsewhere.path().filename().string() + "/notes.md").value_or("?"), "n");

  // The file swapped for a link between the judgement and the open.
  auto judged = ResolveWorkspacePath(ws, "sub/file.txt");
  // The judgement is kept while the file behind it changes, so the open below works from an
  // outdated answer.
  ASSERT_TRUE(judged.has_value());
  fs::remove(l.ws.path() / "sub/file.txt");
  fs::create_symlink(l.elsewhere.path() / "notes.md", l.ws.path() / "sub/file.txt");
  auto opened = OpenJudged(ws, *judged);
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().Is(kNotWhereJudged)) << opened.error().message();

  // A folder swapped for a link before the write: nothing is written there.
  l.ws.Write("dir/keep.txt", "k");
  auto target = ResolveWorkspacePath(ws, "dir/new.txt");
  // Only the folder exists when this is judged; new.txt does not. After the swap the same text
  // would lead to the other folder, where a careless write would create the file.
  ASSERT_TRUE(target.has_value());
  fs::rename(l.ws.path() / "dir", l.ws.path() / "dir-old");
  fs::create_symlink(l.elsewhere.path(), l.ws.path() / "dir");
  EXPECT_FALSE(OpenJudgedForWrite(ws, *target).has_value());
  EXPECT_FALSE(fs::exists(l.elsewhere.path() / "new.txt"));

  // The write lands in the folder judged, through its anchor.
  auto fresh = ResolveWorkspacePath(ws, "link_in/made/new.txt");
  ASSERT_TRUE(fresh.has_value());
  auto held = OpenJudgedForWrite(ws, *fresh);
  ASSERT_TRUE(held.has_value()) << held.error().message();
  EXPECT_EQ(held->real().string(), fresh->real);
  // "made" did not exist before, so opening for write creates the missing folder, under the real
  // "sub" and not under the link's name.
  EXPECT_TRUE(fs::is_directory(l.ws.path() / "sub/made"));
  // Writing outside is refused even with a fresh judgement, unlike the outside read above.
  EXPECT_FALSE(OpenJudgedForWrite(ws, *ResolveWorkspacePath(ws, "link_out/x.txt")).has_value());
}

}  // namespace
}  // namespace quorvane::tools
