// The sandbox of what runs without the user's own yes for it: a command line the
// auto-approval settings let run as read-only (`execute_safe_commands`), and the
// automatic checks after an edit (the quality check, the verification of a Go file).
// The text judgement of a command stays the first filter; the sandbox is what holds
// when the judgement misses an option, a configuration file or a helper program.
//
// Inside (see platform/confinement.hpp for the mechanism), the view is built by adding
// what a program needs, never by taking away what is known to be secret: the system's
// programs and libraries, its configuration that any user may read ("/etc" less its
// files no other user may read), an empty home folder, what the toolchains the user's
// environment names need (safeguard/toolchains.hpp), and the workspace less every entry the file tools refuse to read
// (".env*", the ignore file's entries, the user's deny rules), which is not even listed,
// while the repository's ".git" folders stay, their settings shown without credentials.
// A workspace that is the home folder, or holds it, shows that folder empty. Nothing
// else of the machine is there (no other project, /home, /root, /srv, /opt, /mnt).
// No network; a private /tmp. The environment is built the same way: the variables
// programs and toolchains need, none that holds a credential. The search path keeps only
// absolute folders outside the workspace, so a name never finds the workspace's own
// program, and git runs no file-system monitor a repository names. A check that builds
// works in a throwaway copy of the workspace. A tracked file that is hidden is left out
// of the work tree in the index git reads there, so git says that part of the tracked
// files is not present (a sparse checkout) instead of calling it deleted. When the
// workspace cannot be looked through (a folder that cannot be read part way), nothing
// runs.
//
// When the sandbox cannot start (no bubblewrap, no user namespaces), nothing runs
// unconfined in its place: the approval policy asks about such a command instead, the
// checks are not run, and the user is told once why.
//
//   auto sandbox = safeguard::Sandbox::System();
//   if (auto why = sandbox->Unavailable()) ask_instead(*why);
//   auto c = sandbox->Describe(workspace, dir, may_read);
//   auto argv = sandbox->Wrap(*c, platform::ShellArgs("git status"));
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "platform/confinement.hpp"
#include "platform/fs.hpp"
#include "safeguard/toolchains.hpp"

namespace quorvane::safeguard {

// Whether the file tools read a path of the workspace ("/"-separated, relative).
using MayRead = std::function<bool(std::string_view relative)>;

// The notice each session gets once while the sandbox cannot start: "Safe commands run in
// a sandbox, which cannot start here (<reason>); they are asked instead, and the checks
// after edits do not run."
std::string SandboxMissingNotice(std::string_view reason);

// What the user can do about the sandbox that cannot start for `reason` (Unavailable()):
// install bubblewrap, allow unprivileged user namespaces, or name a bubblewrap that
// works with QUORVANE_BWRAP.
std::string SandboxRemedy(std::string_view reason);

class Sandbox;

// The sandbox of this process as a JSON object for a health answer: {"available": true,
// "name": "bubblewrap"}, or {"available": false, "name": ..., "reason": ..., "remedy": ...}.
base::Json SandboxHealth(const Sandbox& sandbox);

class Sandbox {
 public:
  explicit Sandbox(std::shared_ptr<const platform::Confiner> confiner);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  // The sandbox of this machine (platform::SystemConfiner()).
  static std::shared_ptr<Sandbox> System();

  // nullopt when confined programs can start; else why not.
  std::optional<std::string> Unavailable() const;
  // The mechanism's name ("bubblewrap").
  std::string_view Name() const { return confiner_->Name(); }

  // The notice that the sandbox cannot start, the first time it is taken for the session
  // `session` (with its first question, or after its first edit); empty otherwise, and
  // always while the sandbox can start.
  std::string TakeNotice(std::string_view session);

  // What a program started in `dir` (absolute; empty: the workspace) of the workspace
  // `root` sees, as above. Fails when `root` is not an absolute folder or is "/", and
  // when the workspace or "/etc" cannot be looked through.
  //
  // With `rules_revision` (the revision of the rules `may_read` follows, which names
  // those rules and changes whenever they may answer differently), the workspace is
  // walked once and its hidden paths are then kept up to date by what changes: its
  // folders are watched (platform/folder_watch.hpp), and each name that comes or goes is
  // judged as it comes. Rules that change are a new walk. Where folders cannot be watched
  // (the user's watches ran out), the walk is used again while the rules are the same
  // and no folder walked has changed since (each folder's identity and modification
  // time, one query each); a folder changed shortly before the walk began is not trusted
  // to show a later change, and the walk is done again next time. Fails when the
  // workspace cannot be walked through.
  [[nodiscard]] base::Result<platform::Confinement> Describe(
      const std::string& root, const std::string& dir, const MayRead& may_read,
      std::optional<std::string> rules_revision = std::nullopt) const;
  // What a check after an edit sees (the quality check, the verification of a Go file):
  // as Describe says, without the repository's git folders (a build needs no history),
  // with Go's version stamping off, and with a build cache of its own for the workspace
  // (Go's, writable, kept between checks so that the second check costs what a warm
  // one does; emptied whenever the set of hidden files changes, so it never holds what a
  // check could not read now).
  [[nodiscard]] base::Result<platform::Confinement> DescribeCheck(
      const std::string& root, const std::string& dir, const MayRead& may_read,
      std::optional<std::string> rules_revision = std::nullopt) const;
  // The arguments that run `args` so.
  [[nodiscard]] base::Result<std::vector<std::string>> Wrap(const platform::Confinement& c,
                                                           const std::vector<std::string>& args) const;
  // Why what `c` hid may have been shown since it was described (`may_read` and
  // `rules_revision` as given to Describe): a path the rules refuse appeared in the
  // workspace, or one it hid was replaced on disk. nullopt when nothing such was seen.
  std::optional<std::string> Changed(const platform::Confinement& c, const MayRead& may_read,
                                     const std::optional<std::string>& rules_revision) const;
  // Once after confined commands began to build a sandbox each (the one kept up between
  // commands could not start): a sentence that says so and why; empty otherwise.
  std::string TakeFallbackNotice() const { return confiner_->TakeNotice(); }

 private:
  struct Watched;
  struct SystemWalk;
  std::shared_ptr<Watched> WatchedOf(const std::string& root) const;
  base::Result<std::vector<platform::HiddenPath>> Covered() const;
  // The settings files of the git folders `git_entries` name (".git" folders and files)
  // that hold credentials and that the view shows (below one of `trees`), each with a
  // copy without them to show in its place.
  std::vector<platform::ReplacedFile> GitSettingsShown(const std::vector<std::string>& trees,
                                                       const std::vector<std::string>& git_entries) const;
  base::Result<platform::Confinement> Build(const std::string& root, const std::string& dir, const MayRead& may_read,
                                            std::optional<std::string> rules_revision, std::string* go_version) const;

  std::shared_ptr<const platform::Confiner> confiner_;
  std::unique_ptr<Toolchains> toolchains_;
  mutable std::mutex walked_mu_;
  // What is hidden in each workspace walked with a revision of its rules, kept up to date.
  mutable std::map<std::string, std::shared_ptr<Watched>, std::less<>> walked_;
  // The last look through "/etc".
  mutable std::shared_ptr<const SystemWalk> system_walk_;
  // The folder of the copies shown in place of settings that hold credentials (made on
  // first use, removed with the object).
  mutable std::mutex copies_mu_;
  mutable std::filesystem::path copies_;
  mutable std::mutex told_mu_;
  std::set<std::string, std::less<>> told_;  // the sessions told
};

// Whether a confined program sees `path` (absolute) at all, as `c` says: false for what
// it hides or empties, or keeps private to itself.
bool ShownInside(const platform::Confinement& c, std::string_view path);

// Why a confined command (`command`, a shell line) may have failed because of the sandbox
// rather than a fault of its own, from what it printed and its exit status: a program
// it runs that the user's search path finds but the sandbox does not show, a path it
// names that the sandbox hides, a write where the sandbox is read-only, the network it
// does not have, the sandbox itself failing. nullopt when nothing points at the
// sandbox. The reason reads as the end of "could not check in the sandbox: <reason>".
std::optional<std::string> SandboxCause(const platform::Confinement& c, std::string_view command,
                                        std::string_view output, int exit_code);

// The start of every report of a check the sandbox may have stopped, and the code of
// such a failure (base::Error::Is).
inline constexpr std::string_view kCouldNotCheck = "could not check in the sandbox";
inline constexpr std::string_view kCouldNotCheckCode = "sandbox_could_not_check";

// The short note a confined command's result ends with.
inline constexpr std::string_view kRanInSandbox =
    "[ran in the sandbox: the workspace read-only, no network, the home folder's files hidden]";

// A throwaway copy of the workspace for a check that builds, in a private temporary
// folder removed with the object. Files the confinement hides are not copied, nor
// anything of git (a check builds without the repository's history). A "node_modules"
// folder is the copy's own, writable, with each of its entries shown read-only from the
// original instead of copied, and an empty ".cache" where builds keep their caches.
// Make() sets `c.scratch` and `c.passthrough`.
class ScratchCopy {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<ScratchCopy>> Make(platform::Confinement& c);
  ~ScratchCopy();
  ScratchCopy(const ScratchCopy&) = delete;
  ScratchCopy& operator=(const ScratchCopy&) = delete;

 private:
  explicit ScratchCopy(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

namespace detail {
// The search path as a confined program gets it: only absolute folders, none inside
// `root`; order kept.
std::string ConfinedSearchPath(std::string_view path, std::string_view root);
// Called with each folder a walk for hidden paths is about to read (the first one first).
using EnteringFolder = std::function<void(const std::filesystem::path& dir)>;
// The workspace paths the file tools refuse to read, as `may_read` says, in `start` (a
// folder of the workspace `root`; empty: all of it): a refused folder is listed once and
// not entered; ".git" folders and files are kept and not entered; links are not followed
// (where one leads is judged at its target). Without `may_read` nothing is hidden. A
// folder this user may not read holds nothing to hide, nor, with `gone_is_empty` (the
// caller watches each folder before it is read, so one that comes back is seen), one
// that went away meanwhile; any other failure to read a folder fails the walk (a
// partial list never stands for the whole). With `git_entries`, the ".git" entries met
// (folders, and files that name a git folder) are added to it, absolute.
[[nodiscard]] base::Result<std::vector<platform::HiddenPath>> HiddenPaths(
    const std::filesystem::path& root, const MayRead& may_read, const EnteringFolder& entering = {},
    const std::filesystem::path& start = {}, std::vector<std::string>* git_entries = nullptr,
    bool gone_is_empty = false);

// The entries below `top` that no other user may read (a file without read permission
// for others, a folder without read and search permission for them), a folder listed
// once and not entered; links are kept (where one leads is judged there). Fails when a
// folder cannot be listed.
base::Result<std::vector<platform::HiddenPath>> UnreadableByOthers(const std::filesystem::path& top);

// A git settings file as a confined program is shown it: written again from what git
// reads of it, with every address's user and password ("https://bob:ghp_x@h/r.git" as
// "https://h/r.git"), every "extraheader" setting (an authorization header) and the
// "credential" sections (helpers, which may print a password) taken out, comments left
// out, the rest as git read it. nullopt when the text cannot hold any of them (no "@",
// no "extraheader", no "credential"): it is shown as it is.
std::optional<std::string> GitSettingsWithoutCredentials(std::string_view text);

// The environment of a confined program from `environ` ("NAME=value" entries): only
// the variables programs and toolchains need (the search path, the locale and terminal,
// the user's name and shell, the toolchains' own settings), and none of those whose value
// holds an address with a user or password. Order kept.
std::vector<std::pair<std::string, std::string>> ConfinedEnvironment(const std::vector<std::string>& environ);
// For each repository of the workspace `root` that tracks one of the `hidden` paths, a
// copy of its index in `store` with those files marked left out of the work tree, shown
// in place of the index (git::IndexesForHidden), at its path under `root`. `picture`: the
// workspace's picture the list was taken in, 0 when none.
std::vector<platform::ReplacedFile> HiddenTrackedIndexes(const std::string& root,
                                                         const std::vector<platform::HiddenPath>& hidden,
                                                         const std::filesystem::path& store, uint64_t picture = 0);
}  // namespace detail

}  // namespace quorvane::safeguard
