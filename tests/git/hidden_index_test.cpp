// A copy of a repository's index in which the tracked files a view hides are marked as
// left out of the work tree: git reading it calls them neither deleted nor changed and
// reads nothing of them, and says, in a sparse checkout, that not every tracked file is
// present.
#include "git/hidden_index.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/text.hpp"
#include "platform/process.hpp"
#include "support/fixtures.hpp"
#include "support/workspace_tree.hpp"

namespace quorvane::git {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIdentity = "[user]\n\tname = T\n\temail = t@example.invalid\n[init]\n\tdefaultBranch = main\n";

// The output of git in `dir` reading the index `index` (whatever its exit status).
std::string GitWithIndex(const fs::path& dir, const fs::path& index, std::vector<std::string> args) {
  platform::ProcessOptions o;
  o.args = std::move(args);
  o.dir = dir.string();
  o.extra_env = {"GIT_INDEX_FILE=" + index.string()};
  o.combine_output = true;
  auto r = platform::RunProcess(base::Context::Background(), std::move(o));
  EXPECT_TRUE(r.has_value());
  return r ? r->stdout_text : std::string();
}

TEST(HiddenIndexTest, HiddenTrackedFilesAreLeftOutOfTheWorkTree) {
  test::GitHome home(kIdentity);
  test::TempDir ws("qv-hidden-index");
  ws.Write("README.md", "hello\n");
  ws.Write(".env", "TOKEN=SECRET-1\n");
  ws.Write("private/a.txt", "SECRET-2\n");
  ws.Write("private/b.txt", "SECRET-3\n");
  test::Git(ws.path(), {"init", "-q"});
  test::Git(ws.path(), {"add", "."});
  test::Git(ws.path(), {"commit", "-q", "-m", "first"});
  test::TempDir store("qv-hidden-index-store");
  const std::vector<platform::HiddenPath> hidden = {{(ws / ".env").string(), false},
                                                    {(ws / "private").string(), true},
                                                    {(ws / "untracked.txt").string(), false}};
  auto stand_ins = IndexesForHidden(hidden, store.path());
  ASSERT_EQ(stand_ins.size(), 1u);
  EXPECT_EQ(fs::canonical(stand_ins[0].index), fs::canonical(ws / ".git/index"));
  const fs::path copy = stand_ins[0].copy;
  // The same index and hidden set give the same copy.
  EXPECT_EQ(IndexesForHidden(hidden, store.path()).at(0).copy, copy);

  // The view: the hidden files are not there, or empty stand-ins, which git is told to
  // expect.
  ws.Write(".env", "");
  ws.Write("private/a.txt", "");
  fs::remove(ws / "private/b.txt");
  const std::vector<std::string> sparse = {"git", "-c", "core.sparseCheckout=true", "-c",
                                           "sparse.expectFilesOutsideOfPatterns=true"};
  auto with = [&](std::vector<std::string> args) {
    std::vector<std::string> all = sparse;
    all.insert(all.end(), args.begin(), args.end());
    return GitWithIndex(ws.path(), copy, all);
  };
  EXPECT_EQ(with({"status", "--porcelain"}), "");
  EXPECT_EQ(with({"diff", "--stat"}), "");
  EXPECT_EQ(with({"ls-files", "-m", "-d"}), "");
  EXPECT_FALSE(base::Contains(with({"grep", "-h", "SECRET"}), "SECRET"));
  const std::string status = with({"status"});
  EXPECT_TRUE(base::Contains(status, "sparse checkout")) << status;
  EXPECT_FALSE(base::Contains(status, ".env")) << status;
  // The repository's own index is as it was: git without the copy sees the change.
  EXPECT_TRUE(base::Contains(test::Git(ws.path(), {"status", "--porcelain"}), ".env"));

  // A changed index gives a new one.
  ws.Write("README.md", "changed\n");
  test::Git(ws.path(), {"add", "README.md"});
  auto again = IndexesForHidden(hidden, store.path());
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].copy, copy);

  // Nothing hidden is tracked: no copy.
  EXPECT_TRUE(IndexesForHidden({{(ws / "untracked.txt").string(), false}}, store.path()).empty());
}

// Within one picture of the workspace the repositories are found once, but the index is
// still read each time, and another list is never answered from the first.
TEST(HiddenIndexTest, APictureKeepsTheRepositoriesNotTheIndexOrTheList) {
  test::GitHome home(kIdentity);
  test::TempDir ws("qv-hidden-index");
  ws.Write("README.md", "hello\n");
  ws.Write(".env", "TOKEN=SECRET-1\n");
  test::Git(ws.path(), {"init", "-q"});
  test::Git(ws.path(), {"add", "README.md"});
  test::Git(ws.path(), {"commit", "-q", "-m", "first"});
  test::TempDir store("qv-hidden-index-store");
  constexpr uint64_t kPicture = 41;
  const std::vector<platform::HiddenPath> env = {{(ws / ".env").string(), false}};
  const std::vector<platform::HiddenPath> readme = {{(ws / "README.md").string(), false}};

  // Not tracked yet: no copy.
  EXPECT_TRUE(IndexesForHidden(env, store.path(), kPicture).empty());
  // Tracked since, in the same picture: its copy.
  test::Git(ws.path(), {"add", ".env"});
  auto tracked = IndexesForHidden(env, store.path(), kPicture);
  ASSERT_EQ(tracked.size(), 1u);
  EXPECT_TRUE(base::Contains(GitWithIndex(ws.path(), tracked[0].copy, {"git", "ls-files", "-t"}), "S .env"));
  // Another list under the same number is judged as itself.
  auto other = IndexesForHidden(readme, store.path(), kPicture);
  ASSERT_EQ(other.size(), 1u);
  const std::string marks = GitWithIndex(ws.path(), other[0].copy, {"git", "ls-files", "-t"});
  EXPECT_TRUE(base::Contains(marks, "S README.md")) << marks;
  EXPECT_TRUE(base::Contains(marks, "H .env")) << marks;
}

}  // namespace
}  // namespace quorvane::git
