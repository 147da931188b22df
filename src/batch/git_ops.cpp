/*
 * Runs git commands and turns their outcome into status or text values. Each function reaches Run,
 * directly or through Git, GitOutput or GitOutputRaw, so failures are worded in one place and
 * callers differ in what they keep of the output. ReadWorktreeDiff depends on order: it changes
 * the index through MarkUntrackedIntentToAdd before it reads the diffs.
 */
#include "batch/git_ops.hpp"

#include <fmt/core.h>

#include "base/context.hpp"
#include "base/text.hpp"
#include "git/runner.hpp"

namespace quorvane::batch::gitops {

namespace {

base::Result<std::string> Run(const std::string& dir, const std::vector<std::string>& args,
                              std::optional<std::string> input = std::nullopt) {
  git::GitCommand cmd;
  cmd.args = args;
  cmd.dir = dir;
  cmd.env = git::GitEnv::kSanitized;
  cmd.input = std::move(input);
  auto r = git::RunGit(base::Context::Background(), cmd);
  // Without a result from RunGit there is no output to quote; the next branch has a result whose
  // exit is an error and appends the output.
  if (!r) return base::Fail(base::Errorf("git {} failed: {}\n", base::Join(args, " "), r.error()));
  if (!r->exit) {
    return base::Fail(base::Errorf("git {} failed: {}\n{}", base::Join(args, " "), r->exit.error(), r->output));
  }
  return std::move(r->output);
}

}  // namespace

base::Status Git(const std::string& dir, const std::vector<std::string>& args) {
  auto r = Run(dir, args);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<std::string> GitOutput(const std::string& dir, const std::vector<std::string>& args) {
  auto r = Run(dir, args);
  if (!r) return r;
  return std::string(base::TrimSpace(*r));
}

base::Result<std::string> GitOutputRaw(const std::string& dir, const std::vector<std::string>& args) {
  return Run(dir, args);
}

base::Status GitApply(const std::string& dir, const std::string& patch, bool check) {
  std::vector<std::string> args = {"apply"};
  if (check) args.emplace_back("--check");
  auto r = Run(dir, args, patch);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

bool IsGitRepo(const std::string& dir) {
  return Git(dir, {"rev-parse", "--verify", "HEAD"}).has_value() &&
         Git(dir, {"rev-parse", "--is-inside-work-tree"}).has_value();
}

base::Status MarkUntrackedIntentToAdd(const std::string& dir) {
  // Only the untracked files: "add -A -N" would also stage deletions, which would then
  // drop out of "git diff".
  auto listed = Run(dir, {"ls-files", "-z", "--others", "--exclude-standard"});
  if (!listed) return base::Fail(listed.error());
  if (listed->empty()) return base::Ok();
  // The NUL-separated list goes to standard input unchanged, so names with blanks or line breaks
  // survive and the list cannot outgrow the command line. Literal pathspecs keep a name such as
  // "a[1].txt" from acting as a pattern.
  auto r = Run(dir, {"--literal-pathspecs", "add", "-N", "--pathspec-from-file=-", "--pathspec-file-nul"}, *listed);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<WorktreeDiff> ReadWorktreeDiff(const std::string& dir) {
  WorktreeDiff d;
  if (auto st = MarkUntrackedIntentToAdd(dir); !st) return base::Fail(st.error());
  // The user's diff settings (colour, an external diff program, no a/ b/ prefixes)
  // would give a patch that git apply cannot read.
  if (auto stat = GitOutput(dir, {"diff", "--stat", "--no-color", "--no-ext-diff"})) d.stat = std::move(*stat);
  // Read raw because trimming would take the final line break, which git apply needs. Unlike the
  // statistics above, a failure here fails the call.
  auto patch = GitOutputRaw(dir, {"diff", "--binary", "--no-color", "--no-ext-diff", "--src-prefix=a/", "--dst-prefix=b/"});
  if (!patch) return base::Fail(patch.error());
  d.patch = std::move(*patch);
  return d;
}

}  // namespace quorvane::batch::gitops
