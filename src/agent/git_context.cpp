#include "agent/git_context.hpp"

#include "base/text.hpp"

namespace quorvane::agent {

std::string BuildGitContext(const git::Manager* git, const base::Context& ctx, const GitPathHidden& hidden) {
  if (!git) return {};
  if (!git->IsRepo(ctx)) return {};
  // Every path git names is judged: one above the workspace (a workspace inside a larger
  // repository) is outside it and never shown unasked, one inside as read_file would.
  std::vector<std::string> without;
  auto changed = git->ChangedPaths(ctx);
  if (!changed) return {};
  auto prefix = git->Prefix(ctx);
  if (!prefix) return {};
  auto top = hidden ? git->TopLevel(ctx) : base::Result<std::string>(std::string());
  if (!top) return {};
  for (auto& p : *changed) {
    const bool inside = prefix->empty() || (p + "/").starts_with(*prefix);
    if (!inside || (hidden && hidden(std::filesystem::path(*top) / p))) without.push_back(std::move(p));
  }
  auto status = git->Status(ctx, without);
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

  auto diff = git->Diff(ctx, without);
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
