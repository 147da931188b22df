/*
 * Turns the project's YAML permissions into allow and deny lists for files, tools and commands.
 * LoadConfig fetches the text beneath the workspace and hands it to ParsePermissionConfig, which
 * goes section by section through ReadSection and ReadList. Both helpers report a wrong shape by
 * throwing the parser's own exception type, so a single catch turns syntax and shape errors alike
 * into a failed result.
 */
#include "safeguard/project_permissions.hpp"

#include <yaml-cpp/yaml.h>

#include <system_error>

#include "base/log.hpp"
#include "platform/beneath.hpp"
#include "platform/fs.hpp"

namespace quorvane::safeguard {

namespace {

std::vector<std::string> ReadList(const YAML::Node& section, const char* key) {
  std::vector<std::string> out;
  YAML::Node list = section[key];
  // The test for a missing key has to come first, because yaml-cpp throws when such a node is
  // asked for its type.
  if (!list || list.IsNull()) return out;
  if (!list.IsSequence()) throw YAML::Exception(list.Mark(), fmt::format("\"{}\" must be a list", key));
  for (const auto& item : list) {
    if (!item.IsScalar()) throw YAML::Exception(item.Mark(), fmt::format("\"{}\" entries must be texts", key));
    // Scalars are kept as their text, so an unquoted 42 becomes "42".
    out.push_back(item.Scalar());
  }
  return out;
}

RuleLists ReadSection(const YAML::Node& root, const char* key) {
  RuleLists r;
  YAML::Node section = root[key];
  if (!section || section.IsNull()) return r;
  if (!section.IsMap()) throw YAML::Exception(section.Mark(), fmt::format("\"{}\" must be a mapping", key));
  r.Allow = ReadList(section, "allow");
  r.Deny = ReadList(section, "deny");
  return r;
}

}  // namespace

std::filesystem::path PermissionsConfigPath(const std::filesystem::path& workspace) {
  return workspace / std::string(kProjectDirName) / std::string(kPermissionsYamlName);
}

PermissionConfig DefaultPermissionConfig() {
  PermissionConfig c;
  c.Files.Allow = {"**"};
  c.Files.Deny = {".git/**", ".env*", "**/*.secret"};
  c.Tools.Allow = {"*"};
  c.Commands.Allow = {"*"};
  c.Commands.Deny = {"rm -rf /", ":(){ :|:& };:"};
  return c;
}

base::Result<PermissionConfig> ParsePermissionConfig(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    PermissionConfig c;
    // An empty or comment-only file gives empty lists, not the defaults: those stand in only when
    // LoadConfig finds no usable file.
    if (!root || root.IsNull()) return c;
    if (!root.IsMap()) throw YAML::Exception(root.Mark(), "the document must be a mapping");
    c.Files = ReadSection(root, "files");
    c.Tools = ReadSection(root, "tools");
    c.Commands = ReadSection(root, "commands");
    return c;
  } catch (const YAML::Exception& e) {
    return base::Fail(base::Errorf("failed to parse permissions config: {}", e.what()));
  }
}

base::Result<PermissionConfig> LoadConfig(const std::filesystem::path& workspace) {
  // Read beneath the workspace, never blocking: what leads out of it, is no regular
  // file or is too large counts as absent, and a warning says so.
  const std::string relative = std::string(kProjectDirName) + "/" + std::string(kPermissionsYamlName);
  auto text = platform::ReadFileBeneath(workspace, relative, platform::kSettingsFileMaxBytes);
  if (!text) {
    if (text.error().IsNotFound()) return DefaultPermissionConfig();
    if (platform::IsRefusal(text.error())) {
      base::log::Warnf("{} is not used, so the default file rules apply: {}", relative, text.error().message());
      return DefaultPermissionConfig();
    }
    // Other read errors fail instead of falling back, since the defaults would silently drop deny
    // entries the project's file may hold.
    return base::Fail(base::Error::Wrap("failed to read permissions config", text.error()));
  }
  return ParsePermissionConfig(*text);
}

}  // namespace quorvane::safeguard
