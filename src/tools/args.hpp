// The one decoder of tool arguments.
//
// A tool names its fields and where each goes. A key fills its field whatever its
// letter case ("Path" fills "path"; an exact match wins over a folded one); unknown
// keys are ignored; a missing key or a JSON null leaves the field as it was (empty);
// a value of the wrong JSON type is an error naming the field. Arguments that are
// empty or null leave every field empty; anything but a JSON object is an error.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"

namespace quorvane::tools {

struct ArgField {
  using Target = std::variant<std::string*, int64_t*, int*, bool*, double*, std::vector<std::string>*, base::Json*>;
  std::string_view key;
  Target out;
};

// Parses the raw arguments into a JSON value: null for empty text.
[[nodiscard]] base::Result<base::Json> ParseArgs(const base::RawJson& raw);

// Fills the fields from a parsed value (an object, or null for nothing).
[[nodiscard]] base::Status DecodeArgs(const base::Json& args, std::initializer_list<ArgField> fields);
// Parses and fills in one step.
[[nodiscard]] base::Status DecodeArgs(const base::RawJson& raw, std::initializer_list<ArgField> fields);

// "invalid arguments: <cause>", the usual wrapping of a decoding failure.
base::Error InvalidArguments(const base::Error& cause);

}  // namespace quorvane::tools
