// Worker worktrees, contracts, artifacts, diffs, apply and cleanup, against real git.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "batch/manager.hpp"
#include "fixture.hpp"
#include "platform/fs.hpp"

namespace quorvane::batch::testing {
namespace {

using Worktrees = BatchFixture;
using base::Json;

// Pins how titles become branch names. Slug lowercases, turns each run of other characters into
// one dash and drops dashes at both ends; BranchName then puts the slug after "quorvane/" and the
// batch id, cuts it so the whole name fits in 80 characters, and adds "-w" plus a number when one
// is given.
TEST(BatchNames, SlugsAndBranches) {
  struct Case {
    std::string title;
    std::string want;
  };
  // Letters outside ASCII count as separators. In the second title the É joins the leading spaces
  // and is trimmed away with them, while the è in the middle becomes the dash of "cr-me".
  for (const auto& c : std::vector<Case>{
           {"Fix Login: API (beta)!", "fix-login-api-beta"},
           {"  Éclair crème  ", "clair-cr-me"},
           {"already-dashed--name", "already-dashed-name"},
           {"v2 → v3", "v2-v3"},
       }) {
    EXPECT_EQ(detail::Slug(c.title), c.want) << c.title;
  }
  // A title with no usable character still needs a slug, or the branch name would end in a slash.
  // It gets eight hex digits, and since two calls with the same title give different ones, they
  // are not derived from the title.
  EXPECT_TRUE(std::regex_match(detail::Slug("?!: ()"), std::regex("[0-9a-f]{8}")));
  EXPECT_NE(detail::Slug("!!!"), detail::Slug("!!!"));

  const std::string long_slug = detail::Slug(std::string(100, 'q'));
  const std::string branch = detail::BranchName("batch-1a2b3c4d", long_slug);
  // "quorvane/" is 9 characters, the batch id 14 and the slash 1, so 24 are fixed and 56 of the
  // 100 q's fit.
  EXPECT_EQ(branch.size(), 80u);
  EXPECT_EQ(branch, "quorvane/batch-1a2b3c4d/" + std::string(56, 'q'));
  // The suffix counts towards the limit: 24 + 53 + 3 is 80 again. Cutting the slug before adding
  // "-w2" keeps the part that tells two workers apart.
  EXPECT_EQ(detail::BranchName("batch-1a2b3c4d", long_slug, 2),
            "quorvane/batch-1a2b3c4d/" + std::string(53, 'q') + "-w2");
  EXPECT_EQ(detail::BranchName("batch-1a2b3c4d", "fix", 3), "quorvane/batch-1a2b3c4d/fix-w3");
  // A cut that ends on a dash does not double it.
  EXPECT_EQ(detail::BranchName("batch-1a2b3c4d", std::string(52, 'a') + "-bbbb", 2),
            "quorvane/batch-1a2b3c4d/" + std::string(52, 'a') + "-w2");
}

// StartRun only prepares the workers here: each gets a worktree, a contract and a first result
// file, and both the run and its workers stay queued.
TEST_F(Worktrees, StartMakesWorktreesContractsAndInitialResults) {
  InitRepo();
  OpenManager();
  // The part of a title after the bar is the worker's scope, split at commas and trimmed, so "src,
  // docs" becomes two entries in the result file. The first two titles differ as text but give the
  // same slug, and the blank command is there to be left out of the contract.
  BatchRun run = Create({"Fix Login: API (beta)!|src, docs", "Fix login API beta", "Other"}, 5,
                        {"make test", "  ", "go vet ./..."});
  auto started = m_->StartRun(run.ID);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->Status, "queued");

  const auto& w1 = started->Workers[0];
  const auto& w2 = started->Workers[1];
  EXPECT_EQ(w1.Status, "queued");
  EXPECT_EQ(w1.WorktreeID, "wt_" + w1.ID);
  EXPECT_EQ(w1.Branch, "quorvane/" + run.ID + "/fix-login-api-beta");
  // The same slug again: the second worker's branch carries its position.
  EXPECT_EQ(w2.Status, "queued") << w2.Error;
  EXPECT_EQ(w2.Branch, "quorvane/" + run.ID + "/fix-login-api-beta-w2");
  EXPECT_EQ(w1.Path, (store_ / "worktrees" / run.ID / w1.ID).string());
  EXPECT_EQ(w1.ArtifactDir, (store_ / "artifacts" / run.ID / w1.ID).string());
  // Asking git inside each worker's folder shows that it is a real checkout of the recorded
  // branch, and a.txt shows that the committed content is there.
  for (const auto& w : started->Workers) {
    EXPECT_EQ(base::TrimSpace(test::Git(w.Path, {"branch", "--show-current"})), w.Branch);
    EXPECT_EQ(test::ReadAll(fs::path(w.Path) / "a.txt"), "one\n");
  }

  // The whole contract is compared, so a change to its wording has to be made here too. The blank
  // command leaves no empty bullet between the two real ones.
  EXPECT_EQ(test::ReadAll(fs::path(w1.ArtifactDir) / "worker_contract.md"),
            "# Quorvane Batch Worker Contract\n"
            "\n"
            "Goal: Make it better\n"
            "Worker: Fix Login: API (beta)!\n"
            "Assigned scope: src, docs\n"
            "\n"
            "Verification commands:\n"
            "- make test\n"
            "- go vet ./...\n"
            "\n"
            "Required loop:\n"
            "1. Inspect only the assigned scope first.\n"
            "2. Plan the smallest safe patch.\n"
            "3. Edit only files needed for this worker.\n"
            "4. Run the specified verification or explain why it is unavailable.\n"
            "5. Write summary, diff.patch, test.log, and worker_result.json.\n"
            "\n"
            "Stop conditions:\n"
            "- Do not merge, push, or modify the primary workspace.\n"
            "- Do not broaden the task beyond this worker title.\n"
            "- If verification fails once after a self-fix attempt, stop and report failure.\n");
  // Keys come out in alphabetical order with two spaces of indent and no newline at the end. The
  // worktree path is pasted in unescaped, which works as long as it holds no quotes or
  // backslashes.
  EXPECT_EQ(test::ReadAll(fs::path(w1.ArtifactDir) / "worker_result.json"),
            "{\n"
            "  \"branch\": \"quorvane/" + run.ID + "/fix-login-api-beta\",\n"
            "  \"run_id\": \"" + run.ID + "\",\n"
            "  \"scope\": [\n"
            "    \"src\",\n"
            "    \"docs\"\n"
            "  ],\n"
            "  \"status\": \"ready\",\n"
            "  \"worker_id\": \"" + w1.ID + "\",\n"
            "  \"worktree\": \"" + w1.Path + "\"\n"
            "}");
  // Neither file is an artifact of an attempt.
  auto artifacts = m_->WorkerArtifacts(w1.ID);
  ASSERT_TRUE(artifacts);
  EXPECT_TRUE(artifacts->empty());
  // What StartRun returns must equal what the manager stored; a field set on just one of the two
  // would show here.
  EXPECT_EQ(*m_->GetRun(run.ID), *started);
}

// A folder already standing at the worker's path is taken over as it is, without calling git, so
// the files in it survive StartRun.
TEST_F(Worktrees, ContractWithoutCommandsAndAnExistingFolderReused) {
  InitRepo();
  OpenManager();
  BatchRun run = Create({"Reuse"});
  // Rebuilds the path StartRun will choose, storage folder, then run id, then worker id. Both ids
  // exist once the run is created, so the folder can be put there before the start.
  const fs::path folder = store_ / "worktrees" / run.ID / run.Workers[0].ID;
  fs::create_directories(folder);
  test::WriteBytes(folder / "mine.txt", "kept\n");

  auto started = m_->StartRun(run.ID);
  ASSERT_TRUE(started) << started.error().message();
  const auto& w = started->Workers[0];
  EXPECT_EQ(w.Status, "queued");
  EXPECT_EQ(w.Path, folder.string());
  // No git ran for it: no branch and no registered worktree.
  EXPECT_EQ(test::Git(ws_.path(), {"branch", "--list", "quorvane/*"}), "");
  EXPECT_EQ(test::Git(ws_.path(), {"worktree", "list"}).find(folder.string()), std::string::npos);
  EXPECT_EQ(test::ReadAll(folder / "mine.txt"), "kept\n");
  const std::string contract = test::ReadAll(fs::path(w.ArtifactDir) / "worker_contract.md");
  // With no commands the section still gets one bullet, "none specified", so the heading is never
  // left without a line under it.
  EXPECT_NE(contract.find("Verification commands:\n- none specified\n\nRequired loop:"), std::string::npos) << contract;
}

// One worker's git failure is recorded on that worker, while StartRun itself succeeds and goes on
// to the next one.
TEST_F(Worktrees, AFailedWorktreeFailsOnlyThatWorker) {
  InitRepo();
  OpenManager();
  BatchRun run = Create({"Taken", "Free"});
  // Another branch already has the first worker's name.
  test::Git(ws_.path(), {"branch", "quorvane/" + run.ID + "/taken"});
  auto started = m_->StartRun(run.ID);
  ASSERT_TRUE(started) << started.error().message();
  const auto& bad = started->Workers[0];
  EXPECT_EQ(bad.Status, "failed");
  // The stored error starts with the git command that was run and goes on with git's own message,
  // which is where "already exists" comes from.
  EXPECT_TRUE(base::StartsWith(bad.Error, "git worktree add -b quorvane/" + run.ID + "/taken ")) << bad.Error;
  EXPECT_NE(bad.Error.find("already exists"), std::string::npos) << bad.Error;
  EXPECT_GT(bad.CompletedAt, 0);
  // The path stays empty because no worktree was made; the completion time is set since the worker
  // has ended.
  EXPECT_TRUE(bad.Path.empty());
  EXPECT_EQ(started->Workers[1].Status, "queued");
}

// The worker's changes: an edit, a deletion, a new text file and a 3 KiB binary with
// NULs, none of them staged.
void ChangeWorktree(const fs::path& wt) {
  test::WriteBytes(wt / "a.txt", "one\nand more\n");
  fs::remove(wt / "b.txt");
  // A file git does not track yet is missing from a plain git diff, so the manager has to do more
  // than run one to carry it.
  test::WriteBytes(wt / "src/new.txt", "brand new\n");
  std::string blob = test::RandomBytes(3072, 42);
  // Git takes a file for binary when it finds a NUL near its start. Setting two bytes by hand
  // makes that certain instead of leaving it to the random data.
  blob[0] = '\0';
  blob[100] = '\0';
  test::WriteBytes(wt / "bin/data.bin", blob);
}

// Follows one patch through its life: read from the worktree, refused by a workspace that does not
// match, applied, then refused as a repeat.
TEST_F(Worktrees, DiffAndApplyCarryEveryChangeAndApplyOnlyOnce) {
  InitRepo();
  OpenManager();
  BatchRun run = Create({"Change"});
  auto started = m_->StartRun(run.ID);
  ASSERT_TRUE(started);
  const BatchWorker w = started->Workers[0];
  ChangeWorktree(w.Path);

  // Before an attempt ends the diff is read live.
  auto diff = m_->WorkerDiff(w.ID);
  ASSERT_TRUE(diff) << diff.error().message();
  EXPECT_EQ(diff->WorkerID, w.ID);
  // "deleted file mode" stands for b.txt, and "GIT binary patch" shows that the blob's bytes are
  // in the patch; without them git would just say that the binary files differ, and nothing could
  // be applied.
  for (const char* part : {"diff --git a/a.txt b/a.txt", "deleted file mode", "new file mode",
                           "diff --git a/bin/data.bin b/bin/data.bin", "GIT binary patch", "+brand new"}) {
    EXPECT_NE(diff->Patch.find(part), std::string::npos) << part << "\n" << diff->Patch;
  }
  // The four are a.txt, b.txt, src/new.txt and bin/data.bin.
  EXPECT_NE(diff->DiffStat.find("4 files changed"), std::string::npos) << diff->DiffStat;

  // The .git entry is left out of the comparisons because git commands may change it, and because
  // it is a folder in the workspace but a file in a linked worktree.
  const auto untouched = test::ReadManifest(ws_.path(), {".git"});
  // A patch that does not apply changes nothing.
  test::WriteBytes(ws_ / "a.txt", "edited here first\n");
  // The hunk for a.txt needs the line "one", which the edit has replaced. The other three changes
  // would still fit, but they must be held back as well.
  auto refused = m_->ApplyWorker(w.ID);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::StartsWith(refused.error().message(), "patch check failed: git apply --check failed: "))
      << refused.error().message();
  auto after_refusal = test::ReadManifest(ws_.path(), {".git"});
  // The expected tree is the earlier one plus the test's own edit, so a partly applied patch shows
  // up as a difference.
  auto want_refused = untouched;
  want_refused["a.txt"].data = "edited here first\n";
  EXPECT_EQ(after_refusal, want_refused) << test::ManifestDiff(want_refused, after_refusal);
  // Puts back the content the patch was made against, so the same worker can now be applied.
  test::WriteBytes(ws_ / "a.txt", "one\n");

  auto applied = m_->ApplyWorker(w.ID);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->Status, "applied");
  // Comparing whole trees covers the edit, the deletion, the new file and the binary at once, and
  // would also catch a stray file left behind by applying.
  const auto ws_tree = test::ReadManifest(ws_.path(), {".git"});
  const auto wt_tree = test::ReadManifest(w.Path, {".git"});
  EXPECT_EQ(ws_tree, wt_tree) << test::ManifestDiff(wt_tree, ws_tree);
  // Reading the run again shows that applying was saved in two places, the worker's status and the
  // run's merge plan with the worker's id in it.
  auto stored = m_->GetRun(run.ID);
  EXPECT_EQ(stored->MergePlan.Status, "applied");
  EXPECT_EQ(stored->MergePlan.Selected, std::vector<std::string>{w.ID});
  EXPECT_EQ(stored->Workers[0].Status, "applied");

  // The same patch a second time fails at the check and leaves the workspace alone.
  auto again = m_->ApplyWorker(w.ID);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::StartsWith(again.error().message(), "patch check failed: ")) << again.error().message();
  EXPECT_EQ(test::ReadManifest(ws_.path(), {".git"}), ws_tree);
}

// Each of these settings changes what git diff prints: colour adds escape codes, noprefix drops
// the a/ and b/ that git apply strips by default, and an external diff program takes the place of
// git's own output. Linked worktrees share the repository's configuration, so setting them in the
// workspace reaches the worker too.
TEST_F(Worktrees, TheUsersDiffSettingsDoNotSpoilThePatch) {
  InitRepo();
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"color.ui", "always"}, {"diff.noprefix", "true"}, {"diff.external", "false"}}) {
    test::Git(ws_.path(), {"config", key, value});
  }
  OpenManager();
  BatchRun run = Create({"Change"});
  auto started = m_->StartRun(run.ID);
  ASSERT_TRUE(started);
  ChangeWorktree(started->Workers[0].Path);
  auto applied = m_->ApplyWorker(started->Workers[0].ID);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(test::ReadManifest(ws_.path(), {".git"}), test::ReadManifest(started->Workers[0].Path, {".git"}));
}

// Once artifacts are written, WorkerDiff answers from them, and a second write takes the place of
// the first.
TEST_F(Worktrees, ArtifactsReplaceEarlierOnesAndServeTheDiff) {
  InitRepo();
  OpenManager();
  BatchRun run = Create({"Arts", "Empty"});
  auto started = m_->StartRun(run.ID);
  ASSERT_TRUE(started);
  const BatchWorker w = started->Workers[0];

  Json result = Json::object();
  result["worker_id"] = w.ID;
  result["attempt"] = 1;
  result["status"] = "completed";
  // The four texts are the summary, the patch, the diff stat and the test log, in that order; the
  // result object becomes the fifth file.
  auto first = m_->WriteWorkerArtifacts(w.ID, {"first summary", "PATCH-1\n", "1 file", "$ true\n(no output)\n"}, result);
  ASSERT_TRUE(first) << first.error().message();
  auto second = m_->WriteWorkerArtifacts(w.ID, {"second", "PATCH-2\n", "2 files", ""}, result);
  ASSERT_TRUE(second);
  // Five entries come back in a fixed order, which the loop below and the indexes after it rely
  // on.
  ASSERT_EQ(second->size(), 5u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"summary", "summary.md"}, {"patch", "diff.patch"}, {"diff_stat", "diff.stat"},
      {"test_log", "test.log"},   {"worker_result", "worker_result.json"}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*second)[i].Type, want[i].first);
    EXPECT_EQ((*second)[i].Path, (fs::path(w.ArtifactDir) / want[i].second).string());
  }
  EXPECT_EQ((*second)[0].Size, 6);
  EXPECT_EQ((*second)[3].Size, 0);  // an empty file is still written
  EXPECT_TRUE(fs::exists((*second)[3].Path));
  // This is the same file name StartRun used for its first result, so the "ready" version has been
  // overwritten by now.
  EXPECT_EQ(test::ReadAll((*second)[4].Path),
            "{\n  \"attempt\": 1,\n  \"status\": \"completed\",\n  \"worker_id\": \"" + w.ID + "\"\n}");
  // The list holds the five entries of the second write and none from the first.
  EXPECT_EQ(*m_->WorkerArtifacts(w.ID), *second);
  auto stored = m_->GetWorker(w.ID);
  // Writing artifacts also copies the summary and the diff stat into the worker's own record.
  EXPECT_EQ(stored->worker.Summary, "second");
  EXPECT_EQ(stored->worker.DiffStat, "2 files");

  // The diff now comes from the artifacts, not from the worktree.
  test::WriteBytes(fs::path(w.Path) / "a.txt", "live change\n");
  auto diff = m_->WorkerDiff(w.ID);
  ASSERT_TRUE(diff);
  EXPECT_EQ(*diff, (WorkerDiff{w.ID, "2 files", "PATCH-2\n"}));

  // A worker whose worktree has no changes has nothing to apply.
  auto nothing = m_->ApplyWorker(started->Workers[1].ID);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "worker has no patch to apply");
  // One that never got a worktree has no diff at all.
  BatchRun draft = Create({"Never started"});
  // Creating a run does not start it, so this worker has no path yet and the call fails before any
  // diff is tried.
  EXPECT_EQ(m_->WorkerDiff(draft.Workers[0].ID).error().message(), "batch worker has no worktree path");
}

// Cleanup takes away the folders and git's record of them, but keeps what is needed to look at a
// worker later or run it again.
TEST_F(Worktrees, CleanupRemovesWorktreesButKeepsBranchesAndArtifacts) {
  InitRepo();
  OpenManager();
  BatchRun run = Create({"One", "Two"});
  auto started = m_->StartRun(run.ID);
  ASSERT_TRUE(started);
  const BatchWorker w1 = started->Workers[0];
  const BatchWorker w2 = started->Workers[1];
  ChangeWorktree(w1.Path);
  // Applying the first worker gives the run one applied and one queued worker, so cleanup meets
  // both states.
  ASSERT_TRUE(m_->ApplyWorker(w1.ID));
  const auto ws_tree = test::ReadManifest(ws_.path(), {".git"});

  auto cleaned = m_->CleanupRun(run.ID);
  ASSERT_TRUE(cleaned) << cleaned.error().message();
  EXPECT_EQ(cleaned->Status, "cleaned");
  for (const auto& w : cleaned->Workers) {
    EXPECT_EQ(w.Status, "cleaned");  // the applied one too
    EXPECT_FALSE(fs::exists(w.Path)) << w.Path;
    EXPECT_FALSE(w.Branch.empty());
    EXPECT_FALSE(w.WorktreeID.empty());
    EXPECT_TRUE(fs::exists(fs::path(w.ArtifactDir) / "worker_contract.md"));
    EXPECT_NE(test::Git(ws_.path(), {"branch", "--list", w.Branch}), "") << w.Branch;
  }
  // Git's own list is checked as well as the disk: an entry left behind would make git refuse to
  // add a worktree at the same path again.
  EXPECT_EQ(test::Git(ws_.path(), {"worktree", "list"}).find(w2.Path), std::string::npos);
  // The changes applied earlier belong to the workspace now, and cleaning up the worker they came
  // from must not undo them.
  EXPECT_EQ(test::ReadManifest(ws_.path(), {".git"}), ws_tree);

  // A retry brings the worker's worktree back on its own branch.
  auto retried = m_->QueueWorkerRetry(w2.ID);
  ASSERT_TRUE(retried) << retried.error().message();
  // The branch outlived the cleanup, so the retry has to check it out; creating it again would
  // fail with "already exists".
  EXPECT_TRUE(fs::is_directory(w2.Path));
  EXPECT_EQ(base::TrimSpace(test::Git(w2.Path, {"branch", "--show-current"})), w2.Branch);
}

// Two ways in which deleting a worker's folder could reach the workspace: links inside the folder,
// and a link among its parents.
TEST_F(Worktrees, CleanupNeverFollowsALinkOut) {
  InitRepo();
  OpenManager();
  BatchRun run = Create({"Locked"});
  auto started = m_->StartRun(run.ID);
  ASSERT_TRUE(started);
  const BatchWorker w = started->Workers[0];
  // git refuses to remove a locked worktree; the folder is then removed by hand, with
  // a link to the workspace inside it.
  test::Git(ws_.path(), {"worktree", "lock", w.Path});
  fs::create_directory_symlink(ws_.path(), fs::path(w.Path) / "to-workspace");
  fs::create_symlink(ws_ / "a.txt", fs::path(w.Path) / "to-a.txt");
  const auto ws_tree = test::ReadManifest(ws_.path(), {".git"});

  ASSERT_TRUE(m_->CleanupRun(run.ID));
  // Looks at the entry itself without following it, so even a dangling link left at this path
  // would count as not removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(w.Path)));
  EXPECT_EQ(test::ReadManifest(ws_.path(), {".git"}), ws_tree);

  // A worktree path that leads out of the storage folder is left alone.
  BatchRun other = Create({"Escaping"});
  auto s2 = m_->StartRun(other.ID);
  ASSERT_TRUE(s2);
  const fs::path run_dir = store_ / "worktrees" / other.ID;
  // The real worktree goes first, through git, so that the run's folder can be replaced by a link.
  test::Git(ws_.path(), {"worktree", "remove", "--force", s2->Workers[0].Path});
  fs::remove_all(run_dir);
  fs::create_directory_symlink(ws_.path(), run_dir);  // worktrees/<run> -> workspace
  // This goes through the link, so the folder is really made inside the workspace. The worker's
  // recorded path still reads as if it lay under the storage folder; only resolving it shows where
  // it leads.
  fs::create_directories(run_dir / other.Workers[0].ID);
  test::WriteBytes(run_dir / other.Workers[0].ID / "keep.txt", "keep\n");
  ASSERT_TRUE(m_->CleanupRun(other.ID));
  // Read by its real location in the workspace, which shows that cleanup did not delete through
  // the link.
  EXPECT_EQ(test::ReadAll(ws_ / other.Workers[0].ID / "keep.txt"), "keep\n");
}

}  // namespace
}  // namespace quorvane::batch::testing
