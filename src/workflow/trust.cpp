#include "workflow/trust.hpp"

#include "platform/fs.hpp"

namespace quorvane::workflow {

namespace {

void Collect(const std::vector<WorkflowStep>& steps, std::vector<std::string>& out) {
  for (const auto& s : steps) {
    size_t pos = 0;
    while ((pos = s.action.find("!`", pos)) != std::string::npos) {
      size_t close = s.action.find('`', pos + 2);
      if (close == std::string::npos) break;
      out.push_back(s.action.substr(pos + 2, close - pos - 2));
      pos = close + 1;
    }
    Collect(s.parallel, out);
  }
}

}  // namespace

std::vector<std::string> CommandSpans(const Workflow& wf) {
  std::vector<std::string> out;
  Collect(wf.steps, out);
  return out;
}

CommandTrust WorkflowCommandTrust(const Workflow& wf, const safeguard::WorkspaceTrust& trust) {
  if (wf.file.empty()) return CommandTrust::kTrusted;  // compiled into the program
  if (!trust.CheckScript(wf.file)) return CommandTrust::kUntrusted;
  // The approval covers the file as it is now; the loaded text must be that text.
  auto now = trust.ReadScript(wf.file);
  return now && *now == wf.content ? CommandTrust::kTrusted : CommandTrust::kUntrusted;
}

}  // namespace quorvane::workflow
