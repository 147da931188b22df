// Small helpers of the OpenAI-protocol clients (not part of the package's API).
#pragma once

#include <string>
#include <string_view>

namespace quorvane::provider::openai_internal {

// The text in double quotes with quotes, backslashes and non-printable bytes escaped.
std::string GoQuote(std::string_view s);

}  // namespace quorvane::provider::openai_internal
