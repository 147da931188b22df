// The git context block every system prompt carries: the work tree's short status and
// a preview of its diff.
#pragma once

#include <string>

#include "base/context.hpp"
#include "git/manager.hpp"

namespace quorvane::agent {

inline constexpr size_t kGitContextStatusLines = 20;
inline constexpr size_t kGitContextDiffBytes = 1500;

// Empty without a manager, outside a work tree, or when git fails. The diff preview is
// cut at a character boundary at or below kGitContextDiffBytes.
std::string BuildGitContext(const git::Manager* git, const base::Context& ctx = base::Context::Background());

}  // namespace quorvane::agent
