// The marketplace service: the catalogue of installable skills and MCP servers, and
// installing and removing its items in the project or the global scope.
//
// Catalogue. GetCatalog answers from the cache file marketplace_catalog_cache.json in
// the configuration folder, else from the four built-in items (marked stale); it never
// fails. RefreshCatalog downloads the catalogue document from CatalogURL() (the
// QUORVANE_MARKETPLACE_URL variable, else kDefaultCatalogUrl) and replaces the cache.
// Only that one document is fetched: over https with the certificate checked (plain
// http only to a loopback host), redirects only within the same origin, at most
// kMaxCatalogBytes, within 10 seconds. Any network, status, size or format problem
// answers with the earlier catalogue marked stale and the reason in `error`; only an
// address that cannot be parsed or a cache that cannot be written is an error.
//
// Scopes and their places (<base> is the workspace for "project", the configuration
// folder for "global"):
//   project: <workspace>/.quorvane/skills, .quorvane/mcp.json, .quorvane/marketplace-installed.json
//   global:  <config>/skills, <config>/mcp_settings.json, <config>/marketplace-installed.json
//
// Install and Remove. Nothing runs: a skill becomes a folder of plain files (0644) that
// the skills loader picks up; an MCP item becomes one entry of the scope's MCP settings
// file that only the MCP hub starts (a workspace entry once the user trusted it).
// Every install is recorded with SHA-256 digests of what was written, and a removal
// deletes only what was recorded, refusing (unless forced) what the user changed since.
// Safety rules beyond that:
//   - everything an install checks (paths, digests, names, parameters) is checked
//     before the first write, so a refused install writes nothing;
//   - no symbolic link may lie on a skill file's path below <base>, at install or at
//     removal, and a recorded path must lie under the skills root once cleaned and
//     resolved, forced or not: a metadata file from a cloned repository cannot make a
//     removal delete elsewhere;
//   - an existing skill folder or MCP entry of the install's name that the scope's
//     records do not account for is never overwritten;
//   - a parameter marked secret is accepted only in the global scope, whose settings
//     file only its owner can read; no parameter value appears in an error, a log, an
//     answer or a record;
//   - placeholders are replaced in one pass, so a value that looks like one stays text.
// Each install or removal holds the scope's metadata lock file for its whole
// read-change-write, and changes the MCP settings file under that file's own lock (the
// lock every MCP settings writer takes), so concurrent services, in this process or
// others, lose nothing.
//
// The service keeps no state between calls; make one per request:
//
//   auto svc = marketplace::Service::NewService(paths::GetGlobalDir(), workspace);
//   auto res = svc.Install(ctx, {.id = "memory", .scope = "global"});
//   if (!res) return base::Fail(res.error());   // "unsupported install scope: Global"
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "marketplace/records.hpp"
#include "mcp/settings.hpp"
#include "platform/http_client.hpp"

namespace quorvane::marketplace {

namespace fs = std::filesystem;

inline constexpr const char* kDefaultCatalogUrl = "https://registry.quorvane.dev/marketplace/catalog.json";
inline constexpr const char* kCatalogUrlEnv = "QUORVANE_MARKETPLACE_URL";
inline constexpr size_t kMaxCatalogBytes = size_t{4} << 20;
inline constexpr std::chrono::seconds kCatalogTimeout{10};

// The digest of an MCP entry as installs record it: SHA-256 (lower-case hex) of the
// entry's compact JSON, keys in the record's order (type, command, args, url,
// autoApproveTools, env, disabled, autoApprove), empty ones left out, env names sorted,
// and "<", ">", "&" written as \u003c, \u003e, \u0026.
std::string McpConfigHash(const mcp::McpServerConfig& c);

class Service {
 public:
  // A blank configuration folder is the user's product folder; a blank workspace the
  // process's current folder. The catalogue address comes from the environment.
  static Service NewService(const fs::path& config_dir, const fs::path& cwd);

  const fs::path& ConfigDir() const { return config_dir_; }
  const fs::path& Cwd() const { return cwd_; }
  const std::string& CatalogURL() const { return catalog_url_; }
  // An empty address makes RefreshCatalog answer "catalog URL is not configured".
  void SetCatalogURL(std::string url) { catalog_url_ = std::move(url); }
  const fs::path& CachePath() const { return cache_path_; }
  fs::path ProjectMCPConfigPath() const;
  fs::path GlobalMCPConfigPath() const;

  // The cached catalogue, else the built-in one; never fails.
  CatalogResponse GetCatalog(const base::Context& ctx) const;
  // Downloads the catalogue and caches it; see the header comment for what falls back.
  [[nodiscard]] base::Result<CatalogResponse> RefreshCatalog(const base::Context& ctx) const;
  // Both scopes' records (project first). A missing metadata file gives null; one that
  // cannot be read or parsed is the error.
  [[nodiscard]] base::Result<::quorvane::marketplace::InstalledMetadata> InstalledMetadata() const;

  // Installs a catalogue item (cached or built-in catalogue; nothing is downloaded).
  // Errors: "unsupported install scope: %s", "marketplace item not found in curated
  // catalog: %s", "unsupported marketplace item type: %s", and the skill, MCP and path
  // texts of the install steps. The context is not used.
  [[nodiscard]] base::Result<InstallResult> Install(const base::Context& ctx, const InstallRequest& req) const;
  // Removes a recorded install. Errors: "unsupported install scope: %s", "installed
  // marketplace item not found: %s", "unsupported marketplace item type: %s", and the
  // checks of the recorded files or entry. The context is not used.
  [[nodiscard]] base::Result<RemoveResult> Remove(const base::Context& ctx, const RemoveRequest& req) const;

 private:
  Service(fs::path config_dir, fs::path cwd);

  struct Places {
    std::string scope;
    fs::path base;  // the folder the scope's places hang from
    fs::path skills_root;
    fs::path mcp_settings;
    fs::path metadata;
  };
  Places PlacesOf(std::string_view scope) const;
  fs::path MetadataPath(std::string_view scope) const;
  // The records of one scope's metadata file; nullopt when it is missing.
  [[nodiscard]] base::Result<std::optional<std::vector<InstalledItem>>> ReadMetadata(std::string_view scope) const;
  CatalogResponse Answer(std::vector<Item> items, std::optional<std::chrono::system_clock::time_point> at,
                         std::string source, bool stale, std::string error) const;
  CatalogResponse FallBack(const base::Context& ctx, std::string why) const;

  fs::path config_dir_;
  fs::path cwd_;
  std::string catalog_url_;
  fs::path cache_path_;
  platform::http::Client client_{kCatalogTimeout};
};

namespace detail {
// Lower case; each run of characters other than a-z, 0-9 and "-" becomes one "-";
// hyphens trimmed from both ends.
std::string SanitizeName(std::string_view s);
// A skill folder name: 1 to 64 of a-z, 0-9 and "-", starting and ending with a letter
// or digit.
bool ValidSkillName(std::string_view s);
// A declared relative path, cleaned; fails with "file path is required", "absolute
// file paths are not allowed: %s" or "path traversal is not allowed: %s".
[[nodiscard]] base::Result<fs::path> CleanRelativePath(std::string_view declared);
// Replaces "${name}" and "{{name}}" for every recorded name, in one pass.
std::string SubstituteDeclared(std::string_view s, const std::map<std::string, std::string>& values);
}  // namespace detail

}  // namespace quorvane::marketplace
