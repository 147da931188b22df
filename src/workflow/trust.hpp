// Whether a workflow's command spans may run: a built-in workflow carries none; a file
// from the workspace runs them only when the trust record approves that file as it is.
#pragma once

#include <string>
#include <vector>

#include "safeguard/workspace_trust.hpp"
#include "workflow/engine.hpp"
#include "workflow/workflow.hpp"

namespace quorvane::workflow {

// The commands of every span in the workflow's steps and sub-steps, in order; what the
// host is shown before asking to trust the file.
std::vector<std::string> CommandSpans(const Workflow& wf);

CommandTrust WorkflowCommandTrust(const Workflow& wf, const safeguard::WorkspaceTrust& trust);

}  // namespace quorvane::workflow
