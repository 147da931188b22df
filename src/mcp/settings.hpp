// MCP settings files: the record shared by every reader and writer of the user's
// mcp_settings.json and the workspace's .quorvane/mcp.json, and the manager that reads
// and changes one such file.
//
// Writers rewrite the whole file (two-space indentation, names sorted, unknown keys
// dropped), atomically and readable by the owner only, since entries carry environment
// values such as access tokens. Every read-change-write holds a lock file beside the
// settings file, so concurrent writers, in this process or another, lose nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"

namespace quorvane::mcp {

struct McpServerConfig {
  std::string type;
  std::string command;
  std::vector<std::string> args;
  std::string url;
  std::vector<std::string> auto_approve_tools;
  std::map<std::string, std::string> env;
  bool disabled = false;
  std::vector<std::string> auto_approve;

  bool operator==(const McpServerConfig&) const = default;
  // True for an entry the hub refuses: a remote (url or "sse") server.
  bool Remote() const { return !url.empty() || type == "sse"; }
};

struct McpSettings {
  std::map<std::string, McpServerConfig> servers;
  bool operator==(const McpSettings&) const = default;
};

base::Json EncodeServerConfig(const McpServerConfig& c);
McpServerConfig DecodeServerConfig(const base::Json& j);
// The file's text: {"mcpServers": {...}} with two-space indentation.
std::string EncodeSettings(const McpSettings& s);
// Parses a settings file's text; a missing or null "mcpServers" reads as empty.
[[nodiscard]] base::Result<McpSettings> DecodeSettings(std::string_view text);
// A digest of every field of an entry (for trust records).
std::string ServerConfigDigest(const McpServerConfig& c);

// Reads a settings file: a missing file gives empty settings.
[[nodiscard]] base::Result<McpSettings> ReadSettingsFile(const std::filesystem::path& path);
// The workspace's own settings file (".quorvane/mcp.json"), read beneath the workspace
// without blocking: a missing file, or one that leads out of the workspace, is no
// regular file or is too large, gives empty settings. Why such a file was not used goes
// to `refusal` when given (else to a warning in the log).
inline constexpr std::string_view kProjectSettingsFile = ".quorvane/mcp.json";
[[nodiscard]] base::Result<McpSettings> ReadProjectSettingsFile(const std::filesystem::path& workspace,
                                                                std::string* refusal = nullptr);
// Writes a settings file atomically with mode 0600. The folder must exist.
[[nodiscard]] base::Status WriteSettingsFile(const std::filesystem::path& path, const McpSettings& s);
// Reads, changes and writes a settings file while holding its lock file. `change`
// may fail, which leaves the file untouched.
[[nodiscard]] base::Status UpdateSettingsFile(const std::filesystem::path& path,
                                              const std::function<base::Status(McpSettings&)>& change);

class Manager {
 public:
  explicit Manager(std::filesystem::path config_path) : path_(std::move(config_path)) {}

  const std::filesystem::path& Path() const { return path_; }
  [[nodiscard]] base::Result<McpSettings> LoadSettings() const;
  [[nodiscard]] base::Status SaveSettings(const McpSettings& s) const;
  // Adds the entry, or replaces one of that name whole.
  [[nodiscard]] base::Status AddServer(const std::string& name, const McpServerConfig& c) const;
  // "server '<name>' not found" when there is no such entry.
  [[nodiscard]] base::Status RemoveServer(const std::string& name) const;
  [[nodiscard]] base::Result<std::map<std::string, McpServerConfig>> ListServers() const;

 private:
  std::filesystem::path path_;
};

}  // namespace quorvane::mcp
