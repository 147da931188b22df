// The byte scan under every reader of JSON text here: how far a string's content runs
// before something a reader must look at (its closing quote, an escape, or a control
// character, which JSON does not allow raw). Eight bytes at a time: strings of a
// session file are long.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvane::base::json {

// The length of the longest prefix of `s` with no '"', '\\' or byte below 0x20.
size_t PlainStringBytes(std::string_view s);

}  // namespace quorvane::base::json
