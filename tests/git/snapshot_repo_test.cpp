// Snapshot repositories made without a git process, read and used by real git.
#include "git/snapshot_repo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/task_group.hpp"
#include "base/text.hpp"
#include "platform/env.hpp"
#include "support/fixtures.hpp"
#include "support/workspace_tree.hpp"

using namespace quorvane;
namespace fs = std::filesystem;

namespace {

// Every entry below `dir`, relative, sorted.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string Trimmed(const std::string& s) { return std::string(base::TrimSpace(s)); }

// The repository is what `git init --template=` makes with no configuration of the
// user's, whatever that configuration says (another default branch, a template folder
// with a hook, another object format asked for), and git uses it as its own.
TEST(SnapshotRepoCreation, GitReadsAndUsesItAsOneItMadeItself) {
  test::TempDir root{"qv-snapshot-create"};
  fs::path reference = root / "reference";
  {
    test::GitHome plain{""};
    fs::create_directories(reference);
    test::Git(reference, {"init", "-q", "--template="});
  }
  test::WriteBytes(root / "template" / "hooks" / "pre-commit", "#!/bin/sh\nexit 1\n", 0755);
  test::GitHome home{"[user]\n\tname = Tester\n\temail = tester@example.invalid\n[init]\n\tdefaultBranch = main\n"
                     "\ttemplateDir = " + (root / "template").string() + "\n"};
  platform::env::ScopedEnv hash("GIT_DEFAULT_HASH", "sha256");
  fs::path ws = root / "ws";
  test::WriteBytes(ws / "a.txt", "one\n");
  fs::create_directories(root / "made");
  git::SnapshotRepo repo(ws.string(), (root / "made" / ".git").string());
  ASSERT_FALSE(repo.Exists());
  ASSERT_TRUE(repo.CreateRepo({{"core.worktree", ws.string()}, {"user.name", " Snap #1; "}}));
  ASSERT_TRUE(repo.Exists());

  EXPECT_EQ(Entries(root / "made" / ".git"), Entries(reference / ".git"));
  EXPECT_EQ(test::ReadAll(root / "made" / ".git" / "HEAD"), test::ReadAll(reference / ".git" / "HEAD"));
  const std::string git_dir = "--git-dir=" + repo.GitDir();
  // Read from the files: the test's git runs with settings of its own.
  auto setting = [&](const fs::path& dir, const std::string& key) {
    return Trimmed(test::Git(ws, {"config", "--file", (dir / ".git" / "config").string(), "--get", key}));
  };
  for (const char* key : {"core.repositoryformatversion", "core.filemode", "core.bare", "core.logallrefupdates"}) {
    EXPECT_EQ(setting(root / "made", key), setting(reference, key)) << key;
  }
  EXPECT_EQ(setting(root / "made", "core.worktree"), ws.string());
  EXPECT_EQ(test::Git(ws, {"config", "--file", (root / "made" / ".git" / "config").string(), "--get", "user.name"}),
            " Snap #1; \n");
  EXPECT_EQ(Trimmed(test::Git(ws, {git_dir, "rev-parse", "--show-object-format"})), "sha1");
  EXPECT_EQ(Trimmed(test::Git(ws, {git_dir, "symbolic-ref", "HEAD"})), "refs/heads/master");

  // Used as git's own: a snapshot commits (no template hook stops it), HEAD reads from
  // the files, and git finds nothing wrong.
  ASSERT_TRUE(repo.StageAll(base::Context::Background()));
  auto c = repo.Run(base::Context::Background(), {"commit", "-q", "--no-verify", "-m", "first"});
  ASSERT_TRUE(c && c->exit) << (c ? git::OutputText(*c) : c.error().message());
  auto head = repo.HeadFromFiles();
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, Trimmed(test::Git(ws, {git_dir, "rev-parse", "HEAD"})));
  EXPECT_EQ(test::Git(ws, {git_dir, "ls-tree", "--name-only", "HEAD"}), "a.txt\n");
  test::Git(ws, {git_dir, "fsck", "--strict", "--no-progress"});
  EXPECT_FALSE(repo.Unfinished());
}

// Makers racing for the same folder all succeed and leave one whole repository and no
// half-built folder; a refused setting or a missing parent folder makes nothing.
TEST(SnapshotRepoCreation, RacingMakersLeaveOneRepositoryAndFailuresNothing) {
  test::GitHome home{""};
  test::TempDir root{"qv-snapshot-race"};
  fs::create_directories(root / "ws");
  fs::create_directories(root / "made");
  git::SnapshotRepo repo((root / "ws").string(), (root / "made" / ".git").string());
  constexpr int kMakers = 8;
  std::atomic<int> made{0};
  {
    base::TaskGroup makers("makers");
    for (int i = 0; i < kMakers; ++i) {
      makers.Spawn("maker", [&](const base::Context&) {
        if (repo.CreateRepo()) ++made;
      });
    }
    makers.Join();
  }
  EXPECT_EQ(made.load(), kMakers);
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(root / "made")) top.push_back(e.path().filename().string());
  EXPECT_EQ(top, std::vector<std::string>{".git"});
  EXPECT_EQ(Trimmed(test::Git(root / "ws", {"--git-dir=" + repo.GitDir(), "rev-parse", "--is-bare-repository"})),
            "false");

  struct Case {
    const char* name;
    fs::path git_dir;
    std::vector<std::pair<std::string, std::string>> settings;
  };
  const Case cases[] = {
      {"setting without a section", root / "refused" / ".git", {{"worktree", "x"}}},
      {"missing parent", root / "absent" / ".git", {}},
  };
  fs::create_directories(root / "refused");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    git::SnapshotRepo r((root / "ws").string(), c.git_dir.string());
    EXPECT_FALSE(r.CreateRepo(c.settings));
    EXPECT_FALSE(r.Exists());
  }
  EXPECT_TRUE(fs::is_empty(root / "refused"));
}

// The writers' lock: one holder at a time, in one process as between processes; a
// waiter gets it when the holder lets go, and one whose context ends gives up.
TEST(SnapshotRepoWriters, OneWriterAtATimeAndAWaiterGivesUpWithItsContext) {
  test::TempDir root{"qv-snapshot-writers"};
  fs::create_directories(root / "ws");
  fs::create_directories(root / "repo");
  git::SnapshotRepo repo((root / "ws").string(), (root / "repo" / ".git").string());
  auto held = repo.LockWriters(base::Context::Background());
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_TRUE(fs::exists(root / "repo" / "writers.lock"));

  auto [short_ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  auto refused = repo.LockWriters(short_ctx);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().IsContextError()) << refused.error().message();

  std::atomic<bool> got{false};
  {
    base::TaskGroup waiter("waiter");
    waiter.Spawn("writer", [&](const base::Context&) {
      auto second = repo.LockWriters(base::Context::Background());
      got = second.has_value();
    });
    held->Release();
    waiter.Join();
  }
  EXPECT_TRUE(got);
}

// A workspace whose names sort in every way a tree cares about: files beside a folder of
// a near name, a name that is not ASCII, an executable, a link, an ignored file, an empty
// folder and a repository of its own.
fs::path TrickyWorkspace(const fs::path& root) {
  fs::path ws = root / "ws";
  for (const char* name : {"a.txt", "a.b", "a-b", "a0", "a/x.txt", "a/b/c.txt", "\xc3\xa9.txt", "z/y/x/w.txt"}) {
    test::WriteBytes(ws / name, std::string(name) + "\n");
  }
  test::WriteBytes(ws / "exec.sh", "#!/bin/sh\n", 0755);
  test::WriteBytes(ws / ".gitignore", "*.log\n");
  test::WriteBytes(ws / "skip.log", "ignored\n");
  fs::create_directories(ws / "empty");
  fs::create_symlink("a.txt", ws / "link");
  test::WriteBytes(ws / "nested" / "inner.txt", "inner\n");
  test::Git(ws / "nested", {"init", "-q"});
  test::Git(ws / "nested", {"add", "."});
  test::Git(ws / "nested", {"-c", "user.name=n", "-c", "user.email=n@example.invalid", "commit", "-q", "-m", "n"});
  return ws;
}

// The first commit written without git holds the tree git itself makes of the index,
// in every index version git writes, and git takes the repository as its own: fsck
// finds nothing, the index matches HEAD, the logs hold the commit and git commits on.
TEST(SnapshotRepoFirstCommit, HoldsTheTreeGitMakesOfTheIndex) {
  test::GitHome home{""};
  test::TempDir root{"qv-snapshot-first"};
  const fs::path ws = TrickyWorkspace(root.path());
  for (const char* version : {"2", "3", "4"}) {
    SCOPED_TRACE(version);
    const fs::path made = root / (std::string("made") + version);
    fs::create_directories(made);
    git::SnapshotRepo repo(ws.string(), (made / ".git").string());
    ASSERT_TRUE(repo.CreateRepo({{"core.worktree", ws.string()}, {"index.version", version}}));
    ASSERT_TRUE(repo.StageAll(base::Context::Background()));
    const std::string git_dir = "--git-dir=" + repo.GitDir();
    const std::string tree = Trimmed(test::Git(ws, {git_dir, "write-tree"}));

    auto commit = repo.CommitFirstFromIndex("initial commit");
    ASSERT_TRUE(commit) << commit.error().message();
    EXPECT_EQ(Trimmed(test::Git(ws, {git_dir, "rev-parse", "HEAD"})), *commit);
    EXPECT_EQ(Trimmed(test::Git(ws, {git_dir, "rev-parse", "HEAD^{tree}"})), tree);
    EXPECT_EQ(repo.HeadFromFiles(), *commit);
    const std::string shown = test::Git(ws, {git_dir, "cat-file", "-p", "HEAD"});
    EXPECT_NE(shown.find("\nauthor Quorvane <checkpoints@quorvane.invalid> "), std::string::npos) << shown;
    EXPECT_TRUE(shown.ends_with("\n\ninitial commit\n")) << shown;
    EXPECT_NE(test::Git(ws, {git_dir, "ls-tree", "HEAD", "link"}).find("120000 blob"), std::string::npos);
    EXPECT_NE(test::Git(ws, {git_dir, "ls-tree", "HEAD", "nested"}).find("160000 commit"), std::string::npos);
    EXPECT_NE(test::Git(ws, {git_dir, "ls-tree", "HEAD", "exec.sh"}).find("100755 blob"), std::string::npos);
    test::Git(ws, {git_dir, "fsck", "--strict", "--no-progress"});
    test::Git(ws, {git_dir, "diff", "--cached", "--quiet"});
    EXPECT_NE(test::Git(ws, {git_dir, "reflog", "-1"}).find("commit (initial): initial commit"), std::string::npos);
    EXPECT_FALSE(repo.Unfinished());

    // Only a branch's first commit: a second call changes nothing, and git commits on.
    EXPECT_FALSE(repo.CommitFirstFromIndex("again"));
    EXPECT_EQ(repo.HeadFromFiles(), *commit);
    test::WriteBytes(ws / "a.txt", std::string("changed ") + version + "\n");
    ASSERT_TRUE(repo.StageAll(base::Context::Background()));
    auto c = repo.Run(base::Context::Background(), {"commit", "-q", "--no-verify", "-m", "next"});
    ASSERT_TRUE(c && c->exit) << (c ? git::OutputText(*c) : c.error().message());
    EXPECT_EQ(Trimmed(test::Git(ws, {git_dir, "rev-parse", "HEAD^"})), *commit);
    test::Git(ws, {git_dir, "fsck", "--strict", "--no-progress"});
  }
}

// An empty workspace gives git's empty tree; an index in a form the writer does not
// take (split, damaged) leaves the branch without a commit, for git to make.
TEST(SnapshotRepoFirstCommit, EmptyWorkspaceAndIndexesItLeavesToGit) {
  test::GitHome home{""};
  test::TempDir root{"qv-snapshot-first-edge"};
  fs::create_directories(root / "empty-ws");
  fs::create_directories(root / "e");
  git::SnapshotRepo empty((root / "empty-ws").string(), (root / "e" / ".git").string());
  ASSERT_TRUE(empty.CreateRepo({{"core.worktree", (root / "empty-ws").string()}}));
  ASSERT_TRUE(empty.StageAll(base::Context::Background()));
  auto commit = empty.CommitFirstFromIndex("initial commit");
  ASSERT_TRUE(commit) << commit.error().message();
  EXPECT_EQ(Trimmed(test::Git(root / "empty-ws", {"--git-dir=" + empty.GitDir(), "rev-parse", "HEAD^{tree}"})),
            "4b825dc642cb6eb9a060e54bf8d69288fbee4904");

  test::WriteBytes(root / "ws" / "a.txt", "one\n");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;
    std::string index;  // written over the index git made, when not empty
  };
  const Case cases[] = {
      {"split index", {{"core.splitIndex", "true"}}, ""},
      {"damaged index", {}, "DIRC\0\0\0\2junk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path made = root / c.name;
    fs::create_directories(made);
    git::SnapshotRepo repo((root / "ws").string(), (made / ".git").string());
    auto settings = c.settings;
    settings.emplace_back("core.worktree", (root / "ws").string());
    ASSERT_TRUE(repo.CreateRepo(settings));
    ASSERT_TRUE(repo.StageAll(base::Context::Background()));
    if (!c.index.empty()) test::WriteBytes(made / ".git" / "index", std::string(c.index.data(), 15));
    EXPECT_FALSE(repo.CommitFirstFromIndex("initial commit"));
    EXPECT_TRUE(repo.Unfinished());
    EXPECT_FALSE(repo.HeadFromFiles());
  }
}

}  // namespace
