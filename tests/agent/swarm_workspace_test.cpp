// The folders swarm workers run in, against real git in temporary folders: a worktree
// of a repository with a commit, a snapshot of a folder without one, and the shared
// workspace with the reason when no copy can be made.
#include "agent/swarm_workspace.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "support/fixtures.hpp"
#include "support/workspace_tree.hpp"

namespace quorvane::agent {
namespace {

namespace fs = std::filesystem;

// Git refuses to commit without a user name and email, so the tests supply both here. The fixed
// default branch keeps git init from depending on the machine's own setting.
constexpr std::string_view kGitConfig =
    "[user]\n\tname = Tester\n\temail = tester@example.invalid\n[init]\n\tdefaultBranch = main\n";

// Lists one level, dot entries included, in whatever order the file system gives. Comparing the
// result with a literal is therefore reliable just for an empty folder or a single entry; use Tree
// when several names are expected.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// Folders are listed as well as files, so "src/main.go" also brings in "src". A symbolic link
// would be listed under its own name, but the walk does not descend through a link to a folder.
// The set makes the comparison independent of the walk's order.
std::set<std::string> Tree(const fs::path& root) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    out.insert(fs::relative(it->path(), root).string());
  }
  return out;
}

// Reads the entry itself, not a link's target, and masks off the setuid, setgid and sticky bits. A
// result equal to owner_all thus means exactly 0700: no access for group or others.
fs::perms Mode(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::all; }

// Members are built in the order they are declared, and that order matters: the git home comes
// before the git manager, and folders_ takes git_, ws_ and temp_, so it must stay last. Copies go
// into temp_, apart from the workspace, which lets an empty temp_ show that a copy was cleaned up.
class WorkerFolders : public ::testing::Test {
 protected:
  test::GitHome home_{std::string(kGitConfig)};
  test::TempDir ws_{"qv-swarm-ws"};
  test::TempDir temp_{"qv-swarm-tmp"};
  git::Manager git_{ws_.path().string()};
  WorkerWorkspaces folders_{git_, ws_.path().string(), temp_.path()};
};

TEST_F(WorkerFolders, AWorktreeSeesTheDirtyStateAndGoesWhileItsBranchStays) {
  test::Git(ws_.path(), {"init", "-q"});
  ws_.Write("a.txt", "committed\n");
  test::Git(ws_.path(), {"add", "."});
  test::Git(ws_.path(), {"commit", "-q", "-m", "base"});
  // Made after the commit, these two writes give one modified tracked file and one untracked file.
  // A plain checkout of HEAD would show "committed" and have no new folder, so the later reads
  // prove the uncommitted state was carried over.
  ws_.Write("a.txt", "edited, not committed\n");
  ws_.Write("new/untracked.txt", "untracked\n");

  const WorkerFolder f = folders_.Prepare(base::Context::Background(), "agent-0a1b2c3d");
  // This must stop the test on failure: in a shared folder, f.path would be the workspace and the
  // writes below would change it.
  ASSERT_TRUE(f.isolated && f.worktree) << f.path << " " << f.shared_reason;
  EXPECT_EQ(fs::path(f.path).parent_path(), temp_.path());
  EXPECT_TRUE(fs::path(f.path).filename().string().starts_with("quorvane-worktree-agent-0a1b2c3d-")) << f.path;
  EXPECT_EQ(Mode(f.path), fs::perms::owner_all);
  EXPECT_EQ(test::ReadAll(fs::path(f.path) / "a.txt"), "edited, not committed\n");
  EXPECT_EQ(test::ReadAll(fs::path(f.path) / "new/untracked.txt"), "untracked\n");
  // Git prints the bare word HEAD here when no branch is checked out, so this also proves the
  // worktree is not detached.
  EXPECT_EQ(base::TrimSpace(test::Git(f.path, {"rev-parse", "--abbrev-ref", "HEAD"})), "worker-agent-0a1b2c3d");

  // A worker writes in its tree; the workspace does not change, the branch keeps the
  // worker's changes as one commit above the workspace's uncommitted state, and the
  // note names both the branch and the files.
  test::WriteBytes(fs::path(f.path) / "a.txt", "the worker's change\n");
  test::WriteBytes(fs::path(f.path) / "sub/b.txt", "a new file\n");
  // Three files are written, but the note and the branch's file list name just a.txt and
  // sub/b.txt: what lies under .quorvane is not part of the worker's result.
  test::WriteBytes(fs::path(f.path) / ".quorvane/state.json", "{}\n");
  EXPECT_EQ(folders_.Release("agent-0a1b2c3d", f),
            "Changes committed on branch worker-agent-0a1b2c3d: a.txt, sub/b.txt");
  EXPECT_FALSE(fs::exists(f.path));
  EXPECT_TRUE(Entries(temp_.path()).empty());
  EXPECT_EQ(ws_.Read("a.txt"), "edited, not committed\n");
  EXPECT_FALSE(fs::exists(ws_.path() / "sub"));
  // Git puts a plus sign before a branch that is checked out in another worktree. The bare name
  // after trimming shows the branch is no longer held by one.
  EXPECT_EQ(base::TrimSpace(test::Git(ws_.path(), {"branch", "--list", "worker-agent-0a1b2c3d"})),
            "worker-agent-0a1b2c3d");
  EXPECT_EQ(test::Git(ws_.path(), {"show", "worker-agent-0a1b2c3d:a.txt"}), "the worker's change\n");
  EXPECT_EQ(test::Git(ws_.path(), {"show", "worker-agent-0a1b2c3d:sub/b.txt"}), "a new file\n");
  // The commit below the tip holds the user's edit and untracked file, so comparing the tip with
  // it yields the worker's changes alone.
  EXPECT_EQ(test::Git(ws_.path(), {"show", "worker-agent-0a1b2c3d~1:a.txt"}), "edited, not committed\n");
  EXPECT_EQ(test::Git(ws_.path(), {"show", "worker-agent-0a1b2c3d~1:new/untracked.txt"}), "untracked\n");
  EXPECT_EQ(base::TrimSpace(test::Git(ws_.path(), {"ls-tree", "-r", "--name-only", "worker-agent-0a1b2c3d"})),
            "a.txt\nnew/untracked.txt\nsub/b.txt");
  // Each record starts with "worktree ", so splitting gives an empty first piece plus one piece
  // per worktree. One worktree makes 2 pieces; a registration left behind would make 3.
  const std::string trees = test::Git(ws_.path(), {"worktree", "list", "--porcelain"});
  EXPECT_EQ(base::Split(trees, "worktree ").size(), 2u) << trees;  // the workspace alone

  // The same id again: the branch exists, so git refuses the worktree and the worker
  // gets a snapshot; the folder git could not fill is gone.
  const WorkerFolder again = folders_.Prepare(base::Context::Background(), "agent-0a1b2c3d");
  ASSERT_TRUE(again.isolated);
  EXPECT_FALSE(again.worktree);
  EXPECT_EQ(Entries(temp_.path()), std::vector<std::string>{fs::path(again.path).filename().string()});
  EXPECT_TRUE(fs::path(again.path).filename().string().starts_with("quorvane-snapshot-agent-0a1b2c3d-"));
  // The snapshot is taken from the workspace, not from the existing branch, whose a.txt holds the
  // first worker's change.
  EXPECT_EQ(test::ReadAll(fs::path(again.path) / "a.txt"), "edited, not committed\n");
  EXPECT_EQ(folders_.Release("agent-0a1b2c3d", again), "");  // no change, nothing to say
  EXPECT_TRUE(Entries(temp_.path()).empty());
}

TEST_F(WorkerFolders, ASnapshotsChangesComeBackUnlessTheWorkspaceChangedThemMeanwhile) {
  // No repository is set up here, so Prepare takes a snapshot. The files must exist before that
  // call, because their state at that moment decides later which side changed what.
  ws_.Write("a.txt", "one\n");
  ws_.Write("b.txt", "two\n");
  ws_.Write("c.txt", "three\n");
  ws_.Write("d.txt", "four\n");
  ws_.Write("e.txt", "five\n");
  const WorkerFolder f = folders_.Prepare(base::Context::Background(), "agent-5a5a5a5a");
  ASSERT_TRUE(f.isolated && !f.worktree) << f.shared_reason;
  const fs::path copy(f.path);
  test::WriteBytes(copy / "a.txt", "one, by the worker\n");      // changed
  test::WriteBytes(copy / "dir/n.txt", "new\n");                 // new
  fs::remove(copy / "c.txt");                                     // removed
  test::WriteBytes(copy / "b.txt", "two, by the worker\n");      // the user changes it too
  ws_.Write("b.txt", "two, by the user\n");
  // A deletion meets an edit: the worker's removal is not applied, and the user's new text
  // survives.
  fs::remove(copy / "e.txt");                                     // the user changes it too
  ws_.Write("e.txt", "five, by the user\n");
  test::WriteBytes(copy / "d.txt", "four, by the worker\n");     // a folder stands there now
  // The file has to go first, since a folder cannot be created where a regular file stands.
  fs::remove(ws_.path() / "d.txt");
  fs::create_directories(ws_.path() / "d.txt");
  test::WriteBytes(copy / "node_modules/x.js", "x\n");           // never brought back
  test::TempDir elsewhere{"qv-swarm-elsewhere"};                  // the user's folder outside
  // The link is made after the snapshot, so the copy has no "out" and the next write creates an
  // ordinary folder there. Bringing out/n.txt back by path alone would put it in elsewhere.
  fs::create_directory_symlink(elsewhere.path(), ws_.path() / "out");
  test::WriteBytes(copy / "out/n.txt", "new\n");                 // never written through the link

  // In the expected note, e.txt follows out/n.txt because refused deletions are listed after
  // refused writes. node_modules/x.js appears in no list at all.
  const std::string note = folders_.Release("agent-5a5a5a5a", f);
  EXPECT_EQ(note, "Changes copied into the workspace: a.txt, dir/n.txt\nRemoved from the workspace: c.txt\n"
                  "Not copied, the workspace's own file changed meanwhile: b.txt, d.txt, out/n.txt, e.txt (the "
                  "worker's versions stay in " + f.path + ")");
  EXPECT_FALSE(fs::exists(elsewhere.path() / "n.txt"));
  EXPECT_EQ(ws_.Read("a.txt"), "one, by the worker\n");
  EXPECT_EQ(ws_.Read("dir/n.txt"), "new\n");
  EXPECT_FALSE(fs::exists(ws_.path() / "c.txt"));
  EXPECT_EQ(ws_.Read("b.txt"), "two, by the user\n");
  EXPECT_EQ(ws_.Read("e.txt"), "five, by the user\n");
  EXPECT_TRUE(fs::is_directory(ws_.path() / "d.txt"));
  EXPECT_FALSE(fs::exists(ws_.path() / "node_modules"));
  // The copy stays with the versions the workspace could not take.
  EXPECT_EQ(test::ReadAll(copy / "b.txt"), "two, by the worker\n");
  fs::remove_all(copy);
}

TEST_F(WorkerFolders, AFolderWithoutACommitGetsAPrivateSnapshot) {
  enum class Kind { kPlain, kNoCommit, kBelowTop };
  const std::pair<Kind, const char*> cases[] = {{Kind::kPlain, "plain folder"},
                                                {Kind::kNoCommit, "repository without a commit"},
                                                {Kind::kBelowTop, "folder below a repository's top"}};
  for (auto [kind, name] : cases) {
    SCOPED_TRACE(name);
    // Each case has its own workspace but shares temp_, so every pass must leave temp_ empty for
    // the next.
    test::TempDir repo("qv-swarm-plain");
    if (kind != Kind::kPlain) test::Git(repo.path(), {"init", "-q"});
    // Here a commit does exist, but the workspace is a subfolder of the repository. A worktree
    // would check out the whole repository, top.txt included, so a snapshot is expected.
    if (kind == Kind::kBelowTop) {
      repo.Write("top.txt", "top\n");
      test::Git(repo.path(), {"add", "."});
      test::Git(repo.path(), {"commit", "-q", "-m", "base"});
    }
    const fs::path ws = kind == Kind::kBelowTop ? repo.path() / "app" : repo.path();
    test::WriteBytes(ws / "src/main.go", "package main\n");
    // The name "build" is skipped for folders, not for files: this file is copied while src/build
    // is left out with its contents.
    test::WriteBytes(ws / "build", "a file named build\n");
    test::WriteBytes(ws / "src/build/out.o", "object\n");
    test::WriteBytes(ws / "node_modules/x/index.js", "x\n");
    // The link's target is a path in the original workspace. Copied as it is, it would let a
    // worker write through to the user's file, so the snapshot is expected to omit it.
    fs::create_symlink(ws / "src/main.go", ws / "main-link.go");
    git::Manager git(ws.string());
    WorkerWorkspaces folders(git, ws.string(), temp_.path());

    const WorkerFolder f = folders.Prepare(base::Context::Background(), "agent-feedbeef");
    ASSERT_TRUE(f.isolated) << f.shared_reason;
    EXPECT_FALSE(f.worktree);
    EXPECT_TRUE(fs::path(f.path).filename().string().starts_with("quorvane-snapshot-agent-feedbeef-")) << f.path;
    EXPECT_EQ(Mode(f.path), fs::perms::owner_all);
    EXPECT_EQ(Tree(f.path), (std::set<std::string>{"build", "src", "src/main.go"}));
    folders.Release("agent-feedbeef", f);
    EXPECT_FALSE(fs::exists(f.path));
    EXPECT_TRUE(Entries(temp_.path()).empty());
  }
}

TEST_F(WorkerFolders, WithoutAnyCopyTheWorkerRunsInTheWorkspaceAndSaysWhy) {
  const fs::path file_root = ws_.Write("not-a-folder", "x");
  // Neither workspace is a repository with a commit, so both cases fail at the snapshot: first
  // because mkdtemp cannot create a folder under a missing parent, then because the root is a
  // file. Just the start of the reason is compared, as more text may follow, such as the rest of
  // the mkdtemp name.
  struct Case {
    std::string name;
    std::string workspace;
    fs::path temp;
    std::string reason_prefix;
  } cases[] = {
      {"no temporary folder", ws_.path().string(), temp_.path() / "missing",
       "mkdtemp " + (temp_.path() / "missing").string() + "/quorvane-snapshot-agent-00000001-"},
      {"workspace is a file", file_root.string(), temp_.path(),
       "workspace root is not a directory: " + file_root.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    git::Manager git(c.workspace);
    WorkerWorkspaces folders(git, c.workspace, c.temp);
    const WorkerFolder f = folders.Prepare(base::Context::Background(), "agent-00000001");
    EXPECT_FALSE(f.isolated);
    EXPECT_EQ(f.path, c.workspace);
    EXPECT_TRUE(f.shared_reason.starts_with(c.reason_prefix)) << f.shared_reason;
    folders.Release("agent-00000001", f);  // the workspace itself is never removed
    EXPECT_TRUE(fs::exists(c.workspace));
    // In the second case temp_ is usable, so this also checks that the refused snapshot leaves no
    // folder behind.
    EXPECT_TRUE(Entries(temp_.path()).empty());
  }
}

}  // namespace
}  // namespace quorvane::agent
