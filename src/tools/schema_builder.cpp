/*
 * Builds JSON Schema objects for tool parameters from nested calls. Prop and ArrayOf describe one
 * parameter, Object gathers them under their names, and Make puts the result in a shared, constant
 * value that definitions can hold without copying.
 */
#include "tools/schema_builder.hpp"

#include <memory>
#include <string>

namespace quorvane::tools::schema {

base::Json Prop(std::string_view type, std::string_view desc, std::initializer_list<std::string_view> values) {
  base::Json p = base::Json::object();
  p["type"] = std::string(type);
  if (!desc.empty()) p["description"] = std::string(desc);
  if (values.size() > 0) {
    base::Json e = base::Json::array();
    for (auto v : values) e.push_back(std::string(v));
    p["enum"] = std::move(e);
  }
  return p;
}

base::Json ArrayOf(base::Json items, std::string_view desc) {
  // Starting from Prop keeps one rule for descriptions: an empty one is left out here too.
  base::Json p = Prop("array", desc);
  p["items"] = std::move(items);
  return p;
}

base::Json Object(std::initializer_list<std::pair<std::string_view, base::Json>> props,
                  std::initializer_list<std::string_view> required) {
  base::Json o = base::Json::object();
  o["type"] = "object";
  base::Json p = base::Json::object();
  // Elements of an initializer_list are const, so each schema is copied, not moved. A name given
  // twice keeps the last schema.
  for (const auto& [name, schema] : props) p[std::string(name)] = schema;
  o["properties"] = std::move(p);
  if (required.size() > 0) {
    base::Json r = base::Json::array();
    for (auto n : required) r.push_back(std::string(n));
    o["required"] = std::move(r);
  }
  return o;
}

Schema Make(std::initializer_list<std::pair<std::string_view, base::Json>> props,
            std::initializer_list<std::string_view> required) {
  return std::make_shared<const base::Json>(Object(props, required));
}

}  // namespace quorvane::tools::schema
