// The git context block on real repositories.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/git_context.hpp"
#include "base/text.hpp"
#include "support/fixtures.hpp"
#include "support/workspace_tree.hpp"

namespace quorvane::agent {
namespace {

using testing::HasSubstr;
using testing::Not;

constexpr const char* kHeader =
    "\n\n### 📜 GIT CONTEXT (Current Workspace State)\nThis is a snapshot of your current working directory in Git.\n";

struct Repo {
  test::TempHome home;
  test::TempWorkspace ws;
  explicit Repo(bool init = true) {
    if (!init) return;
    test::Git(ws.path(), {"init", "-q"});
    test::Git(ws.path(), {"config", "user.email", "t@example.invalid"});
    test::Git(ws.path(), {"config", "user.name", "t"});
    ws.Write("base.txt", "base\n");
    test::Git(ws.path(), {"add", "."});
    test::Git(ws.path(), {"commit", "-qm", "base"});
  }
  std::string Block() {
    git::Manager m(ws.path().string());
    return BuildGitContext(&m);
  }
};

TEST(GitContext, NoRepositoryAndCleanTree) {
  Repo none(false);
  EXPECT_EQ(none.Block(), "");
  EXPECT_EQ(BuildGitContext(nullptr), "");
  Repo clean;
  EXPECT_EQ(clean.Block(), std::string(kHeader) + "- Status: Working tree is clean.\n");
}

TEST(GitContext, StatusLinesStopAtTwenty) {
  for (int n : {20, 25}) {
    SCOPED_TRACE(n);
    Repo r;
    for (int i = 0; i < n; ++i) r.ws.Write("new" + std::to_string(100 + i) + ".txt", "x\n");
    auto block = r.Block();
    EXPECT_TRUE(block.starts_with(std::string(kHeader) + "- Status (Short):\n"));
    const auto status_part = block.substr(0, block.find("- Changes Preview"));
    size_t lines = 0;
    for (const auto& l : base::Split(status_part, "\n")) lines += l.starts_with("?? ") ? 1 : 0;
    EXPECT_EQ(lines, 20u);
    if (n > 20) {
      EXPECT_THAT(block, HasSubstr("new119.txt\n... (more changes hidden)\n"));
      EXPECT_THAT(block, Not(HasSubstr("new120.txt")));
    } else {
      EXPECT_THAT(block, Not(HasSubstr("more changes hidden")));
    }
  }
}

TEST(GitContext, ALongDiffIsCutOnACharacterBoundary) {
  Repo r;
  // A change to a tracked file whose diff is far above the preview size, in two-byte letters.
  // The padding is chosen so that the preview limit falls inside a letter.
  git::Manager m(r.ws.path().string());
  bool mid_letter = false;
  for (int pad = 0; pad < 4 && !mid_letter; ++pad) {
    std::string text(static_cast<size_t>(pad), 'p');
    for (int i = 0; i < 120; ++i) text += "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\n";
    r.ws.Write("base.txt", text);
    auto diff = m.Diff();
    ASSERT_TRUE(diff.has_value());
    ASSERT_GT(diff->size(), kGitContextDiffBytes + 1);
    mid_letter = (static_cast<unsigned char>((*diff)[kGitContextDiffBytes]) & 0xC0) == 0x80;
  }
  ASSERT_TRUE(mid_letter);
  auto block = r.Block();
  const std::string marker = "- Changes Preview (Truncated):\n";
  auto at = block.find(marker);
  ASSERT_NE(at, std::string::npos);
  const std::string tail = "\n... (diff truncated for brevity)\n";
  ASSERT_TRUE(block.ends_with(tail));
  const std::string preview = block.substr(at + marker.size(), block.size() - at - marker.size() - tail.size());
  EXPECT_LE(preview.size(), kGitContextDiffBytes);
  EXPECT_EQ(preview.size(), kGitContextDiffBytes - 1);
  EXPECT_TRUE(base::ValidUTF8(preview));
  EXPECT_TRUE(preview.starts_with("=== Staged ===\n"));
}

// A workspace inside a larger repository: what changed above it (staged or not, tracked
// or new) is outside the workspace and never shown; its own changes are.
TEST(GitContext, PathsAboveTheWorkspaceAreLeftOut) {
  Repo r;
  r.ws.Write("app/a.txt", "a\n");
  r.ws.Write(".env", "X=1\n");
  r.ws.Write("deploy/prod.yaml", "db: one\n");
  test::Git(r.ws.path(), {"add", "."});
  test::Git(r.ws.path(), {"commit", "-qm", "more"});
  r.ws.Write(".env", "X=ABOVE-SECRET-1\n");
  r.ws.Write("deploy/prod.yaml", "db: ABOVE-SECRET-2\n");
  r.ws.Write("deploy/new.yaml", "ABOVE-SECRET-3\n");
  r.ws.Write("staged.txt", "ABOVE-SECRET-4\n");
  test::Git(r.ws.path(), {"add", "staged.txt"});
  r.ws.Write("app/a.txt", "INSIDE-CHANGE\n");
  git::Manager m((r.ws.path() / "app").string());
  const std::string block = BuildGitContext(&m);
  EXPECT_THAT(block, HasSubstr("INSIDE-CHANGE"));
  for (const char* secret : {"ABOVE-SECRET-1", "ABOVE-SECRET-2", "ABOVE-SECRET-3", "ABOVE-SECRET-4", "prod.yaml",
                             ".env", "staged.txt"}) {
    EXPECT_THAT(block, Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace quorvane::agent
