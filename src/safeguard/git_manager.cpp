/*
 * Keeps snapshots of a workspace as commits in a git repository that lives in a folder of its own.
 * Init has to succeed first, because it makes the folder, the repository and the info files that
 * later commits rely on. Init, Commit and Restore each take the in-process mutex and then the
 * repository's writers' lock, and hold both to their end. Restore and Commit share one commit
 * step, which takes neither lock. A small adapter at the end offers the manager through the
 * ShadowRepository interface.
 */
#include "safeguard/git_manager.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "platform/fs.hpp"

namespace quorvane::safeguard {

namespace fs = std::filesystem;

namespace {

std::string ShadowPathFor(const std::string& cwd, const std::string& base_dir) {
  return (fs::path(base_dir) / ("shadow-" + base::Sha256Hex(cwd).substr(0, 8))).string();
}

// Call it only when `r` is an error or its exit is one, since the second branch reads the exit's
// error. When there is no outcome at all there is no output to show, so its place stays empty:
// "git commit failed: : <cause>".
base::Error GitFailure(std::string_view what, const base::Result<git::GitOutcome>& r) {
  if (!r) return base::Wrapf(r.error(), "{}: : {}", what, r.error().message());
  return base::Wrapf(r->exit.error(), "{}: {}: {}", what, git::OutputText(*r), r->exit.error().message());
}

}  // namespace

// Members are initialised in the order the class declares them: `shadow_path_` needs `cwd_`, and
// `repo_` needs both. The initialisers read `cwd_`, not the parameter, which has been moved from
// by then.
GitManager::GitManager(std::string cwd, const std::string& base_dir)
    : cwd_(std::move(cwd)),
      shadow_path_(ShadowPathFor(cwd_, base_dir)),
      repo_(cwd_, (fs::path(shadow_path_) / ".git").string()) {}

base::Status GitManager::Init(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  // Copies of the workspace's files, whatever their own modes: the user's alone, also
  // in a store made by an older version.
  if (auto st = platform::MakeDirs(shadow_path_, 0700); !st) {
    return base::Fail(base::Error::Wrap("failed to create shadow dir", st.error()));
  }
  if (auto st = platform::Chmod(shadow_path_, 0700); !st) {
    return base::Fail(base::Error::Wrap("failed to create shadow dir", st.error()));
  }
  // Held from the test for existence to the write of the info files, so two processes starting
  // together cannot both find the repository missing and create it.
  auto writers = repo_.LockWriters(ctx);
  if (!writers) return base::Fail(base::Error::Wrap("git init failed", writers.error()));
  if (!repo_.Exists()) {
    if (auto st = repo_.CreateRepo(); !st) return base::Fail(base::Error::Wrap("git init failed", st.error()));
  }
  // Written on every Init, before any snapshot, so that files keep their bytes and the
  // product's own folders stay out even in a repository made by an older version.
  if (auto st = repo_.WriteInfoFiles({}); !st) return base::Fail(base::Error::Wrap("git init failed", st.error()));
  return base::Ok();
}

// The caller must hold `mu_` and the writers' lock. Restore comes here instead of calling Commit
// because `std::mutex` cannot be locked twice by one thread.
base::Result<std::string> GitManager::CommitLocked(const base::Context& ctx, const std::string& message) {
  if (auto st = repo_.StageAll(ctx); !st) return base::Fail(base::Error::Wrap("git add failed", st.error()));
  // `--allow-empty` makes an unchanged tree succeed too, so a caller gets a hash either way.
  // `--no-verify` skips the commit hooks that could reject a snapshot, and `--no-gpg-sign`
  // overrides a user setting that would sign it.
  auto c = repo_.Run(ctx, {"commit", "-q", "--no-verify", "--no-gpg-sign", "--allow-empty", "-m", message});
  if (!c || !c->exit) return base::Fail(GitFailure("git commit failed", c));
  // Reading the hash from the repository's files spares a second git process; `rev-parse` is the
  // fallback when that gives nothing.
  if (auto head = repo_.HeadFromFiles()) return std::move(*head);
  auto h = repo_.Run(ctx, {"rev-parse", "HEAD"}, git::GitOutputMode::kSeparate);
  if (!h) return base::Fail(base::Error::Wrap("get hash failed", h.error()));
  if (!h->exit) return base::Fail(base::Error::Wrap("get hash failed", h->exit.error()));
  return std::string(base::TrimSpace(h->output));
}

base::Result<std::string> GitManager::Commit(const std::string& message, const base::Context& ctx) {
  std::lock_guard lock(mu_);
  auto writers = repo_.LockWriters(ctx);
  if (!writers) return base::Fail(base::Error::Wrap("git commit failed", writers.error()));
  return CommitLocked(ctx, message);
}

base::Status GitManager::Restore(const std::string& hash, const base::Context& ctx) {
  std::lock_guard lock(mu_);
  auto writers = repo_.LockWriters(ctx);
  if (!writers) return base::Fail(base::Error::Wrap("git reset failed", writers.error()));
  // Resolved before the commit below moves HEAD: a name such as "HEAD" would otherwise come to
  // mean the state just saved.
  auto target = repo_.ResolveCommit(ctx, hash);
  if (!target) return base::Fail(base::Error::Wrap("git reset failed", target.error()));
  // The present state is committed first, so the restore itself can be undone.
  auto saved = CommitLocked(ctx, fmt::format("Before restore to {}", target->substr(0, 8)));
  if (!saved) return base::Fail(saved.error());
  // Asked after the save, when whatever a snapshot can hold has been committed, and before the
  // reset. If it stops here, the extra commit stays and the work tree is as it was.
  auto lost = repo_.UnsavedLosses(ctx, *target);
  if (!lost) return base::Fail(base::Error::Wrap("git reset failed", lost.error()));
  if (!lost->empty()) return base::Fail(base::Error::Wrap("git reset failed", git::UnsavedLossError(*lost)));
  // The closing `--` makes git read the target as a commit and not as a path.
  auto r = repo_.Run(ctx, {"reset", "-q", "--hard", *target, "--"});
  if (!r || !r->exit) return base::Fail(GitFailure("git reset failed", r));
  // A hard reset leaves untracked files where they are; this removes them, and with `-d` untracked
  // folders too. Ignored files stay, since `-x` is not given. A failure here comes after the
  // tracked files have already been put back.
  auto c = repo_.Run(ctx, {"clean", "-fd"});
  if (!c || !c->exit) return base::Fail(GitFailure("git clean failed", c));
  return base::Ok();
}

namespace {

// Passes no context, so each call runs with the background one that GitManager has as its default.
class GitShadowRepository final : public ShadowRepository {
 public:
  GitShadowRepository(const std::filesystem::path& workspace, const std::filesystem::path& base_dir)
      : git_(workspace.string(), base_dir.string()) {}
  base::Status Init() override { return git_.Init(); }
  base::Result<std::string> Commit(std::string_view message) override { return git_.Commit(std::string(message)); }
  base::Status Restore(std::string_view hash) override { return git_.Restore(std::string(hash)); }

 private:
  GitManager git_;
};

}  // namespace

// Building the object does no work on disk, so whoever calls the factory must still call Init on
// the result.
ShadowRepositoryFactory GitShadowRepositories() {
  return [](const std::filesystem::path& workspace,
            const std::filesystem::path& base_dir) -> base::Result<std::unique_ptr<ShadowRepository>> {
    return std::unique_ptr<ShadowRepository>(std::make_unique<GitShadowRepository>(workspace, base_dir));
  };
}

}  // namespace quorvane::safeguard
