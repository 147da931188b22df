// Fuzz target: the SKILL.md reader and the workflow file reader. Any text must load or
// be refused without a crash or an escaped exception; a skill that loads keeps the
// record's invariants, and a workflow that loads has a command and only valid steps.
#include <string>
#include <variant>

#include "fuzz_check.hpp"
#include "skills/skill.hpp"
#include "workflow/workflow.hpp"

namespace {

bool StepsValid(const std::vector<quorvane::workflow::WorkflowStep>& steps) {
  for (const auto& s : steps) {
    if (s.id.find_first_not_of(" \t\r\n") == std::string::npos) return false;
    if (s.type == "parallel" && (s.parallel.empty() || !StepsValid(s.parallel))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = quorvane::fuzz::AsText(data, size);

  auto skill = quorvane::skills::ParseSkillFile("folder", "project", "/ws/.quorvane/skills/folder/SKILL.md", text);
  if (auto* r = std::get_if<quorvane::skills::SkillRule>(&skill)) {
    QV_FUZZ_CHECK(!r->content.empty() || text.empty());
    QV_FUZZ_CHECK(r->type == "dynamic");
    QV_FUZZ_CHECK(r->load_status == "ok" || !r->enabled);
    for (size_t i = 1; i < r->allowed_tools.size(); ++i) QV_FUZZ_CHECK(r->allowed_tools[i - 1] < r->allowed_tools[i]);
  } else {
    QV_FUZZ_CHECK(!std::get<quorvane::skills::SkillFileProblem>(skill).problem.empty());
  }

  auto wf = quorvane::workflow::ParseWorkflow("fuzz.md", text);
  if (wf) {
    QV_FUZZ_CHECK(!wf->command.empty());
    QV_FUZZ_CHECK(!wf->steps.empty());
    QV_FUZZ_CHECK(StepsValid(wf->steps));
    QV_FUZZ_CHECK(wf->content == text);
  }
  return 0;
}
