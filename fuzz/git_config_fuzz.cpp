// Fuzz target: a repository's configuration file as the safe-command test and the git
// runner read it. Any bytes must read without a crash or a hang; every key names a
// section and a key name of the form git allows, the name in lower case.
#include <cctype>

#include "fuzz_check.hpp"
#include "git/repo_config.hpp"

namespace qv = quorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto entries = qv::git::ParseConfig(qv::fuzz::AsText(data, size));
  for (const auto& e : entries) {
    const size_t last = e.key.rfind('.');
    QV_FUZZ_CHECK(last != std::string::npos && last > 0 && last + 1 < e.key.size());
    for (size_t i = last + 1; i < e.key.size(); ++i) {
      const char c = e.key[i];
      QV_FUZZ_CHECK(std::isalnum(static_cast<unsigned char>(c)) || c == '-');
      QV_FUZZ_CHECK(!std::isupper(static_cast<unsigned char>(c)));
    }
    QV_FUZZ_CHECK(!e.bare || e.value == "true");
  }
  QV_FUZZ_CHECK(qv::git::ProgramKeys(entries).size() <= entries.size());
  return 0;
}
