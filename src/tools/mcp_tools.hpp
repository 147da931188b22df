// The MCP tools: six tool objects over the MCP hub and the server catalogue (list the
// servers, browse the catalogue, install a stdio server into the user's MCP settings,
// list resources and prompts, read a resource), and the adapter that puts the hub
// behind the executor's MCP interface.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/hub.hpp"
#include "mcp/registry.hpp"
#include "tools/definition.hpp"
#include "tools/services.hpp"

namespace quorvane::tools {

class NativeExecutor;

// The hub as the executor's MCP tool source.
class McpHubToolSource : public McpToolSource {
 public:
  explicit McpHubToolSource(std::shared_ptr<mcp::Hub> hub) : hub_(std::move(hub)) {}
  std::shared_ptr<const std::vector<McpToolInfo>> GetTools() const override;
  [[nodiscard]] base::Result<McpToolResult> CallTool(const base::Context& ctx, const std::string& name,
                                                     const base::Json& args) override;

 private:
  std::shared_ptr<mcp::Hub> hub_;
};

// Asks the user to allow an action: tool, target, description (EnsureConsent).
using ConsentFunc = std::function<base::Status(const base::Context& ctx, std::string_view tool,
                                               std::string_view target, std::string_view description)>;

struct McpToolDeps {
  std::shared_ptr<mcp::Hub> hub;            // absent where the run mode has none
  std::shared_ptr<mcp::Registry> registry;  // the catalogue for browsing
  std::filesystem::path config_dir;         // holds the user's mcp_settings.json
  ConsentFunc consent;                      // required for installing
};

// The six tools in the order they are registered.
std::vector<std::shared_ptr<DynamicTool>> MakeMcpTools(const McpToolDeps& deps);
// Registers them with the executor; the install asks through its EnsureConsent.
[[nodiscard]] base::Status RegisterMcpTools(NativeExecutor& executor, McpToolDeps deps);

}  // namespace quorvane::tools
