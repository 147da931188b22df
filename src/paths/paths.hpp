// The per-user product folder and the per-workspace folders under it.
//
// Per-workspace folders are named by the workspace hash: the first 16 lower-case hex
// characters of the SHA-256 digest of the workspace's absolute, cleaned path. Only
// SecureGlobalDir creates a folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quorvane::paths {

namespace fs = std::filesystem;

// The product folder, ~/.quorvane; the relative path ".quorvane" when the home folder
// cannot be found.
fs::path GetGlobalDir();

// Makes the product folder the user's alone, as the program starts: created with mode
// 0700 when missing, and narrowed to 0700 when group or others may enter it (made by an
// older version, or by hand). What it holds (keys, logs of command output, copies of
// workspace files) is then out of other users' reach. The folder and whether it was
// narrowed; an error when the home folder is unknown or the folder cannot be made or
// changed.
struct SecuredDir {
  fs::path dir;
  bool narrowed = false;
};
base::Result<SecuredDir> SecureGlobalDir();

// The 16-character workspace hash. The path is made absolute and cleaned first; if
// that fails, the path is hashed as given.
std::string GetWorkspaceHash(const fs::path& workspace);

// <product folder>/logs/<workspace hash>
fs::path GetLogDir(const fs::path& workspace);
// <product folder>/tmp
fs::path GetTmpDir();
// <product folder>/shadow-git/<workspace hash>
fs::path GetShadowGitDir(const fs::path& workspace);
// <product folder>/checkpoints: the one root of every workspace's checkpoints, which
// the agent saves and every front end lists, previews and restores.
fs::path GetCheckpointsDir();

// The shortest lexically equal form of a slash-separated path: repeated separators,
// "." elements and ".." elements after a name are removed, ".." at the root is dropped,
// a trailing separator is removed; the empty path becomes ".". The file system is not
// consulted (symbolic links are not resolved).
std::string Clean(std::string_view path);
// The path made absolute against the current folder, then cleaned. Fails only when the
// current folder cannot be read.
base::Result<std::string> Abs(std::string_view path);

}  // namespace quorvane::paths
