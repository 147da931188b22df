/*
 * Answers with a catalogue taken from a download, the cache file or the bundled items, and reads
 * the per-scope records of what is installed. GetCatalog uses local data only; RefreshCatalog
 * checks and parses a download before it touches the cache, and hands download and format failures
 * to FallBack, which reuses GetCatalog. Both routes end in Answer, which reads the metadata files
 * afresh to add the installed count. The catalogue methods are const and share the paths, the
 * address and the HTTP client set up at construction.
 */
#include "marketplace/service.hpp"

#include <set>
#include <utility>

#include "base/text.hpp"
#include "base/time.hpp"
#include "paths/paths.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace quorvane::marketplace {

namespace http = platform::http;
using Clock = std::chrono::system_clock;

// cache_path_ is built from the member config_dir_, because the parameter has been moved from by
// then; this relies on config_dir_ being declared before cache_path_.
Service::Service(fs::path config_dir, fs::path cwd)
    : config_dir_(std::move(config_dir)),
      cwd_(std::move(cwd)),
      catalog_url_(platform::env::Lookup(kCatalogUrlEnv).value_or(kDefaultCatalogUrl)),
      cache_path_(config_dir_ / "marketplace_catalog_cache.json") {}

Service Service::NewService(const fs::path& config_dir, const fs::path& cwd) {
  fs::path config = config_dir;
  if (base::TrimSpace(config.string()).empty()) config = paths::GetGlobalDir();
  fs::path work = cwd;
  if (base::TrimSpace(work.string()).empty()) {
    // The error_code form keeps a failed lookup from throwing. The blank path then stays as given,
    // and an empty one makes the project paths relative, such as .quorvane/mcp.json.
    std::error_code ec;
    fs::path here = fs::current_path(ec);
    if (!ec) work = here;
  }
  return Service(std::move(config), std::move(work));
}

fs::path Service::ProjectMCPConfigPath() const { return cwd_ / ".quorvane" / "mcp.json"; }
fs::path Service::GlobalMCPConfigPath() const { return config_dir_ / "mcp_settings.json"; }

fs::path Service::MetadataPath(std::string_view scope) const {
  if (scope == kScopeGlobal) return config_dir_ / "marketplace-installed.json";
  // Any scope other than the global one lands here, as it does in PlacesOf, so an unknown scope
  // name has to be rejected before these are called.
  return cwd_ / ".quorvane" / "marketplace-installed.json";
}

Service::Places Service::PlacesOf(std::string_view scope) const {
  Places p;
  p.scope = std::string(scope);
  if (scope == kScopeGlobal) {
    p.base = config_dir_;
    p.skills_root = config_dir_ / "skills";
    p.mcp_settings = GlobalMCPConfigPath();
  } else {
    p.base = cwd_;
    p.skills_root = cwd_ / ".quorvane" / "skills";
    p.mcp_settings = ProjectMCPConfigPath();
  }
  p.metadata = MetadataPath(scope);
  return p;
}

base::Result<std::optional<std::vector<InstalledItem>>> Service::ReadMetadata(std::string_view scope) const {
  fs::path path = MetadataPath(scope);
  auto text = platform::ReadFile(path);
  if (!text) {
    // A missing file gives an empty optional and not an error, so a caller can tell "nothing
    // recorded yet" from records that exist but cannot be read.
    if (text.error().IsNotFound()) return std::optional<std::vector<InstalledItem>>{};
    return base::Fail(text.error());
  }
  auto items = DecodeMetadata(*text);
  if (!items) return base::Fail(base::Wrapf(items.error(), "failed to parse {}: {}", path.string(), items.error()));
  return items;
}

base::Result<InstalledMetadata> Service::InstalledMetadata() const {
  ::quorvane::marketplace::InstalledMetadata m;
  auto project = ReadMetadata(kScopeProject);
  if (!project) return base::Fail(project.error());
  auto global = ReadMetadata(kScopeGlobal);
  if (!global) return base::Fail(global.error());
  m.project = std::move(*project);
  m.global = std::move(*global);
  return m;
}

CatalogResponse Service::Answer(std::vector<Item> items, std::optional<Clock::time_point> at, std::string source,
                                bool stale, std::string error) const {
  CatalogResponse r;
  r.items = std::move(items);
  r.last_synced = at;
  r.source = std::move(source);
  r.stale = stale;
  r.error = std::move(error);
  r.item_count = static_cast<int64_t>(r.items.size());
  // Keyed by type and id, so an item recorded in both scopes counts once: two project records and
  // a global record of one of the same items give 2.
  std::set<std::pair<std::string, std::string>> installed;
  for (std::string_view scope : {kScopeProject, kScopeGlobal}) {
    auto records = ReadMetadata(scope);
    // A scope whose records cannot be read is passed over: the count may come out low, but the
    // catalogue is still answered.
    if (!records || !*records) continue;
    for (const auto& rec : **records) installed.emplace(rec.type, rec.id);
  }
  r.installed_count = static_cast<int64_t>(installed.size());
  return r;
}

CatalogResponse Service::GetCatalog(const base::Context&) const {
  if (auto text = platform::ReadFile(cache_path_)) {
    if (auto items = ParseCatalog(*text); items && !items->empty()) {
      std::optional<Clock::time_point> at;
      // The cache file's modification time stands for the last sync. If it cannot be read, the
      // time stays unset and the items are still served.
      if (auto st = platform::StatFile(cache_path_)) at = base::FromUnixMilli(st->modified_unix_ms);
      return Answer(std::move(*items), at, "cache", false, "");
    }
  }
  return Answer(DefaultCatalogItems(), std::nullopt, "bundled", true, "");
}

CatalogResponse Service::FallBack(const base::Context& ctx, std::string why) const {
  CatalogResponse r = GetCatalog(ctx);
  r.stale = true;
  r.error = std::move(why);
  return r;
}

base::Result<CatalogResponse> Service::RefreshCatalog(const base::Context& ctx) const {
  std::string url(base::TrimSpace(catalog_url_));
  if (url.empty()) return FallBack(ctx, "catalog URL is not configured");
  auto addr = http::ParseAddress(url);
  if (!addr) return base::Fail(addr.error());
  // The catalogue decides what later runs on this machine: it is only taken from an
  // authenticated origin, or from this machine itself.
  if (addr->scheme != "https" && !(addr->scheme == "http" && http::IsLoopbackHost(addr->host))) {
    return FallBack(ctx, "catalog URL must use https: " + http::RedactAddress(url));
  }
  // The scheme check above saw only the first address; holding redirects to the same origin keeps
  // its result true for the address that finally answers.
  http::Request req{.method = "GET",
                    .url = url,
                    .headers = {{"Accept", "application/json"}},
                    .max_body = kMaxCatalogBytes,
                    .redirects = http::RedirectPolicy::kSameOriginOnly};
  auto resp = client_.Do(ctx, req);
  if (!resp) return FallBack(ctx, resp.error().message());
  if (resp->status < 200 || resp->status > 299) return FallBack(ctx, "registry returned " + http::StatusLine(resp->status));
  if (resp->body_error) return FallBack(ctx, resp->body_error->message());
  // Tested before parsing, so a document over the limit (4 << 20 = 4194304 bytes) is reported by
  // its size and not as a parse error in its cut-off text.
  if (resp->truncated) return FallBack(ctx, fmt::format("marketplace catalog is larger than {} bytes", kMaxCatalogBytes));
  auto items = ParseCatalog(resp->body);
  if (!items) return FallBack(ctx, items.error().message());
  if (auto st = platform::MakeDirs(config_dir_); !st) return base::Fail(st.error());
  // Reached only with a parsed document, so a malformed download leaves the earlier cache in
  // place.
  if (auto st = platform::WriteFileAtomic(cache_path_, EncodeCatalogCache(*items) + "\n", 0644); !st) {
    return base::Fail(st.error());
  }
  return Answer(std::move(*items), Clock::now(), "remote", false, "");
}

}  // namespace quorvane::marketplace
