// Snapshot repositories made without a git process, read and used by real git.
#include "git/snapshot_repo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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

}  // namespace
