#include "git/runner.hpp"

#include "platform/env.hpp"
#include "platform/process.hpp"

namespace quorvane::git {

const std::vector<std::string>& SanitizedEnvironNames() {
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

platform::ProcessOptions Options(const GitCommand& cmd) {
  platform::ProcessOptions o;
  o.args.reserve(cmd.args.size() + 1);
  o.args.emplace_back("git");
  o.args.insert(o.args.end(), cmd.args.begin(), cmd.args.end());
  o.dir = cmd.dir;
  if (cmd.env == GitEnv::kSanitized) o.env = SanitizedEnviron();
  // Git never waits for a terminal prompt (credentials, editors) in a tool run.
  o.extra_env = {"GIT_TERMINAL_PROMPT=0"};
  o.combine_output = cmd.output == GitOutputMode::kCombined;
  if (cmd.input) {
    o.stdin_mode = platform::StdinMode::kData;
    o.stdin_data = *cmd.input;
  }
  return o;
}

GitOutcome Outcome(platform::ProcessExit r) {
  GitOutcome out;
  out.exit = r.Check();
  out.exit_code = r.exit_code;
  out.output = std::move(r.stdout_text);
  out.error_output = std::move(r.stderr_text);
  return out;
}

}  // namespace

base::Result<GitOutcome> RunGit(const base::Context& ctx, const GitCommand& cmd) {
  auto r = platform::RunProcess(ctx, Options(cmd));
  if (!r) return base::Fail(r.error());
  return Outcome(std::move(*r));
}

std::vector<base::Result<GitOutcome>> RunGitAll(const base::Context& ctx, const std::vector<GitCommand>& cmds) {
  std::vector<base::Result<std::unique_ptr<platform::Process>>> started;
  started.reserve(cmds.size());
  for (const auto& cmd : cmds) started.push_back(platform::Process::Start(ctx, Options(cmd)));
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
