// The git context block on real repositories.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "agent/git_context.hpp"
#include "base/text.hpp"
#include "support/fixtures.hpp"
#include "support/workspace_tree.hpp"

namespace quorvane::agent {
namespace {

using testing::HasSubstr;
using testing::Not;
namespace fs = std::filesystem;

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


// The status lines name paths exactly as git's own short status does, quoting and all,
// with core.quotePath on and off.
TEST(GitContext, StatusLinesAreGitsShortStatus) {
  for (const char* quote : {"true", "false"}) {
    SCOPED_TRACE(std::string("core.quotePath ") + quote);
    Repo r;
    test::Git(r.ws.path(), {"config", "core.quotePath", quote});
    for (const char* name : {"plain.txt", "sp ace.txt", "quo\"te.txt", "back\\slash.txt", "\xC3\xA9t\xC3\xA9.txt",
                             "tab\tname.txt", "dir/inner.txt"}) {
      r.ws.Write(name, "x\n");
    }
    r.ws.Write("base.txt", "changed\n");
    test::Git(r.ws.path(), {"mv", "base.txt", "moved.txt"});
    r.ws.Write("moved.txt", "changed again\n");
    const std::string block = r.Block();
    std::string want = test::Git(r.ws.path(), {"status", "--short"});
    EXPECT_THAT(block, HasSubstr("- Status (Short):\n" + want)) << "git says:\n" << want;
  }
}

// A request while nothing changed runs no git; each kind of change is seen at the next
// request (a file written, a file made, the index, HEAD's branch, git's exclude file, the
// user's git configuration, the rules), and only then is the block gathered again.
TEST(GitContext, TheBlockIsKeptUntilSomethingItShowsCanHaveChanged) {
  Repo r;
  git::Manager m(r.ws.path().string());
  GitContextGatherer g(&m, {});
  const auto ctx = base::Context::Background();
  ASSERT_EQ(g.Block(ctx, "rules-1"), std::string(kHeader) + "- Status: Working tree is clean.\n");
  ASSERT_EQ(g.Gathered(), 1u);
  struct Step {
    std::string name;
    std::function<void()> change;
    std::string shown;      // the block holds it after the change
    std::string gone = {};  // and no longer holds it
    std::string rules = "rules-1";
  };
  const fs::path config = r.home.path() / ".gitconfig";
  const std::vector<Step> steps = {
      {"a tracked file written", [&] { r.ws.Write("base.txt", "base\nmore-1\n"); }, " M base.txt\n"},
      {"a second one", [&] { r.ws.Write("second.txt", "s\n"); }, "?? second.txt\n"},
      {"the index", [&] { test::Git(r.ws.path(), {"add", "second.txt"}); }, "A  second.txt\n", "?? second.txt"},
      {"the staged file changed again", [&] { r.ws.Write("second.txt", "s\nt\n"); }, "AM second.txt\n"},
      {"a commit (HEAD's branch)",
       [&] { test::Git(r.ws.path(), {"commit", "-qm", "second"}); }, " M second.txt\n", "AM second.txt"},
      {"git's exclude file",
       [&] {
         r.ws.Write("later.log", "x\n");
         ASSERT_TRUE(r.Block().find("later.log") != std::string::npos);
         std::ofstream(r.ws.path() / ".git" / "info" / "exclude", std::ios::app) << "*.log\n";
       },
       " M base.txt\n", "later.log"},
      {"the user's git configuration",
       [&] {
         r.ws.Write("\xC3\xA9.txt", "x\n");
         std::ofstream(config, std::ios::app) << "[core]\n\tquotePath = false\n";
       },
       "?? \xC3\xA9.txt\n"},
      {"the rules", [] {}, " M base.txt\n", "", "rules-2"},
  };
  std::string rules = "rules-1";
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const uint64_t before = g.Gathered();
    step.change();
    const std::string block = g.Block(ctx, step.rules);
    EXPECT_EQ(g.Gathered(), before + 1);
    EXPECT_THAT(block, HasSubstr(step.shown));
    if (!step.gone.empty()) EXPECT_THAT(block, Not(HasSubstr(step.gone)));
    // The same as a block gathered from nothing.
    EXPECT_EQ(block, BuildGitContext(&m));
    // Asked again at once: kept.
    EXPECT_EQ(g.Block(ctx, step.rules), block);
    EXPECT_EQ(g.Gathered(), before + 1);
  }
  // An untracked file named on its own, written again: the block cannot have changed.
  const uint64_t before = g.Gathered();
  r.ws.Write("second-untracked.txt", "a\n");
  const std::string block = g.Block(ctx, "rules-2");
  EXPECT_EQ(g.Gathered(), before + 1);
  r.ws.Write("second-untracked.txt", "b\n");
  EXPECT_EQ(g.Block(ctx, "rules-2"), block);
  EXPECT_EQ(g.Gathered(), before + 1);
}

}  // namespace
}  // namespace quorvane::agent
