// Confined programs: a program that runs without the user's own yes for it (a command
// judged read-only, an automatic build check) runs inside a kernel sandbox that shows it
// the system read-only, hides the user's files, gives it a private /tmp and no network.
//
// The seam is narrow on purpose: a `Confinement` says what the program may see, and a
// `Confiner` turns it into the command line that starts the program that way. Linux uses
// bubblewrap (`bwrap`, which needs unprivileged user namespaces, or runs as root); another
// mechanism (Landlock, a macOS profile) takes its place by implementing `Confiner`.
//
// Inside:
//   - the whole file system is read-only;
//   - every folder of `emptied` is an empty, throwaway folder (the user's home, the
//     product folder), then each of `readable` (folders and files) is shown again,
//     read-only (the toolchains the user's environment names, found by
//     safeguard/toolchains.hpp); each of `picked` is a read-only folder that holds only
//     the entries listed (links made as given, files shown from the same place); each of
//     `substitutes` is a file shown with the content of another (a copy without
//     credentials); each of `git_dirs` (a repository's git folders that lie outside the
//     workspace) is shown read-only; each of `kept` is shown writable (the program's own
//     folders kept between runs, such as a check's build cache);
//   - `root` (the workspace) is shown at its own path: read-only, or, with `scratch`, as
//     that throwaway copy, writable, with each of `passthrough` (paths under `root`)
//     shown read-only from the original;
//   - each of `hidden` (paths under `root`) is not there: a folder is empty, a file is
//     empty (`empty_file` shown in its place: an empty regular file, so that a program
//     that reads every file, `grep -r`, reads nothing there and does not fail; without
//     it the null device, which such a program cannot open);
//   - /tmp, /var/tmp and /run are private and empty; there is no network (loopback
//     included), no shared memory or processes of the host, and the program dies with
//     the process that started it;
//   - `env` entries are set and each of `unset` is taken out of the environment the
//     program inherits; `dir` is the working folder.
//
//   auto confiner = platform::SystemConfiner();
//   if (auto st = confiner->Ready(); !st) ask_instead(st.error());
//   platform::Confinement c{.root = ws, .dir = ws};
//   auto argv = confiner->Wrap(c, {"/bin/bash", "-c", "git status"});
//   if (argv) opts.args = std::move(*argv);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace quorvane::platform {

// A path under the workspace that a confined program must not see.
struct HiddenPath {
  std::string path;  // absolute
  bool dir = false;
};

// A folder shown with some of its entries only: links made with the given target text,
// and files (or links) shown as they are at the same place. Read-only.
struct PickedFolder {
  std::string path;  // absolute
  std::vector<std::pair<std::string, std::string>> links;  // name, target as the link holds it
  std::vector<std::string> files;                          // names
  bool operator==(const PickedFolder&) const = default;
};

struct Confinement {
  std::string root;  // absolute, cleaned
  std::string dir;   // absolute; empty: `root`
  std::vector<std::string> emptied;
  std::vector<std::string> readable;
  std::vector<PickedFolder> picked;
  std::vector<std::pair<std::string, std::string>> substitutes;  // path shown, file whose content it shows
  std::vector<std::string> git_dirs;
  std::vector<std::string> kept;
  std::vector<HiddenPath> hidden;
  std::string empty_file;  // absolute; an empty regular file of the user's own
  std::optional<std::string> scratch;
  std::vector<std::string> passthrough;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> unset;
  // The program talks to a terminal of its own (a pseudo-terminal the caller made): it
  // keeps that terminal as its controlling one. Otherwise it gets a session of its own,
  // so it can reach no terminal of the user.
  bool terminal = false;
};

class Confiner {
 public:
  virtual ~Confiner() = default;
  // The mechanism's name as the user reads it ("bubblewrap").
  virtual std::string_view Name() const = 0;
  // Ok when confined programs can start on this machine; else why not ("bubblewrap is
  // not installed", "bubblewrap cannot start: ..."). Found out once, then remembered.
  [[nodiscard]] virtual base::Status Ready() const = 0;
  // The arguments that run `args` confined as `c` says. Fails when `c` is not usable
  // (a relative path).
  [[nodiscard]] virtual base::Result<std::vector<std::string>> Wrap(const Confinement& c,
                                                                   const std::vector<std::string>& args) const = 0;
};

// Bubblewrap at `program` (a path; empty: looked up in the system's own program folders,
// then on the search path: see detail::FindBubblewrap).
//
// Building a sandbox costs more than many a command it runs, so a plain command (no
// terminal of its own, no throwaway copy) enters a sandbox kept up for its mounts, through
// the relay program `quorvane-sandbox` found beside this program (or named by
// kSandboxHelperEnv): `Wrap` then returns the relay's arguments, which run the command
// inside with the caller's standard streams and exit as it did. When the relay is missing
// or its sandbox cannot start, each command builds its own.
std::shared_ptr<const Confiner> NewBubblewrap(std::string program);

// The environment variable that names the relay program (a path; an empty or unusable
// one: every command builds its own sandbox).
inline constexpr std::string_view kSandboxHelperEnv = "QUORVANE_SANDBOX_HELPER";

// The environment variable that names the bubblewrap program to use instead of the one
// installed (a path; a missing one leaves the machine without a sandbox).
inline constexpr std::string_view kBubblewrapEnv = "QUORVANE_BWRAP";

// This machine's confiner, made once: bubblewrap from kBubblewrapEnv or the system.
std::shared_ptr<const Confiner> SystemConfiner();

namespace detail {
// Where bubblewrap is: the first of `places` that exists, else the first "bwrap" found
// in an absolute folder of `search_path` that does not lie in `here` (the folder the
// program started in, which may be a workspace holding a program of that name); empty
// when none.
std::string FindBubblewrap(const std::vector<std::string>& places, std::string_view search_path,
                           std::string_view here);
}  // namespace detail

}  // namespace quorvane::platform
