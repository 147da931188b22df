// The shadow repository against real git: snapshots and restores that lose nothing,
// whatever the user's git configuration says.
#include "safeguard/git_manager.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "support/fixtures.hpp"
#include "support/workspace_tree.hpp"

using namespace quorvane;
using namespace quorvane::safeguard;
namespace fs = std::filesystem;

namespace {

std::string ShadowGit(const GitManager& m, const std::vector<std::string>& args) {
  std::vector<std::string> a = {"--git-dir=" + (fs::path(m.ShadowPath()) / ".git").string(), "--work-tree=" + m.Cwd()};
  a.insert(a.end(), args.begin(), args.end());
  return test::Git(m.Cwd(), a);
}

TEST(ShadowPath, NamedByTheWorkspaceTextAsGiven) {
  const std::string base = "/base";
  GitManager a("/work/ws", base), b("/work/ws", base), c("/work/ws/", base), d("ws", base);
  EXPECT_EQ(a.ShadowPath(), "/base/shadow-" + base::Sha256Hex("/work/ws").substr(0, 8));
  EXPECT_EQ(a.ShadowPath(), b.ShadowPath());
  EXPECT_NE(a.ShadowPath(), c.ShadowPath());
  EXPECT_NE(a.ShadowPath(), d.ShadowPath());
  EXPECT_FALSE(fs::exists("/base"));
}

class ShadowRestore : public ::testing::TestWithParam<size_t> {
 protected:
  test::TempDir hooks_{"qv-hooks"};
  std::vector<test::GitConfigCase> configs_ = test::HostileGitConfigs(hooks_.path());
  test::GitHome home_{configs_[GetParam()].text};
  test::TempDir ws_{"qv-ws"};
  test::TempDir outside_{"qv-out"};
  test::TempDir base_{"qv-base"};
};

TEST_P(ShadowRestore, RestoreGivesTheSnapshotBackAndCanBeUndone) {
  test::BuildRichWorkspace(ws_.path(), outside_.path());
  GitManager m(ws_.path().string(), base_.path().string());
  ASSERT_TRUE(m.Init());
  ASSERT_TRUE(m.Init());
  auto snap = m.Commit("before edits");
  ASSERT_TRUE(snap) << snap.error().message();
  const auto at_snapshot = test::ReadManifest(ws_.path(), test::RichIgnored());
  const auto outside_before = test::ReadManifest(outside_.path());

  test::MutateRichWorkspace(ws_.path());
  const auto edited = test::ReadManifest(ws_.path(), test::RichIgnored());
  auto st = m.Restore(*snap);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(test::ManifestDiff(at_snapshot, test::ReadManifest(ws_.path(), test::RichIgnored())), "");
  EXPECT_EQ(ws_.Read("keep.tmp"), "ignored v2\n");
  EXPECT_EQ(ws_.Read("fresh.tmp"), "fresh ignored\n");
  EXPECT_EQ(test::ManifestDiff(outside_before, test::ReadManifest(outside_.path())), "");

  // The restore committed the edited state first; going back to it loses nothing.
  std::string before_restore(base::TrimSpace(ShadowGit(m, {"rev-parse", "HEAD@{1}"})));
  ASSERT_TRUE(m.Restore(before_restore));
  EXPECT_EQ(test::ManifestDiff(edited, test::ReadManifest(ws_.path(), test::RichIgnored())), "");
  EXPECT_EQ(base::TrimSpace(ShadowGit(m, {"log", "-1", "--format=%an %G?", before_restore})), "Quorvane N");
}

INSTANTIATE_TEST_SUITE_P(HostileConfigs, ShadowRestore, ::testing::Values(0u, 1u, 2u, 3u),
                         [](const auto& info) { return std::string("config") + std::to_string(info.param); });

class Shadow : public ::testing::Test {
 protected:
  test::GitHome home_{"[user]\n\tuseConfigOnly = true\n"};
  test::TempDir ws_{"qv-ws"};
  test::TempDir base_{"qv-base"};
  GitManager m_{ws_.path().string(), base_.path().string()};
};

TEST_F(Shadow, CommitsEvenWithoutChangesAndRestoresOnlyKnownHashes) {
  ws_.Write("a.txt", "a\n");
  ws_.Write(".gitignore", "*.tmp\n");
  ASSERT_TRUE(m_.Init());
  auto h1 = m_.Commit("one");
  auto h2 = m_.Commit("two");
  ASSERT_TRUE(h1 && h2);
  EXPECT_NE(*h1, *h2);
  EXPECT_EQ(h1->size(), 40u);

  ws_.Write("later.txt", "later\n");
  ws_.Write("scratch.tmp", "ignored\n");
  const auto before = test::ReadManifest(ws_.path());
  for (const std::string& bad : {std::string("0123456789abcdef0123456789abcdef01234567"), std::string(""),
                                 "--output=" + (base_ / "planted").string()}) {
    auto st = m_.Restore(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(base::StartsWith(st.error().message(), "git reset failed: ")) << st.error().message();
  }
  EXPECT_EQ(test::ManifestDiff(before, test::ReadManifest(ws_.path())), "");
  EXPECT_FALSE(fs::exists(base_ / "planted"));

  ASSERT_TRUE(m_.Restore(*h1));
  EXPECT_FALSE(fs::exists(ws_ / "later.txt"));
  EXPECT_EQ(ws_.Read("scratch.tmp"), "ignored\n");
}

TEST_F(Shadow, RestoreStopsBeforeDeletingWhatNoSnapshotHolds) {
  ws_.Write("a.txt", "a\n");
  ASSERT_TRUE(m_.Init());
  auto h = m_.Commit("s");
  ASSERT_TRUE(h);
  ws_.Write("d/GIT~1", "precious\n");
  ws_.Write("b.txt", "b\n");
  const auto before = test::ReadManifest(ws_.path());
  auto st = m_.Restore(*h);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("d/GIT~1"), std::string::npos) << st.error().message();
  EXPECT_EQ(test::ManifestDiff(before, test::ReadManifest(ws_.path())), "");
}

TEST_F(Shadow, RunsInTheWorkspaceWhateverTheCurrentFolder) {
  ws_.Write("top.txt", "t\n");
  ws_.Write("sub/inner.txt", "i\n");
  test::TempWorkspace elsewhere(true);
  platform::env::ScopedEnv env("GIT_INDEX_FILE", (elsewhere.path() / "stray-index").string());
  ASSERT_TRUE(m_.Init());
  auto h = m_.Commit("s");
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_FALSE(fs::exists(elsewhere.path() / "stray-index"));
  env.Set("GIT_INDEX_FILE", std::nullopt);
  EXPECT_EQ(ShadowGit(m_, {"ls-tree", "-r", "--name-only", *h}), "sub/inner.txt\ntop.txt\n");
}

}  // namespace

// The safeguard manager snapshots and restores through the shadow repository it is
// given by the git-backed factory.
TEST(GitShadowRepositories, ManagerCheckpointsAndRestoresOnRealGit) {
  test::GitHome home{""};
  test::TempDir ws{"qv-ws"};
  ASSERT_TRUE(platform::WriteFileAtomic(ws.path() / "a.txt", "one\n", 0644));
  auto m = NewManager(ws.path(), GitShadowRepositories());
  ASSERT_TRUE(m) << m.error().message();
  auto hash = (*m)->CreateCheckpoint("before");
  ASSERT_TRUE(hash) << hash.error().message();
  ASSERT_TRUE(platform::WriteFileAtomic(ws.path() / "a.txt", "two\n", 0644));
  ASSERT_TRUE((*m)->RestoreCheckpoint(*hash));
  EXPECT_EQ(platform::ReadFile(ws.path() / "a.txt").value_or(""), "one\n");
}
