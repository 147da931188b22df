// Fuzz target: the plan's and the prompt's readers of outside text: a plan file (cut or
// edited by hand), the mentions and snippets in a typed prompt, the legacy "Context
// Files" section, a root .gitignore, and the model's hand-over reply. The first byte
// picks the reader, the rest is the text. Nothing may crash; a plan that loads writes
// out as text that loads again to the same plan, and every mark lies in its prompt.
#include <string>

#include "agent/handover.hpp"
#include "agent/input/context_files.hpp"
#include "agent/input/injections.hpp"
#include "agent/plan/task_plan.hpp"
#include "fuzz_check.hpp"

namespace qv = quorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text = qv::fuzz::AsText(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      if (auto tasks = qv::agent::plan::DecodePlanFile(text)) {
        std::string written = qv::agent::plan::EncodePlanFile(*tasks);
        auto again = qv::agent::plan::DecodePlanFile(written);
        QV_FUZZ_CHECK(again.has_value());
        QV_FUZZ_CHECK(qv::agent::plan::EncodePlanFile(*again) == written);
        (void)qv::agent::plan::RenderPlanContext(*tasks);
      }
      break;
    case 1: {
      auto marks = qv::agent::input::FindInjections(text);
      for (const auto& m : marks.mentions) QV_FUZZ_CHECK(!m.empty() && text.find("@" + m) != std::string_view::npos);
      for (const auto& c : marks.commands) {
        QV_FUZZ_CHECK(!c.empty() && text.find("!{" + c + "}") != std::string_view::npos);
      }
      for (const auto& a : qv::agent::input::ParseLegacyContextFileMentions(text)) QV_FUZZ_CHECK(!a.Path.empty());
      break;
    }
    case 2: {
      auto git = qv::agent::input::detail::RootGitIgnore::FromText(text);
      size_t nl = text.find('\n');
      (void)git.Match(nl == std::string_view::npos ? text : text.substr(0, nl));
      break;
    }
    default:
      (void)qv::agent::ParseHandoverReply(text);
      break;
  }
  return 0;
}
