// The toolchains a confined program needs so that it runs as it runs in the user's own
// shell: found in the user's environment (the search path, a Python virtual
// environment, the settings of Go, npm, Rust and git) and resolved to what they really
// need, each shown read-only. The sandbox shows the system's own folders (/usr, /bin,
// /lib*, /etc) and the workspace by itself; these rules add the rest, never by showing a
// whole folder of the user's home that is not a toolchain.
//
// What is added, and why:
//   - A folder of the search path in the home folder (~/bin, ~/.local/bin) is the
//     user's own: it is shown holding only its programs that are links whose targets
//     can be shown (each link made as it is, and where it leads shown: see below), its
//     compiled programs as themselves, and the entry points pip writes for installed
//     packages. A script the user keeps there is theirs, and is not shown (it may hold a
//     token), nor anything else there.
//   - A folder of the search path that is the "bin" of a toolchain (a virtual
//     environment; a Go, Node, Python, Rust or Java installation, known by its layout),
//     or the "shims" or launchers of a version manager (pyenv, rbenv, asdf, mise,
//     volta), is shown with that toolchain whole.
//   - A folder of the search path elsewhere on the machine is shown whole, with the
//     "lib" and "libexec" beside a "bin" (or the whole prefix when it is a toolchain's).
//   - Where a link leads, each step of the way: into a virtual environment, its root
//     (with pyvenv.cfg, and where its interpreter links lead); into a Node prefix's
//     "lib/node_modules", that prefix (or the package alone); into a toolchain's "bin",
//     the toolchain; a compiled program elsewhere, that program alone. A link that
//     leads to a script outside any toolchain in the home folder is not made.
//   - Python: VIRTUAL_ENV's and CONDA_PREFIX's roots; the user's site packages
//     (PYTHONUSERBASE, else ~/.local: lib/python*/site-packages).
//   - Go: GOROOT; the module cache (GOMODCACHE, else the first folder of GOPATH, else
//     ~/go, then pkg/mod). They are read as go reads them: the environment, then the
//     settings file `go env -w` writes (GOENV, else ~/.config/go/env), whose values are
//     passed to the program as variables since the file itself is not shown.
//   - npm: the global packages of its prefix (NPM_CONFIG_PREFIX, else "prefix" in
//     ~/.npmrc, passed on as NPM_CONFIG_PREFIX: that file holds tokens and is not
//     shown); the folders of NODE_PATH.
//   - Rust: RUSTUP_HOME whole; CARGO_HOME's downloaded sources ("registry", "git"),
//     never its credentials. Java: JAVA_HOME.
//   - git: the user's configuration (GIT_CONFIG_GLOBAL, else ~/.gitconfig and
//     ~/.config/git/config) shown as a copy without credential helpers, URLs that carry
//     a user and password, and extra headers; the global ignore and attributes files.
//   - The repository's git folders when they lie outside the workspace (a worktree's
//     and its repository's, a submodule's, the repository of a folder the workspace is
//     part of), found as git finds them from the command's folder; never a repository
//     of the home folder itself.
// Nothing here ever shows the product folder, the home folder or a folder that holds
// either, or anything of the workspace.
//
// What was found is kept and used again while every entry it was found from is as it
// was (one status query each): a folder that appears later (a first `go get` makes the
// module cache, a new virtual environment) is found by the next look.
//
//   Toolchains found;
//   ToolchainView v = found.Find({.home = h, .product = p, .root = ws, .dir = ws, .copies = p + "/sandbox"},
//                                platform::env::Environ());
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/confinement.hpp"
#include "platform/fs.hpp"

namespace quorvane::safeguard {

// The toolchains' variables a confined program keeps as the user has them: they name
// folders and settings, not credentials. The sandbox's list of the variables it passes
// on takes these whole (a value holding "user:password@" is dropped there).
inline constexpr std::string_view kToolchainVariables[] = {
    // Python
    "VIRTUAL_ENV", "CONDA_PREFIX", "PYTHONUSERBASE", "PYTHONPATH", "PYTHONHOME", "PYENV_ROOT", "PYENV_VERSION",
    "PIPX_HOME", "PIPX_BIN_DIR", "UV_TOOL_DIR", "UV_TOOL_BIN_DIR",
    // Go
    "GOROOT", "GOPATH", "GOMODCACHE", "GOENV", "GOFLAGS", "GOPROXY", "GOPRIVATE", "GONOPROXY", "GONOSUMDB", "GOSUMDB",
    "GOINSECURE", "GO111MODULE", "GOTOOLCHAIN", "GOWORK", "GOOS", "GOARCH", "GOAMD64", "GOARM", "CGO_ENABLED",
    // Node
    "NPM_CONFIG_PREFIX", "NODE_PATH", "NVM_DIR", "NVM_BIN", "VOLTA_HOME",
    // Rust, Java
    "CARGO_HOME", "RUSTUP_HOME", "RUSTUP_TOOLCHAIN", "JAVA_HOME",
    // The user's configuration folder, git's
    "XDG_CONFIG_HOME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM",
};

// The system's programs, libraries and configuration: the sandbox shows them as they are
// on the machine (a link as a link: "/bin" -> "usr/bin" where /usr is merged), whatever
// else is added.
inline constexpr std::string_view kSystemFolders[] = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc"};

// What the sandbox adds for the toolchains (see platform::Confinement for each kind).
struct ToolchainView {
  std::vector<std::string> readable;
  std::vector<platform::PickedFolder> picked;
  std::vector<std::pair<std::string, std::string>> substitutes;  // path shown, its copy
  std::vector<std::string> git_dirs;
  std::vector<std::pair<std::string, std::string>> env;  // variables to set inside
  std::string go_version;                                // "go1.19.8"; empty when no Go was found
};

struct ToolchainPlaces {
  std::string home;     // absolute; empty: none known
  std::string product;  // the product folder, absolute
  std::string root;     // the workspace, absolute
  std::string dir;      // the command's folder, absolute
  std::string copies;   // where the copies without credentials are written (the program's own)
};

class Toolchains {
 public:
  // What `environ` ("NAME=value" entries, the user's environment) names for a command
  // run in `places.dir`, as above.
  ToolchainView Find(const ToolchainPlaces& places, const std::vector<std::string>& environ);

 private:
  struct Found;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Found>, std::less<>> found_;
};

namespace detail {
// Whether `text` is the entry point pip writes for a package's command (a fixed program
// that imports one function and calls it).
bool IsPipEntryPoint(std::string_view text);
}  // namespace detail

}  // namespace quorvane::safeguard
