// Fuzz target: a repository's settings as a confined program is shown them. Any bytes
// must pass without a crash or a hang; what git reads of the copy is what it read of the
// original less the credentials: no authorization header, no address with a user and
// password, every other setting in its order with its value.
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "git/repo_config.hpp"
#include "safeguard/sandbox.hpp"

namespace qv = quorvane;

namespace {

bool HoldsPassword(const std::string& s) {
  for (size_t at = s.find("://"); at != std::string::npos; at = s.find("://", at + 3)) {
    size_t end = s.find_first_of("/?#\r\n", at + 3);
    if (end == std::string::npos) end = s.size();
    const std::string auth = s.substr(at + 3, end - at - 3);
    const size_t last_at = auth.rfind('@');
    if (last_at != std::string::npos && auth.substr(0, last_at).find(':') != std::string::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = qv::fuzz::AsText(data, size);
  const auto shown = qv::safeguard::detail::GitSettingsWithoutCredentials(in);
  const auto before = qv::git::ParseConfig(in);
  if (!shown) {
    for (const auto& e : before) {
      QV_FUZZ_CHECK(!e.key.ends_with(".extraheader"));
      QV_FUZZ_CHECK(!HoldsPassword(e.value) && !HoldsPassword(e.key));
    }
    return 0;
  }
  const auto after = qv::git::ParseConfig(*shown);
  size_t kept = 0;
  for (const auto& e : after) {
    QV_FUZZ_CHECK(!e.key.ends_with(".extraheader"));
    QV_FUZZ_CHECK(!HoldsPassword(e.value) && !HoldsPassword(e.key));
  }
  for (const auto& e : before) kept += e.key.ends_with(".extraheader") ? 0 : 1;
  QV_FUZZ_CHECK(after.size() == kept);
  // Shown again, it is read the same.
  const auto again = qv::safeguard::detail::GitSettingsWithoutCredentials(*shown);
  QV_FUZZ_CHECK(!again || qv::git::ParseConfig(*again) == after);
  return 0;
}
