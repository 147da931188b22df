// Helpers for the record codecs of this package (source files only: includes the full
// JSON library).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_strict.hpp"

namespace quorvane::protocol::codec {

using base::Json;

template <typename T>
Json List(const std::vector<T>& v) {
  Json a = Json::array();
  for (const auto& e : v) a.push_back(ToJson(e));
  return a;
}

// A list key that is always written: null when the list is empty.
template <typename T>
void PutListOrNull(Json& j, std::string_view key, const std::vector<T>& v) {
  j[std::string(key)] = v.empty() ? Json() : List(v);
}
void PutListOrNull(Json& j, std::string_view key, const std::vector<std::string>& v);

// A list key left out when the list is empty.
template <typename T>
void PutList(Json& j, std::string_view key, const std::vector<T>& v) {
  if (!v.empty()) j[std::string(key)] = List(v);
}

// A record key left out when absent.
template <typename T>
void PutOptional(Json& j, std::string_view key, const std::optional<T>& v) {
  if (v) j[std::string(key)] = ToJson(*v);
}

}  // namespace quorvane::protocol::codec
