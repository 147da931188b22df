// Confined programs: a program that runs without the user's own yes for it (a command
// judged read-only, an automatic build check) runs inside a kernel sandbox that shows it
// the system read-only, hides the user's files, gives it a private /tmp and no network.
//
// The seam is narrow on purpose: a `Confinement` says what the program may see, and a
// `Confiner` turns it into the command line that starts the program that way. Linux uses
// bubblewrap (`bwrap`, which needs unprivileged user namespaces, or runs as root); another
// mechanism (Landlock, a macOS profile) takes its place by implementing `Confiner`.
//
// Inside, the view is built by adding what a program needs; nothing else of the machine
// is there:
//   - `system`: the system's programs, libraries and configuration, read-only, each as it
//     is on the machine (a folder shown whole, a link kept a link: "/bin" -> "usr/bin");
//     each of `covered` (paths under them) is shown empty: a file as `empty_file`, a
//     folder as `empty_dir` (the files of "/etc" no other user may read);
//   - /dev (the null, zero, random and terminal devices only), /proc of the program's own
//     processes; /tmp, /var/tmp and /run private and empty;
//   - every folder of `emptied` is an empty, throwaway folder (the user's home), also
//     where the workspace holds it or is it; `home` is the one HOME names;
//   - `root` (the workspace) at its own path: read-only, less each of `hidden` (paths
//     under `root`), which is not there at all: not listed, not readable, whether a file
//     or a folder. Or, with `scratch`, that throwaway copy, writable, with each of
//     `passthrough` (paths under `root`) shown read-only from the original;
//   - each of `readable` (folders or files outside the workspace) shown again read-only
//     at its own path (the toolchains the user's environment names, found by
//     safeguard/toolchains.hpp); each of `picked` is a read-only folder that holds only
//     the entries listed (links made as given, files shown from the same place); each of
//     `git_dirs` (a repository's git folders that lie outside the
//     workspace) is shown read-only; each of `kept` is shown writable (the program's own
//     folders kept between runs, such as a check's build cache);
//   - each of `replaced` shows its `source` file at its `path`, read-only, where the view
//     shows that path or in the emptied home (a repository's settings, or the user's git
//     configuration, without their credentials; a repository's index with the hidden
//     files it tracks marked as left out of the work tree);
//   - no network (loopback included), no shared memory or processes of the host; the
//     program dies with the process that started it;
//   - `env` is the whole environment (nothing else of the caller's is inherited, not even
//     by the sandbox's own first process); `dir` is the working folder.
//
//   auto confiner = platform::SystemConfiner();
//   if (auto st = confiner->Ready(); !st) ask_instead(st.error());
//   platform::Confinement c{.root = ws, .dir = ws};
//   auto argv = confiner->Wrap(c, {"/bin/bash", "-c", "git status"});
//   if (argv) opts.args = std::move(*argv);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace quorvane::platform {

// A path that a confined program must not see.
struct HiddenPath {
  std::string path;  // absolute
  bool dir = false;
  bool operator==(const HiddenPath&) const = default;
};

// A file shown at another path, read-only.
struct ReplacedFile {
  std::string source;  // absolute; the file shown
  std::string path;    // absolute; where it is shown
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
  std::string home;  // absolute; the value of HOME inside (one of `emptied`)
  std::vector<std::string> system;
  std::vector<HiddenPath> covered;
  std::vector<std::string> emptied;
  std::vector<std::string> readable;
  std::vector<PickedFolder> picked;
  std::vector<std::string> git_dirs;
  std::vector<std::string> kept;
  std::vector<HiddenPath> hidden;
  std::vector<ReplacedFile> replaced;
  std::string empty_file;  // absolute; an empty regular file of the user's own
  std::string empty_dir;   // absolute; an empty folder of the user's own
  std::optional<std::string> scratch;
  std::vector<std::string> passthrough;
  std::vector<std::pair<std::string, std::string>> env;
  // The program talks to a terminal of its own (a pseudo-terminal the caller made): it
  // keeps that terminal as its controlling one. Otherwise it gets a session of its own,
  // so it can reach no terminal of the user.
  bool terminal = false;
  // What the search for hidden paths had seen when this was described: it changes
  // whenever a hidden path must be mounted anew (it appeared again, or was replaced on
  // disk), even when `hidden` reads the same. A sandbox kept up between commands serves
  // only commands of its own view.
  uint64_t view = 0;
  // When this view differs from an earlier one only by hidden paths that appeared since
  // (each a file or folder made, none replaced, nothing else changed where a hidden
  // entry lies): that view, and those paths. A sandbox kept up for it may serve this
  // view once each folder holding one of them is rebuilt there without them.
  uint64_t view_base = 0;
  std::vector<HiddenPath> view_added;
};

// The folders a program confined as `c` may write (besides a `scratch` copy): each is
// the sandbox's own, starts empty and is thrown away with it (/tmp, /var/tmp, /run and
// each of `emptied`). A sandbox kept up between commands empties them whenever no
// command runs, so what one command wrote never reaches the next.
std::vector<std::string> WritableFolders(const Confinement& c);

class Confiner {
 public:
  virtual ~Confiner() = default;
  // The mechanism's name as the user reads it ("bubblewrap").
  virtual std::string_view Name() const = 0;
  // Ok when confined programs can start on this machine; else why not ("bubblewrap is
  // not installed", "bubblewrap cannot start: ..."). Found out once, then remembered.
  [[nodiscard]] virtual base::Status Ready() const = 0;
  // The arguments that run `args` confined as `c` says. They start with a program that
  // takes `c.env` as the whole environment, so the caller's own environment may be
  // anything. Fails when `c` is not usable (a relative path, a view too large to build).
  [[nodiscard]] virtual base::Result<std::vector<std::string>> Wrap(const Confinement& c,
                                                                   const std::vector<std::string>& args) const = 0;
  // Once after confined commands began to build a sandbox each because the one kept up
  // between commands could not start: a sentence that says so and why; empty otherwise.
  virtual std::string TakeNotice() const { return {}; }
};

// Bubblewrap at `program` (a path; empty: looked up in the system's own program folders,
// then on the search path: see detail::FindBubblewrap).
//
// Building a sandbox costs more than many a command it runs, so a plain command (no
// terminal of its own, no throwaway copy) enters a sandbox kept up for its mounts, through
// the relay program `quorvane-sandbox` found beside this program (or named by
// kSandboxHelperEnv): `Wrap` then returns the relay's arguments, which run the command
// inside with the caller's standard streams and exit as it did (Process speaks for the
// relay itself: no relay process starts). When the relay is missing or its sandbox
// cannot start, each command builds its own.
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
// Whether `path` is the relay program a confiner of this process uses: a process started
// with its "enter" line (see Process) asks the host itself, without a relay.
bool IsRelayProgram(std::string_view path);
// The mounts that make `c`'s view, as bubblewrap's arguments (the root folder itself is
// made read-only after them). A folder of the workspace that holds hidden entries is
// rebuilt: an empty folder into which each of its other entries is bound again.
base::Result<std::vector<std::string>> BubblewrapMounts(const Confinement& c);
// Where bubblewrap is: the first of `places` that exists, else the first "bwrap" found
// in an absolute folder of `search_path` that does not lie in `here` (the folder the
// program started in, which may be a workspace holding a program of that name); empty
// when none.
std::string FindBubblewrap(const std::vector<std::string>& places, std::string_view search_path,
                           std::string_view here);
}  // namespace detail

}  // namespace quorvane::platform
