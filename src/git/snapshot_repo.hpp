// A snapshot repository: a git repository whose git folder lives outside the workspace
// and whose work tree is the workspace. The shadow repository of the tools and the
// checkpoint repositories share it.
//
// Snapshots never lean on the user's git configuration: every command carries the
// repository's own identity, commits unsigned and runs no hooks, keeps bytes exact (no
// line-ending conversion, filters or encodings, also through `info/attributes`), keeps
// links as links and, on POSIX, the executable bit. Commands run in the workspace folder
// with the sanitised environment, so an inherited GIT_DIR or GIT_INDEX_FILE never
// points git at the user's own repository or index.
//
// Restores never delete or overwrite a file that no snapshot holds: UnsavedLosses lists
// the untracked files git would remove that staging could not take, and the ignored
// files the target snapshot would overwrite.
//
// Several processes may snapshot one workspace at once (the terminal UI beside the
// daemon, two editors' sidecars): every operation that writes the repository (its
// creation, staging, commits, restores) runs under LockWriters, which excludes the
// writers of every process and waits for the one before it, so git never meets another
// writer's index or reference lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "git/runner.hpp"
#include "platform/file_lock.hpp"

namespace quorvane::git {

inline constexpr std::string_view kSnapshotUserName = "Quorvane";
inline constexpr std::string_view kSnapshotUserEmail = "checkpoints@quorvane.invalid";
// The attributes that keep every file's bytes as they are.
inline constexpr std::string_view kSnapshotAttributes = "* -text -filter -ident -working-tree-encoding";
// How long a writer waits for another process's writer before it gives up.
inline constexpr std::chrono::minutes kWritersWait{10};

class SnapshotRepo {
 public:
  // `work_tree`: the workspace folder; `git_dir`: the repository's git folder.
  SnapshotRepo(std::string work_tree, std::string git_dir);

  const std::string& WorkTree() const { return work_tree_; }
  const std::string& GitDir() const { return git_dir_; }
  bool Exists() const;

  // The arguments that come before every sub-command: the configuration overrides,
  // the git folder and the work tree.
  std::vector<std::string> BaseArgs() const;

  // Runs a sub-command against the repository, in the workspace folder.
  [[nodiscard]] base::Result<GitOutcome> Run(const base::Context& ctx, std::vector<std::string> args,
                                             GitOutputMode mode = GitOutputMode::kCombined) const;

  // The lock between the repository's writers, in every process: held until the
  // returned object goes. It waits for the writer before it (a commit of a large
  // workspace can take a while) until `ctx` ends or kWritersWait passed. The lock file
  // ("writers.lock") stands beside the git folder, so the folder itself may be made,
  // or made again, under the lock.
  [[nodiscard]] base::Result<platform::FileLock> LockWriters(const base::Context& ctx) const;

  // Several sub-commands at the same time (read-only ones), results in order.
  std::vector<base::Result<GitOutcome>> RunAll(const base::Context& ctx,
                                               std::vector<std::pair<std::vector<std::string>, GitOutputMode>> cmds) const;

  // The commit HEAD names, read from the repository's files the way git finds it: HEAD
  // holding a hash, or naming a branch whose loose reference file holds one. Nullopt
  // when the files say anything else (a packed reference, another storage): ask git.
  std::optional<std::string> HeadFromFiles() const;

  // The git folder is there but holds no commit: its creation was cut short (a crash or
  // a kill between `git init` and the first commit), so HEAD is missing or names a
  // branch that has no commit anywhere. False when the files say anything else.
  bool Unfinished() const;

  // Makes the git folder (its parent must exist) without a git process: what `git init
  // --template=` makes for a repository whose git folder sits in the folder it is run in
  // (HEAD naming an unborn master, format version 0, SHA-1 objects), whatever the
  // user's git configuration says, with `settings` ("section.name", value) added to its
  // configuration as `git config` would write them. The folder is built under a new name
  // beside it and renamed into place, so it appears whole or not at all; when another
  // maker's folder got there first, that one stands and the call succeeds.
  [[nodiscard]] base::Status CreateRepo(const std::vector<std::pair<std::string, std::string>>& settings = {}) const;

  // Writes info/attributes and info/exclude (the given patterns, the temporary files of
  // atomic writes, then the folders of the product and of this repository when they lie
  // inside the workspace). Folder 0755,
  // files 0644. Each file is replaced whole but not synced: the caller writes them at
  // every start before the repository is used, which also repairs what a crash left.
  [[nodiscard]] base::Status WriteInfoFiles(const std::vector<std::string>& exclude_patterns) const;

  // "add . --ignore-errors": files git refuses are left out (and kept safe from restores
  // by UnsavedLosses); a fatal end (status 128, or git not starting) is tried twice more,
  // then fails.
  [[nodiscard]] base::Status StageAll(const base::Context& ctx) const;

  // Makes the branch's first commit of what the index holds (as StageAll left it)
  // without a git process: its trees and the commit written as loose objects, then the
  // branch and the reference logs as `git commit` leaves them, with the repository's own
  // identity and the local time. An index it does not take (another format, a split or
  // sparse one, entries in conflict or only intended) or a branch that has a commit
  // already fails with nothing changed that git reads as the branch: the caller then
  // commits with git. Returns the commit's name.
  [[nodiscard]] base::Result<std::string> CommitFirstFromIndex(std::string_view message) const;

  // The full hash of the commit `rev` names; refuses an empty name or one starting
  // with "-", and a name that is no commit of the repository.
  [[nodiscard]] base::Result<std::string> ResolveCommit(const base::Context& ctx, std::string_view rev) const;

  // Files a restore to `target` would lose although no snapshot holds them, after the
  // work tree was staged: untracked files that git's clean would remove, and unstaged
  // (ignored) files standing where the target puts a file or a folder. With `only` non-empty, just those under the given
  // paths. Names in git's form (forward slashes, relative to the workspace).
  // `difference`, when given, is what the caller already knows of the target against
  // the index: the paths only the target holds and those only the index holds.
  struct Difference {
    std::vector<std::string> target_only;
    std::vector<std::string> index_only;
  };
  [[nodiscard]] base::Result<std::vector<std::string>> UnsavedLosses(
      const base::Context& ctx, std::string_view target, const std::vector<std::string>& only = {},
      const Difference* difference = nullptr) const;

 private:
  std::string work_tree_;
  std::string git_dir_;
};

// One entry of git's index: its path, its mode and its object's raw name.
struct IndexEntry {
  std::string path;
  uint32_t mode = 0;
  std::string oid;
};

// The entries of an index file in versions 2 to 4, in the index's order; nullopt for
// anything else: a damaged file, a split or sparse index, entries in conflict, only
// intended or skipped in the work tree, modes a tree cannot hold, paths out of order.
std::optional<std::vector<IndexEntry>> ReadIndexEntries(std::string_view data);

// "restore would delete or overwrite files that no checkpoint holds: a, b" (at most
// 20 names, then "and N more").
base::Error UnsavedLossError(const std::vector<std::string>& paths);

// Trimmed text of a git outcome for messages.
std::string OutputText(const GitOutcome& o);

}  // namespace quorvane::git
