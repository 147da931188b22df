// Running the git program.
//
// Every git command of the system goes through RunGit: the program `git` from the
// search path, an argument list (never a shell line), a working folder, and either this
// process's environment or the sanitised one, from which the variables that would point
// git at another repository, index or object store are removed. Output is collected as
// one combined text or as standard output and standard error apart.
//
// The repository's own programs stay off in every one of these commands
// (WithoutRepositoryPrograms): a workspace's configuration is outside input, and
// showing its status must not run what it names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace quorvane::git {

enum class GitEnv {
  kInherit,    // this process's environment, unchanged
  kSanitized,  // without the variables of SanitizedEnvironNames()
};

enum class GitOutputMode {
  kCombined,  // standard error goes into the same text as standard output
  kSeparate,  // standard output and standard error collected apart
};

struct GitCommand {
  std::vector<std::string> args;  // after "git"
  std::string dir;                // working folder; empty keeps the current one
  GitEnv env = GitEnv::kInherit;
  GitOutputMode output = GitOutputMode::kCombined;
  // Fed to git's standard input, then end of input; nullopt gives it the null device.
  std::optional<std::string> input;
  // The index git reads and writes instead of the repository's own (GIT_INDEX_FILE), an
  // absolute path; empty: the repository's.
  std::string index_file;
};

struct GitOutcome {
  std::string output;  // combined output, or standard output alone
  std::string error_output;  // standard error in kSeparate mode
  // Ok when git ended with status 0; else "exit status N" (or the signal).
  base::Status exit;
  int exit_code = -1;
};

// Runs git and waits for it, with the repository's programs off. Fails only when git
// could not be started (or WithoutRepositoryPrograms refused); how it ended is in
// GitOutcome::exit.
[[nodiscard]] base::Result<GitOutcome> RunGit(const base::Context& ctx, const GitCommand& cmd);

// Runs the commands at the same time (each its own git process) and waits for all;
// the results are in the order of the commands.
std::vector<base::Result<GitOutcome>> RunGitAll(const base::Context& ctx, const std::vector<GitCommand>& cmds);

// Whether one of git's own options, written before the sub-command, takes the next word
// as its value ("-C <path>", "-c <name>=<value>", "--git-dir <path>"...).
bool GlobalOptionTakesValue(std::string_view option);

// `args` (what follows "git") with the programs a repository may name switched off by
// git's own command-line settings, which win over every configuration file: no pager,
// no file-system monitor, hooks looked for in a folder that does not exist, "diff",
// "log" and "show" without external diff programs or text conversions, and every filter
// driver that the repository's configuration defines (found from the "--git-dir" among
// the leading options, else from `dir`) made empty and optional. Fails when a driver's
// name cannot be written as such a setting (it holds "="): git would then run it.
[[nodiscard]] base::Result<std::vector<std::string>> WithoutRepositoryPrograms(std::string_view dir,
                                                                               const std::vector<std::string>& args);

// The names kept out of the sanitised environment.
const std::vector<std::string>& SanitizedEnvironNames();
// This process's environment without those names, other entries in order.
std::vector<std::string> SanitizedEnviron();

// The fields of a NUL-separated output, without the empty field after the last NUL.
std::vector<std::string> SplitNul(std::string_view out);

}  // namespace quorvane::git
