// The checkpoint facade against real git: restore by hash, prefix or short name, and
// a repository that cannot be set up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/checkpoint_facade.hpp"
#include "support/fixtures.hpp"
#include "support/workspace_tree.hpp"

namespace quorvane::agent {
namespace {

namespace fs = std::filesystem;

// Saves one checkpoint, then restores it through each accepted form of reference and checks that a
// refused reference leaves the workspace alone.
TEST(CheckpointFacade, RestoresByHashPrefixOrShortNameAndRefusesABlankId) {
  test::TempHome home;
  test::TempWorkspace ws;
  test::TempDir base("qv-cp");
  ws.Write("a.txt", "one\n");
  CheckpointManager cm(ws.path().string(), base.path().string());
  auto h = cm.Save("first", {"ignored.txt"});
  ASSERT_TRUE(h.has_value()) << h.error().message();
  ASSERT_FALSE(h->empty());

  auto list = cm.List();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, *h);
  // The short name is derived from the hash: the word "checkpoint", a space and the first 8
  // characters.
  EXPECT_EQ((*list)[0].Name, "checkpoint " + h->substr(0, 8));
  // What it was saved as and when come from the repository: another manager over it
  // (another process, a later start) reads them back.
  const auto before = base::SystemClock::now() - std::chrono::minutes(1);
  // A second manager over the same two folders saw nothing of the save, so whatever it lists was
  // read from the repository.
  CheckpointManager later(ws.path().string(), base.path().string());
  auto again = later.List();
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->size(), 1u);
  for (const auto& c : {(*list)[0], (*again)[0]}) {
    EXPECT_EQ(c.Message, "first");
    // The bound was taken after the save, so it has to lie a minute back for the save time to be
    // later than it.
    EXPECT_GT(c.Timestamp, before);
    EXPECT_LE(c.Timestamp, base::SystemClock::now());
  }

  for (const std::string& ref : {*h, h->substr(0, 8), "checkpoint " + h->substr(0, 8)}) {
    SCOPED_TRACE(ref);
    // The file is changed again for each reference, otherwise the second and third restore would
    // have nothing to undo.
    ws.Write("a.txt", "changed\n");
    ASSERT_TRUE(cm.Restore(ref).has_value());
    EXPECT_EQ(test::ReadAll(ws.path() / "a.txt"), "one\n");
  }

  // This differs from the checkpoint's "one", so a refused restore that still touched the file
  // would show below.
  ws.Write("a.txt", "kept\n");
  for (const char* ref : {"", "   ", "deadbeef"}) {
    SCOPED_TRACE(ref);
    auto st = cm.Restore(ref);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), std::string("checkpoint not found: ") + ref);
  }
  EXPECT_EQ(test::ReadAll(ws.path() / "a.txt"), "kept\n");

  auto status = cm.Status(true, true);
  EXPECT_TRUE(status.Initialized);
  EXPECT_TRUE(status.Enabled);
  EXPECT_TRUE(status.CheckpointOnWrites);
}

TEST(CheckpointFacade, WithoutGitEveryOperationAnswersTheSetUpError) {
  test::TempHome home;
  test::TempWorkspace ws;
  test::TempDir base("qv-cp");
  test::TempDir empty_path("qv-nopath");
  // With PATH naming an empty folder no git program can be found. It is set before the manager is
  // constructed, so the set-up already runs without git.
  test::ScopedEnv path("PATH", empty_path.path().string());
  CheckpointManager cm(ws.path().string(), base.path().string());
  auto status = cm.Status(true, false);
  EXPECT_FALSE(status.Initialized);
  ASSERT_FALSE(status.Error.empty());
  auto saved = cm.Save("x");
  ASSERT_FALSE(saved.has_value());
  // The save must repeat the status error word for word.
  EXPECT_EQ(saved.error().message(), status.Error);
  EXPECT_FALSE(cm.List().has_value());
  EXPECT_FALSE(cm.Restore("abc").has_value());
}

}  // namespace
}  // namespace quorvane::agent
