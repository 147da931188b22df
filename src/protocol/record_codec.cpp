/*
 * Stores a list of strings under a key, with null for an empty list.
 */
#include "protocol/record_codec.hpp"

namespace quorvane::protocol::codec {

void PutListOrNull(Json& j, std::string_view key, const std::vector<std::string>& v) {
  j[std::string(key)] = v.empty() ? Json() : Json(v);
}

}  // namespace quorvane::protocol::codec
