// Light JSON declarations for headers. Source files that build or read JSON include
// "base/json.hpp" instead.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace quorvane::base {

// Every JSON value of ours keeps its keys in insertion order, so records are written
// with their keys in the documented order.
using Json = nlohmann::ordered_json;

// JSON text kept byte for byte (a request payload, a tool call's arguments). Empty
// text means absent.
struct RawJson {
  std::string text;
  bool empty() const { return text.empty(); }
  bool operator==(const RawJson&) const = default;
};

namespace json {
class Reader;  // base/json_strict.hpp
}  // namespace json

}  // namespace quorvane::base
