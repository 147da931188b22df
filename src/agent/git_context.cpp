#include "agent/git_context.hpp"

#include "base/text.hpp"

namespace quorvane::agent {

std::string BuildGitContext(const git::Manager* git, const base::Context& ctx) {
  if (!git) return {};
  if (!git->IsRepo(ctx)) return {};
  auto status = git->Status(ctx);
  if (!status) return {};

  std::string out =
      "\n\n### 📜 GIT CONTEXT (Current Workspace State)\nThis is a snapshot of your current working directory in Git.\n";
  if (status->empty()) return out + "- Status: Working tree is clean.\n";

  out += "- Status (Short):\n";
  auto lines = base::Split(*status, "\n");
  if (lines.size() <= kGitContextStatusLines) {
    out += *status + "\n";
  } else {
    lines.resize(kGitContextStatusLines);
    out += base::Join(lines, "\n") + "\n... (more changes hidden)\n";
  }

  auto diff = git->Diff(ctx);
  if (diff && !diff->empty()) {
    out += "- Changes Preview (Truncated):\n";
    if (diff->size() <= kGitContextDiffBytes) {
      out += *diff + "\n";
    } else {
      out += std::string(base::TruncateUTF8(*diff, kGitContextDiffBytes)) + "\n... (diff truncated for brevity)\n";
    }
  }
  return out;
}

}  // namespace quorvane::agent
