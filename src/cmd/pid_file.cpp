#include "cmd/pid_file.hpp"

#include <charconv>
#include <string>
#include <string_view>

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
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) {
    return base::Fail(base::Errorf("parse pid {:?}: invalid syntax", std::string(t)));
  }
  return pid;
}

}  // namespace quorvane::cmd
