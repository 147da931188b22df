// The git context block every system prompt carries: the work tree's short status and
// a preview of its diff.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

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

}  // namespace quorvane::agent
