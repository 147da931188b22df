// File-name patterns: "*" is any run of characters other than "/", "?" one such
// character, "[...]" a set of characters or ranges ("[^...]" negates), and a backslash
// takes the next character literally. Characters are UTF-8 code points. The pattern must
// match the whole name.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace quorvane::base {

// Whether `name` matches `pattern`; fails with "syntax error in pattern" when the
// pattern is malformed (an unclosed set, an empty set, a bad range, a trailing
// backslash), even where an earlier part of it already failed to match.
[[nodiscard]] Result<bool> GlobMatchChecked(std::string_view pattern, std::string_view name);

// The same, with a malformed pattern matching nothing.
bool GlobMatch(std::string_view pattern, std::string_view name);

}  // namespace quorvane::base
