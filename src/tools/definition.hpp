// A tool as the model is offered it: name, description and input schema.
#pragma once

#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "protocol/records.hpp"

namespace quorvane::tools {

// Schemas are built once and shared; nobody changes one after it is made, so a copy
// of a definition is cheap and every copy sees the same schema object.
using Schema = std::shared_ptr<const base::Json>;

struct ToolDefinition {
  std::string Name;         // "name"
  std::string Description;  // "description"
  Schema InputSchema;       // "input_schema"; null when absent
};

// {"name", "description", "input_schema"} (null schema for an absent one).
base::Json ToJson(const ToolDefinition& d);
// The shared protocol record of the definition.
protocol::Tool ToProtocolTool(const ToolDefinition& d);
// A definition from the protocol record; an input schema that is not JSON is absent.
ToolDefinition FromProtocolTool(const protocol::Tool& t);

// Whether a name can be offered to the providers: 1 to 64 characters of letters,
// digits, "_" and "-".
bool IsValidToolName(std::string_view name);

// A tool object registered with the executor.
class DynamicTool {
 public:
  virtual ~DynamicTool() = default;
  virtual ToolDefinition Definition() const = 0;
  // Raw JSON arguments in, the text for the model out.
  [[nodiscard]] virtual base::Result<std::string> Execute(const base::Context& ctx,
                                                          const base::RawJson& args) = 0;
};

}  // namespace quorvane::tools
