// Template definitions of records.hpp.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::protocol {

std::string EncodeJson(const Json& j);

template <typename T>
std::string Encode(const T& v) {
  return EncodeJson(ToJson(v));
}

template <typename T>
base::Result<T> Decode(std::string_view text) {
  T out{};
  if (auto s = DecodeInto(text, out); !s) return base::Fail(s.error());
  return out;
}

template <typename T>
RawJson EncodeRPC(const T& v) {
  if constexpr (requires { ToJson(v); }) {
    return RawJson{Encode(v)};
  } else {
    return EncodeRPC(Json(v));
  }
}

}  // namespace quorvane::protocol
