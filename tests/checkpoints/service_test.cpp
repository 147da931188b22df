// The checkpoint repository, snapshots, status and events, previews, patches and
// archives, against real git in temporary folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "checkpoints/service.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "support/fixtures.hpp"
#include "support/workspace_tree.hpp"

using namespace quorvane;
using namespace quorvane::checkpoints;
namespace fs = std::filesystem;

namespace {

// The tests start a CheckpointService over a temporary workspace, change files there, and compare
// what the service reports with what git itself says about the repository. Both sides find that
// repository through this id: the service gets it in its constructor, and GitIn builds the path
// base_/tasks/<id>/checkpoints/.git from it. Init has to come before Save; after that, snapshots,
// previews, patches and restores all work from the hashes that Save returned. A second service
// over the same folders plays the part of another process.
constexpr const char* kTaskId = "0123456789abcdef";

// Workspace and checkpoint storage are separate temporary folders, so whatever appears in the
// workspace was put there by the test or by a restore. The services a test makes are locals and go
// before these members do, which the event handler's captured pointer relies on.
class Checkpoints : public ::testing::Test {
 protected:
  // With useConfigOnly git refuses to guess a name and mail address for a commit. The commits of
  // these tests therefore need an identity that is set somewhere, and the service's repository
  // settings supply it.
  test::GitHome home_{"[user]\n\tuseConfigOnly = true\n"};
  test::TempDir ws_{"qv-ws"};
  test::TempDir base_{"qv-base"};
  // Filled by every service that Make returns, in the order the events arrive. Tests with several
  // services or phases clear it before the part they want to look at.
  std::vector<protocol::CheckpointEvent> events_;

  std::unique_ptr<CheckpointService> Make() {
    auto s = std::make_unique<CheckpointService>(kTaskId, ws_.path().string(), base_.path().string());
    s->SetEventHandler([this](const protocol::CheckpointEvent& e) { events_.push_back(e); });
    return s;
  }
  std::string GitIn(const std::vector<std::string>& args, bool may_fail = false) {
    // The option goes in front of the caller's arguments because git takes its global options
    // before the subcommand. A caller can therefore put another one first, as the staging case
    // does with --work-tree.
    std::vector<std::string> a = {"--git-dir=" + (base_ / "tasks" / kTaskId / "checkpoints" / ".git").string()};
    a.insert(a.end(), args.begin(), args.end());
    return test::Git(ws_.path(), a, may_fail);
  }
  std::vector<std::string> EventNames() const {
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.Event);
    return out;
  }
};

TEST_F(Checkpoints, InitCreatesTheRepositoryOnceAndReusesIt) {
  auto svc = Make();
  EXPECT_FALSE(svc->IsInitialized());
  ASSERT_TRUE(svc->Init());
  EXPECT_EQ(svc->CheckpointDir(), (base_ / "tasks" / "0123456789abcdef" / "checkpoints").string());
  EXPECT_EQ(GitIn({"log", "--format=%s|%an"}), "initial commit|Quorvane\n");
  EXPECT_EQ(svc->BaseHash(), base::TrimSpace(GitIn({"rev-parse", "HEAD"})));
  EXPECT_EQ(EventNames(), std::vector<std::string>{"checkpoint_initialized"});
  EXPECT_EQ(events_[0].Message, "shadow git initialized");
  // A second Init on the same service succeeds without doing the work again: the event count stays
  // at one.
  ASSERT_TRUE(svc->Init());
  EXPECT_EQ(events_.size(), 1u);

  auto saved = svc->Save("one");
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, base::TrimSpace(GitIn({"rev-parse", "HEAD"})));
  auto again = Make();
  ASSERT_TRUE(again->Init());
  // The base of a new service is HEAD as it stands at Init, here the snapshot "one", and not the
  // repository's initial commit.
  EXPECT_EQ(again->BaseHash(), *saved);
  // Another service over the repository (another process) lists what this one saved.
  EXPECT_EQ(again->List(), std::vector<std::string>{*saved});

  // HEAD as git finds it when the branch lives only in packed-refs, and when HEAD holds
  // the hash itself.
  GitIn({"pack-refs", "--all"});
  // pack-refs has removed the branch's own file under refs/heads, so the hash has to come from
  // packed-refs.
  auto packed = Make();
  ASSERT_TRUE(packed->Init());
  EXPECT_EQ(packed->BaseHash(), *saved);
  // Saving must also work from the packed state: the branch has to move on to the new commit and
  // not stay at the packed value.
  auto next = packed->Save("two");
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, base::TrimSpace(GitIn({"rev-parse", "HEAD"})));
  GitIn({"checkout", "-q", "--detach"});
  // HEAD now names no branch at all and contains the hash of "two" directly.
  auto detached = Make();
  ASSERT_TRUE(detached->Init());
  EXPECT_EQ(detached->BaseHash(), *next);
}

// The repository's own settings, read back by git as written, also for a workspace
// whose path holds the characters git's configuration syntax treats specially.
TEST_F(Checkpoints, RepositorySettingsReadBackExactly) {
  // In git's configuration syntax a bare # or ; starts a comment, a backslash starts an escape (\b
  // would read as a backspace), quotes are dropped and trailing blanks are cut. The path has each
  // of these, so it survives only if it was quoted and escaped on writing.
  const fs::path awkward = ws_ / "a \"q\" \\b #c ;d\te ";
  fs::create_directories(awkward);
  for (const fs::path& workspace : {ws_.path(), awkward}) {
    // Each workspace gets its own storage. With a shared one the second round would meet the first
    // round's repository, since the task id is the same.
    test::TempDir base{"qv-base"};
    CheckpointService svc(kTaskId, workspace.string(), base.path().string());
    ASSERT_TRUE(svc.Init()) << workspace;
    // Naming the file makes git read this configuration alone, so a value from the user's own
    // settings cannot stand in for one that was not written.
    std::vector<std::string> get = {
        "config", "--file", (base / "tasks" / kTaskId / "checkpoints" / ".git" / "config").string(), "--get"};
    auto read = [&](const std::string& key) {
      auto a = get;
      a.push_back(key);
      std::string out = test::Git(ws_.path(), a);
      // Takes off just the newline git adds. Trimming all white space would also cut the blank at
      // the end of the awkward path and make the comparison fail.
      if (!out.empty() && out.back() == '\n') out.pop_back();
      return out;
    };
    EXPECT_EQ(read("core.worktree"), workspace.string());
    EXPECT_EQ(read("commit.gpgsign"), "false");
    EXPECT_EQ(read("user.name"), "Quorvane");
    EXPECT_EQ(read("user.email"), "checkpoints@quorvane.invalid");
    EXPECT_EQ(read("core.bare"), "false");  // git's own settings stay
  }
}

// A start cut short between the repository's creation and its first commit must not
// leave every later start failing: the next one makes the repository again.
TEST_F(Checkpoints, ARepositoryCutShortBeforeItsFirstCommitIsMadeAgain) {
  const fs::path dot_git = base_ / "tasks" / kTaskId / "checkpoints" / ".git";
  fs::create_directories(ws_ / "src");
  // Gives the new first commit something to hold, so the test can tell a rebuilt snapshot of the
  // workspace from an empty one.
  ASSERT_TRUE(platform::WriteFile(ws_ / "src" / "a.txt", "kept\n"));
  struct Case {
    const char* name;
    std::function<void()> cut;
  };
  // The three stages at which a start can stop: the folder alone, a valid repository without
  // commits, and a filled index without a commit. In the last two git already accepts the folder
  // as a repository, so its mere presence does not prove that the start was finished.
  const std::vector<Case> cases = {
      {"an empty git folder", [&] { fs::create_directories(dot_git); }},
      {"git init only", [&] { test::Git(dot_git.parent_path(), {"init", "-q", "."}); }},
      {"files staged, no commit",
       [&] {
         test::Git(dot_git.parent_path(), {"init", "-q", "."});
         GitIn({"--work-tree=" + ws_.path().string(), "add", "-A"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the finished repository of the previous case; otherwise Init would find it complete
    // and the cut would not be tested.
    fs::remove_all(base_ / "tasks");
    fs::create_directories(dot_git.parent_path());
    c.cut();
    auto svc = Make();
    ASSERT_TRUE(svc->Init());
    EXPECT_EQ(GitIn({"log", "--format=%s|%an"}), "initial commit|Quorvane\n");
    // A plain git init does not set the work tree to this workspace, so the value shows that the
    // settings were written as well as the commit.
    EXPECT_EQ(GitIn({"config", "--get", "core.worktree"}), ws_.path().string() + "\n");
    EXPECT_EQ(GitIn({"ls-tree", "-r", "--name-only", "HEAD"}), "src/a.txt\n");
    auto saved = svc->Save("after");
    ASSERT_TRUE(saved);
    auto again = Make();  // a finished repository is kept as it is
    ASSERT_TRUE(again->Init());
    EXPECT_EQ(again->BaseHash(), *saved);
  }
}

TEST_F(Checkpoints, ExcludeFileHoldsDefaultsThenGitignoreLines) {
  // Of these five lines two survive: the comment and the blank line are dropped, "  out/  " is
  // trimmed to "out/", and the negation is kept as written.
  ws_.Write(".gitignore", "# comment\n\n  out/  \n!keep.log\n");
  auto svc = Make();
  ASSERT_TRUE(svc->Init());
  // The pattern for half-written files stands last. In an exclude file the last matching pattern
  // decides, so a "!" line taken over from .gitignore cannot bring such files back.
  const std::string temporary = "\n" + platform::AtomicWriteTemporaryPattern();
  std::string want = base::Join(DefaultExcludes(), "\n") + "\nout/\n!keep.log" + temporary;
  EXPECT_EQ(test::ReadAll(fs::path(svc->DotGitDir()) / "info" / "exclude"), want);
  // These attributes turn off line ending conversion, filters, keyword expansion and re-encoding,
  // so that snapshots hold the bytes of the files and a restore returns the same bytes.
  EXPECT_EQ(test::ReadAll(fs::path(svc->DotGitDir()) / "info" / "attributes"),
            "* -text -filter -ident -working-tree-encoding\n");

  // Every start writes them again: an unchanged file is left as it is, a changed list
  // or a file of another mode is replaced.
  const fs::path exclude = fs::path(svc->DotGitDir()) / "info" / "exclude";
  const fs::path attributes = fs::path(svc->DotGitDir()) / "info" / "attributes";
  // A file that is replaced by renaming a new one over it gets another inode, so an equal number
  // shows that the old file was left in place.
  auto inode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_ino;
  };
  const auto exclude_inode = inode(exclude);
  // The content stays right and just the mode is changed to 0600. The next Init has to notice that
  // on its own and bring the file back to 0644.
  fs::permissions(attributes, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(Make()->Init());
  EXPECT_EQ(inode(exclude), exclude_inode);
  EXPECT_EQ(fs::status(attributes).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // The old lines must go, not merely be added to: out/ and !keep.log no longer appear in the
  // expected text.
  ws_.Write(".gitignore", "build/\n");
  ASSERT_TRUE(Make()->Init());
  EXPECT_EQ(test::ReadAll(exclude), base::Join(DefaultExcludes(), "\n") + "\nbuild/" + temporary);
}

TEST_F(Checkpoints, ExcludedFilesNeverEnterEvenTheFirstCommit) {
  // No ignore file in this workspace names node_modules or .env, so it is the default excludes
  // that have to keep them out.
  ws_.Write("node_modules/x.js", "x\n");
  ws_.Write(".env", "SECRET=1\n");
  ws_.Write("app.js", "app\n");
  // A file another writer is writing atomically right now, and a look-alike that is not.
  ws_.Write("src/.app.js.tmp-0123456789abcdef", "half\n");
  // The other name ends in sixteen hexadecimal digits, as a temporary file of an atomic write
  // does. This one differs in the ending alone and must be kept, so the pattern may not be as
  // broad as "*.tmp-*".
  ws_.Write("src/.app.js.tmp-notours", "kept\n");
  // What the ignore file keeps from the agent is not copied either; its "!" lines
  // bring nothing back in.
  ws_.Write(".quorvaneignore", "private.txt\nkeys/\n./notes\\draft.md\n!app.js\n!private.txt\n");
  ws_.Write("private.txt", "PRIVATE\n");
  ws_.Write("keys/a.pem", "KEY\n");
  // The ignore file names this path as ./notes\draft.md. It matches only after the leading ./ is
  // dropped and the backslash is read as a folder separator.
  ws_.Write("notes/draft.md", "draft\n");
  auto svc = Make();
  ASSERT_TRUE(svc->Init());
  // Three files remain: the ignore file itself, app.js, and the look-alike. private.txt stays out
  // although a later line negates it, which plain gitignore rules would have honoured.
  EXPECT_EQ(GitIn({"ls-tree", "-r", "--name-only", "HEAD"}), ".quorvaneignore\napp.js\nsrc/.app.js.tmp-notours\n");
}

TEST_F(Checkpoints, ProductFolderInsideTheWorkspaceIsNeverSnapshotted) {
  // The workspace is the home folder, which holds the product folder and the
  // repository itself.
  platform::env::ScopedEnv env("HOME", ws_.path().string());
  ws_.Write(".quorvane/sessions/s.json", "{}\n");
  ws_.Write("notes.txt", "n\n");
  // Built directly because Make would put the storage outside the workspace. Here the repository
  // lies at data/ckpt below the very folder it takes snapshots of.
  CheckpointService svc("t", ws_.path().string(), (ws_ / "data" / "ckpt").string());
  ASSERT_TRUE(svc.Init());
  // The snapshot is taken after Init, when the repository's own objects already exist on disk and
  // would be picked up if the folder were not left out.
  auto h = svc.Save("s");
  ASSERT_TRUE(h) << h.error().message();
  const std::string tree = test::Git(ws_.path(), {"--git-dir=" + svc.DotGitDir(), "ls-tree", "-r", "--name-only", *h});
  EXPECT_EQ(tree, "notes.txt\n");
}

TEST_F(Checkpoints, NestedRepositoryIsFoundBelowTheTopOnly) {
  struct Case {
    std::vector<std::string> git_dirs;
    std::string want;  // relative to the workspace, empty for none
  };
  // A .git at the top is the workspace's own repository and does not count. Those below
  // node_modules, vendor and .venv are skipped as dependencies. In the third case a/z wins over
  // b/lib although b/lib was created first, so the result follows the names and not the order of
  // creation.
  const std::vector<Case> cases = {
      {{".git"}, ""},
      {{"node_modules/pkg/.git", "vendor/x/.git", ".venv/y/.git"}, ""},
      {{".git", "b/lib/.git", "a/z/.git"}, "a/z/.git"},
      {{"lib/.git"}, "lib/.git"},
  };
  for (const auto& c : cases) {
    test::TempDir ws("qv-nest");
    for (const auto& d : c.git_dirs) fs::create_directories(ws / d);
    auto found = FindNestedGit(ws.path().string());
    ASSERT_TRUE(found);
    // The empty case is kept apart because joining a path with an empty one adds a trailing slash.
    // Finding nothing is a success with an empty string, not an error.
    EXPECT_EQ(*found, c.want.empty() ? "" : (ws / c.want).string()) << c.git_dirs.front();
  }
  fs::create_directories(ws_ / "lib" / ".git");
  auto svc = Make();
  ASSERT_TRUE(svc->Init());
  EXPECT_EQ(svc->Status(true, false).Warning, "Nested git repository detected; restore may need manual review.");
}

TEST_F(Checkpoints, SaveListEventsAndStatus) {
  // Runs one service through its whole life, from before Init to two snapshots, so the events
  // collected at the end cover all of it.
  auto svc = Make();
  auto early = svc->Save("too early");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "checkpoint service not initialized");
  // Asking for the status before Init reports the error in the result but raises no event; the
  // list further down has a single checkpoint_failed, which comes from the early Save.
  auto st0 = svc->Status(true, false);
  EXPECT_EQ(st0.Error, "checkpoint service not initialized");
  EXPECT_FALSE(st0.Initialized);

  ASSERT_TRUE(svc->Init());
  ws_.Write("a.txt", "a\n");
  auto h1 = svc->Save("first");
  auto h2 = svc->Save("");  // unchanged tree: still a new snapshot
  ASSERT_TRUE(h1);
  ASSERT_TRUE(h2);
  EXPECT_NE(*h1, *h2);
  // Oldest first, and without the repository's initial commit.
  EXPECT_EQ(svc->List(), (std::vector<std::string>{*h1, *h2}));
  EXPECT_TRUE(std::regex_match(events_.back().Message,
                               std::regex(R"(Checkpoint at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << events_.back().Message;
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"checkpoint_failed", "checkpoint_initialized",
                                                    "checkpoint_saved", "checkpoint_saved"}));
  auto st = svc->Status(true, true);
  EXPECT_TRUE(st.Enabled && st.CheckpointOnWrites && st.Initialized);
  // The initial commit is not counted: two calls of Save give two, although the repository holds
  // three commits.
  EXPECT_EQ(st.CheckpointCount, 2);
  EXPECT_EQ(st.LastCheckpointHash, *h2);
  EXPECT_EQ(st.BaseHash, svc->BaseHash());
  EXPECT_TRUE(st.Error.empty());
  EXPECT_FALSE(st.Slow);
}

TEST_F(Checkpoints, EnvironmentReachesGitExceptRepositoryVariables) {
  auto svc = Make();
  ASSERT_TRUE(svc->Init());
  platform::env::ScopedEnv env;
  // Passed on to git, this variable would send the snapshot to another repository. The check at
  // the end of the test shows that nothing was created there.
  env.Set("GIT_DIR", (base_ / "elsewhere").string());
  env.Set("GIT_AUTHOR_NAME", "Someone Else");
  auto h = svc->Save("x");
  ASSERT_TRUE(h) << h.error().message();
  env.Set("GIT_DIR", std::nullopt);
  // The author name comes from the environment, which git prefers to its configuration. No
  // committer variable was set, so the committer is still the name in the repository's settings.
  EXPECT_EQ(GitIn({"log", "-1", "--format=%an|%cn"}), "Someone Else|Quorvane\n");
  EXPECT_FALSE(fs::exists(base_ / "elsewhere"));
}

TEST_F(Checkpoints, GetDiffBetweenSnapshotsAndAgainstTheWorkTree) {
  auto svc = Make();
  ASSERT_TRUE(svc->Init());
  ws_.Write("a.txt", "a\n");
  auto h1 = svc->Save("1");
  ws_.Write("b.txt", "b\nb\n");
  auto h2 = svc->Save("2");
  ASSERT_TRUE(h1 && h2);
  auto between = svc->GetDiff(*h1, *h2);
  ASSERT_TRUE(between);
  // The result contains git's summary form: file name, number of changed lines, and one plus for
  // each of the two added lines.
  EXPECT_NE(between->find("b.txt | 2 ++"), std::string::npos) << *between;
  ws_.Write("a.txt", "changed\n");
  // An empty second hash means the files as they are now. The change to a.txt was never saved, so
  // only a comparison with the work tree can show it.
  auto to_tree = svc->GetDiff(*h2, "");
  ASSERT_TRUE(to_tree);
  EXPECT_NE(to_tree->find("a.txt"), std::string::npos) << *to_tree;
  EXPECT_FALSE(svc->GetDiff("0000000000000000000000000000000000000000", ""));
}

TEST_F(Checkpoints, PreviewDescribesEveryChange) {
  ws_.Write("mod.txt", "one\ntwo\nthree\n");
  ws_.Write("gone.txt", "bye\n");
  // Renames are recognised by similar content, so the text is long and stays unchanged when the
  // file is moved.
  ws_.Write("old name.txt", "a file long enough for rename detection to be certain\n");
  ws_.Write("bin.dat", std::string("\0\1\2", 3));
  ws_.Write("big.txt", std::string(10, 'x'));
  // An empty folder named .git is enough to trigger the warning that the preview is expected to
  // carry.
  fs::create_directories(ws_ / "lib" / ".git");
  auto svc = Make();
  ASSERT_TRUE(svc->Init());
  auto snap = svc->Save("s");
  ASSERT_TRUE(snap);

  // Taken before any edit, this fixes the result for no difference: an empty list, a fixed
  // sentence and no need for a safety snapshot, while the restore modes are offered all the same.
  auto same = svc->PreviewRestore(*snap);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_TRUE(same->Files.empty());
  EXPECT_EQ(same->Summary, "No file changes detected.");
  EXPECT_FALSE(same->SafetyRequired);
  EXPECT_EQ(same->RestoreModes, (std::vector<std::string>{"full", "selected_files", "patch_only", "export_snapshot"}));

  // Replacing "two" counts as one deletion and one addition, and "four" as a second addition,
  // which makes the 2 and 1 checked below.
  ws_.Write("mod.txt", "one\nTWO\nthree\nfour\n");
  fs::remove(ws_ / "gone.txt");
  // Git quotes a path with a tab in its ordinary output. The preview has to return the real name,
  // for the renamed file as well as for its old path.
  fs::rename(ws_ / "old name.txt", ws_ / "new\tname.txt");
  ws_.Write("bin.dat", std::string("\0\1\2\3", 4));
  // 2 << 20 is 2097152 bytes. The start is overwritten with a two-byte character and a z, so the
  // file is large and not pure ASCII, yet must not be taken for binary.
  std::string big(2 << 20, 'y');
  big.replace(0, 3, "\xc3\xa9z");
  ws_.Write("big.txt", big);
  ws_.Write("added.txt", "new\n");
  // Opening a pipe to read blocks until a writer comes. A preview that followed the link to this
  // one would hang, so the link must be listed with an empty preview. The pipe lies outside the
  // workspace to leave the link as the one way to it.
  const fs::path fifo = base_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, ws_ / "pipe-link");

  auto p = svc->PreviewRestore(*snap);
  ASSERT_TRUE(p) << p.error().message();
  std::map<std::string, protocol::CheckpointFileChange> by;
  for (const auto& f : p->Files) by[f.Path] = f;
  // Six edits to files and the link make seven entries, because the rename counts once and not as
  // a deletion plus an addition.
  ASSERT_EQ(by.size(), 7u);
  EXPECT_EQ(by["mod.txt"].Status, "modified");
  EXPECT_EQ(by["mod.txt"].Additions, 2);
  EXPECT_EQ(by["mod.txt"].Deletions, 1);
  EXPECT_EQ(by["mod.txt"].Preview, "one\nTWO\nthree\nfour\n");
  EXPECT_EQ(by["gone.txt"].Status, "deleted");
  EXPECT_EQ(by["new\tname.txt"].Status, "renamed");
  EXPECT_EQ(by["new\tname.txt"].OldPath, "old name.txt");
  EXPECT_TRUE(by["bin.dat"].Binary);
  EXPECT_EQ(by["bin.dat"].Preview, "");
  EXPECT_TRUE(by["big.txt"].Large);
  EXPECT_FALSE(by["big.txt"].Binary);
  // The preview is cut after 800 bytes: the two-byte character, the z and 797 times y, followed by
  // a line with three dots.
  EXPECT_EQ(by["big.txt"].Preview, big.substr(0, 800) + "\n...");
  EXPECT_EQ(by["added.txt"].Status, "added");
  EXPECT_EQ(by["pipe-link"].Status, "added");
  EXPECT_EQ(by["pipe-link"].Preview, "");
  EXPECT_EQ(p->Summary, "7 file(s) differ from checkpoint " + snap->substr(0, 8) + ".");
  EXPECT_TRUE(p->SafetyRequired);
  EXPECT_NE(p->DiffStat.find("mod.txt"), std::string::npos);
  EXPECT_EQ(p->CurrentHash.size(), 40u);
  ASSERT_EQ(p->Warnings.size(), 1u);
  EXPECT_EQ(p->Warnings[0], "Nested git repository detected at " + (ws_ / "lib" / ".git").string() +
                                "; checkpoint excludes should be reviewed before restore.");
}

TEST_F(Checkpoints, BroadChangesWarnFromTwentySixFiles) {
  auto svc = Make();
  ASSERT_TRUE(svc->Init());
  auto snap = svc->Save("empty");
  ASSERT_TRUE(snap);
  // Both sides of the limit against the same empty snapshot. The second round writes f0 to f24
  // again and adds f25, so exactly 26 files differ.
  for (int n : {25, 26}) {
    for (int i = 0; i < n; ++i) ws_.Write("f" + std::to_string(i), "x\n");
    auto p = svc->PreviewRestore(*snap);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Files.size(), static_cast<size_t>(n));
    if (n == 25) {
      EXPECT_TRUE(p->Warnings.empty());
    } else {
      EXPECT_EQ(p->Warnings, std::vector<std::string>{
                                 "26 files would change; prefer selected restore or patch review for broad changes."});
    }
  }
}

TEST_F(Checkpoints, PatchRevertsToTheSnapshotAndExportListsIt) {
  test::TempDir outside("qv-out");
  test::BuildRichWorkspace(ws_.path(), outside.path());
  auto svc = Make();
  ASSERT_TRUE(svc->Init());
  auto snap = svc->Save("s");
  ASSERT_TRUE(snap);
  // One manifest from before the edits and one from after them are the two states the patch has to
  // lead between. Ignored files are left out because no snapshot holds them.
  const auto at_snapshot = test::ReadManifest(ws_.path(), test::RichIgnored());
  test::MutateRichWorkspace(ws_.path());
  const auto edited = test::ReadManifest(ws_.path(), test::RichIgnored());

  auto patch = svc->CreatePatch(*snap);
  ASSERT_TRUE(patch) << patch.error().message();
  EXPECT_TRUE(std::regex_match(fs::path(*patch).filename().string(),
                               std::regex("restore-" + snap->substr(0, 8) + R"(-\d+\.patch)")));
  EXPECT_EQ(fs::path(*patch).parent_path(), fs::path(svc->CheckpointDir()) / "patches");
  // The patch describes the way from the snapshot to the edited files. Applied in reverse it
  // brings the snapshot back, and applied forwards further down it restores the edits.
  test::Git(ws_.path(), {"apply", "-R", *patch});
  EXPECT_EQ(test::ManifestDiff(at_snapshot, test::ReadManifest(ws_.path(), test::RichIgnored())), "");

  test::Git(ws_.path(), {"apply", *patch});
  EXPECT_EQ(test::ManifestDiff(edited, test::ReadManifest(ws_.path(), test::RichIgnored())), "");
  protocol::CheckpointRestoreRequest req;
  req.CheckpointHash = *snap;
  req.Mode = "export_snapshot";
  auto ex = svc->RestoreWithOptions(req);
  ASSERT_TRUE(ex) << ex.error().message();
  EXPECT_EQ(ex->ExportPath, (fs::path(svc->CheckpointDir()) / "exports" / ("snapshot-" + snap->substr(0, 8) + ".tar")).string());
  const std::string listed = test::Git(ws_.path(), {"-c", "core.quotePath=false", "--git-dir=" + svc->DotGitDir(),
                                                    "ls-tree", "-r", "-z", "--name-only", *snap});
  std::set<std::string> want;
  // The names are separated by NUL so that one containing a newline stays whole. The separator is
  // built with a length because a plain "\0" literal would convert to an empty string. The final
  // NUL leaves an empty piece, which is skipped.
  for (auto& n : base::Split(listed, std::string(1, '\0'))) {
    if (!n.empty()) want.insert(n);
  }
  EXPECT_TRUE(want.count("line\nbreak"));
  // Without the literal style tar would print the newline in a name as an escape, and the search
  // below would not find it.
  const std::string tar = test::RunTool({"tar", "--quoting-style=literal", "-tf", ex->ExportPath});
  for (const auto& n : want) {
    // tar lists a folder with a slash at the end, so an entry that the archive holds as a folder
    // is accepted in that form too.
    const bool listed = tar.find(n + "\n") != std::string::npos || tar.find(n + "/\n") != std::string::npos;
    EXPECT_TRUE(listed) << n;
  }
  EXPECT_EQ(tar.find("keep.tmp"), std::string::npos);
  // Patch mode leaves the workspace alone.
  req.Mode = "patch_only";
  auto pr = svc->RestoreWithOptions(req);
  ASSERT_TRUE(pr);
  EXPECT_FALSE(pr->PatchPath.empty());
  EXPECT_EQ(test::ManifestDiff(edited, test::ReadManifest(ws_.path(), test::RichIgnored())), "");
}

TEST_F(Checkpoints, RestoreModesAndTheirResults) {
  ws_.Write("keep.txt", "v1\n");
  auto svc = Make();
  ASSERT_TRUE(svc->Init());
  auto snap = svc->Save("s");
  ASSERT_TRUE(snap);
  ws_.Write("keep.txt", "v2\n");
  ws_.Write("added.txt", "a\n");
  const auto edited = test::ReadManifest(ws_.path());
  events_.clear();

  protocol::CheckpointRestoreRequest req;
  req.CheckpointHash = *snap;
  // An unknown mode must be refused before anything is written: the files stay as edited, and a
  // single failure event is all that is raised.
  req.Mode = "sideways";
  auto bad = svc->RestoreWithOptions(req);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported checkpoint restore mode: sideways");
  EXPECT_EQ(test::ManifestDiff(edited, test::ReadManifest(ws_.path())), "");
  EXPECT_EQ(EventNames(), std::vector<std::string>{"checkpoint_failed"});

  req.Mode = "selected_files";
  // The paths are cleaned first: the blank one is reported as ".", and a/../added.txt becomes
  // added.txt. Paths leading out of the workspace are skipped, and so is one that is neither in
  // the snapshot nor on disk, without failing the rest.
  req.Paths = {"  ", "../outside", "/etc/passwd", "a/../added.txt", "never-there.txt"};
  auto sel = svc->RestoreWithOptions(req);
  ASSERT_TRUE(sel) << sel.error().message();
  EXPECT_EQ(sel->FilesRestored, std::vector<std::string>{"added.txt"});
  EXPECT_EQ(sel->SkippedFiles, (std::vector<std::string>{".", "../outside", "/etc/passwd", "never-there.txt"}));
  // added.txt is not in the snapshot, so restoring it means deleting it, from the index as well.
  // It still counts as restored.
  EXPECT_FALSE(fs::exists(ws_ / "added.txt"));
  EXPECT_EQ(GitIn({"ls-files", "added.txt"}), "");
  EXPECT_EQ(ws_.Read("keep.txt"), "v2\n");

  // An empty mode stands for "full", and the result names the mode that was really used.
  req.Mode = "";
  req.Paths.clear();
  req.CreateSafetyCheckpoint = false;
  events_.clear();
  auto full = svc->RestoreWithOptions(req);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Mode, "full");
  EXPECT_TRUE(full->SafetyCheckpointHash.empty());
  // added.txt was already removed by the selected restore, so keep.txt is the one file that still
  // differs.
  EXPECT_EQ(full->FilesRestored, std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(ws_.Read("keep.txt"), "v1\n");
  EXPECT_EQ(EventNames(), std::vector<std::string>{"checkpoint_restored"});
  EXPECT_EQ(events_[0].Message, "full");

  ws_.Write("keep.txt", "v3\n");
  events_.clear();
  // The short form takes a safety snapshot by itself before it changes the files, so the saved
  // event comes ahead of the restored one.
  ASSERT_TRUE(svc->Restore(*snap));
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"checkpoint_saved", "checkpoint_restored"}));
  EXPECT_EQ(events_[1].Hash, *snap);
  const std::string safety = events_[0].Hash;
  // Going back to the safety snapshot undoes the restore: v3 had not been saved by the test and
  // exists only there.
  ASSERT_TRUE(svc->Restore(safety));
  EXPECT_EQ(ws_.Read("keep.txt"), "v3\n");
  // Another process lists every snapshot in the order taken, also the safety snapshots
  // that a restore moved HEAD back past.
  auto other = Make();
  ASSERT_TRUE(other->Init());
  const auto listed = other->List();
  // At least three: the first snapshot, the safety snapshot, and the one taken automatically just
  // before the safety snapshot was restored.
  ASSERT_GE(listed.size(), 3u);
  EXPECT_EQ(listed.front(), *snap);
  const auto at = std::find(listed.begin(), listed.end(), safety);
  ASSERT_NE(at, listed.end());
  EXPECT_NE(listed.back(), safety);  // the one taken before restoring it

  // A hash the repository does not know fails and leaves the workspace alone; a blank one is
  // refused as well.
  auto unknown = svc->RestoreWithOptions(protocol::CheckpointRestoreRequest{"feedface", "full", {}, false});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(ws_.Read("keep.txt"), "v3\n");
  EXPECT_FALSE(svc->RestoreWithOptions(protocol::CheckpointRestoreRequest{" ", "full", {}, false}));
}

}  // namespace
