// The byte scan under every reader of JSON text here: how far a string's content runs
// before something a reader must look at (its closing quote, an escape, or a control
// character, which JSON does not allow raw). Sixteen bytes at a time where the CPU
// allows: strings of a session file are long.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace quorvane::base::json {

// The length of the longest prefix of `s` with no '"', '\\' or byte below 0x20.
size_t PlainStringBytes(std::string_view s);
// The same, and whether that prefix is all ASCII (no byte above 0x7F).
struct PlainRun {
  size_t length = 0;
  bool ascii = true;
};
PlainRun ScanPlainRun(std::string_view s);

// ObjectMembers (base/json.hpp) where the caller may read a member's value itself, in
// the same pass: `take(key, rest)` gets the text from the value's first byte on and
// returns the length it read, or nullopt to leave the value to the scan. Every member
// is listed with its raw text either way.
using MemberTaker = std::function<std::optional<size_t>(const std::string& key, std::string_view rest)>;
Result<std::vector<std::pair<std::string, std::string_view>>> ObjectMembersTaking(std::string_view text,
                                                                                const MemberTaker& take);

}  // namespace quorvane::base::json
