#include "tools/definition.hpp"

#include "base/json.hpp"

namespace quorvane::tools {

base::Json ToJson(const ToolDefinition& d) {
  base::Json j = base::Json::object();
  j["name"] = d.Name;
  j["description"] = d.Description;
  j["input_schema"] = d.InputSchema ? *d.InputSchema : base::Json();
  return j;
}

protocol::Tool ToProtocolTool(const ToolDefinition& d) {
  protocol::Tool t;
  t.Name = d.Name;
  t.Description = d.Description;
  if (d.InputSchema) t.InputSchema = base::json::ToRaw(*d.InputSchema);
  return t;
}

ToolDefinition FromProtocolTool(const protocol::Tool& t) {
  ToolDefinition d{t.Name, t.Description, nullptr};
  if (!t.InputSchema.empty()) {
    auto parsed = base::json::Parse(t.InputSchema.text);
    if (parsed && !parsed->is_null()) d.InputSchema = std::make_shared<const base::Json>(std::move(*parsed));
  }
  return d;
}

bool IsValidToolName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace quorvane::tools
