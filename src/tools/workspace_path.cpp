#include "tools/workspace_path.hpp"

#include <filesystem>
#include <vector>

#include "base/text.hpp"
#include "paths/paths.hpp"
#include "platform/fs.hpp"

namespace quorvane::tools {

base::Result<ResolvedPath> ResolveWorkspacePath(std::string_view workspace, std::string_view path) {
  if (workspace.empty()) return base::Fail("no workspace to resolve paths against");
  auto ws_abs = paths::Abs(workspace);
  if (!ws_abs) return base::Fail(ws_abs.error());
  auto ws_real = platform::ResolveLinks(*ws_abs);
  if (!ws_real) return base::Fail(ws_real.error());
  std::string root = ws_real->string();

  std::string joined;
  if (path.empty()) {
    joined = root;
  } else if (path.front() == '/') {
    joined = std::string(path);
  } else {
    joined = root + "/" + std::string(path);
  }
  auto real = platform::ResolveLinks(joined);
  if (!real) return base::Fail(real.error());

  ResolvedPath out;
  out.real = paths::Clean(real->string());
  if (out.real == root) {
    out.relative = ".";
  } else if (std::string prefix = root == "/" ? root : root + "/"; base::StartsWith(out.real, prefix)) {
    out.relative = out.real.substr(prefix.size());
  } else {
    out.outside = true;
  }
  return out;
}

std::string ShownPath(const ResolvedPath& where) {
  if (where.outside) return where.real + " (outside the workspace)";
  return where.relative;
}

bool IsOutsideWorkspace(std::string_view workspace, std::string_view path) {
  if (path.empty()) return false;
  auto r = ResolveWorkspacePath(workspace, path);
  return !r || r->outside;
}

ReadVerdict JudgeRead(std::string_view workspace, const safeguard::ReadRules& rules, std::string_view path) {
  auto where = ResolveWorkspacePath(workspace, path);
  if (!where || where->outside) return ReadVerdict::kOutside;
  // The path as named: relative to the workspace when it was given under it.
  std::string given(path);
  if (!given.empty() && given.front() == '/') {
    std::filesystem::path rel = std::filesystem::path(given).lexically_relative(std::filesystem::path(workspace));
    if (!rel.empty() && *rel.begin() != "..") given = rel.generic_string();
  }
  std::vector<std::string> forms{given};
  if (where->relative != given) forms.push_back(where->relative);
  return rules.Check(forms) ? ReadVerdict::kReadable : ReadVerdict::kRefused;
}

PathJudgement ReadableUnaskedIn(std::string workspace, std::shared_ptr<const safeguard::ReadRules> rules) {
  return [workspace = std::move(workspace), rules = std::move(rules)](const std::filesystem::path& p) {
    return JudgeRead(workspace, *rules, p.string()) == ReadVerdict::kReadable;
  };
}

PathJudgement RefusedToReadIn(std::string workspace, std::shared_ptr<const safeguard::ReadRules> rules) {
  return [workspace = std::move(workspace), rules = std::move(rules)](const std::filesystem::path& p) {
    return JudgeRead(workspace, *rules, p.string()) == ReadVerdict::kRefused;
  };
}

bool HasPatternChars(std::string_view path) { return path.find_first_of("*?[\\") != std::string_view::npos; }

}  // namespace quorvane::tools
