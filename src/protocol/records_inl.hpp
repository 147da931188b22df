// Template definitions of records.hpp.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::protocol {

// Moves records between C++ structs and JSON text: each template supplies only the typed calls,
// picked by overload on the record type, and hands decoding to one untyped routine through a void
// pointer.
std::string EncodeJson(const Json& j);

template <typename T>
std::string Encode(const T& v) {
  return EncodeJson(ToJson(v));
}

namespace detail {
using ReadFn = void (*)(base::json::Reader& r, const Json& j, void* out);
using RawFn = void (*)(std::string_view text, const Json& j, void* out);
// Parses `text`, checks it is an object and reads it with `read`, then `raw` (if any).
[[nodiscard]] base::Status DecodeText(std::string_view text, std::string_view root, void* out, ReadFn read,
                                      RawFn raw);
}  // namespace detail

template <typename T>
base::Result<T> Decode(std::string_view text, std::string_view root) {
  T out{};
  detail::RawFn raw = nullptr;
  // Message has a KeepRawBytes overload and so gets this second step; Diagnostic has none, and raw
  // stays null.
  if constexpr (requires(const Json& j) { KeepRawBytes(text, j, out); }) {
    raw = [](std::string_view t, const Json& j, void* p) { KeepRawBytes(t, j, *static_cast<T*>(p)); };
  }
  // Captures nothing, so it converts to a plain ReadFn; the cast is unchecked and relies on `&out`
  // being passed below.
  auto read = [](base::json::Reader& r, const Json& j, void* p) { Read(r, j, *static_cast<T*>(p)); };
  if (auto s = detail::DecodeText(text, root, &out, read, raw); !s) return base::Fail(s.error());
  return out;
}

template <typename T>
RawJson EncodeRPC(const T& v) {
  if constexpr (requires { ToJson(v); }) {
    return RawJson{Encode(v)};
  } else {
    // The Json argument selects the non-template overload, so this does not recurse.
    return EncodeRPC(Json(v));
  }
}

}  // namespace quorvane::protocol
