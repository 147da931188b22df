// Fuzz target: the plain front-matter reader of SKILL.md. Whenever it takes a text, the
// general YAML reader must read the same tree, and the skill file must decode to the same
// record (or the same problem) as when the general reader alone decodes it.
#include <string>
#include <variant>

#include "fuzz_check.hpp"
#include "skills/front_matter.hpp"
#include "skills/skill.hpp"

namespace {

using quorvane::skills::SkillFileProblem;
using quorvane::skills::SkillRule;

std::variant<SkillRule, SkillFileProblem> Parse(const std::string& front_matter) {
  return quorvane::skills::ParseSkillFile("folder", "project", "/ws/.quorvane/skills/folder/SKILL.md",
                                          "---\n" + front_matter + "\n---\nbody\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = quorvane::fuzz::AsText(data, size);
  auto plain = quorvane::skills::ReadPlainFrontMatter(text);
  if (!plain) return 0;
  auto general = quorvane::skills::ReadGeneralFrontMatter(text);
  QV_FUZZ_CHECK(general.has_value());
  QV_FUZZ_CHECK(*general == *plain);

  // The file ends its front matter at the first "---"; the appended key, in a form only
  // the general reader takes, sends the second copy to it alone.
  if (text.find("---") != std::string_view::npos) return 0;
  auto a = Parse(std::string(text));
  auto b = Parse(std::string(text) + "\nzz_general_only: !!str x\n");
  QV_FUZZ_CHECK(a.index() == b.index());
  if (const auto* ra = std::get_if<SkillRule>(&a)) {
    QV_FUZZ_CHECK(*ra == std::get<SkillRule>(b));
  } else {
    QV_FUZZ_CHECK(std::get<SkillFileProblem>(a).problem == std::get<SkillFileProblem>(b).problem);
  }
  return 0;
}
