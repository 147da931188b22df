#include "marketplace/records.hpp"

#include <algorithm>

#include "base/json.hpp"
#include "base/json_strict.hpp"
#include "base/text.hpp"
#include "base/time.hpp"

namespace quorvane::marketplace {

namespace json = base::json;
using base::Json;

namespace {

constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

template <typename T>
Json ListOf(const std::vector<T>& v) {
  Json a = Json::array();
  for (const auto& e : v) a.push_back(ToJson(e));
  return a;
}

template <typename T>
void PutListOf(Json& j, std::string_view key, const std::vector<T>& v) {
  if (!v.empty()) j[std::string(key)] = ListOf(v);
}

Json RecordsOrNull(const std::optional<std::vector<InstalledItem>>& v) {
  return v ? ListOf(*v) : Json(nullptr);
}

// Type in byte order, then name ignoring case.
template <typename T>
void SortByTypeAndName(std::vector<T>& v) {
  std::stable_sort(v.begin(), v.end(), [](const T& a, const T& b) {
    if (a.type != b.type) return a.type < b.type;
    return base::LowerUTF8(a.name) < base::LowerUTF8(b.name);
  });
}

template <typename T>
base::Result<T> DecodePayload(const Json& payload) {
  json::Reader r;
  T out;
  r.Document(payload, out);
  if (!r.ok()) return base::Fail(r.status().error());
  return out;
}

}  // namespace

// --- reading ---------------------------------------------------------------------------

void Read(json::Reader& r, const Json& j, Parameter& v) {
  r.Field(j, "name", v.name);
  r.Field(j, "key", v.key);
  r.Field(j, "label", v.label);
  r.Field(j, "description", v.description);
  r.Field(j, "placeholder", v.placeholder);
  r.Field(j, "env_var", v.env_var);
  r.Field(j, "default", v.default_value);
  r.Field(j, "required", v.required);
  r.Field(j, "optional", v.optional);
  r.Field(j, "secret", v.secret);
}

void Read(json::Reader& r, const Json& j, MCPInstallMethod& v) {
  r.Field(j, "name", v.name);
  r.Field(j, "transport", v.transport);
  r.Field(j, "command", v.command);
  r.Field(j, "args", v.args);
  r.Field(j, "url", v.url);
  r.Field(j, "env_vars", v.env_vars);
  r.Field(j, "parameters", v.parameters);
  r.Field(j, "prerequisites", v.prerequisites);
}

void Read(json::Reader& r, const Json& j, MCPPayload& v) {
  r.Field(j, "install_methods", v.install_methods);
  r.Field(j, "transport", v.transport);
  r.Field(j, "command", v.command);
  r.Field(j, "args", v.args);
  r.Field(j, "url", v.url);
  r.Field(j, "parameters", v.parameters);
  r.Field(j, "env_vars", v.env_vars);
  r.Field(j, "prerequisites", v.prerequisites);
  r.Field(j, "tools", v.tools);
  r.Field(j, "resources", v.resources);
  r.Field(j, "prompts", v.prompts);
}

void Read(json::Reader& r, const Json& j, SkillFile& v) {
  r.Field(j, "path", v.path);
  r.Field(j, "content", v.content);
  r.Field(j, "sha256", v.sha256);
}

void Read(json::Reader& r, const Json& j, SkillSpec& v) {
  r.Field(j, "display_name", v.display_name);
  r.Field(j, "skill_name", v.skill_name);
  r.Field(j, "files", v.files);
  r.Field(j, "allowed_tools", v.allowed_tools);
  r.Field(j, "implicit_invocation", v.implicit_invocation);
  r.Field(j, "user_invocable", v.user_invocable);
  r.Field(j, "dependencies", v.dependencies);
}

void Read(json::Reader& r, const Json& j, Item& v) {
  r.Field(j, "id", v.id);
  r.Field(j, "type", v.type);
  r.Field(j, "name", v.name);
  r.Field(j, "description", v.description);
  r.Field(j, "version", v.version);
  r.Field(j, "author", v.author);
  r.Field(j, "tags", v.tags);
  r.Field(j, "category", v.category);
  r.Field(j, "trust", v.trust);
  r.Field(j, "source_url", v.source_url);
  r.Field(j, "docs_url", v.docs_url);
  r.Field(j, "mcp", v.mcp);
  r.Field(j, "skill", v.skill);
}

void Read(json::Reader& r, const Json& j, InstalledPath& v) {
  r.Field(j, "path", v.path);
  r.Field(j, "sha256", v.sha256);
}

void Read(json::Reader& r, const Json& j, InstalledItem& v) {
  r.Field(j, "id", v.id);
  r.Field(j, "type", v.type);
  r.Field(j, "name", v.name);
  r.Field(j, "version", v.version);
  r.Field(j, "scope", v.scope);
  r.Field(j, "paths", v.paths);
  r.Field(j, "config_name", v.config_name);
  r.Field(j, "config_sha256", v.config_sha256);
  r.Field(j, "installed_at", v.installed_at);
}

void Read(json::Reader& r, const Json& j, InstallRequest& v) {
  r.Field(j, "id", v.id);
  r.Field(j, "type", v.type);
  r.Field(j, "scope", v.scope);
  r.Field(j, "method", v.method);
  r.Field(j, "parameters", v.parameters);
}

void Read(json::Reader& r, const Json& j, RemoveRequest& v) {
  r.Field(j, "id", v.id);
  r.Field(j, "type", v.type);
  r.Field(j, "scope", v.scope);
  r.Field(j, "force", v.force);
}

// --- writing ---------------------------------------------------------------------------

Json ToJson(const Parameter& p) {
  Json j = Json::object();
  j["name"] = p.name;
  json::PutNonEmpty(j, "key", p.key);
  json::PutNonEmpty(j, "label", p.label);
  json::PutNonEmpty(j, "description", p.description);
  json::PutNonEmpty(j, "placeholder", p.placeholder);
  json::PutNonEmpty(j, "env_var", p.env_var);
  json::PutNonEmpty(j, "default", p.default_value);
  json::PutTrue(j, "required", p.required);
  json::PutTrue(j, "optional", p.optional);
  json::PutTrue(j, "secret", p.secret);
  return j;
}

Json ToJson(const MCPInstallMethod& m) {
  Json j = Json::object();
  json::PutNonEmpty(j, "name", m.name);
  json::PutNonEmpty(j, "transport", m.transport);
  json::PutNonEmpty(j, "command", m.command);
  json::PutNonEmpty(j, "args", m.args);
  json::PutNonEmpty(j, "url", m.url);
  json::PutNonEmpty(j, "env_vars", m.env_vars);
  PutListOf(j, "parameters", m.parameters);
  json::PutNonEmpty(j, "prerequisites", m.prerequisites);
  return j;
}

Json ToJson(const MCPPayload& p) {
  Json j = Json::object();
  PutListOf(j, "install_methods", p.install_methods);
  json::PutNonEmpty(j, "transport", p.transport);
  json::PutNonEmpty(j, "command", p.command);
  json::PutNonEmpty(j, "args", p.args);
  json::PutNonEmpty(j, "url", p.url);
  PutListOf(j, "parameters", p.parameters);
  json::PutNonEmpty(j, "env_vars", p.env_vars);
  json::PutNonEmpty(j, "prerequisites", p.prerequisites);
  json::PutNonEmpty(j, "tools", p.tools);
  json::PutNonEmpty(j, "resources", p.resources);
  json::PutNonEmpty(j, "prompts", p.prompts);
  return j;
}

Json ToJson(const SkillFile& f) {
  Json j = Json::object();
  j["path"] = f.path;
  j["content"] = f.content;
  json::PutNonEmpty(j, "sha256", f.sha256);
  return j;
}

Json ToJson(const SkillSpec& s) {
  Json j = Json::object();
  json::PutNonEmpty(j, "display_name", s.display_name);
  j["skill_name"] = s.skill_name;
  j["files"] = ListOf(s.files);
  json::PutNonEmpty(j, "allowed_tools", s.allowed_tools);
  if (s.implicit_invocation) j["implicit_invocation"] = *s.implicit_invocation;
  if (s.user_invocable) j["user_invocable"] = *s.user_invocable;
  json::PutNonEmpty(j, "dependencies", s.dependencies);
  return j;
}

Json ToJson(const Item& i) {
  Json j = Json::object();
  j["id"] = i.id;
  j["type"] = i.type;
  j["name"] = i.name;
  j["description"] = i.description;
  json::PutNonEmpty(j, "version", i.version);
  json::PutNonEmpty(j, "author", i.author);
  json::PutNonEmpty(j, "tags", i.tags);
  json::PutNonEmpty(j, "category", i.category);
  json::PutNonEmpty(j, "trust", i.trust);
  json::PutNonEmpty(j, "source_url", i.source_url);
  json::PutNonEmpty(j, "docs_url", i.docs_url);
  if (i.mcp) j["mcp"] = ToJson(*i.mcp);
  if (i.skill) j["skill"] = ToJson(*i.skill);
  return j;
}

Json ToJson(const InstalledPath& p) {
  Json j = Json::object();
  j["path"] = p.path;
  j["sha256"] = p.sha256;
  return j;
}

Json ToJson(const InstalledItem& i) {
  Json j = Json::object();
  j["id"] = i.id;
  j["type"] = i.type;
  j["name"] = i.name;
  json::PutNonEmpty(j, "version", i.version);
  j["scope"] = i.scope;
  PutListOf(j, "paths", i.paths);
  json::PutNonEmpty(j, "config_name", i.config_name);
  json::PutNonEmpty(j, "config_sha256", i.config_sha256);
  j["installed_at"] = i.installed_at.empty() ? std::string(kZeroTime) : i.installed_at;
  return j;
}

Json ToJson(const InstalledMetadata& m) {
  Json j = Json::object();
  j["project"] = RecordsOrNull(m.project);
  j["global"] = RecordsOrNull(m.global);
  return j;
}

Json ToJson(const CatalogResponse& r) {
  Json j = Json::object();
  j["items"] = ListOf(r.items);
  j["last_synced"] = r.last_synced ? base::FormatRFC3339Nano(*r.last_synced) : std::string(kZeroTime);
  json::PutNonEmpty(j, "source", r.source);
  json::PutTrue(j, "stale", r.stale);
  json::PutNonEmpty(j, "error", r.error);
  j["item_count"] = r.item_count;
  json::PutNonZero(j, "installed_count", r.installed_count);
  return j;
}

Json ToJson(const InstallResult& r) {
  Json j = Json::object();
  j["success"] = r.success;
  j["item"] = ToJson(r.item);
  j["metadata"] = ToJson(r.metadata);
  json::PutNonEmpty(j, "message", r.message);
  return j;
}

Json ToJson(const RemoveResult& r) {
  Json j = Json::object();
  j["success"] = r.success;
  j["metadata"] = ToJson(r.metadata);
  j["message"] = r.message;
  return j;
}

base::Result<InstallRequest> DecodeInstallRequest(const Json& payload) {
  return DecodePayload<InstallRequest>(payload);
}

base::Result<RemoveRequest> DecodeRemoveRequest(const Json& payload) {
  return DecodePayload<RemoveRequest>(payload);
}

// --- catalogue documents -----------------------------------------------------------------

void NormalizeItems(std::vector<Item>& items) {
  for (auto& i : items) {
    i.id = std::string(base::TrimSpace(i.id));
    i.type = std::string(base::TrimSpace(i.type));
    i.name = std::string(base::TrimSpace(i.name));
    if (i.trust.empty()) i.trust = "community";
    if (i.version.empty()) i.version = "1.0.0";
  }
  SortByTypeAndName(items);
}

base::Result<std::vector<Item>> ParseCatalog(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return base::Fail(base::Error::Wrap("parse marketplace catalog", doc.error()));
  std::vector<Item> items;
  bool found = false;
  if (doc->is_object()) {
    json::Reader r;
    if (const Json* list = json::Reader::Member(*doc, "items")) {
      r.Field(*doc, "items", items);
      found = r.ok() && list->is_array();
    }
  }
  if (!found) {
    // The bare-list reading; its failure is the one reported.
    items.clear();
    json::Reader r;
    if (!doc->is_array()) {
      return base::Fail(base::Errorf("parse marketplace catalog: json: cannot unmarshal {} into a list of catalog items",
                                     json::KindName(*doc)));
    }
    for (size_t i = 0; i < doc->size() && r.ok(); ++i) {
      auto at = r.At(i);
      const Json& e = (*doc)[i];
      Item item;
      if (!e.is_null() && r.ExpectObject(e)) Read(r, e, item);
      items.push_back(std::move(item));
    }
    if (!r.ok()) return base::Fail(base::Error::Wrap("parse marketplace catalog", r.status().error()));
  }
  NormalizeItems(items);
  return items;
}

std::string EncodeCatalogCache(const std::vector<Item>& items) {
  CatalogResponse r;
  r.items = items;
  return json::Dump(ToJson(r), 2);
}

// --- metadata files ----------------------------------------------------------------------

base::Result<std::optional<std::vector<InstalledItem>>> DecodeMetadata(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return base::Fail(doc.error());
  json::Reader r;
  if (!r.ExpectObject(*doc)) return base::Fail(r.status().error());
  if (!json::Reader::Member(*doc, "items")) return std::optional<std::vector<InstalledItem>>{};
  std::vector<InstalledItem> items;
  r.Field(*doc, "items", items);
  if (!r.ok()) return base::Fail(r.status().error());
  return std::optional<std::vector<InstalledItem>>(std::move(items));
}

std::string EncodeMetadata(std::vector<InstalledItem> items) {
  SortByTypeAndName(items);
  Json j = Json::object();
  j["items"] = ListOf(items);
  return json::Dump(j, 2);
}

}  // namespace quorvane::marketplace
