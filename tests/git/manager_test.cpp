// The git runner for the user's repository, against real git in temporary folders.
#include "git/manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "git/runner.hpp"
#include "platform/env.hpp"
#include "support/fixtures.hpp"
#include "support/workspace_tree.hpp"

using namespace quorvane;
using quorvane::git::Manager;
namespace fs = std::filesystem;

namespace {

// Gives each test a home with an identity, an empty folder and a Manager on that folder. Members
// are built in the order written, so the home is in place before git first runs and m_ can take
// its path from ws_; moving m_ above ws_ would read a member not yet built. The folder starts as
// no repository, and tests make one through InitRepo or git init.
class GitRunner : public ::testing::Test {
 protected:
  test::GitHome home_{"[user]\n\tname = Tester\n\temail = tester@example.invalid\n[init]\n\tdefaultBranch = main\n"};
  test::TempDir ws_{"qv-repo"};
  Manager m_{ws_.path().string()};

  // Leaves one commit holding a.txt with "one\n" and nothing pending. The diff tests count on that
  // content: writing "two\n" afterwards must show as a changed line.
  void InitRepo() {
    test::Git(ws_.path(), {"init", "-q"});
    ws_.Write("a.txt", "one\n");
    test::Git(ws_.path(), {"add", "."});
    test::Git(ws_.path(), {"commit", "-q", "-m", "first"});
  }
};

TEST_F(GitRunner, RepositoryAndHeadChecks) {
  EXPECT_FALSE(m_.IsRepo());
  EXPECT_FALSE(m_.HasValidHead());
  test::Git(ws_.path(), {"init", "-q"});
  EXPECT_TRUE(m_.IsRepo());
  // After init, HEAD names a branch that has no commit yet, so the folder is a repository while
  // its HEAD is still not valid. The first commit below is what changes the answer.
  EXPECT_FALSE(m_.HasValidHead());
  ws_.Write("a.txt", "one\n");
  ASSERT_TRUE(m_.StageAll());
  ASSERT_TRUE(m_.Commit("first"));
  EXPECT_TRUE(m_.HasValidHead());
  auto st = m_.Status();
  ASSERT_TRUE(st);
  // A clean tree is a success holding an empty string, not an error.
  EXPECT_EQ(*st, "");
}

// The check that spares a git process outside any repository answers "none" only
// where git finds none, also through a link into a repository and a worktree's ".git"
// file.
TEST(GitRepositoryCheck, NoRepositoryOnlyWhereGitFindsNone) {
  test::GitHome home{"[user]\n\tname = Tester\n\temail = tester@example.invalid\n"};
  // The temporary folder must not lie inside a repository itself, or the "plain" case would no
  // longer expect true.
  test::TempDir root{"qv-repo-check"};
  fs::create_directories(root / "plain" / "deep");
  fs::create_directories(root / "repo" / "sub");
  test::Git(root / "repo", {"init", "-q"});
  fs::create_directories(root / "linked");
  // Going up the path as written, from linked/to-sub to linked to the root, meets no repository.
  // The one that holds the folder shows once the link is followed to repo/sub.
  fs::create_directory_symlink(root / "repo" / "sub", root / "linked" / "to-sub");
  root.Write("gitfile/.git", "gitdir: " + (root / "repo" / ".git").string() + "\n");
  fs::create_directories(root / "gitfile" / "sub");
  fs::create_directories(root / "bare.git");
  // A bare repository has no ".git" entry, so a folder inside it has to be recognised by what the
  // repository folder itself contains.
  test::Git(root / "bare.git", {"init", "-q", "--bare"});
  fs::create_directories(root / "bare.git" / "inside");

  struct Case {
    fs::path dir;
    bool none;
  } cases[] = {
      {root / "plain" / "deep", true},   {root / "repo" / "sub", false},    {root / "linked" / "to-sub", false},
      {root / "gitfile" / "sub", false}, {root / "bare.git" / "inside", false},
      {root / "missing", false},  // unreadable: git decides
  };
  for (const auto& c : cases) {
    EXPECT_EQ(git::detail::NoRepositoryCanHold(c.dir.string()), c.none) << c.dir;
    // Where the check says none, git agrees.
    if (c.none) { EXPECT_FALSE(Manager(c.dir.string()).IsRepo()) << c.dir; }
  }
  EXPECT_TRUE(Manager((root / "linked" / "to-sub").string()).IsRepo());
  {
    // GIT_DIR points git at a repository wherever it is started, so the folder that gave true
    // above must now give false. The inner block ends the setting with the test's last check.
    test::ScopedEnv git_dir{"GIT_DIR", (root / "repo" / ".git").string()};
    EXPECT_FALSE(git::detail::NoRepositoryCanHold((root / "plain" / "deep").string()));
  }
}

TEST_F(GitRunner, DiffSections) {
  InitRepo();
  auto clean = m_.Diff();
  ASSERT_TRUE(clean);
  // With no change at all the section headings are left out too, so a caller can test for an empty
  // string.
  EXPECT_EQ(*clean, "");

  ws_.Write("a.txt", "two\n");
  auto unstaged = m_.Diff();
  ASSERT_TRUE(unstaged);
  // Both headings appear as soon as one section has content: the staged heading and its newline,
  // an empty body, then the two newlines that come before the unstaged heading.
  EXPECT_TRUE(base::StartsWith(*unstaged, "=== Staged ===\n\n\n=== Unstaged ===\ndiff --git a/a.txt b/a.txt"))
      << *unstaged;

  // Stages "two" over the committed "one"; the write of "three" then differs from the index. Each
  // section so has its own added line, and the text is split at the second heading to check that
  // neither lands in the other.
  ASSERT_TRUE(m_.StageAll());
  ws_.Write("a.txt", "three\n");
  auto both = m_.Diff();
  ASSERT_TRUE(both);
  auto unstaged_at = both->find("\n\n=== Unstaged ===\n");
  ASSERT_NE(unstaged_at, std::string::npos);
  EXPECT_NE(both->substr(0, unstaged_at).find("+two"), std::string::npos);
  EXPECT_NE(both->substr(unstaged_at).find("+three"), std::string::npos);
}

// The paths a status names, from the top folder (the workspace a folder below it), and
// the status and diff without some of them, whatever characters their names hold.
TEST_F(GitRunner, ChangedPathsAndAStatusAndDiffWithoutSome) {
  InitRepo();
  ws_.Write("app/keys.txt", "KEY-1\n");
  // Read as a pattern, this name would match names such as "odd x1.txt" but not itself, since [x]
  // stands for a plain x. Leaving the file out works only if the path is taken literally.
  ws_.Write("app/odd [x]*.txt", "ODD-1\n");
  ws_.Write("app/old.txt", "o\n");
  test::Git(ws_.path(), {"add", "."});
  test::Git(ws_.path(), {"commit", "-q", "-m", "second"});
  ws_.Write("app/keys.txt", "KEY-2\n");
  ws_.Write("app/odd [x]*.txt", "ODD-2\n");
  ws_.Write("a.txt", "two\n");
  ws_.Write("app/new/n.txt", "n\n");
  // A staged rename names two paths, and both the old and the new one are expected in the list.
  test::Git(ws_.path(), {"mv", "app/old.txt", "app/renamed.txt"});

  Manager app((ws_.path() / "app").string());
  auto changed = app.ChangedPaths();
  ASSERT_TRUE(changed) << changed.error().message();
  std::vector<std::string> sorted = *changed;
  std::sort(sorted.begin(), sorted.end());
  // Paths count from the top folder although the Manager sits in app, so a.txt above it is listed
  // too. The untracked folder appears once as "app/new", without a closing slash and without the
  // file in it.
  EXPECT_EQ(sorted, (std::vector<std::string>{"a.txt", "app/keys.txt", "app/new", "app/odd [x]*.txt",
                                              "app/old.txt", "app/renamed.txt"}));
  auto top = app.TopLevel();
  ASSERT_TRUE(top);
  EXPECT_EQ(fs::canonical(*top), fs::canonical(ws_.path()));

  // These are in the form ChangedPaths returns, from the top folder, not from app where the
  // commands run.
  const std::vector<std::string> without = {"app/keys.txt", "app/odd [x]*.txt", "app/new"};
  auto status = app.Status(base::Context::Background(), without);
  auto diff = app.Diff(base::Context::Background(), without);
  ASSERT_TRUE(status && diff);
  // Looks for parts of the names and of the contents, so neither a heading nor a changed line of a
  // left-out file may remain.
  for (const char* hidden : {"keys", "odd", "new", "KEY-", "ODD-"}) {
    EXPECT_EQ(status->find(hidden), std::string::npos) << hidden << " in\n" << *status;
    EXPECT_EQ(diff->find(hidden), std::string::npos) << hidden << " in\n" << *diff;
  }
  EXPECT_NE(status->find("a.txt"), std::string::npos) << *status;
  EXPECT_NE(diff->find("+two"), std::string::npos) << *diff;
  // Nothing left out: the plain status shows every change.
  auto plain = app.Status();
  ASSERT_TRUE(plain);
  EXPECT_NE(plain->find("keys.txt"), std::string::npos) << *plain;
}

TEST_F(GitRunner, FailuresNameTheSubCommandAndCarryGitsOutput) {
  InitRepo();
  auto st = m_.Commit("nothing changed");
  ASSERT_FALSE(st);
  // Git exits with 1 when there is nothing to commit and prints the reason as ordinary output, so
  // the message has to carry that output for the reason to be seen.
  EXPECT_TRUE(base::StartsWith(st.error().message(), "git commit failed: exit status 1\nOutput: ")) << st.error().message();
  EXPECT_NE(st.error().message().find("nothing to commit"), std::string::npos);

  Manager nowhere((ws_ / "missing").string());
  auto s2 = nowhere.Status();
  ASSERT_FALSE(s2);
  EXPECT_TRUE(base::StartsWith(s2.error().message(), "git status failed: ")) << s2.error().message();
}

TEST_F(GitRunner, WorktreesAreCreatedAndRemoved) {
  InitRepo();
  test::TempDir trees("qv-trees");
  const fs::path wt = trees / "w1";
  ASSERT_TRUE(m_.CreateWorktree(wt.string(), {"-b", "worker-1"}));
  EXPECT_EQ(trees.Read("w1/a.txt"), "one\n");
  EXPECT_EQ(base::TrimSpace(test::Git(wt, {"rev-parse", "--abbrev-ref", "HEAD"})), "worker-1");
  // The branch name is new, so what gets this call refused is the folder, which the first worktree
  // already occupies.
  EXPECT_FALSE(m_.CreateWorktree(wt.string(), {"-b", "worker-2"}));
  ASSERT_TRUE(m_.RemoveWorktree(wt.string()));
  EXPECT_FALSE(fs::exists(wt));
  // An option-like path never reaches git as an option.
  EXPECT_FALSE(m_.CreateWorktree("--detach", {}));
  EXPECT_FALSE(m_.RemoveWorktree("-f"));
}

TEST_F(GitRunner, SyncCopiesEveryDirtyPathIntoTheWorktree) {
  test::Git(ws_.path(), {"init", "-q"});
  ws_.Write("keep.txt", "keep\n");
  ws_.Write("old name.txt", "a file long enough to be recognised when it is renamed\n");
  ws_.Write("gone.txt", "gone\n");
  ws_.Write("edit.txt", "v1\n");
  test::Git(ws_.path(), {"add", "."});
  test::Git(ws_.path(), {"commit", "-q", "-m", "base"});
  test::TempDir trees("qv-trees");
  const fs::path wt = trees / "w";
  // Made before the edits below, so the worktree starts from the commit and each later difference
  // has to arrive through the sync.
  ASSERT_TRUE(m_.CreateWorktree(wt.string(), {"-b", "worker-x"}));

  test::Git(ws_.path(), {"mv", "old name.txt", "new name.txt"});
  fs::remove(ws_ / "gone.txt");
  test::WriteBytes(ws_ / "edit.txt", "v2\n", 0755);
  // A newline in a name would split a status read line by line into two false paths.
  ws_.Write("line\nbreak.txt", "nl\n");
  ws_.Write("fresh/sub/f.txt", "f\n");
  // Repository data at two depths of an untracked folder: the files around it must be copied, the
  // ".git" folders must not.
  ws_.Write("fresh/.git/HEAD", "ref: refs/heads/main\n");
  ws_.Write("fresh/sub/.git/config", "x\n");
  fs::create_symlink("keep.txt", ws_ / "link");

  auto st = m_.SyncDirtyFilesToWorktree(wt.string());
  ASSERT_TRUE(st) << st.error().message();
  // The source is read without its three ".git" folders, the worktree without just its top one. A
  // nested ".git" copied by mistake would therefore show as a difference.
  auto want = test::ReadManifest(ws_.path(), {".git", "fresh/.git", "fresh/sub/.git"});
  auto got = test::ReadManifest(wt, {".git"});
  EXPECT_EQ(test::ManifestDiff(want, got), "");
  EXPECT_FALSE(fs::exists(wt / "fresh" / ".git"));
  EXPECT_TRUE(fs::is_symlink(wt / "link"));
}

TEST(GitEnvironment, SanitisedEnvironmentDropsOnlyRepositoryVariables) {
  platform::env::ScopedEnv env;
  // Each listed variable is set first, so its absence afterwards shows that it was removed.
  for (const auto& name : git::SanitizedEnvironNames()) env.Set(name, "/somewhere");
  env.Set("GIT_AUTHOR_NAME", "Kept");
  // Begins with GIT_DIR but is another variable: names must be compared whole, not by their
  // beginning.
  env.Set("GIT_DIRX", "kept too");
  auto vars = git::SanitizedEnviron();
  for (const auto& name : git::SanitizedEnvironNames()) {
    for (const auto& v : vars) EXPECT_FALSE(base::StartsWith(v, name + "=")) << v;
  }
  EXPECT_NE(std::find(vars.begin(), vars.end(), "GIT_AUTHOR_NAME=Kept"), vars.end());
  EXPECT_NE(std::find(vars.begin(), vars.end(), "GIT_DIRX=kept too"), vars.end());
}

}  // namespace
