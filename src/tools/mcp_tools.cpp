/*
 * Turns operations on the MCP hub, the registry and the settings file into tools that answer with
 * text. Tools that take arguments decode them first, and a missing hub or registry becomes a
 * failed result at call time, so the objects can be built with null dependencies. An install runs
 * in a fixed order: decode, check, ask for consent, update the settings file; it does not touch
 * the hub. McpHubToolSource is a second path to the same hub and converts its JSON into the
 * executor's structs. RegisterMcpTools supplies a consent callback if there is none, then hands
 * the tools to the executor.
 */
#include "tools/mcp_tools.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "protocol/redact.hpp"
#include "tools/args.hpp"
#include "tools/executor.hpp"
#include "tools/schema_builder.hpp"

namespace quorvane::tools {

namespace json = base::json;
using base::Json;

namespace {

constexpr const char* kNoHub = "MCP Hub is not initialized";

// Two-space indentation; maps come from sorted containers, so their keys are in order.
std::string Pretty(const Json& j) { return json::Dump(j, 2); }

// The schema of a tool without parameters: {"type": "object", "properties": {}}, with no
// "required" key.
Schema Empty() { return schema::Make({}); }

// A word of a command line as a shell would need it: bare when plain, else in single
// quotes.
std::string CommandWord(std::string_view w) {
  // An empty word is not plain: written bare it would vanish from the joined line, so it is shown
  // as ''. A space, `$` or `;` is outside the list and forces quotes too: a b becomes 'a b'.
  bool plain = !w.empty() && w.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                                 "@%+=:,./_-") == std::string_view::npos;
  if (plain) return std::string(w);
  // Nothing can be escaped inside single quotes, so each quote in the word closes the string, adds
  // an escaped quote and opens it again: it's becomes 'it'\''s'.
  return "'" + base::ReplaceAll(w, "'", "'\\''") + "'";
}

class ListServersTool : public DynamicTool {
 public:
  explicit ListServersTool(std::shared_ptr<mcp::Hub> hub) : hub_(std::move(hub)) {}
  ToolDefinition Definition() const override {
    return {"list_mcp_servers",
            "List all currently configured MCP servers, their connection status, uptime, and provided tools.", Empty()};
  }
  base::Result<std::string> Execute(const base::Context&, const base::RawJson&) override {
    if (!hub_) return base::Fail(kNoHub);
    auto status = hub_->GetStatus();
    // No servers is a success with a sentence, not an error and not a bare {}.
    if (status.empty()) return std::string("No MCP servers configured.");
    Json out = Json::object();
    for (const auto& [name, c] : status) out[name] = mcp::EncodeConnection(c);
    return Pretty(out);
  }

 private:
  std::shared_ptr<mcp::Hub> hub_;
};

class BrowseRegistryTool : public DynamicTool {
 public:
  explicit BrowseRegistryTool(std::shared_ptr<mcp::Registry> reg) : reg_(std::move(reg)) {}
  ToolDefinition Definition() const override {
    return {"browse_mcp_registry",
            "Browse the official registry of community-maintained MCP servers. Use this to find new tools to install.",
            Empty()};
  }
  base::Result<std::string> Execute(const base::Context& ctx, const base::RawJson&) override {
    if (!reg_) return base::Fail("MCP Registry is not initialized");
    // The catalogue is fetched anew on each call, under the caller's context; nothing is kept in
    // this object between calls.
    auto list = reg_->FetchServers(ctx);
    if (!list) return base::Fail(base::Error::Wrap("failed to fetch registry", list.error()));
    Json arr = Json::array();
    for (const auto& s : *list) arr.push_back(mcp::EncodeRegistryServer(s));
    return Pretty(arr);
  }

 private:
  std::shared_ptr<mcp::Registry> reg_;
};

class InstallTool : public DynamicTool {
 public:
  InstallTool(std::filesystem::path config_dir, ConsentFunc consent)
      : config_dir_(std::move(config_dir)), consent_(std::move(consent)) {}
  ToolDefinition Definition() const override {
    // Built on the first call and shared by later ones; initialisation of a function-local static
    // is thread-safe. Only name and command are listed as required, so Execute has to cope with
    // missing args and env.
    static const Schema kSchema = schema::Make(
        {{"name", schema::Prop("string", "Unique name for the server")},
         {"command", schema::Prop("string", "Command to run (e.g. 'npx', 'node')")},
         {"args", schema::ArrayOf(schema::Prop("string"))},
         {"env", Json{{"type", "object"}, {"additionalProperties", Json{{"type", "string"}}}}}},
        {"name", "command"});
    return {"install_mcp_server", "Install and configure a new MCP server. Supports stdio servers.", kSchema};
  }
  base::Result<std::string> Execute(const base::Context& ctx, const base::RawJson& raw) override {
    std::string name, command;
    std::vector<std::string> args;
    // A default-constructed JSON value is null, which is how the check below tells a call without
    // env from one whose env has the wrong kind.
    Json env_json;
    if (auto st = DecodeArgs(raw, {{"name", &name}, {"command", &command}, {"args", &args}, {"env", &env_json}}); !st) {
      return base::Fail(st.error());
    }
    mcp::McpServerConfig cfg;
    cfg.command = command;
    cfg.args = args;
    if (!env_json.is_null()) {
      if (!env_json.is_object()) return base::Fail("invalid arguments: env must be an object of strings");
      for (const auto& [k, v] : env_json.items()) {
        // Values are not converted: {"PORT": 8080} fails the whole call, while {"PORT": "8080"}
        // passes. This happens before the user is asked, so consent is not sought for a call that
        // cannot be carried out.
        if (!v.is_string()) return base::Fail("invalid arguments: env values must be strings");
        cfg.env[k] = v.get<std::string>();
      }
    }
    // The user sees the command line and the environment it runs with: every value that
    // could change what runs as written, only a secret's value masked.
    std::vector<std::string> words{CommandWord(command)};
    // Each argument is quoted on its own, so the user can tell one argument holding a space from
    // two arguments: npx 'a b' against npx a b.
    for (const auto& a : args) words.push_back(CommandWord(a));
    std::string line = base::Join(words, " ");
    std::string desc = "Install MCP server '" + base::Shown(name) + "': " + line;
    if (!cfg.env.empty()) {
      std::vector<std::string> pairs;
      // Masking applies to this text only. cfg.env keeps the real values, and those go into the
      // settings, so do not build cfg from these pairs.
      for (const auto& [k, v] : cfg.env) {
        pairs.push_back(base::Shown(k + "=" + protocol::ShownEnvironmentValue(k, v)));
      }
      desc += " (environment: " + base::Join(pairs, ", ") + ")";
    }
    // With no way to ask, the install is refused. RegisterMcpTools fills in a missing callback, so
    // this concerns tools made directly through MakeMcpTools with an empty one.
    if (!consent_) return base::Fail("action was rejected by user");
    // The target is the command line alone; the server's name and the environment reach the user
    // through the description. This must stay ahead of the file update, since a refusal has to
    // leave the settings as they were.
    if (auto st = consent_(ctx, "install_mcp_server", line, desc); !st) return base::Fail(st.error());
    auto path = config_dir_ / "mcp_settings.json";
    auto st = mcp::UpdateSettingsFile(path, [&](mcp::McpSettings& s) -> base::Status {
      // Assigning by name adds the server or replaces an existing entry of that name whole, so an
      // old args or env is not merged with the new one. Other servers in the settings are left
      // alone.
      s.servers[name] = cfg;
      return base::Ok();
    });
    if (!st) {
      const std::string& m = st.error().message();
      // These messages already name the file and the step that failed, so they pass unchanged;
      // other errors get a prefix. The match is on the wording of UpdateSettingsFile's errors, so
      // a change of wording there also changes what the caller sees here.
      if (m.starts_with("failed to read mcp_settings.json") || m.starts_with("failed to parse mcp_settings.json")) {
        return base::Fail(st.error());
      }
      return base::Fail(base::Error::Wrap("failed to save settings", st.error()));
    }
    return "Successfully installed MCP server '" + name + "'. It will be started momentarily.";
  }

 private:
  std::filesystem::path config_dir_;
  ConsentFunc consent_;
};

// One class serves two tools. The flag picks the definition, the list read from each connection,
// the JSON key and the text for an empty result, and these four choices have to agree.
class ListResourcesTool : public DynamicTool {
 public:
  ListResourcesTool(std::shared_ptr<mcp::Hub> hub, bool prompts) : hub_(std::move(hub)), prompts_(prompts) {}
  ToolDefinition Definition() const override {
    if (prompts_) {
      return {"list_mcp_prompts", "List all available prompt templates from connected MCP servers.", Empty()};
    }
    return {"list_mcp_resources",
            "List all available resources from connected MCP servers. Resources can be logs, schemas, or documentation.",
            Empty()};
  }
  base::Result<std::string> Execute(const base::Context&, const base::RawJson&) override {
    if (!hub_) return base::Fail(kNoHub);
    Json out = Json::array();
    for (const auto& [name, c] : hub_->GetStatus()) {
      const auto& list = prompts_ ? c.prompts : c.resources;
      // Servers with nothing to offer are left out: if one server has two prompts and another
      // none, the array holds one entry. The "found" message below therefore covers both no
      // servers and servers with empty lists.
      if (list.empty()) continue;
      Json info = Json::object();
      info["server"] = name;
      info[prompts_ ? "prompts" : "resources"] = Json(list);
      out.push_back(std::move(info));
    }
    if (out.empty()) return std::string(prompts_ ? "No MCP prompts found." : "No MCP resources found.");
    return Pretty(out);
  }

 private:
  std::shared_ptr<mcp::Hub> hub_;
  bool prompts_;
};

class ReadResourceTool : public DynamicTool {
 public:
  explicit ReadResourceTool(std::shared_ptr<mcp::Hub> hub) : hub_(std::move(hub)) {}
  ToolDefinition Definition() const override {
    static const Schema kSchema =
        schema::Make({{"uri", schema::Prop("string", "The URI of the resource to read")}}, {"uri"});
    return {"read_mcp_resource", "Read the content of an MCP resource by its URI.", kSchema};
  }
  base::Result<std::string> Execute(const base::Context& ctx, const base::RawJson& raw) override {
    std::string uri;
    // Arguments are decoded before the hub is checked, so a malformed call reports its argument
    // error even when there is no hub.
    if (auto st = DecodeArgs(raw, {{"uri", &uri}}); !st) return base::Fail(st.error());
    if (!hub_) return base::Fail(kNoHub);
    auto r = hub_->ReadResource(ctx, uri);
    if (!r) return base::Fail(base::Error::Wrap("failed to read resource", r.error()));
    std::string out;
    // A reply without a "contents" array is not an error: the loop is skipped and the tool
    // succeeds with empty text.
    if (const Json* contents = json::Find(*r, "contents"); contents && contents->is_array()) {
      for (const auto& c : *contents) {
        // Text takes precedence when an entry has both kinds, and an entry with neither adds
        // nothing. Each text ends with a newline, so "a" and "b" give "a\nb\n".
        if (const Json* t = json::Find(c, "text"); t && t->is_string()) {
          out += t->get<std::string>() + "\n";
        } else if (const Json* b = json::Find(c, "blob"); b && b->is_string()) {
          // The encoded data itself is left out, and only its type is told, as in [Binary Content
          // (image/png)].
          out += "[Binary Content (" + json::GetString(c, "mimeType") + ")]\n";
        }
      }
    }
    return out;
  }

 private:
  std::shared_ptr<mcp::Hub> hub_;
};

}  // namespace

// Builds a new vector on each call, so a list handed out earlier does not change under its reader.
// Without a hub the list is empty, not null.
std::shared_ptr<const std::vector<McpToolInfo>> McpHubToolSource::GetTools() const {
  auto out = std::make_shared<std::vector<McpToolInfo>>();
  if (!hub_) return out;
  for (const auto& t : hub_->GetTools()) {
    McpToolInfo info;
    info.Name = json::GetString(t, "name");
    info.Description = json::GetString(t, "description");
    // The schema is copied into an allocation of its own, so it outlives the hub's list. A missing
    // or null schema leaves InputSchema null.
    if (const Json* s = json::Find(t, "inputSchema"); s && !s->is_null()) info.InputSchema = std::make_shared<const Json>(*s);
    out->push_back(std::move(info));
  }
  return out;
}

base::Result<McpToolResult> McpHubToolSource::CallTool(const base::Context& ctx, const std::string& name,
                                                       const Json& args) {
  // Without a hub GetTools lists nothing, so a call to whatever name is answered as for an unknown
  // tool.
  if (!hub_) return base::Fail("tool not found: " + name);
  // The interface allows null for no arguments; the hub is given an empty object in that case.
  auto r = hub_->CallTool(ctx, name, args.is_null() ? Json::object() : args);
  if (!r) return base::Fail(r.error());
  McpToolResult out;
  if (const Json* content = json::Find(*r, "content"); content && content->is_array()) {
    for (const auto& item : *content) out.Content.push_back(base::RawJson{json::Dump(item)});
  }
  // Two kinds of failure stay apart: a call that did not go through fails the Result above, while
  // an error reported by the tool itself is a successful Result with IsError set and its content
  // kept.
  out.IsError = json::GetBool(*r, "isError");
  return out;
}

// Dependencies are not checked here; a null one shows up when its tool is executed. The flag of
// ListResourcesTool is false for resources and true for prompts.
std::vector<std::shared_ptr<DynamicTool>> MakeMcpTools(const McpToolDeps& deps) {
  return {std::make_shared<ListServersTool>(deps.hub),
          std::make_shared<BrowseRegistryTool>(deps.registry),
          std::make_shared<InstallTool>(deps.config_dir, deps.consent),
          std::make_shared<ListResourcesTool>(deps.hub, false),
          std::make_shared<ReadResourceTool>(deps.hub),
          std::make_shared<ListResourcesTool>(deps.hub, true)};
}

base::Status RegisterMcpTools(NativeExecutor& executor, McpToolDeps deps) {
  if (!deps.consent) {
    // The callback holds the executor by reference and is stored in the install tool, so the
    // executor must outlive that tool. A callback set by the caller is kept.
    deps.consent = [&executor](const base::Context& ctx, std::string_view tool, std::string_view target,
                               std::string_view description) {
      return executor.EnsureConsent(ctx, tool, target, description);
    };
  }
  for (auto& t : MakeMcpTools(deps)) {
    // The first failure ends the loop; tools registered before it are not withdrawn here.
    if (auto st = executor.RegisterTool(std::move(t)); !st) return st;
  }
  return base::Ok();
}

}  // namespace quorvane::tools
