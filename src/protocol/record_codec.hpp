// Helpers for the record codecs of this package (source files only: includes the full
// JSON library).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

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

template <typename T>
std::vector<T> ListFrom(const Json& j, std::string_view key) {
  std::vector<T> out;
  const Json* a = base::json::Find(j, key);
  if (!a || !a->is_array()) return out;
  for (const auto& e : *a) out.push_back(FromJson(e, static_cast<T*>(nullptr)));
  return out;
}

// Present when the key holds an object.
template <typename T>
std::optional<T> OptionalFrom(const Json& j, std::string_view key) {
  const Json* o = base::json::Find(j, key);
  if (!o || !o->is_object()) return std::nullopt;
  return FromJson(*o, static_cast<T*>(nullptr));
}

// A record key that holds an object; anything else reads as the empty record.
template <typename T>
T RecordFrom(const Json& j, std::string_view key) {
  const Json* o = base::json::Find(j, key);
  if (!o || !o->is_object()) return T{};
  return FromJson(*o, static_cast<T*>(nullptr));
}

// Parses an object text into a record.
template <typename T>
base::Status ParseInto(std::string_view text, T& out) {
  auto j = base::json::Parse(text);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail("json: cannot unmarshal non-object into record");
  out = FromJson(*j, static_cast<T*>(nullptr));
  return {};
}

}  // namespace quorvane::protocol::codec
