// The project's own permissions file, .quorvane/permissions.yaml: which paths, tools
// and commands the project allows or refuses.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quorvane::safeguard {

struct RuleLists {
  std::vector<std::string> Allow;  // "allow"
  std::vector<std::string> Deny;   // "deny"
  bool operator==(const RuleLists&) const = default;
};
using FileRules = RuleLists;     // path globs
using ToolRules = RuleLists;     // tool names (kept, not consulted)
using CommandRules = RuleLists;  // command prefixes

struct PermissionConfig {
  FileRules Files;        // "files"
  ToolRules Tools;        // "tools"
  CommandRules Commands;  // "commands"
  bool operator==(const PermissionConfig&) const = default;
};

inline constexpr std::string_view kProjectDirName = ".quorvane";
inline constexpr std::string_view kPermissionsYamlName = "permissions.yaml";

// <workspace>/.quorvane/permissions.yaml
std::filesystem::path PermissionsConfigPath(const std::filesystem::path& workspace);

// Used only when the project has no permissions file.
PermissionConfig DefaultPermissionConfig();

// Parses the file's text. Sections and lists that are missing are empty (an existing
// file is not merged with the defaults); unknown keys are ignored. Fails with
// "failed to parse permissions config: <parser message>".
[[nodiscard]] base::Result<PermissionConfig> ParsePermissionConfig(std::string_view text);

// The workspace's permissions: the defaults when the file does not exist, else the
// parsed file ("failed to read permissions config: ..." when it cannot be read).
[[nodiscard]] base::Result<PermissionConfig> LoadConfig(const std::filesystem::path& workspace);

}  // namespace quorvane::safeguard
