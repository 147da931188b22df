// Small helpers that spell out the built-in input schemas.
#pragma once

#include <initializer_list>
#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "tools/definition.hpp"

namespace quorvane::tools::schema {

// {"type": type, "description": desc (left out when empty), "enum": [...] (when given)}.
base::Json Prop(std::string_view type, std::string_view desc = {}, std::initializer_list<std::string_view> values = {});
// An array parameter whose elements follow `items`.
base::Json ArrayOf(base::Json items, std::string_view desc = {});
// {"type": "object", "properties": {...}, "required": [...] (left out when empty)}.
base::Json Object(std::initializer_list<std::pair<std::string_view, base::Json>> props,
                  std::initializer_list<std::string_view> required = {});
// The same, frozen as a shared schema.
Schema Make(std::initializer_list<std::pair<std::string_view, base::Json>> props,
            std::initializer_list<std::string_view> required = {});

}  // namespace quorvane::tools::schema
