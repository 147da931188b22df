// The history of a repository, read once and kept while its refs, reflogs, index and
// store stay as they were: a commit, a dropped object or a changed index after a read
// that was kept show in the next read.
#include "git/history.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "support/fixtures.hpp"
#include "support/workspace_tree.hpp"

namespace quorvane::git {
namespace {

namespace fs = std::filesystem;

bool Holds(const History& h, const std::string& path) {
  return std::find(h.paths.begin(), h.paths.end(), path) != h.paths.end();
}

// Every file and folder of the repository as if last changed a minute ago, so that a
// read is kept (a folder changed within the last seconds is looked at again each time).
void Age(const fs::path& dir) {
  const auto then = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_symlink()) fs::last_write_time(it->path(), then);
  }
  fs::last_write_time(dir, then);
}

TEST(HistoryTest, AKeptReadFollowsEveryChangeOfTheRepository) {
  test::GitHome home("[user]\n\tname = T\n\temail = t@example.invalid\n[init]\n\tdefaultBranch = main\n");
  test::TempDir ws("qv-history");
  ws.Write("README.md", "hello\n");
  test::Git(ws.path(), {"init", "-q"});
  test::Git(ws.path(), {"add", "."});
  test::Git(ws.path(), {"commit", "-q", "-m", "first"});
  Age(ws.path());

  auto first = ReadHistory(ws.path(), 1000);
  ASSERT_TRUE(first);
  EXPECT_TRUE(Holds(*first, "README.md"));
  EXPECT_FALSE(first->unreachable);
  auto again = ReadHistory(ws.path(), 1000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->paths, first->paths);

  // A commit on another branch: a new ref.
  test::Git(ws.path(), {"checkout", "-q", "-b", "side"});
  ws.Write("side.txt", "side\n");
  test::Git(ws.path(), {"add", "side.txt"});
  test::Git(ws.path(), {"commit", "-q", "-m", "side"});
  test::Git(ws.path(), {"checkout", "-q", "main"});
  Age(ws.path());
  auto after_commit = ReadHistory(ws.path(), 1000);
  ASSERT_TRUE(after_commit);
  EXPECT_TRUE(Holds(*after_commit, "side.txt"));

  // A file only staged: the index.
  ws.Write("staged.txt", "staged\n");
  test::Git(ws.path(), {"add", "staged.txt"});
  Age(ws.path());
  auto after_add = ReadHistory(ws.path(), 1000);
  ASSERT_TRUE(after_add);
  EXPECT_TRUE(Holds(*after_add, "staged.txt"));

  // An object nothing reaches: the store.
  test::Git(ws.path(), {"rm", "-q", "--cached", "staged.txt"});
  Age(ws.path());
  auto after_drop = ReadHistory(ws.path(), 1000);
  ASSERT_TRUE(after_drop);
  EXPECT_TRUE(after_drop->unreachable);

  // Packed refs and a branch deleted: gone from the next read.
  test::Git(ws.path(), {"pack-refs", "--all"});
  test::Git(ws.path(), {"branch", "-q", "-D", "side"});
  test::Git(ws.path(), {"reflog", "expire", "--expire=now", "--all"});
  Age(ws.path());
  auto after_delete = ReadHistory(ws.path(), 1000);
  ASSERT_TRUE(after_delete);
  EXPECT_FALSE(Holds(*after_delete, "side.txt"));
}

}  // namespace
}  // namespace quorvane::git
