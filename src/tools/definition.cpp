/*
 * Converts tool definitions to JSON and to and from the shared protocol record, and checks the
 * form of tool names.
 */
#include "tools/definition.hpp"

#include "base/json.hpp"
#include "base/json_strict.hpp"

namespace quorvane::tools {

base::Json ToJson(const ToolDefinition& d) {
  return base::json::Write(d, [](auto& f, auto& v) {
    f.Always("name", v.Name);
    f.Always("description", v.Description);
    f.Always("input_schema", v.InputSchema ? *v.InputSchema : base::Json());
  });
}

protocol::Tool ToProtocolTool(const ToolDefinition& d) {
  protocol::Tool t;
  t.Name = d.Name;
  t.Description = d.Description;
  // Without a schema the record's field stays as constructed; dereferencing the null pointer here
  // would be undefined.
  if (d.InputSchema) t.InputSchema = base::json::ToRaw(*d.InputSchema);
  return t;
}

ToolDefinition FromProtocolTool(const protocol::Tool& t) {
  ToolDefinition d{t.Name, t.Description, nullptr};
  if (!t.InputSchema.empty()) {
    auto parsed = base::json::Parse(t.InputSchema.text);
    // A literal JSON null counts as absent too, so a schema set here never holds a null value.
    if (parsed && !parsed->is_null()) d.InputSchema = std::make_shared<const base::Json>(std::move(*parsed));
  }
  return d;
}

bool IsValidToolName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  // Letters mean ASCII only: "read_file-2" passes, while "read.file" or an accented letter fails.
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace quorvane::tools
