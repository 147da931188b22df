/*
 * Turns settings files into server records and back, and guards changes to them with a lock file.
 * Reading goes from file text through DecodeSettings to a name-to-entry map, and writing goes back
 * through EncodeSettings and an atomic replace. Manager binds these functions to one path: its
 * readers take no lock, while adding and removing run as callbacks inside UpdateSettingsFile,
 * which holds the lock from the read to the write. The workspace's own file has a separate reader
 * that turns a refused file into empty settings.
 */
#include "mcp/settings.hpp"

#include <chrono>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "platform/beneath.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"

namespace quorvane::mcp {

namespace json = base::json;
using base::Json;

namespace {

// Ten seconds, the same for each writer that takes the lock here.
constexpr std::chrono::milliseconds kLockWait{10000};

// Appends to the whole name instead of swapping the extension: "mcp_settings.json" gives
// "mcp_settings.json.lock". The lock is a file of its own, so replacing the settings file does not
// disturb it.
std::filesystem::path LockPath(const std::filesystem::path& p) {
  std::filesystem::path l = p;
  l += ".lock";
  return l;
}

}  // namespace

// Used for writing, reading and, through EncodeServerConfig, for ServerConfigDigest. Renaming a
// key thus changes the digest of entries that carry it, and digests recorded earlier no longer
// match.
constexpr auto kServerConfigFields = [](auto& f, auto& v) {
  f.IfSet("type", v.type);
  f.IfSet("command", v.command);
  f.IfSet("args", v.args);
  f.IfSet("url", v.url);
  f.IfSet("autoApproveTools", v.auto_approve_tools);
  f.IfSet("env", v.env);
  f.IfSet("disabled", v.disabled);
  f.IfSet("autoApprove", v.auto_approve);
};

Json EncodeServerConfig(const McpServerConfig& c) { return json::Write(c, kServerConfigFields); }

McpServerConfig DecodeServerConfig(const Json& j) {
  return json::ReadTolerant<McpServerConfig>(j, kServerConfigFields);
}

// "mcpServers" is written even when there are no servers, as an empty object.
std::string EncodeSettings(const McpSettings& s) {
  Json servers = Json::object();
  for (const auto& [name, c] : s.servers) servers[name] = EncodeServerConfig(c);
  Json doc = Json::object();
  doc["mcpServers"] = std::move(servers);
  return json::Dump(doc, 2);
}

base::Result<McpSettings> DecodeSettings(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) return base::Fail("json: cannot unmarshal " + std::string(doc->type_name()) + " into settings");
  McpSettings s;
  const Json* servers = json::Find(*doc, "mcpServers");
  if (!servers || servers->is_null()) return s;
  if (!servers->is_object()) return base::Fail("json: mcpServers is not an object");
  for (const auto& [name, v] : servers->items()) {
    // A null entry is let through and still takes its name in the map; any other non-object fails
    // the whole file.
    if (!v.is_object() && !v.is_null()) return base::Fail("json: server '" + name + "' is not an object");
    s.servers[name] = DecodeServerConfig(v);
  }
  return s;
}

// The name is not part of the digest: the same entry under two names gives the same value, while a
// change to an encoded field gives another.
std::string ServerConfigDigest(const McpServerConfig& c) {
  return base::Sha256Hex(json::Dump(EncodeServerConfig(c)));
}

base::Result<McpSettings> ReadSettingsFile(const std::filesystem::path& path) {
  auto text = platform::ReadFile(path);
  if (!text) {
    // Only a missing file reads as empty, which lets the first AddServer create it. Other read
    // errors must stay failures, or UpdateSettingsFile would write near-empty settings over a file
    // it could not read.
    if (text.error().IsNotFound()) return McpSettings{};
    return base::Fail(base::Error::Wrap("failed to read mcp_settings.json", text.error()));
  }
  auto s = DecodeSettings(*text);
  if (!s) return base::Fail(base::Error::Wrap("failed to parse mcp_settings.json", s.error()));
  return s;
}

base::Result<McpSettings> ReadProjectSettingsFile(const std::filesystem::path& workspace, std::string* refusal) {
  // Cleared first, so that text found in it afterwards means this call refused the file, not that
  // the file was missing.
  if (refusal) refusal->clear();
  auto text = platform::ReadFileBeneath(workspace, std::string(kProjectSettingsFile), platform::kSettingsFileMaxBytes);
  if (!text) {
    if (text.error().IsNotFound()) return McpSettings{};
    if (platform::IsRefusal(text.error())) {
      if (refusal) {
        *refusal = text.error().message();
      } else {
        base::log::Warnf("{} is not used, so it starts no server: {}", kProjectSettingsFile, text.error().message());
      }
      return McpSettings{};
    }
    return base::Fail(base::Error::Wrap(fmt::format("failed to read {}", kProjectSettingsFile), text.error()));
  }
  // A file that was read but does not parse is a failure, unlike a refused one.
  auto s = DecodeSettings(*text);
  if (!s) return base::Fail(base::Error::Wrap(fmt::format("failed to parse {}", kProjectSettingsFile), s.error()));
  return s;
}

// Takes no lock itself, because UpdateSettingsFile and SaveSettings call it with the lock already
// held.
base::Status WriteSettingsFile(const std::filesystem::path& path, const McpSettings& s) {
  if (auto st = platform::WriteFileAtomic(path, EncodeSettings(s) + "\n", 0600); !st) {
    return base::Fail(base::Error::Wrap("failed to write mcp_settings.json", st.error()));
  }
  return base::Ok();
}

base::Status UpdateSettingsFile(const std::filesystem::path& path,
                                const std::function<base::Status(McpSettings&)>& change) {
  // Must come before the read. If two writers both read {} and then add "a" and "b", the later
  // write would keep only its own entry; with the lock, the second one reads the first one's
  // result. The lock lives until the function returns, so `change` must not call another writer of
  // the same file.
  auto lock = platform::FileLock::Acquire(LockPath(path), kLockWait);
  if (!lock) return base::Fail(base::Error::Wrap("failed to lock mcp_settings.json", lock.error()));
  auto s = ReadSettingsFile(path);
  if (!s) return base::Fail(s.error());
  if (auto st = change(*s); !st) return st;
  return WriteSettingsFile(path, *s);
}

// Needs no lock, since writers replace the file atomically and a reader sees either the old text
// or the new.
base::Result<McpSettings> Manager::LoadSettings() const { return ReadSettingsFile(path_); }

// Replaces the file's whole content with `s`. The lock covers the write alone, so a change that
// depends on the current content belongs in UpdateSettingsFile.
base::Status Manager::SaveSettings(const McpSettings& s) const {
  auto lock = platform::FileLock::Acquire(LockPath(path_), kLockWait);
  if (!lock) return base::Fail(base::Error::Wrap("failed to lock mcp_settings.json", lock.error()));
  return WriteSettingsFile(path_, s);
}

base::Status Manager::AddServer(const std::string& name, const McpServerConfig& c) const {
  return UpdateSettingsFile(path_, [&](McpSettings& s) -> base::Status {
    s.servers[name] = c;
    return base::Ok();
  });
}

base::Status Manager::RemoveServer(const std::string& name) const {
  return UpdateSettingsFile(path_, [&](McpSettings& s) -> base::Status {
    // Failing here returns before the write, so an unknown name leaves the file as it was.
    if (s.servers.erase(name) == 0) return base::Fail("server '" + name + "' not found");
    return base::Ok();
  });
}

base::Result<std::map<std::string, McpServerConfig>> Manager::ListServers() const {
  auto s = LoadSettings();
  if (!s) return base::Fail(s.error());
  return std::move(s->servers);
}

}  // namespace quorvane::mcp
