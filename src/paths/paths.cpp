/*
 * Works out where the program keeps its per-user and per-workspace data, and normalises paths as
 * text. The folder getters only join names onto GetGlobalDir. Workspace folders pass through Abs
 * and Clean before hashing, so different spellings of one path share a folder.
 */
#include "paths/paths.hpp"

#include <system_error>
#include <vector>

#include "base/digest.hpp"
#include "platform/fs.hpp"

namespace quorvane::paths {

fs::path GetGlobalDir() {
  auto dir = platform::ProductDir();
  if (!dir) return fs::path(".quorvane");
  return *dir;
}

base::Result<SecuredDir> SecureGlobalDir() {
  auto dir = platform::ProductDir();
  if (!dir) return base::Fail(dir.error());
  if (auto st = platform::MakeDirs(*dir, 0700); !st) return base::Fail(st.error());
  auto mode = platform::FileMode(*dir);
  if (!mode) return base::Fail(mode.error());
  // Tests the group and other bits only: 0755 & 077 leaves 055, so the folder is narrowed, while
  // 0700 leaves 0.
  if ((*mode & 077) == 0) return SecuredDir{*dir, false};
  if (auto st = platform::Chmod(*dir, 0700); !st) return base::Fail(st.error());
  return SecuredDir{*dir, true};
}

std::string GetWorkspaceHash(const fs::path& workspace) {
  std::string text = workspace.string();
  if (auto abs = Abs(text)) text = std::move(*abs);
  // Eight digest bytes become sixteen hex characters.
  return base::HexEncode(base::Sha256(text).substr(0, 8));
}

fs::path GetLogDir(const fs::path& workspace) { return GetGlobalDir() / "logs" / GetWorkspaceHash(workspace); }

fs::path GetTmpDir() { return GetGlobalDir() / "tmp"; }

fs::path GetShadowGitDir(const fs::path& workspace) {
  return GetGlobalDir() / "shadow-git" / GetWorkspaceHash(workspace);
}

fs::path GetCheckpointsDir() { return GetGlobalDir() / "checkpoints"; }

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." cancels a preceding name but not another "..": "a/../../b" gives "../b". With
      // nothing left to cancel, a rooted path drops it, so "/../a" gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

base::Result<std::string> Abs(std::string_view path) {
  if (!path.empty() && path.front() == '/') return Clean(path);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return base::Fail(base::Errorf("getwd: {}", ec.message()));
  // An empty path adds only the separator, which Clean removes, so the result is the current
  // folder.
  std::string joined = cwd.string();
  joined += '/';
  joined += path;
  return Clean(joined);
}

}  // namespace quorvane::paths
