/*
 * Converts marketplace records to and from JSON. Field lists pair each key with a member, and
 * their order is the order of the keys written. Client requests go through DecodePayload,
 * catalogue text through ParseCatalog and then NormalizeItems, and each scope's metadata through
 * DecodeMetadata and EncodeMetadata. Decoding collects errors in a json::Reader, which must be
 * checked before a decoded value is used. The functions keep no state between calls and touch no
 * files; callers supply and store the text.
 */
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

// Stands in for a time that is not set, so that the key still holds a valid RFC 3339 text.
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

// Type in byte order, then name ignoring case.
template <typename T>
void SortByTypeAndName(std::vector<T>& v) {
  // Stable, so items with the same type and the same name apart from case keep their given order.
  // "mcp" sorts before "skill", and within a type "alpha" comes before "Zed", which plain byte
  // order would reverse.
  std::stable_sort(v.begin(), v.end(), [](const T& a, const T& b) {
    if (a.type != b.type) return a.type < b.type;
    return base::LowerUTF8(a.name) < base::LowerUTF8(b.name);
  });
}

// All or nothing: if the reader met an error, the partly filled record is dropped and only the
// error is returned. T needs a Read overload like the ones below.
template <typename T>
base::Result<T> DecodePayload(const Json& payload) {
  json::Reader r;
  T out;
  r.Document(payload, out);
  if (!r.ok()) return base::Fail(r.status().error());
  return out;
}

}  // namespace

// --- records ---------------------------------------------------------------------------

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

// `Always` writes the key even when the value is empty, while `IfSet` leaves an empty one out.
// Moving a line moves the key in the output.
QV_JSON_RECORD(Parameter, [](auto& f, auto& v) {
  f.Always("name", v.name);
  f.IfSet("key", v.key);
  f.IfSet("label", v.label);
  f.IfSet("description", v.description);
  f.IfSet("placeholder", v.placeholder);
  f.IfSet("env_var", v.env_var);
  // The member has a longer name than the key because `default` is a reserved word in C++.
  f.IfSet("default", v.default_value);
  f.IfSet("required", v.required);
  f.IfSet("optional", v.optional);
  f.IfSet("secret", v.secret);
})

QV_JSON_RECORD(MCPInstallMethod, [](auto& f, auto& v) {
  f.IfSet("name", v.name);
  f.IfSet("transport", v.transport);
  f.IfSet("command", v.command);
  f.IfSet("args", v.args);
  f.IfSet("url", v.url);
  f.IfSet("env_vars", v.env_vars);
  f.IfSet("parameters", v.parameters);
  f.IfSet("prerequisites", v.prerequisites);
})

QV_JSON_RECORD(MCPPayload, [](auto& f, auto& v) {
  f.IfSet("install_methods", v.install_methods);
  f.IfSet("transport", v.transport);
  f.IfSet("command", v.command);
  f.IfSet("args", v.args);
  f.IfSet("url", v.url);
  f.IfSet("parameters", v.parameters);
  f.IfSet("env_vars", v.env_vars);
  f.IfSet("prerequisites", v.prerequisites);
  f.IfSet("tools", v.tools);
  f.IfSet("resources", v.resources);
  f.IfSet("prompts", v.prompts);
})

QV_JSON_RECORD(SkillFile, [](auto& f, auto& v) {
  f.Always("path", v.path);
  f.Always("content", v.content);
  f.IfSet("sha256", v.sha256);
})

QV_JSON_RECORD(SkillSpec, [](auto& f, auto& v) {
  f.IfSet("display_name", v.display_name);
  f.Always("skill_name", v.skill_name);
  f.Always("files", v.files);
  f.IfSet("allowed_tools", v.allowed_tools);
  f.IfSet("implicit_invocation", v.implicit_invocation);
  f.IfSet("user_invocable", v.user_invocable);
  f.IfSet("dependencies", v.dependencies);
})

QV_JSON_RECORD(Item, [](auto& f, auto& v) {
  f.Always("id", v.id);
  f.Always("type", v.type);
  f.Always("name", v.name);
  f.Always("description", v.description);
  f.IfSet("version", v.version);
  f.IfSet("author", v.author);
  f.IfSet("tags", v.tags);
  f.IfSet("category", v.category);
  f.IfSet("trust", v.trust);
  f.IfSet("source_url", v.source_url);
  f.IfSet("docs_url", v.docs_url);
  f.IfSet("mcp", v.mcp);
  f.IfSet("skill", v.skill);
})

QV_JSON_RECORD(InstalledPath, [](auto& f, auto& v) {
  f.Always("path", v.path);
  f.Always("sha256", v.sha256);
})
constexpr auto kInstalledItemFields = [](auto& f, auto& v) {
  f.Always("id", v.id);
  f.Always("type", v.type);
  f.Always("name", v.name);
  f.IfSet("version", v.version);
  f.Always("scope", v.scope);
  f.IfSet("paths", v.paths);
  f.IfSet("config_name", v.config_name);
  f.IfSet("config_sha256", v.config_sha256);
  f.Always("installed_at", v.installed_at);
};

Json ToJson(const InstalledItem& i) {
  Json j = json::Write(i, kInstalledItemFields);
  // Works because the list uses `Always` for this key: it already exists, so only its value is
  // replaced. With `IfSet` an empty time would leave no key, and this line would add it anew.
  if (i.installed_at.empty()) j["installed_at"] = kZeroTime;  // keeps its place
  return j;
}

// Uses the same field list as the writer, so a field added there is both stored and read back.
void Read(json::Reader& r, const Json& j, InstalledItem& v) { json::ReadFields(r, j, v, kInstalledItemFields); }

Json ToJson(const InstalledMetadata& m) {
  return json::Write(m, [](auto& f, auto& v) {
    f.Always("project", v.project);
    f.Always("global", v.global);
  });
}

// Built by hand because last_synced is held as a time point and needs formatting. item_count is
// written even when it is 0, whereas installed_count is left out at 0.
Json ToJson(const CatalogResponse& r) {
  Json j = Json::object();
  j["items"] = json::List(r.items);
  j["last_synced"] = r.last_synced ? base::FormatRFC3339Nano(*r.last_synced) : std::string(kZeroTime);
  json::PutNonEmpty(j, "source", r.source);
  json::PutTrue(j, "stale", r.stale);
  json::PutNonEmpty(j, "error", r.error);
  j["item_count"] = r.item_count;
  json::PutNonZero(j, "installed_count", r.installed_count);
  return j;
}

Json ToJson(const InstallResult& r) {
  return json::Write(r, [](auto& f, auto& v) {
    f.Always("success", v.success);
    f.Always("item", v.item);
    f.Always("metadata", v.metadata);
    f.IfSet("message", v.message);
  });
}

Json ToJson(const RemoveResult& r) {
  return json::Write(r, [](auto& f, auto& v) {
    f.Always("success", v.success);
    f.Always("metadata", v.metadata);
    f.Always("message", v.message);
  });
}

base::Result<InstallRequest> DecodeInstallRequest(const Json& payload) {
  return DecodePayload<InstallRequest>(payload);
}

base::Result<RemoveRequest> DecodeRemoveRequest(const Json& payload) {
  return DecodePayload<RemoveRequest>(payload);
}

// --- catalogue documents -----------------------------------------------------------------

void NormalizeItems(std::vector<Item>& items) {
  // Install compares a trimmed request id with these ids exactly, so an id left with spaces around
  // it could not be found. Trust and version are filled only when truly empty; a blank text such
  // as " " is kept.
  for (auto& i : items) {
    i.id = std::string(base::TrimSpace(i.id));
    i.type = std::string(base::TrimSpace(i.type));
    i.name = std::string(base::TrimSpace(i.name));
    if (i.trust.empty()) i.trust = "community";
    if (i.version.empty()) i.version = "1.0.0";
  }
  SortByTypeAndName(items);
}

// Tries the object form first and the bare list second. Both end in NormalizeItems, so callers get
// trimmed, sorted items whichever form the document had.
base::Result<std::vector<Item>> ParseCatalog(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return base::Fail(base::Error::Wrap("parse marketplace catalog", doc.error()));
  std::vector<Item> items;
  bool found = false;
  if (doc->is_object()) {
    json::Reader r;
    if (const Json* list = json::Reader::Member(*doc, "items")) {
      r.Field(*doc, "items", items);
      // Both conditions are needed: the items must have decoded without error, and the member must
      // really be a list. An empty list meets them and gives an empty catalogue.
      found = r.ok() && list->is_array();
    }
  }
  if (!found) {
    // The bare-list reading; its failure is the one reported.
    items.clear();
    json::Reader r;
    // An object whose items could not be read also ends here, so the message is about the document
    // not being a list and not about the faulty item.
    if (!doc->is_array()) {
      return base::Fail(base::Errorf("parse marketplace catalog: json: cannot unmarshal {} into a list of catalog items",
                                     json::KindName(*doc)));
    }
    for (size_t i = 0; i < doc->size() && r.ok(); ++i) {
      // Must stay alive for the whole iteration, so that an error within the element is reported
      // with its index.
      auto at = r.At(i);
      const Json& e = (*doc)[i];
      Item item;
      // A null element is accepted and becomes an empty item, which normalising then gives the
      // default trust and version. An element that fails is still pushed, but the check after the
      // loop discards the whole list.
      if (!e.is_null() && r.ExpectObject(e)) Read(r, e, item);
      items.push_back(std::move(item));
    }
    if (!r.ok()) return base::Fail(base::Error::Wrap("parse marketplace catalog", r.status().error()));
  }
  NormalizeItems(items);
  return items;
}

// The other fields keep their defaults, so the text carries the zero time and an item_count of 0
// whatever the list's length. ParseCatalog can read it back, as it looks only at "items".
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
  // Returning nullopt keeps "no list" apart from an empty list, and InstalledMetadata carries that
  // difference on to clients. Install treats both as no records.
  if (!json::Reader::Member(*doc, "items")) return std::optional<std::vector<InstalledItem>>{};
  std::vector<InstalledItem> items;
  r.Field(*doc, "items", items);
  if (!r.ok()) return base::Fail(r.status().error());
  return std::optional<std::vector<InstalledItem>>(std::move(items));
}

// Takes the list by value because it sorts it, leaving the caller's order alone. Sorting keeps the
// file's order independent of the order of installs. The text has no final newline; WriteMetadata
// adds it.
std::string EncodeMetadata(std::vector<InstalledItem> items) {
  SortByTypeAndName(items);
  Json j = Json::object();
  j["items"] = json::List(items);
  return json::Dump(j, 2);
}

}  // namespace quorvane::marketplace
