/*
 * Keeps a catalogue of servers in memory, backed by a JSON cache file and filled from an HTTP
 * download, and picks the entries that suit a project folder. Detect drives the whole path:
 * FetchServers loads the cache, calls Sync only if the list is still empty, and the entries are
 * then compared with the manager's settings and the folder's file names. The list and its sync
 * time are shared state under one reader/writer lock, which is taken only to copy or replace them
 * and not during file or network work. One field table serves encoding and decoding, so the cache
 * reads back with the keys it was written with.
 */
#include "mcp/registry.hpp"

#include "base/glob.hpp"
#include "base/json.hpp"
#include "base/json_strict.hpp"
#include "base/text.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/http_client.hpp"

namespace quorvane::mcp {

namespace json = base::json;
using base::Json;
namespace fs = std::filesystem;

namespace {

// Takes a bare array, the form of the cache file; Sync passes the array found under "servers"
// instead. A single entry that is not an object, null included, fails the whole list, so a caller
// gets the full list or none of it.
base::Result<std::vector<RegistryServer>> DecodeList(const Json& arr) {
  if (!arr.is_array()) return base::Fail("json: cannot unmarshal " + std::string(arr.type_name()) + " into a server list");
  std::vector<RegistryServer> out;
  for (const auto& e : arr) {
    if (!e.is_object()) return base::Fail("json: cannot unmarshal " + std::string(e.type_name()) + " into a server entry");
    out.push_back(DecodeRegistryServer(e));
  }
  return out;
}

}  // namespace

// These strings are the keys in both the downloaded catalogue and the cache, mixed naming styles
// included. Renaming one here stops that field from being read out of existing files.
constexpr auto kRegistryServerFields = [](auto& f, auto& v) {
  f.Always("id", v.id);
  f.Always("name", v.name);
  f.Always("description", v.description);
  f.Always("category", v.category);
  f.Always("command", v.command);
  f.OrNull("args", v.args);
  f.IfSet("envVars", v.env_vars);
  f.IfSet("logoUrl", v.logo_url);
  f.IfSet("githubUrl", v.github_url);
  f.IfSet("requires_api_key", v.requires_api_key);
  f.IfSet("trigger_files", v.trigger_files);
  f.IfSet("trigger_exts", v.trigger_exts);
  f.IfSet("tools", v.tools);
};

Json EncodeRegistryServer(const RegistryServer& s) { return json::Write(s, kRegistryServerFields); }

// Has no way to report a failure, so the shape of the value must be checked beforehand, as
// DecodeList does.
RegistryServer DecodeRegistryServer(const Json& j) {
  return json::ReadTolerant<RegistryServer>(j, kRegistryServerFields);
}

std::string EncodeRegistryList(const std::vector<RegistryServer>& list) {
  Json arr = Json::array();
  for (const auto& s : list) arr.push_back(EncodeRegistryServer(s));
  return json::Dump(arr, 2);
}

Registry::Registry(const fs::path& dir, std::string url)
    : url_(std::move(url)), cache_path_(dir.empty() ? fs::path("mcp_registry_cache.json") : dir / "mcp_registry_cache.json") {
  // The environment is consulted only when the caller gave no address, so an explicit `url` wins
  // over the variable, and the variable over the built-in default.
  if (url_.empty()) url_ = platform::env::Lookup("QUORVANE_MCP_REGISTRY_URL").value_or(kDefaultRegistryUrl);
}

// Returns a copy made under the shared lock, so a caller can walk it while Sync or LoadCache
// replaces the list.
std::vector<RegistryServer> Registry::GetServers() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return servers_;
}

std::chrono::system_clock::time_point Registry::GetLastSynced() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return last_synced_;
}

// Reads and decodes before taking the lock, so readers do not wait for the disk and a failure
// leaves the earlier list in place.
base::Status Registry::LoadCache() {
  auto text = platform::ReadFile(cache_path_);
  if (!text) {
    if (text.error().IsNotFound()) return base::Ok();
    return base::Fail(text.error());
  }
  auto doc = json::Parse(*text);
  if (!doc) return base::Fail(doc.error());
  auto list = DecodeList(*doc);
  if (!list) return base::Fail(list.error());
  auto st = platform::StatFile(cache_path_);
  std::unique_lock<std::shared_mutex> lk(mu_);
  servers_ = std::move(*list);
  // The cache holds only the array, so the file's modification time stands in for the time of the
  // last sync. If it cannot be had, the earlier value stays.
  if (st) {
    last_synced_ = std::chrono::system_clock::time_point(std::chrono::milliseconds(st->modified_unix_ms));
  }
  return base::Ok();
}

base::Status Registry::Sync(const base::Context& ctx) {
  // The body limit is 32 << 20 = 33,554,432 bytes (32 MiB).
  platform::http::Request req{.method = "GET", .url = url_, .max_body = 32u << 20};
  auto resp = platform::http::Client(std::chrono::seconds(10)).Do(ctx, req);
  if (!resp) return base::Fail(base::Error::Wrap("failed to fetch registry", resp.error()));
  if (resp->status != 200) return base::Fail("registry returned non-OK status: " + platform::http::StatusLine(resp->status));
  // Checked after the status, so a bad status is reported as such even when its body also failed
  // to arrive.
  if (resp->body_error) return base::Fail(base::Error::Wrap("failed to fetch registry", *resp->body_error));
  auto doc = json::Parse(resp->body);
  if (!doc) return base::Fail(base::Error::Wrap("failed to decode registry JSON", doc.error()));
  if (!doc->is_object()) return base::Fail("failed to decode registry JSON: not an object");
  std::vector<RegistryServer> list;
  // A missing or null "servers" counts as an empty catalogue and replaces the old one. The cache
  // then holds an empty array, which makes the next FetchServers download again.
  if (const Json* s = json::Find(*doc, "servers"); s && !s->is_null()) {
    auto decoded = DecodeList(*s);
    if (!decoded) return base::Fail(base::Error::Wrap("failed to decode registry JSON", decoded.error()));
    list = std::move(*decoded);
  }
  {
    // The list is copied, not moved, because it is written to the cache below. The block ends the
    // lock before that disk work; a failed cache write is therefore returned with the new list
    // already in memory.
    std::unique_lock<std::shared_mutex> lk(mu_);
    servers_ = list;
    last_synced_ = std::chrono::system_clock::now();
  }
  // A bare file name, as used when the registry was given no folder, has no parent to create.
  if (cache_path_.has_parent_path()) {
    if (auto st = platform::MakeDirs(cache_path_.parent_path()); !st) return st;
  }
  return platform::WriteFileAtomic(cache_path_, EncodeRegistryList(list), 0600);
}

base::Result<std::vector<RegistryServer>> Registry::FetchServers(const base::Context& ctx) {
  // A missing cache passes as success and leads on to the download; one that cannot be read or
  // decoded ends the call here.
  if (auto st = LoadCache(); !st) return base::Fail(st.error());
  if (auto list = GetServers(); !list.empty()) return list;
  if (auto st = Sync(ctx); !st) return base::Fail(st.error());
  return GetServers();
}

base::Result<std::vector<RegistryServer>> Detect(const base::Context& ctx, Registry& registry,
                                                 const fs::path& project_dir, const Manager& manager) {
  auto catalogue = registry.FetchServers(ctx);
  if (!catalogue) return base::Fail(catalogue.error());
  auto settings = manager.LoadSettings();
  if (!settings) return base::Fail(settings.error());
  std::vector<std::string> names;
  std::error_code ec;
  // The error code form does not throw: a folder that cannot be listed just yields no names.
  // Subfolder names are collected along with file names.
  for (fs::directory_iterator it(project_dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::vector<RegistryServer> out;
  for (const auto& s : *catalogue) {
    // Compared by `name`, the key under "mcpServers", and not by `id`.
    if (settings->servers.contains(s.name)) continue;
    bool match = false;
    for (const auto& pattern : s.trigger_files) {
      if (pattern == "*") {
        match = true;
        break;
      }
      // A pattern within the top level matches a listed name; one with folders is
      // checked part by part against the path it names.
      auto parts = base::Split(pattern, "/");
      if (parts.size() == 1) {
        for (const auto& n : names) match = match || base::GlobMatch(pattern, n);
      } else {
        std::vector<fs::path> level{project_dir};
        for (const auto& part : parts) {
          std::vector<fs::path> next;
          for (const auto& dir : level) {
            std::error_code e2;
            for (fs::directory_iterator it(dir, e2), end; !e2 && it != end; it.increment(e2)) {
              if (base::GlobMatch(part, it->path().filename().string())) next.push_back(it->path());
            }
          }
          level = std::move(next);
        }
        match = !level.empty();
      }
      if (match) break;
    }
    if (!match && !s.trigger_exts.empty()) {
      for (const auto& n : names) {
        // The extension runs from the last dot and includes it: "a.tar.gz" gives ".gz" and ".env"
        // gives ".env". Entries of `trigger_exts` therefore need their leading dot to match.
        size_t dot = n.rfind('.');
        if (dot == std::string::npos) continue;
        std::string ext = n.substr(dot);
        for (const auto& want : s.trigger_exts) match = match || base::EqualFold(ext, want);
      }
    }
    if (match) out.push_back(s);
  }
  return out;
}

}  // namespace quorvane::mcp
