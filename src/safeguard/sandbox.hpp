// The sandbox of what runs without the user's own yes for it: a command line the
// auto-approval settings let run as read-only (`execute_safe_commands`), and the
// automatic checks after an edit (the quality check, the verification of a Go file).
// The text judgement of a command stays the first filter; the sandbox is what holds
// when the judgement misses an option, a configuration file or a helper program.
//
// Inside (see platform/confinement.hpp for the mechanism): the file system is read-only;
// the user's home folder and the product folder are empty, except what the toolchains
// the user's environment names need (safeguard/toolchains.hpp); every workspace file the file tools
// refuse to read (".env*", the ignore file's entries, the user's deny rules) is not
// there, while the repository's ".git" folders stay; no network; a private /tmp. The
// search path keeps only absolute folders outside the workspace, so a name never finds
// the workspace's own program, and git runs no file-system monitor a repository names.
// A check that builds works in a throwaway copy of the workspace.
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
  // `root` sees, as above. Fails when `root` is not an absolute folder.
  //
  // With `rules_revision` (the revision of the rules `may_read` follows, which names
  // those rules and changes whenever they may answer differently), the files found hidden are kept and
  // used again while the rules are the same and no folder walked has changed since (each
  // folder's identity and modification time, one query each). A folder changed shortly
  // before the walk began is not trusted to show a later change, and the walk is done
  // again next time.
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

 private:
  struct Walked;
  base::Result<platform::Confinement> Build(const std::string& root, const std::string& dir, const MayRead& may_read,
                                            std::optional<std::string> rules_revision, std::string* go_version) const;
  std::vector<platform::HiddenPath> Hidden(const std::string& root, const MayRead& may_read,
                                           const std::optional<std::string>& rules_revision) const;

  std::shared_ptr<const platform::Confiner> confiner_;
  std::unique_ptr<Toolchains> toolchains_;
  mutable std::mutex walked_mu_;
  // The last walk of each workspace that may be used again.
  mutable std::map<std::string, std::shared_ptr<const Walked>, std::less<>> walked_;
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
// The workspace paths the file tools refuse to read, as `may_read` says: a refused
// folder is listed once and not entered; ".git" folders and files are kept and not
// entered; links are not followed (where one leads is judged at its target). Without
// `may_read` nothing is hidden.
// With `folders`, each folder entered (the root first) is added with its version as it
// was before its entries were read.
std::vector<platform::HiddenPath> HiddenPaths(
    const std::filesystem::path& root, const MayRead& may_read,
    std::vector<std::pair<std::string, platform::FileVersion>>* folders = nullptr);
// The names of the variables of `environ` ("NAME=value" entries) that hold credentials
// (protocol::IsSecretVariable): a confined program does not inherit them.
std::vector<std::string> SecretVariables(const std::vector<std::string>& environ);
}  // namespace detail

}  // namespace quorvane::safeguard
