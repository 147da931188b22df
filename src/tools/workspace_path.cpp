/*
 * Finds where a tool's path really leads, and later opens that same file or refuses. Judging and
 * opening are separate steps: ResolveWorkspacePath returns a ResolvedPath, and the OpenJudged
 * functions open the workspace afresh and compare where the handle landed with what was judged,
 * since the disk may have changed in between. Placed makes the inside or outside decision for
 * judging and for reading, so the two results can be compared. JudgeRead puts the read rules on
 * top.
 */
#include "tools/workspace_path.hpp"

#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "paths/paths.hpp"
#include "platform/fs.hpp"

namespace quorvane::tools {

namespace {

// `real` placed against the workspace's real folder `root`.
ResolvedPath Placed(const std::string& root, const std::filesystem::path& real) {
  ResolvedPath out;
  // The comparison below is on text, so the path is cleaned first. The prefix ends in "/" to keep
  // siblings out: with root "/w", "/w/a/b" becomes "a/b" while "/w2/a" is outside. Root "/"
  // already ends in one.
  out.real = paths::Clean(real.string());
  if (out.real == root) {
    out.relative = ".";
  } else if (std::string prefix = root == "/" ? root : root + "/"; base::StartsWith(out.real, prefix)) {
    out.relative = out.real.substr(prefix.size());
  } else {
    out.outside = true;
  }
  return out;
}

// `path` as a path under the workspace, its text kept (no ".." taken away): a relative
// path, or an absolute one that starts with the workspace as given or as it really is.
std::optional<std::string> UnderWorkspace(const std::string& given_root, const std::string& real_root,
                                          std::string_view path) {
  if (path.empty()) return std::string();
  if (path.front() != '/') return std::string(path);
  // Both spellings count when the workspace is named through a link: with "/l" leading to "/w",
  // "/l/a" and "/w/a" both give "a". "/w/../x" gives "../x", left for the folder handle to judge.
  for (const std::string& root : {given_root, real_root}) {
    if (path == root) return std::string();
    std::string prefix = root == "/" ? root : root + "/";
    if (base::StartsWith(path, prefix)) return std::string(path.substr(prefix.size()));
  }
  return std::nullopt;
}

// A workspace that is no folder on this disk (a scripted host's): the path is followed
// as text and links, as the system would, since there is nothing to open beneath.
base::Result<ResolvedPath> ResolveWithoutFolder(const std::string& ws_abs, std::string_view path) {
  auto ws_real = platform::ResolveLinks(ws_abs);
  if (!ws_real) return base::Fail(ws_real.error());
  std::string root = ws_real->string();
  std::string joined = path.empty() ? root : path.front() == '/' ? std::string(path) : root + "/" + std::string(path);
  auto real = platform::ResolveAnywhere(joined);
  if (!real) return base::Fail(real.error());
  return Placed(root, *real);
}

}  // namespace

base::Result<ResolvedPath> ResolveWorkspacePath(std::string_view workspace, std::string_view path) {
  if (workspace.empty()) return base::Fail("no workspace to resolve paths against");
  auto ws_abs = paths::Abs(workspace);
  if (!ws_abs) return base::Fail(ws_abs.error());
  auto ws = platform::Beneath::Open(*ws_abs);
  if (!ws) {
    // Only a missing folder is resolved without a handle; any other failure to open it ends the
    // call.
    if (ws.error().IsNotFound()) return ResolveWithoutFolder(*ws_abs, path);
    return base::Fail(ws.error());
  }
  const std::string root = ws->root().string();
  if (auto relative = UnderWorkspace(paths::Clean(*ws_abs), root, path)) {
    auto real = ws->Resolve(*relative);
    if (real) return Placed(root, *real);
    // Leaving the folder is the one error that goes on to the wider lookup; others, such as a link
    // loop, are returned as they are.
    if (!real.error().Is(platform::kLeavesFolder)) return base::Fail(real.error());
  }
  // It leaves the workspace: where the system follows it, by the real path.
  std::string joined = !path.empty() && path.front() == '/' ? std::string(path) : root + "/" + std::string(path);
  auto real = platform::ResolveAnywhere(joined);
  if (!real) return base::Fail(real.error());
  // Not taken as outside yet: an absolute path through a link elsewhere may really end in the
  // workspace, and is then placed inside.
  return Placed(root, *real);
}

namespace {

base::Error NotWhereJudged(const ResolvedPath& judged, const std::filesystem::path& opened) {
  return base::Error::WithCode(
      std::string(kNotWhereJudged),
      fmt::format("{} now leads to {}, not to the file that was judged; it was changed meanwhile, and nothing was "
                  "read or written",
                  ShownPath(judged), opened.string()));
}

base::Result<platform::Beneath> OpenWorkspace(std::string_view workspace) {
  auto ws_abs = paths::Abs(workspace);
  if (!ws_abs) return base::Fail(ws_abs.error());
  auto ws = platform::Beneath::Open(*ws_abs);
  if (!ws && ws.error().IsNotFound()) {
    // The code lets a caller tell a missing workspace from a missing file, which is also a
    // not-found error.
    return base::Fail(base::Error::WithCode(std::string(kNoLocalWorkspace), ws.error().message()));
  }
  return ws;
}

}  // namespace

base::Result<OpenedPath> OpenJudged(std::string_view workspace, const ResolvedPath& judged) {
  auto ws = OpenWorkspace(workspace);
  if (!ws) return base::Fail(ws.error());
  const std::string root = ws->root().string();
  auto file = judged.outside ? platform::OpenReadAnywhere(judged.real)
                             : ws->OpenRead(judged.relative == "." ? std::string() : judged.relative);
  // The path was inside when judged, so leaving the folder now means that it changed since.
  if (!file && !judged.outside && file.error().Is(platform::kLeavesFolder)) {
    return base::Fail(NotWhereJudged(judged, root + "/" + judged.relative));
  }
  if (!file) return base::Fail(file.error());
  ResolvedPath where = Placed(root, file->real());
  // Opening beneath the workspace is not enough: a name swapped for a link to another file inside
  // it opens without error, and only its real path shows the change.
  if (where.real != judged.real || where.outside != judged.outside) {
    return base::Fail(NotWhereJudged(judged, file->real()));
  }
  return OpenedPath{std::move(*file), std::move(where)};
}

base::Result<std::string> ReadJudged(std::string_view workspace, const ResolvedPath& judged) {
  auto opened = OpenJudged(workspace, judged);
  if (!opened) return base::Fail(opened.error());
  return opened->file.ReadAll();
}

base::Result<platform::WriteTarget> OpenJudgedForWrite(std::string_view workspace, const ResolvedPath& judged) {
  if (judged.outside) return base::Fail(fmt::format("write {}: outside the workspace", judged.real));
  auto ws = OpenWorkspace(workspace);
  if (!ws) return base::Fail(ws.error());
  auto target = ws->OpenForWrite(judged.relative, true);
  if (!target) {
    if (target.error().Is(platform::kLeavesFolder)) return base::Fail(NotWhereJudged(judged, judged.real));
    return base::Fail(target.error());
  }
  // The same comparison for a write, made before the caller gets the target to write through.
  if (paths::Clean(target->real().string()) != judged.real) return base::Fail(NotWhereJudged(judged, target->real()));
  return target;
}

std::string ShownPath(const ResolvedPath& where) {
  if (where.outside) return where.real + " (outside the workspace)";
  return where.relative;
}

bool IsOutsideWorkspace(std::string_view workspace, std::string_view path) {
  // Needed before resolving, which fails for an empty workspace even when the path is empty too.
  if (path.empty()) return false;
  auto r = ResolveWorkspacePath(workspace, path);
  return !r || r->outside;
}

ReadVerdict JudgeRead(std::string_view workspace, const safeguard::ReadRules& rules, std::string_view path) {
  auto where = ResolveWorkspacePath(workspace, path);
  // Decided before the rules are asked, so an outside path is reported as kOutside and not as
  // kRefused.
  if (!where || where->outside) return ReadVerdict::kOutside;
  // The path as named: relative to the workspace when it was given under it.
  std::string given(path);
  if (!given.empty() && given.front() == '/') {
    // Done on text, so the name of a link survives: in "/w", "/w/lnk/a" is checked as "lnk/a" and,
    // if the link leads to "data", also as "data/a". A path that does not start under the
    // workspace's text keeps its absolute form.
    std::filesystem::path rel = std::filesystem::path(given).lexically_relative(std::filesystem::path(workspace));
    if (!rel.empty() && *rel.begin() != "..") given = rel.generic_string();
  }
  std::vector<std::string> forms{given};
  if (where->relative != given) forms.push_back(where->relative);
  return rules.Check(forms) ? ReadVerdict::kReadable : ReadVerdict::kRefused;
}

// The function owns its workspace text and shares the rules, so it may outlive the caller; `rules`
// must not be null. Each call judges the path anew.
PathJudgement ReadableUnaskedIn(std::string workspace, std::shared_ptr<const safeguard::ReadRules> rules) {
  return [workspace = std::move(workspace), rules = std::move(rules)](const std::filesystem::path& p) {
    return JudgeRead(workspace, *rules, p.string()) == ReadVerdict::kReadable;
  };
}

// Not the opposite of ReadableUnaskedIn: for an outside or unresolvable path both functions answer
// false.
PathJudgement RefusedToReadIn(std::string workspace, std::shared_ptr<const safeguard::ReadRules> rules) {
  return [workspace = std::move(workspace), rules = std::move(rules)](const std::filesystem::path& p) {
    return JudgeRead(workspace, *rules, p.string()) == ReadVerdict::kRefused;
  };
}

bool HasPatternChars(std::string_view path) { return path.find_first_of("*?[\\") != std::string_view::npos; }

}  // namespace quorvane::tools
