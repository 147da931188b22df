// Fuzz target: the file-name pattern matcher of permission rules. Input is a pattern and
// a target split at the first NUL byte. Any pair must match or not without a crash or a
// slow path; and patterns of plain letters, "/", "*" and "?" must give the answer of a
// plain table-driven matcher.
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "safeguard/permission_store.hpp"

using quorvane::safeguard::RulePathMatches;

namespace {

// "*" is any run of bytes without "/", "?" one byte other than "/". A table over
// (pattern position, text position), so many stars cost no more than a few.
bool TableMatch(std::string_view p, std::string_view s) {
  // ok[i * (s.size() + 1) + j]: p.substr(i) matches s.substr(j).
  std::vector<char> ok((p.size() + 1) * (s.size() + 1), 0);
  auto at = [&](size_t i, size_t j) -> char& { return ok[i * (s.size() + 1) + j]; };
  at(p.size(), s.size()) = 1;
  for (size_t i = p.size(); i-- > 0;) {
    for (size_t j = s.size() + 1; j-- > 0;) {
      bool more = j < s.size();
      if (p[i] == '*') {
        at(i, j) = at(i + 1, j) || (more && s[j] != '/' && at(i, j + 1));
      } else if (p[i] == '?') {
        at(i, j) = more && s[j] != '/' && at(i + 1, j + 1);
      } else {
        at(i, j) = more && p[i] == s[j] && at(i + 1, j + 1);
      }
    }
  }
  return at(0, 0);
}

std::string_view LastElement(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// What a rule's path should match, on the small alphabet.
bool Expected(std::string_view p, std::string_view t) {
  if (p.empty() || p == "*" || p == t) return true;
  if (p.back() == '*' && t.substr(0, p.size() - 1) == p.substr(0, p.size() - 1)) return true;
  if (TableMatch(p, t)) return true;
  std::string_view last = LastElement(t);
  return last != t && TableMatch(p, last);
}

std::string Small(std::string_view raw, bool pattern) {
  static constexpr char kPatternBytes[] = {'a', 'b', '.', '/', '*', '?'};
  static constexpr char kTargetBytes[] = {'a', 'b', '.', '/'};
  std::string out;
  for (char c : raw) {
    auto b = static_cast<unsigned char>(c);
    out += pattern ? kPatternBytes[b % sizeof kPatternBytes] : kTargetBytes[b % sizeof kTargetBytes];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = quorvane::fuzz::AsText(data, size);
  size_t nul = in.find('\0');
  std::string_view pattern = in.substr(0, nul);
  std::string_view target = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);

  (void)RulePathMatches(pattern, target);
  QV_FUZZ_CHECK(RulePathMatches(pattern, pattern));

  if (pattern.size() <= 64 && target.size() <= 256) {
    std::string p = Small(pattern, true), t = Small(target, false);
    QV_FUZZ_CHECK(RulePathMatches(p, t) == Expected(p, t));
  }
  return 0;
}
