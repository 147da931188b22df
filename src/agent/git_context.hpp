// The git context block every system prompt carries: the work tree's short status and
// a preview of its diff.
//
// A request's block is gathered with one `git status` and the diffs of the paths it
// names, and kept: while nothing it shows can have changed since, the next request
// takes it as it is, without running git. What can change it is watched cheaply and
// soundly: every folder of the workspace (change notifications: a file written, made,
// moved or removed), and the identity of each file git reads besides the work tree (its
// index, HEAD and the branch it names, the packed refs, every configuration file git
// reads and the ignore and attribute files they name, the ignore files above the
// workspace). The read rules that decide which paths the block may name are part of the
// key. Where that watch cannot be whole (no change notifications, a tree with more
// folders than the watch limit, a network file system, submodules, git pointed elsewhere
// by the environment), every request gathers anew.
//
// After a change of work-tree files alone, the status and the diff of the paths that
// can have changed run at the same time, and the staged part is kept; a change of the
// index, HEAD or the configuration gathers everything again.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "git/manager.hpp"

namespace quorvane::agent {

inline constexpr size_t kGitContextStatusLines = 20;
inline constexpr size_t kGitContextDiffBytes = 1500;

// True for a path (absolute) the prompt must not name: what read_file may not read.
using GitPathHidden = std::function<bool(const std::filesystem::path&)>;

// Empty without a manager, outside a work tree, or when git fails. The diff preview is
// cut at a character boundary at or below kGitContextDiffBytes. Paths above the
// workspace (in a larger repository) and paths `hidden` holds are left out of the status
// and the diff; when the changed paths cannot be listed to judge them, the block is empty.
std::string BuildGitContext(const git::Manager* git, const base::Context& ctx = base::Context::Background(),
                            const GitPathHidden& hidden = {});

// The block of BuildGitContext, kept between requests as the header says.
class GitContextGatherer {
 public:
  GitContextGatherer(const git::Manager* git, GitPathHidden hidden);
  ~GitContextGatherer();
  GitContextGatherer(const GitContextGatherer&) = delete;
  GitContextGatherer& operator=(const GitContextGatherer&) = delete;

  // The block now. `rules` names the state of the rules `hidden` judges by (their
  // revision): a block gathered under other rules is not taken.
  std::string Block(const base::Context& ctx, std::string_view rules = {});

  // How many times the block was gathered with git (the rest were taken as kept).
  uint64_t Gathered() const;

 private:
  friend std::string BuildGitContext(const git::Manager*, const base::Context&, const GitPathHidden&);
  struct State;
  std::unique_ptr<State> s_;
};

namespace detail {
// A path as git's short status shows it: in double quotes when it holds a space, a
// control character, a double quote or a backslash, or (with `quote_all`, git's
// core.quotePath) a byte above 0x7f; the last four escaped as C does.
std::string QuotedPath(std::string_view path, bool quote_all);
}  // namespace detail

}  // namespace quorvane::agent
