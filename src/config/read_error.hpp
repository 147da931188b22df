// Internal to the config package: the text of a decoding error of a settings or model
// list document, in the form these files have always reported:
// "cannot unmarshal string into settings field provider.top_p of type number".
#pragma once

#include <string_view>

#include <fmt/core.h>

#include "base/error.hpp"
#include "base/json_strict.hpp"

namespace quorvane::config::detail {

// `what` names the document ("settings", "model list"); the reader must have failed.
inline base::Error ReadError(const base::json::Reader& r, std::string_view what) {
  const auto& e = *r.error();
  if (e.path.empty()) return base::Error(fmt::format("cannot unmarshal {} into {} of type {}", e.got, what, e.want));
  return base::Error(
      fmt::format("cannot unmarshal {} into {} field {} of type {}", e.got, what, e.path, e.want));
}

}  // namespace quorvane::config::detail
