// The file side of the batch Manager: worker worktrees and branches, contracts,
// artifacts, diffs, applying a diff to the workspace, and cleaning a run up.
#include <algorithm>
#include <filesystem>
#include <mutex>

#include <fmt/core.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "batch/git_ops.hpp"
#include "batch/manager.hpp"
#include "platform/fs.hpp"

namespace quorvane::batch {

namespace json = base::json;
using base::Json;
namespace stdfs = std::filesystem;

namespace {

// A copy of the object with its keys in sorted order, at every level.
Json Sorted(const Json& j) {
  // The keys are collected, sorted bytewise and inserted again in that order, so
  // {"b":1,"a":{"d":2,"c":3}} is rebuilt with a before b and, inside a, c before d.
  if (j.is_object()) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (const auto& k : keys) out[k] = Sorted(j.at(k));
    return out;
  }
  // Elements keep their positions, since order carries meaning in an array; only the objects
  // inside them are rebuilt.
  if (j.is_array()) {
    Json out = Json::array();
    for (const auto& e : j) out.push_back(Sorted(e));
    return out;
  }
  return j;
}

std::string FormatVerificationCommands(const std::vector<std::string>& commands) {
  if (commands.empty()) return "- none specified";
  std::vector<std::string> lines;
  for (const auto& c : commands) lines.push_back("- " + c);
  return base::Join(lines, "\n");
}

// The content of the first artifact of the type whose file can be read.
std::string ReadArtifact(const std::vector<BatchArtifact>& artifacts, std::string_view type) {
  for (const auto& a : artifacts) {
    // An unreadable file does not end the search: a later artifact of the same type can still
    // supply the text. The empty result stands for no artifact, no readable file and an empty file
    // alike.
    if (a.Type != type || a.Path.empty()) continue;
    if (auto text = platform::ReadFile(a.Path)) return std::move(*text);
  }
  return {};
}

// Compares path text only and looks at no links, so callers must resolve both paths first. With
// root /s/worktrees, /s/worktrees/r1/w1 gives r1/w1 and is accepted, /s/other gives ../other and
// is refused, and the root itself gives "." and is refused too.
bool IsWithin(const stdfs::path& root, const stdfs::path& p) {
  auto rel = p.lexically_relative(root);
  if (rel.empty() || rel == ".") return false;
  auto first = *rel.begin();
  return first != ".." && !rel.is_absolute();
}

}  // namespace

namespace detail {

std::string WorkerContractFile(const BatchRun& run, const BatchWorker& w) {
  return fmt::format(
      "# Quorvane Batch Worker Contract\n"
      "\n"
      "Goal: {}\n"
      "Worker: {}\n"
      "Assigned scope: {}\n"
      "\n"
      "Verification commands:\n"
      "{}\n"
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
      "- If verification fails once after a self-fix attempt, stop and report failure.\n",
      run.Goal, w.Title, base::Join(w.ScopePaths, ", "), FormatVerificationCommands(w.VerificationCommands));
}

std::string InitialResultFile(const BatchRun& run, const BatchWorker& w) {
  // The keys are written in alphabetical order, the order Sorted gives the result that later
  // replaces this file.
  Json j = Json::object();
  j["branch"] = w.Branch;
  j["run_id"] = run.ID;
  j["scope"] = w.ScopePaths;
  j["status"] = "ready";
  j["worker_id"] = w.ID;
  j["worktree"] = w.Path;
  return json::Dump(j, 2);
}

}  // namespace detail

std::string Manager::ArtifactDirFor(const BatchRun& run, const BatchWorker& w) const {
  return (stdfs::path(storage_dir_) / "artifacts" / run.ID / w.ID).string();
}

std::string Manager::WorktreeDirFor(const BatchRun& run, const BatchWorker& w) const {
  return (stdfs::path(storage_dir_) / "worktrees" / run.ID / w.ID).string();
}

// Takes no lock itself, although it reads the run's workers and changes w. A worker whose folder
// exists is left untouched, so repeated calls do nothing more.
base::Status Manager::PrepareWorkerWorktreeLocked(const BatchRun& run, BatchWorker& w) {
  std::error_code ec;
  if (!w.Path.empty() && stdfs::is_directory(w.Path, ec)) return base::Ok();

  // CleanupRun leaves Path and Branch set, so a cleaned worker comes back to the same folder and
  // branch instead of getting new names.
  std::string folder = w.Path.empty() ? WorktreeDirFor(run, w) : w.Path;
  std::string branch = w.Branch;
  if (branch.empty()) {
    std::string slug = detail::Slug(w.Title);
    branch = detail::BranchName(run.ID, slug);
    // Two workers of a run cannot share a branch: one whose name another worker holds
    // gets its position appended.
    for (size_t i = 0; i < run.Workers.size(); ++i) {
      const auto& other = run.Workers[i];
      if (other.ID != w.ID && other.Branch == branch) {
        // The position counts from 1: the third worker of the run gets 3. Only branches already
        // recorded are compared, so of two workers with the same title the one prepared first
        // keeps the plain name.
        int position = 0;
        for (size_t k = 0; k < run.Workers.size(); ++k) {
          if (run.Workers[k].ID == w.ID) position = static_cast<int>(k) + 1;
        }
        branch = detail::BranchName(run.ID, slug, position);
        break;
      }
    }
  }

  if (auto st = platform::MakeDirs(stdfs::path(folder).parent_path(), 0755); !st) return st;
  // Looks at the entry itself without following it, so a link whose target is gone also counts as
  // present. When something is there, git is not called and the folder and branch are only
  // recorded below.
  if (!stdfs::exists(stdfs::symlink_status(folder, ec))) {
    // Asked only for a branch the worker already had. A newly made name goes to "worktree add -b",
    // which fails if the branch exists, so a worker never silently takes over a branch it did not
    // create.
    const bool branch_exists =
        !w.Branch.empty() && gitops::Git(cwd_, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}).has_value();
    if (branch_exists) {
      // The worker's own branch outlived its worktree (a cleaned run): check it out again,
      // with the earlier attempts' commits.
      base::log::Dropped(gitops::Git(cwd_, {"worktree", "prune"}), "git worktree prune");
      // The prune drops git's records of worktrees whose folders are gone; a stale record still
      // holding this branch or folder would make this add fail.
      if (auto st = gitops::Git(cwd_, {"worktree", "add", folder, branch}); !st) return st;
    } else if (auto st = gitops::Git(cwd_, {"worktree", "add", "-b", branch, folder, "HEAD"}); !st) {
      return st;
    }
  }
  // The worker is changed only after git has succeeded, so a failure above leaves its fields as
  // they were and the next call starts from the same state.
  w.WorktreeID = "wt_" + w.ID;
  w.Branch = std::move(branch);
  w.Path = std::move(folder);
  return base::Ok();
}

// Call this after the worktree is prepared, because the result file copies Branch and Path as they
// stand. It also puts worker_result.json back to "ready", so calling it after WriteWorkerArtifacts
// would overwrite the worker's real result.
base::Status Manager::WriteWorkerContract(const BatchRun& run, const BatchWorker& w) const {
  stdfs::path dir = ArtifactDirFor(run, w);
  if (auto st = platform::MakeDirs(dir, 0755); !st) return st;
  if (auto st = platform::WriteFile(dir / "worker_contract.md", detail::WorkerContractFile(run, w), 0644); !st) {
    return st;
  }
  return platform::WriteFile(dir / "worker_result.json", detail::InitialResultFile(run, w), 0644);
}

base::Result<std::vector<BatchArtifact>> Manager::WriteWorkerArtifacts(std::string_view worker_id,
                                                                       const WorkerArtifactFiles& files,
                                                                       const Json& result) {
  std::unique_lock lock(mu_);
  auto [run, w] = FindWorkerLocked(worker_id);
  if (!w) return base::Fail(base::Errorf("batch worker not found: {}", worker_id));
  std::string dir = w->ArtifactDir.empty() ? ArtifactDirFor(*run, *w) : w->ArtifactDir;
  if (auto st = platform::MakeDirs(dir, 0755); !st) return base::Fail(st.error());

  // Anything but an object, null included, is stored as {}, so the file always holds a JSON
  // object.
  const Json object = result.is_object() ? Sorted(result) : Json::object();
  const struct {
    std::string_view type;
    std::string_view file;
    std::string data;
  } items[] = {
      {"summary", "summary.md", files.summary},
      {"patch", "diff.patch", files.patch},
      {"diff_stat", "diff.stat", files.diff_stat},
      {"test_log", "test.log", files.test_log},
      {"worker_result", "worker_result.json", json::Dump(object, 2)},
  };
  std::vector<BatchArtifact> artifacts;
  for (const auto& item : items) {
    stdfs::path path = stdfs::path(dir) / item.file;
    // A failure here returns before the worker is touched: files written earlier in the loop stay
    // on disk, but the recorded artifacts remain the previous ones.
    if (auto st = platform::WriteFile(path, item.data, 0644); !st) return base::Fail(st.error());
    BatchArtifact a;
    a.Type = std::string(item.type);
    a.Path = path.string();
    if (auto stat = platform::StatFile(path)) a.Size = stat->size;
    artifacts.push_back(std::move(a));
  }

  w->ArtifactDir = dir;
  // The list is replaced, not extended, so a second call for the same worker leaves one entry per
  // type.
  w->Artifacts = artifacts;
  w->Summary = files.summary;
  w->DiffStat = files.diff_stat;
  run->UpdatedAt = base::UnixMilli();
  if (auto st = SaveLocked(run->ID); !st) return base::Fail(st.error());
  return artifacts;
}

base::Result<std::vector<BatchArtifact>> Manager::WorkerArtifacts(std::string_view worker_id) const {
  std::shared_lock lock(mu_);
  auto [run, w] = FindWorkerLocked(worker_id);
  if (!w) return base::Fail(base::Errorf("batch worker not found: {}", worker_id));
  return w->Artifacts;
}

base::Result<WorkerDiff> Manager::WorkerDiff(std::string_view worker_id) const {
  BatchWorker w;
  {
    std::shared_lock lock(mu_);
    auto [run, found] = FindWorkerLocked(worker_id);
    if (!found) return base::Fail(base::Errorf("batch worker not found: {}", worker_id));
    // The worker is copied so that reading artifact files and running git below happen without the
    // lock.
    w = *found;
  }
  if (w.Path.empty()) return base::Fail("batch worker has no worktree path");
  if (!w.DiffStat.empty() || !w.Artifacts.empty()) {
    std::string patch = ReadArtifact(w.Artifacts, "patch");
    // The recorded result wins over the live worktree. A stat with an unreadable patch still
    // returns here, with an empty patch; only when both are empty is the worktree read. The type
    // needs its namespace because the method of the same name hides it.
    if (!patch.empty() || !w.DiffStat.empty()) return batch::WorkerDiff{w.ID, w.DiffStat, std::move(patch)};
  }
  auto live = gitops::ReadWorktreeDiff(w.Path);
  if (!live) return base::Fail(live.error());
  return batch::WorkerDiff{w.ID, std::move(live->stat), std::move(live->patch)};
}

base::Result<BatchWorker> Manager::ApplyWorker(std::string_view worker_id) {
  // Called before taking mu_, since WorkerDiff locks it itself and the mutex cannot be taken twice
  // by one thread.
  auto diff = WorkerDiff(worker_id);
  if (!diff) return base::Fail(diff.error());
  if (base::TrimSpace(diff->Patch).empty()) return base::Fail("worker has no patch to apply");
  // A first pass only checks the patch, so one that does not fit is reported before the workspace
  // is changed.
  if (auto st = gitops::GitApply(cwd_, diff->Patch, true); !st) return base::Fail(base::Error::Wrap("patch check failed", st.error()));
  if (auto st = gitops::GitApply(cwd_, diff->Patch, false); !st) return base::Fail(base::Error::Wrap("patch apply failed", st.error()));

  std::unique_lock lock(mu_);
  // The worker is looked up again because no lock was held while git ran and the earlier lookup's
  // pointers were not kept.
  auto [run, w] = FindWorkerLocked(worker_id);
  if (!w) return base::Fail(base::Errorf("batch worker not found: {}", worker_id));
  const int64_t now = base::UnixMilli();
  w->Status = kStatusApplied;
  w->CompletedAt = now;
  run->MergePlan.Status = "applied";
  run->MergePlan.Selected.push_back(w->ID);
  run->UpdatedAt = now;
  BatchWorker out = *w;
  // By now the patch is in the workspace, so an error from here concerns the saved record only.
  if (auto st = SaveLocked(run->ID); !st) return base::Fail(st.error());
  return out;
}

void Manager::RemoveWorktree(const std::string& path) const {
  std::error_code ec;
  if (!stdfs::exists(stdfs::symlink_status(path, ec))) return;
  // The folder is removed only when it lies, with every link resolved, inside the
  // worktrees folder; below it links are removed, never followed.
  auto root = platform::ResolveLinks(stdfs::path(storage_dir_) / "worktrees");
  auto real = platform::ResolveLinks(stdfs::absolute(path, ec));
  // A path that cannot be resolved is treated like one outside the folder: it is logged and left
  // alone.
  if (!root || !real || !IsWithin(*root, *real)) {
    base::log::Warnf("[Batch] not removing {}: it leads outside {}/worktrees", path, storage_dir_);
    return;
  }
  stdfs::remove_all(path, ec);
  if (ec) base::log::Warnf("[Batch] removing worktree {}: {}", path, ec.message());
}

base::Result<BatchRun> Manager::CleanupRun(std::string_view run_id) {
  std::unique_lock lock(mu_);
  BatchRun* run = FindRunLocked(run_id);
  if (!run) return base::Fail(base::Errorf("batch run not found: {}", run_id));
  for (auto& w : run->Workers) {
    if (!w.Path.empty()) {
      // Git goes first so that its own record of the worktree disappears with the folder; --force
      // is needed because git otherwise refuses a worktree with modified or untracked files. A
      // failure is only logged, as RemoveWorktree then deletes what is left.
      if (auto st = gitops::Git(cwd_, {"worktree", "remove", "--force", w.Path}); !st) {
        base::log::Debugf("[Batch] {}", st.error());
      }
      RemoveWorktree(w.Path);
    }
    // Set for workers without a worktree too, and also when the folder could not be removed.
    w.Status = kStatusCleaned;
  }
  run->Status = kStatusCleaned;
  run->UpdatedAt = base::UnixMilli();
  BatchRun out = *run;
  if (auto st = SaveLocked(run->ID); !st) return base::Fail(st.error());
  return out;
}

}  // namespace quorvane::batch
