// A configuration folder and a workspace in a fresh temporary folder, a service over
// them, and a catalogue of test items put in place as the cached catalogue.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "marketplace/service.hpp"
#include "support/fixtures.hpp"

namespace quorvane::marketplace::test {

namespace fs = std::filesystem;

class MarketFixture {
 public:
  MarketFixture() {
    fs::create_directories(config());
    fs::create_directories(workspace());
  }
  fs::path config() const { return dir_.path() / "config"; }
  fs::path workspace() const { return dir_.path() / "ws"; }
  fs::path root() const { return dir_.path(); }
  Service Svc() const { return Service::NewService(config(), workspace()); }
  // Puts `items` in place as the cached catalogue.
  void UseCatalog(const std::vector<Item>& items) const {
    dir_.Write("config/marketplace_catalog_cache.json", EncodeCatalogCache(items));
  }
  std::string Read(const fs::path& p) const;
  base::Context ctx;

 private:
  quorvane::test::TempDir dir_{"qv-market"};
};

inline std::string MarketFixture::Read(const fs::path& p) const {
  auto rel = fs::relative(p, dir_.path());
  return dir_.Read(rel.string());
}

// A skill item with the given files.
inline Item SkillItem(std::string id, std::vector<SkillFile> files, std::string skill_name = {}) {
  Item i{.id = id, .type = "skill", .name = "Skill " + id};
  i.skill = SkillSpec{.skill_name = std::move(skill_name), .files = std::move(files)};
  return i;
}

// An MCP item.
inline Item McpItem(std::string id, MCPPayload payload) {
  Item i{.id = id, .type = "mcp", .name = "Server " + id};
  i.mcp = std::move(payload);
  return i;
}

}  // namespace quorvane::marketplace::test
