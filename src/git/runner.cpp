/*
 * Builds git command lines that keep a repository's configured programs from running, starts git
 * and collects how it ended. RunGit and RunGitAll both go through Options, which has
 * WithoutRepositoryPrograms read the target repository's configuration and rewrite the arguments,
 * then adds the environment and input. Outcome turns the finished process into a GitOutcome. A
 * command that cannot be prepared or started is a failed Result, while git ending with an error
 * status is still a result, told by its exit fields.
 */
#include "git/runner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/text.hpp"
#include "git/repo_config.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace quorvane::git {

namespace {

namespace fs = std::filesystem;

// A hooks folder that cannot exist: no hook is found in it.
constexpr std::string_view kNoHooksDir = "/dev/null";

// Index of the sub-command among `args`; args.size() when there is none.
size_t SubcommandAt(const std::vector<std::string>& args) {
  // With {"-C", "x", "status"} k goes from 0 to 2, the sub-command. A lone {"-C"} also steps to 2,
  // past the end, so the result is cut back to 1, args.size().
  size_t k = 0;
  while (k < args.size() && base::StartsWith(args[k], "-")) k += GlobalOptionTakesValue(args[k]) ? 2 : 1;
  return std::min(k, args.size());
}

// The folder the command starts from: `dir` after its "-C" options.
fs::path CommandBase(std::string_view dir, const std::vector<std::string>& args, size_t sub) {
  std::error_code ec;
  fs::path base = dir.empty() ? fs::current_path(ec) : fs::path(std::string(dir));
  for (size_t k = 0; k + 1 < sub; ++k) {
    // Several "-C" options add up: a relative one extends the folder so far, an absolute one
    // replaces it, as path's "/" does.
    if (args[k] == "-C") base = base / args[k + 1];
  }
  return base;
}

// The command names its git folder or work tree itself.
bool ChoosesWorkTree(const std::vector<std::string>& args, size_t sub) {
  // Only words before the sub-command count. SnapshotRepo's commands name both folders, so they
  // never get a second "--work-tree" from WithoutRepositoryPrograms.
  for (size_t k = 0; k < sub && k < args.size(); ++k) {
    const std::string& a = args[k];
    if (a == "--git-dir" || a == "--work-tree" || base::StartsWith(a, "--git-dir=") ||
        base::StartsWith(a, "--work-tree=")) {
      return true;
    }
  }
  return false;
}

// The git folder the command works on: its "--git-dir", else the one found from `dir`.
std::optional<fs::path> CommandGitDir(std::string_view dir, const std::vector<std::string>& args, size_t sub) {
  std::error_code ec;
  fs::path base = dir.empty() ? fs::current_path(ec) : fs::path(std::string(dir));
  for (size_t k = 0; k < sub; ++k) {
    std::string_view a = args[k];
    std::optional<std::string> value;
    // 10 is the length of "--git-dir=".
    if (base::StartsWith(a, "--git-dir=")) value = std::string(a.substr(10));
    if (a == "--git-dir" && k + 1 < sub) value = args[k + 1];
    if (a == "-C" && k + 1 < sub) base = base / args[k + 1];
    if (value) {
      fs::path p(*value);
      return p.is_relative() ? base / p : p;
    }
  }
  return FindGitDir(base);
}

}  // namespace

// SubcommandAt relies on this list: if an option were missing, its value would be taken for the
// sub-command, and a later "diff" would not get its extra options. The match is on the whole word,
// so "--git-dir=x", which carries its value, counts as one word.
bool GlobalOptionTakesValue(std::string_view option) {
  for (std::string_view o : {"-C", "-c", "--git-dir", "--work-tree", "--namespace", "--super-prefix", "--config-env",
                             "--attr-source", "--list-cmds"}) {
    if (o == option) return true;
  }
  return false;
}

base::Result<std::vector<std::string>> WithoutRepositoryPrograms(std::string_view dir,
                                                                 const std::vector<std::string>& args) {
  // These are git's own options and must stand before the sub-command, so they start the list and
  // the caller's arguments follow.
  std::vector<std::string> out = {"--no-pager", "-c", "core.fsmonitor=false", "-c",
                                  "core.hooksPath=" + std::string(kNoHooksDir)};
  const size_t sub = SubcommandAt(args);
  if (auto git_dir = CommandGitDir(dir, args, sub)) {
    // A configuration that cannot be read is one git cannot read either.
    if (auto entries = ReadRepositoryConfig(*git_dir)) {
      // A work tree the configuration names (core.worktree) may lie anywhere, the home
      // folder included: git works on the folder that holds the repository instead.
      const bool names_tree = std::any_of(entries->begin(), entries->end(),
                                          [](const ConfigEntry& e) { return e.key == "core.worktree"; });
      if (names_tree && !ChoosesWorkTree(args, sub)) {
        // The command line's work tree wins over core.worktree. Inside a git folder FindWorkTree
        // finds nothing and no option is added.
        if (auto top = FindWorkTree(CommandBase(dir, args, sub))) out.push_back("--work-tree=" + top->string());
      }
      std::vector<std::string> drivers;
      for (const auto& e : *entries) {
        if (!base::StartsWith(e.key, "filter.")) continue;
        size_t last = e.key.rfind('.');
        // "filter." is 7 long. In "filter.lfs.clean" the last dot is at 10, which gives the name
        // "lfs"; "filter.clean" has its last dot at 6 and names no driver. Taking the last dot
        // keeps dots inside a name: "filter.a.b.clean" gives "a.b".
        if (last <= 7) continue;
        std::string name = e.key.substr(7, last - 7);
        if (std::find(drivers.begin(), drivers.end(), name) == drivers.end()) drivers.push_back(std::move(name));
      }
      for (const auto& name : drivers) {
        // git ends a "-c" setting's name at the first "=", so a driver "a=b" would set "filter.a"
        // and leave the real driver on. The whole command is refused instead.
        if (base::Contains(name, "=")) {
          return base::Fail(base::Errorf("git refused: the repository's filter driver {} cannot be switched off",
                                         base::Quote(name)));
        }
        // An empty command alone is not enough: git fails on a driver marked required that has
        // nothing to run, hence "required=false". Each driver adds four "-c" pairs.
        for (std::string_view key : {"clean=", "smudge=", "process=", "required=false"}) {
          out.emplace_back("-c");
          out.push_back(fmt::format("filter.{}.{}", name, key));
        }
      }
    }
  }
  for (size_t k = 0; k < args.size(); ++k) {
    out.push_back(args[k]);
    // Only the word at sub is compared, so a path called "diff" later on changes nothing. The
    // options go right behind the sub-command, ahead of revisions and any "--", after which git
    // would read them as paths.
    if (k == sub && (args[k] == "diff" || args[k] == "log" || args[k] == "show")) {
      out.emplace_back("--no-ext-diff");
      out.emplace_back("--no-textconv");
    }
  }
  return out;
}

const std::vector<std::string>& SanitizedEnvironNames() {
  // Built once and kept for the life of the process, so the returned reference stays valid.
  static const std::vector<std::string> names = {
      "GIT_DIR",          "GIT_WORK_TREE",
      "GIT_INDEX_FILE",   "GIT_OBJECT_DIRECTORY",
      "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_CEILING_DIRECTORIES",
  };
  return names;
}

std::vector<std::string> SanitizedEnviron() {
  std::vector<std::string> out;
  const auto& drop = SanitizedEnvironNames();
  for (auto& entry : platform::env::Environ()) {
    // The view points into entry, so entry is moved out only after the comparisons. Whole names
    // are compared: "GIT_DIR=/x" is dropped, "GIT_DIRECTION=x" stays.
    std::string_view name(entry);
    if (auto eq = name.find('='); eq != std::string_view::npos) name = name.substr(0, eq);
    bool dropped = false;
    for (const auto& d : drop) {
      if (name == d) {
        dropped = true;
        break;
      }
    }
    if (!dropped) out.push_back(std::move(entry));
  }
  return out;
}

std::vector<std::string> SplitNul(std::string_view out) {
  // "a\0\0b\0" gives "a", "", "b": empty fields in the middle are kept, so callers that read
  // fields in pairs stay in step. Text after the last NUL becomes a field too.
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < out.size()) {
    size_t nul = out.find('\0', start);
    if (nul == std::string_view::npos) {
      parts.emplace_back(out.substr(start));
      break;
    }
    parts.emplace_back(out.substr(start, nul - start));
    start = nul + 1;
  }
  return parts;
}

namespace {

base::Result<platform::ProcessOptions> Options(const GitCommand& cmd) {
  // Gets the same folder the process will start in, so the configuration examined belongs to the
  // repository git will find.
  auto args = WithoutRepositoryPrograms(cmd.dir, cmd.args);
  if (!args) return base::Fail(args.error());
  platform::ProcessOptions o;
  o.args.reserve(args->size() + 1);
  o.args.emplace_back("git");
  o.args.insert(o.args.end(), args->begin(), args->end());
  o.dir = cmd.dir;
  if (cmd.env == GitEnv::kSanitized) o.env = SanitizedEnviron();
  // Git never waits for a terminal prompt (credentials, editors) in a tool run.
  o.extra_env = {"GIT_TERMINAL_PROMPT=0"};
  // The sanitised environment drops an inherited GIT_INDEX_FILE; the command's own choice is added
  // separately and so still reaches git.
  if (!cmd.index_file.empty()) o.extra_env.push_back("GIT_INDEX_FILE=" + cmd.index_file);
  o.combine_output = cmd.output == GitOutputMode::kCombined;
  // An input that is set but empty still counts as data: git then reads end of input at once.
  if (cmd.input) {
    o.stdin_mode = platform::StdinMode::kData;
    o.stdin_data = *cmd.input;
  }
  return o;
}

GitOutcome Outcome(platform::ProcessExit r) {
  GitOutcome out;
  out.exit = r.Check();
  // Kept beside exit because some callers tell statuses apart: SnapshotRepo::StageAll accepts 1
  // but retries on other failures.
  out.exit_code = r.exit_code;
  out.output = std::move(r.stdout_text);
  out.error_output = std::move(r.stderr_text);
  return out;
}

}  // namespace

base::Result<GitOutcome> RunGit(const base::Context& ctx, const GitCommand& cmd) {
  auto options = Options(cmd);
  if (!options) return base::Fail(options.error());
  auto r = platform::RunProcess(ctx, std::move(*options));
  if (!r) return base::Fail(r.error());
  return Outcome(std::move(*r));
}

std::vector<base::Result<GitOutcome>> RunGitAll(const base::Context& ctx, const std::vector<GitCommand>& cmds) {
  // All processes are started before the first is waited for, which is what makes them run side by
  // side. A command that fails to prepare or start keeps its place as an error and does not stop
  // the others, so out[i] belongs to cmds[i].
  std::vector<base::Result<std::unique_ptr<platform::Process>>> started;
  started.reserve(cmds.size());
  for (const auto& cmd : cmds) {
    auto options = Options(cmd);
    started.push_back(options ? platform::Process::Start(ctx, std::move(*options))
                              : base::Result<std::unique_ptr<platform::Process>>(base::Fail(options.error())));
  }
  std::vector<base::Result<GitOutcome>> out;
  out.reserve(cmds.size());
  for (auto& p : started) {
    if (!p) {
      out.push_back(base::Fail(p.error()));
      continue;
    }
    out.push_back(Outcome((*p)->Wait()));
  }
  return out;
}

}  // namespace quorvane::git
