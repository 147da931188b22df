/*
 * Locates and reads the two files that describe the running daemon, and writes the JSON one. Both
 * sit in the global folder, and the readers pass a read failure on, so a missing file is an error
 * and not an empty result.
 */
#include "cmd/pid_file.hpp"

#include <charconv>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/text.hpp"
#include "paths/paths.hpp"
#include "platform/fs.hpp"

namespace quorvane::cmd {

std::filesystem::path DaemonPIDFile() { return paths::GetGlobalDir() / "core.pid"; }

base::Result<int> ReadDaemonPID() {
  auto text = platform::ReadFile(DaemonPIDFile());
  if (!text) return base::Fail(text.error());
  std::string_view t = base::TrimSpace(*text);
  int pid = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), pid);
  // from_chars stops at the first character that is no digit, so "43x" yields 43 with `end` short
  // of the text; comparing `end` refuses it. A number too large for int is refused through `ec`.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) {
    return base::Fail(base::Errorf("parse pid {:?}: invalid syntax", std::string(t)));
  }
  return pid;
}

std::filesystem::path DaemonInfoFile() { return paths::GetGlobalDir() / "core.json"; }

base::Status WriteDaemonInfo(const DaemonInfo& info) {
  base::Json j = {{"pid", info.pid}, {"port", info.port}, {"workspace", info.workspace}};
  // The atomic write keeps a concurrent reader from seeing half a file.
  return platform::WriteFileAtomic(DaemonInfoFile(), base::json::Dump(j), 0600);
}

base::Result<DaemonInfo> ReadDaemonInfo() {
  auto text = platform::ReadFile(DaemonInfoFile());
  if (!text) return base::Fail(text.error());
  auto j = base::json::Parse(*text);
  if (!j || !j->is_object()) return base::Fail(base::Errorf("parse {}: not a JSON object", DaemonInfoFile().string()));
  return DaemonInfo{.pid = static_cast<int>(base::json::GetInt(*j, "pid")),
                    .port = static_cast<int>(base::json::GetInt(*j, "port")),
                    .workspace = base::json::GetString(*j, "workspace")};
}

}  // namespace quorvane::cmd
