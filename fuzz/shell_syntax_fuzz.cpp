// Fuzz target: the shell command reader. Any line must read without a crash or a hang,
// and what comes back must keep the reader's promises (one unsure mark per byte, parts
// taken from the line, refusal of lines it cannot follow).
#include "fuzz_check.hpp"
#include "safeguard/shell_syntax.hpp"

namespace shell = quorvane::safeguard::shell;

namespace {

void CheckWord(const shell::Word& w) { QV_FUZZ_CHECK(w.unsure.size() == w.text.size()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line = quorvane::fuzz::AsText(data, size);
  shell::CommandLine cl = shell::ParseCommandLine(line);

  QV_FUZZ_CHECK(!cl.parts.empty());
  if (line.size() > shell::kMaxCommandBytes || line.find('\0') != std::string_view::npos) {
    QV_FUZZ_CHECK(!cl.certain);
  }
  if (cl.parts.size() > shell::kMaxCommandParts) QV_FUZZ_CHECK(!cl.certain);
  for (const auto& part : cl.parts) {
    QV_FUZZ_CHECK(line.find(part.text) != std::string_view::npos);
    for (const auto& w : part.words) CheckWord(w);
    for (const auto& w : part.redirect_targets) CheckWord(w);
  }
  return 0;
}
