// The marketplace's records: catalogue items as the catalogue document and clients
// spell them, the records of installed items kept in each scope's
// marketplace-installed.json, and the requests and answers of the service.
//
// Every record has a ToJson that writes its keys in the documented order (empty
// optional keys left out) and a strict Read (base/json_strict.hpp) that the decoders
// below use. ParseCatalog is the one reader of downloaded text; DecodeMetadata reads a
// metadata file, which may come from a cloned repository: both refuse a value of the
// wrong type with the path of the field and never throw.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"

namespace quorvane::marketplace {

inline constexpr std::string_view kTypeMCP = "mcp";
inline constexpr std::string_view kTypeSkill = "skill";
inline constexpr std::string_view kScopeProject = "project";
inline constexpr std::string_view kScopeGlobal = "global";

// One value asked of the user at install.
struct Parameter {
  std::string name;
  std::string key;
  std::string label;
  std::string description;
  std::string placeholder;
  std::string env_var;
  std::string default_value;  // "default"
  bool required = false;
  bool optional = false;
  // The value is a secret: it may only go to the user's own (global) settings file.
  bool secret = false;
  bool operator==(const Parameter&) const = default;
};

// An alternative way to launch an MCP server; its non-empty fields replace the item's.
struct MCPInstallMethod {
  std::string name;
  std::string transport;
  std::string command;
  std::vector<std::string> args;
  std::string url;
  std::vector<std::string> env_vars;
  std::vector<Parameter> parameters;
  std::vector<std::string> prerequisites;
  bool operator==(const MCPInstallMethod&) const = default;
};

// How to run an MCP item's server. Command, arguments and URL may hold "${name}" or
// "{{name}}" placeholders for parameter values.
struct MCPPayload {
  std::vector<MCPInstallMethod> install_methods;
  std::string transport;
  std::string command;
  std::vector<std::string> args;
  std::string url;
  std::vector<Parameter> parameters;
  std::vector<std::string> env_vars;
  std::vector<std::string> prerequisites;
  std::vector<std::string> tools;
  std::vector<std::string> resources;
  std::vector<std::string> prompts;
  bool operator==(const MCPPayload&) const = default;
};

struct SkillFile {
  std::string path;     // relative to the skill's folder
  std::string content;  // the whole file
  std::string sha256;   // hex digest of the content, either case; empty when not declared
  bool operator==(const SkillFile&) const = default;
};

struct SkillSpec {
  std::string display_name;
  std::string skill_name;  // the installed folder's name
  std::vector<SkillFile> files;
  std::vector<std::string> allowed_tools;
  std::optional<bool> implicit_invocation;
  std::optional<bool> user_invocable;
  std::vector<std::string> dependencies;
  bool operator==(const SkillSpec&) const = default;
};

// One catalogue entry.
struct Item {
  std::string id;
  std::string type;  // "mcp" or "skill"; other texts are kept and refused at install
  std::string name;
  std::string description;
  std::string version;
  std::string author;
  std::vector<std::string> tags;
  std::string category;
  std::string trust;  // "verified" or "community"
  std::string source_url;
  std::string docs_url;
  std::optional<MCPPayload> mcp;
  std::optional<SkillSpec> skill;
  bool operator==(const Item&) const = default;
};

struct InstalledPath {
  std::string path;  // as written, joined from the scope's folder
  std::string sha256;
  bool operator==(const InstalledPath&) const = default;
};

// The record of one install in one scope.
struct InstalledItem {
  std::string id;
  std::string type;
  std::string name;
  std::string version;
  std::string scope;
  std::vector<InstalledPath> paths;
  std::string config_name;    // MCP only: the entry's name in the settings file
  std::string config_sha256;  // MCP only: McpConfigHash of the entry as written
  std::string installed_at;   // RFC 3339, kept as stored
  bool operator==(const InstalledItem&) const = default;
};

// Both scopes' records; a scope without a metadata file has none (null in JSON).
struct InstalledMetadata {
  std::optional<std::vector<InstalledItem>> project;
  std::optional<std::vector<InstalledItem>> global;
  bool operator==(const InstalledMetadata&) const = default;
};

struct CatalogResponse {
  std::vector<Item> items;
  // Download time or the cache file's time; nullopt is the zero time of the built-in
  // catalogue, written "0001-01-01T00:00:00Z".
  std::optional<std::chrono::system_clock::time_point> last_synced;
  std::string source;  // "remote", "cache" or "bundled"
  bool stale = false;
  std::string error;
  int64_t item_count = 0;
  int64_t installed_count = 0;
};

struct InstallRequest {
  std::string id;
  std::string type;   // empty matches either type
  std::string scope;  // empty means "project"
  std::string method;
  std::map<std::string, std::string> parameters;
};

struct RemoveRequest {
  std::string id;
  std::string type;  // compared exactly
  std::string scope;
  bool force = false;
};

struct InstallResult {
  bool success = false;
  InstalledItem item;
  InstalledMetadata metadata;
  std::string message;
};

struct RemoveResult {
  bool success = false;
  InstalledMetadata metadata;
  std::string message;
};

base::Json ToJson(const Parameter& p);
base::Json ToJson(const MCPInstallMethod& m);
base::Json ToJson(const MCPPayload& p);
base::Json ToJson(const SkillFile& f);
base::Json ToJson(const SkillSpec& s);
base::Json ToJson(const Item& i);
base::Json ToJson(const InstalledPath& p);
base::Json ToJson(const InstalledItem& i);
base::Json ToJson(const InstalledMetadata& m);
base::Json ToJson(const CatalogResponse& r);
base::Json ToJson(const InstallResult& r);
base::Json ToJson(const RemoveResult& r);

// Requests decoded from a client's payload (strict: a value of the wrong type is the
// error, named by its path).
[[nodiscard]] base::Result<InstallRequest> DecodeInstallRequest(const base::Json& payload);
[[nodiscard]] base::Result<RemoveRequest> DecodeRemoveRequest(const base::Json& payload);

// A catalogue document: an object whose "items" is present (an empty list counts), else
// a bare list of items. Fails with "parse marketplace catalog: <why the list reading
// failed>". The items come back normalised.
[[nodiscard]] base::Result<std::vector<Item>> ParseCatalog(std::string_view text);
// Trims id, type and name, fills trust "community" and version "1.0.0" when empty, and
// sorts stably by type and then by name ignoring case.
void NormalizeItems(std::vector<Item>& items);
// The cache file's text: a CatalogResponse with only its items set, two-space indented.
std::string EncodeCatalogCache(const std::vector<Item>& items);

// A metadata file's text ({"items": [...]}). Null or absent "items" reads as nullopt.
[[nodiscard]] base::Result<std::optional<std::vector<InstalledItem>>> DecodeMetadata(std::string_view text);
// Sorts the records by type and name ignoring case, and writes them with two-space
// indentation.
std::string EncodeMetadata(std::vector<InstalledItem> items);

// The four built-in items, normalised.
std::vector<Item> DefaultCatalogItems();

}  // namespace quorvane::marketplace
