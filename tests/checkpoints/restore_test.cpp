// Snapshots and restores against real git: nothing a user had is lost, under git
// configurations that would otherwise sign, convert, filter or refuse to commit.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "checkpoints/service.hpp"
#include "platform/fs.hpp"
#include "support/fixtures.hpp"
#include "support/workspace_tree.hpp"

using namespace quorvane;
using namespace quorvane::checkpoints;
using quorvane::test::Manifest;
using quorvane::test::ManifestDiff;
using quorvane::test::ReadManifest;
namespace fs = std::filesystem;

namespace {

protocol::CheckpointRestoreRequest Request(std::string hash, std::string mode, bool safety,
                                           std::vector<std::string> paths = {}) {
  protocol::CheckpointRestoreRequest r;
  r.CheckpointHash = std::move(hash);
  r.Mode = std::move(mode);
  r.CreateSafetyCheckpoint = safety;
  r.Paths = std::move(paths);
  return r;
}

class RichRestore : public ::testing::TestWithParam<size_t> {
 protected:
  // Member order matters: configs_ needs the hooks directory's path, and home_ needs the case
  // chosen by the parameter, which indexes configs_. The git configuration is therefore set up
  // before a test body creates a service.
  test::TempDir hooks_{"qv-hooks"};
  std::vector<test::GitConfigCase> configs_ = test::HostileGitConfigs(hooks_.path());
  test::GitHome home_{configs_[GetParam()].text};
  test::TempDir ws_{"qv-ws"};
  test::TempDir outside_{"qv-out"};
  test::TempDir base_{"qv-base"};
};

TEST_P(RichRestore, FullRestoreAndItsSafetySnapshotLoseNothing) {
  test::BuildRichWorkspace(ws_.path(), outside_.path());
  CheckpointService svc("task", ws_.path().string(), base_.path().string());
  ASSERT_TRUE(svc.Init()) << svc.Status(true, true).Error;
  auto snap = svc.Save("before edits");
  ASSERT_TRUE(snap) << snap.error().message();
  // Manifests of the workspace leave out the ignored paths, which a restore does not bring back;
  // those are checked on their own below.
  const Manifest at_snapshot = ReadManifest(ws_.path(), test::RichIgnored());
  const Manifest outside_before = ReadManifest(outside_.path());

  test::MutateRichWorkspace(ws_.path());
  // Taken before the restore, as the state the safety snapshot has to bring back in the second
  // half.
  const Manifest edited = ReadManifest(ws_.path(), test::RichIgnored());

  auto full = svc.RestoreWithOptions(Request(*snap, "full", true));
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(ManifestDiff(at_snapshot, ReadManifest(ws_.path(), test::RichIgnored())), "");
  // Ignored files keep their edited content: a full restore neither reverts keep.tmp nor deletes
  // fresh.tmp.
  EXPECT_EQ(ws_.Read("keep.tmp"), "ignored v2\n");
  EXPECT_EQ(ws_.Read("fresh.tmp"), "fresh ignored\n");
  EXPECT_EQ(ManifestDiff(outside_before, ReadManifest(outside_.path())), "");
  ASSERT_FALSE(full->SafetyCheckpointHash.empty());

  auto back = svc.RestoreWithOptions(Request(full->SafetyCheckpointHash, "full", true));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(ManifestDiff(edited, ReadManifest(ws_.path(), test::RichIgnored())), "");
  EXPECT_EQ(ManifestDiff(outside_before, ReadManifest(outside_.path())), "");
}

TEST_P(RichRestore, SelectedRestoreTouchesOnlyTheNamedPaths) {
  test::BuildRichWorkspace(ws_.path(), outside_.path());
  CheckpointService svc("task", ws_.path().string(), base_.path().string());
  ASSERT_TRUE(svc.Init());
  auto snap = svc.Save("before edits");
  ASSERT_TRUE(snap) << snap.error().message();
  const Manifest at_snapshot = ReadManifest(ws_.path(), test::RichIgnored());
  test::MutateRichWorkspace(ws_.path());
  // The expected result starts as the edited tree; the loop then replaces only the chosen entries,
  // so a change to any other path in the manifest shows up as a difference.
  Manifest want = ReadManifest(ws_.path(), test::RichIgnored());

  const std::vector<std::string> chosen = {"tab\tname", " edge blank ", "line\nbreak", "new file.txt", "run.sh", "link-in",
                                           "blob.bin"};
  auto r = svc.RestoreWithOptions(Request(*snap, "selected_files", true, chosen));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->FilesRestored, chosen);
  EXPECT_TRUE(r->SkippedFiles.empty());
  for (const auto& p : chosen) {
    // A chosen path missing from the snapshot was created later, so restoring it means deleting
    // it.
    if (at_snapshot.count(p)) {
      want[p] = at_snapshot.at(p);
    } else {
      want.erase(p);
    }
  }
  EXPECT_EQ(ManifestDiff(want, ReadManifest(ws_.path(), test::RichIgnored())), "");
  EXPECT_EQ(ws_.Read("keep.tmp"), "ignored v2\n");
}

// The values index configs_, so they must stay below the number of cases HostileGitConfigs
// returns, and a case added there runs only once its index is listed here.
INSTANTIATE_TEST_SUITE_P(HostileConfigs, RichRestore, ::testing::Values(0u, 1u, 2u, 3u),
                         [](const auto& info) { return std::string("config") + std::to_string(info.param); });

class RestoreSafety : public ::testing::Test {
 protected:
  // useConfigOnly stops git from guessing an identity from the login and host name, so a commit
  // fails unless its name and email are supplied explicitly.
  test::GitHome home_{"[user]\n\tuseConfigOnly = true\n"};
  test::TempDir ws_{"qv-ws"};
  test::TempDir base_{"qv-base"};
  CheckpointService svc_{"task", ws_.path().string(), base_.path().string()};
};

TEST_F(RestoreSafety, StopsBeforeDeletingAFileGitRefusesToStage) {
  ws_.Write("a.txt", "a\n");
  ASSERT_TRUE(svc_.Init());
  auto snap = svc_.Save("s");
  ASSERT_TRUE(snap);
  ws_.Write("a.txt", "edited\n");
  ws_.Write("d/GIT~1", "precious\n");  // a name git will not put into a commit
  const Manifest before = ReadManifest(ws_.path());

  // The snapshot lacks d/GIT~1, so a full restore would delete it, and no safety commit could hold
  // a copy. It must therefore fail with either setting, and before a.txt is reverted. The
  // unchanged tree also lets the second pass start from the same state.
  for (bool safety : {true, false}) {
    auto r = svc_.RestoreWithOptions(Request(*snap, "full", safety));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("d/GIT~1"), std::string::npos) << r.error().message();
    EXPECT_EQ(ManifestDiff(before, ReadManifest(ws_.path())), "");
  }
  // A selected restore of another path is not held up by it.
  auto sel = svc_.RestoreWithOptions(Request(*snap, "selected_files", false, {"a.txt"}));
  ASSERT_TRUE(sel) << sel.error().message();
  EXPECT_EQ(ws_.Read("a.txt"), "a\n");
  EXPECT_EQ(ws_.Read("d/GIT~1"), "precious\n");
}

TEST_F(RestoreSafety, StopsBeforeOverwritingAnIgnoredFileTheSnapshotTracks) {
  // Three shapes of conflict: an ignored file, a file inside an ignored folder, and later an
  // ignored file standing where the snapshot has a folder.
  ws_.Write("gen.txt", "generated once\n");
  ws_.Write("gendir/g.txt", "generated dir\n");
  ws_.Write("libdir/x.txt", "was a folder\n");
  ASSERT_TRUE(svc_.Init());
  auto old = svc_.Save("tracks gen.txt");
  ASSERT_TRUE(old);
  // The files become ignored, leave the snapshots, and come back with new content.
  ws_.Write(".gitignore", "gen.txt\ngendir/\nlibdir\n");
  fs::remove(ws_ / "gen.txt");
  fs::remove_all(ws_ / "gendir");
  fs::remove_all(ws_ / "libdir");
  // After this save the latest snapshot has none of the three, so what is written next exists only
  // in the workspace.
  ASSERT_TRUE(svc_.Save("untracked"));
  ws_.Write("gen.txt", "hand edited, never saved\n");
  ws_.Write("gendir/g.txt", "also never saved\n");
  ws_.Write("libdir", "a file where the snapshot has a folder\n");
  const Manifest before = ReadManifest(ws_.path());

  // Asking for a safety checkpoint does not help here: ignored files stay out of it, so
  // overwriting them would lose the only copy.
  auto full = svc_.RestoreWithOptions(Request(*old, "full", true));
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().message().find("gen.txt"), std::string::npos) << full.error().message();
  EXPECT_NE(full.error().message().find("gendir/g.txt"), std::string::npos) << full.error().message();
  EXPECT_NE(full.error().message().find("libdir"), std::string::npos) << full.error().message();
  auto sel = svc_.RestoreWithOptions(Request(*old, "selected_files", true, {"gen.txt"}));
  ASSERT_FALSE(sel);
  EXPECT_EQ(ManifestDiff(before, ReadManifest(ws_.path())), "");
}

TEST_F(RestoreSafety, StagedFilesAndFoldersMayTradePlaces) {
  ws_.Write("x/y.txt", "in a folder\n");
  ws_.Write("f", "a file\n");
  ASSERT_TRUE(svc_.Init());
  auto old = svc_.Save("folder x, file f");
  ASSERT_TRUE(old);
  // Both directions of the swap are set up: folder x becomes a file and file f becomes a folder.
  // Here nothing is ignored, so the safety snapshot holds the edits and the restore may go ahead.
  fs::remove_all(ws_ / "x");
  fs::remove(ws_ / "f");
  ws_.Write("x", "now a file\n");
  ws_.Write("f/g.txt", "now a folder\n");
  const auto swapped = ReadManifest(ws_.path());
  auto r = svc_.RestoreWithOptions(Request(*old, "full", true));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ws_.Read("x/y.txt"), "in a folder\n");
  EXPECT_EQ(ws_.Read("f"), "a file\n");
  ASSERT_TRUE(svc_.RestoreWithOptions(Request(r->SafetyCheckpointHash, "full", true)));
  EXPECT_EQ(ManifestDiff(swapped, ReadManifest(ws_.path())), "");
}

TEST_F(RestoreSafety, PathsAreLiteralAndOptionLikeHashesAreRefused) {
  ws_.Write("a.go", "package a\n");
  ws_.Write("b.go", "package b\n");
  // A file whose real name is a glob: read as a pattern, it would also match a.go and b.go.
  ws_.Write("*.go", "star\n");
  ASSERT_TRUE(svc_.Init());
  auto snap = svc_.Save("s");
  ASSERT_TRUE(snap);
  ws_.Write("a.go", "changed\n");
  ws_.Write("*.go", "changed\n");
  auto r = svc_.RestoreWithOptions(Request(*snap, "selected_files", false, {"*.go"}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ws_.Read("*.go"), "star\n");
  EXPECT_EQ(ws_.Read("a.go"), "changed\n");

  // git's --output option writes a diff to the named file, so if a hash were passed on as an
  // option this file could appear. One check at the end covers the three restores and the diff
  // request.
  const fs::path planted = base_ / "planted";
  for (const char* mode : {"full", "patch_only", "export_snapshot"}) {
    auto bad = svc_.RestoreWithOptions(Request("--output=" + planted.string(), mode, false));
    EXPECT_FALSE(bad) << mode;
  }
  EXPECT_FALSE(svc_.GetDiff("--output=" + planted.string(), ""));
  EXPECT_FALSE(fs::exists(planted));
  EXPECT_EQ(ws_.Read("a.go"), "changed\n");
}

TEST_F(RestoreSafety, InheritedGitVariablesNeverReachTheUsersRepository) {
  // The workspace is the user's own repository; a caller's GIT_INDEX_FILE or GIT_DIR
  // must not make snapshots write the user's index or objects.
  ws_.Write("a.txt", "a\n");
  test::Git(ws_.path(), {"init", "-q"});
  test::Git(ws_.path(), {"add", "a.txt"});
  test::Git(ws_.path(), {"commit", "-q", "-m", "user"});
  const std::string user_index = test::Git(ws_.path(), {"ls-files", "--stage"});
  platform::env::ScopedEnv env;
  env.Set("GIT_DIR", (ws_ / ".git").string());
  env.Set("GIT_INDEX_FILE", (ws_ / ".git" / "index").string());
  // b.txt is untracked in the user's repository, so staging it through the inherited index would
  // add a line to ls-files.
  ws_.Write("b.txt", "b\n");
  ASSERT_TRUE(svc_.Init());
  ASSERT_TRUE(svc_.Save("s"));
  // Cleared before checking, so that the helper's git finds the repository from the workspace
  // directory rather than from these variables.
  env.Set("GIT_DIR", std::nullopt);
  env.Set("GIT_INDEX_FILE", std::nullopt);
  EXPECT_EQ(test::Git(ws_.path(), {"ls-files", "--stage"}), user_index);
  EXPECT_EQ(test::Git(ws_.path(), {"rev-list", "--count", "HEAD"}), "1\n");
}

}  // namespace
