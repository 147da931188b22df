// The server catalogue: a downloadable list of installable MCP servers, cached in a
// file of the product folder, and the detector that suggests catalogue servers for a
// project folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "mcp/settings.hpp"

namespace quorvane::mcp {

// The catalogue address unless QUORVANE_MCP_REGISTRY_URL names another.
inline constexpr const char* kDefaultRegistryUrl = "https://registry.quorvane.dev/mcp/servers.json";

struct RegistryServer {
  std::string id;
  std::string name;
  std::string description;
  std::string category;
  std::string command;
  std::vector<std::string> args;
  std::vector<std::string> env_vars;
  std::string logo_url;
  std::string github_url;
  bool requires_api_key = false;
  std::vector<std::string> trigger_files;
  std::vector<std::string> trigger_exts;
  std::vector<std::string> tools;
  bool operator==(const RegistryServer&) const = default;
};
base::Json EncodeRegistryServer(const RegistryServer& s);
RegistryServer DecodeRegistryServer(const base::Json& j);
// A JSON array of entries, two-space indentation.
std::string EncodeRegistryList(const std::vector<RegistryServer>& list);

class Registry {
 public:
  // The cache file is `dir`/mcp_registry_cache.json (the current folder when empty).
  explicit Registry(const std::filesystem::path& dir, std::string url = {});

  const std::string& Url() const { return url_; }
  const std::filesystem::path& CachePath() const { return cache_path_; }
  std::vector<RegistryServer> GetServers() const;
  std::chrono::system_clock::time_point GetLastSynced() const;
  // A missing cache file is no failure and changes nothing.
  [[nodiscard]] base::Status LoadCache();
  // Downloads the catalogue, replaces the list and writes the cache.
  [[nodiscard]] base::Status Sync(const base::Context& ctx);
  // The cached list; downloaded when the cache is empty.
  [[nodiscard]] base::Result<std::vector<RegistryServer>> FetchServers(const base::Context& ctx);

 private:
  std::string url_;
  std::filesystem::path cache_path_;
  mutable std::shared_mutex mu_;
  std::vector<RegistryServer> servers_;
  std::chrono::system_clock::time_point last_synced_{};
};

// Catalogue servers suggested for `project_dir`: those not yet configured in the
// manager's file whose trigger files or extensions match the folder's top level.
[[nodiscard]] base::Result<std::vector<RegistryServer>> Detect(const base::Context& ctx, Registry& registry,
                                                              const std::filesystem::path& project_dir,
                                                              const Manager& manager);

}  // namespace quorvane::mcp
