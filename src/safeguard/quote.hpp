// Texts shown inside error messages, in double quotes with backslash escapes.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::safeguard {

// "a \"b\"\n" style: quotes and backslashes escaped, control characters as \n, \t,
// \r or \xNN; other bytes (UTF-8 included) unchanged.
std::string QuoteText(std::string_view s);

}  // namespace quorvane::safeguard
