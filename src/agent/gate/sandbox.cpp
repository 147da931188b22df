/*
 * Confines a batch worker's tool calls to its root and scope, and works out where the paths of a
 * call lead. ValidateBatchWorkerTool refuses by tool name first and then by category: the paths of
 * read and write calls go through PathContained, the command of an execute call through
 * BatchWorkerCommandAllowed. IsBatchWorkerToolAutoApproved runs that check before it decides
 * whether the call may skip the question. The path tests rest on Rel, which compares cleaned paths
 * component by component, first as text and then, with a resolver, with links followed.
 */
#include "agent/gate/sandbox.hpp"

#include <algorithm>
#include <array>

#include "base/json.hpp"
#include "base/text.hpp"
#include "paths/paths.hpp"
#include "safeguard/command_safety.hpp"

namespace quorvane::agent::gate {
namespace {

bool IsAbs(std::string_view p) { return !p.empty() && p.front() == '/'; }

// "/a/b" gives a and b. The root and "." give an empty list, which makes them a prefix of any
// other path of their kind.
std::vector<std::string> Components(std::string_view cleaned) {
  std::vector<std::string> out;
  if (cleaned == "." || cleaned == "/") return out;
  for (auto& part : base::Split(cleaned, "/")) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// The path of `target` relative to `base`, both cleaned; nullopt when it cannot be
// formed (one absolute and the other not, or `base` climbs above what `target` shares).
std::optional<std::string> Rel(const std::string& base, const std::string& target) {
  if (IsAbs(base) != IsAbs(target)) return std::nullopt;
  if (base == target) return std::string(".");
  auto b = Components(base);
  auto t = Components(target);
  size_t i = 0;
  while (i < b.size() && i < t.size() && b[i] == t[i]) ++i;
  // A ".." left in the base stands for a folder whose name is unknown, so there is no way to step
  // back down from it: base "../x" with target "y" gives nullopt.
  for (size_t k = i; k < b.size(); ++k) {
    if (b[k] == "..") return std::nullopt;
  }
  // One ".." for each base component that is not shared, then the rest of the target: from "/w/a"
  // to "/w/b/c" one component is shared, which gives "../b/c".
  std::vector<std::string> parts(b.size() - i, "..");
  parts.insert(parts.end(), t.begin() + static_cast<std::ptrdiff_t>(i), t.end());
  if (parts.empty()) return std::string(".");
  return base::Join(parts, "/");
}

// `path` under `root` when relative, its text as given (".." is left to the resolver).
std::string Joined(const std::string& root, std::string_view path) {
  if (IsAbs(path)) return std::string(path);
  // The root "/" already ends in a slash, so it gets no second one.
  return root == "/" ? root + std::string(path) : root + "/" + std::string(path);
}

std::string ValueText(const base::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return base::json::Dump(v);
}

// Broken JSON and JSON that is not an object give the same nullopt, so callers need one test for
// both.
std::optional<base::Json> ParseObject(std::string_view arguments) {
  auto parsed = base::json::Parse(arguments);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

constexpr std::array<std::string_view, 8> kRefusedTools = {
    "subagent", "start_swarm", "start_subtask", "browser_open", "browser_type", "browser_click", "browser_navigate",
    "browser_screenshot"};
// Looked for anywhere in the lowercased command line, so even "echo git push" is refused.
constexpr std::array<std::string_view, 5> kRefusedFragments = {"git push", "git merge", "git rebase",
                                                               "git reset --hard", "rm -rf /"};
// Matched as plain text, so an operator inside quotes counts too.
constexpr std::array<std::string_view, 7> kShellOperators = {";", "&&", "||", "|", ">", "<", "`"};

bool OneOf(std::string_view word, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

}  // namespace

// The fallback is a category that ValidateBatchWorkerTool refuses outright, so a worker cannot use
// a tool the lookup does not know.
ToolCategory CategoryOf(const CategoryLookup& lookup, std::string_view tool) {
  if (!lookup) return ToolCategory::kMcp;
  return lookup(tool).value_or(ToolCategory::kMcp);
}

std::vector<std::string> AffectedFiles(std::string_view arguments) { return tools::CallPaths(arguments); }

bool PathAllowed(std::string_view root_in, const std::vector<std::string>& scope, std::string_view path_in) {
  std::string_view path_trimmed = base::TrimSpace(path_in);
  if (path_trimmed.empty()) return true;
  std::string root = paths::Clean(base::TrimSpace(root_in));
  std::string path = paths::Clean(path_trimmed);
  // Cleaning after the join folds the ".." steps: with root "/w", "../x" becomes "/x", which Rel
  // then reports as "../x", outside the root.
  if (!IsAbs(path)) path = paths::Clean(root + "/" + path);
  auto rel = Rel(root, path);
  // The slash in the prefix matters: a file inside the root whose name merely begins with two
  // dots, such as "..x", stays allowed.
  if (!rel || *rel == ".." || base::StartsWith(*rel, "../")) return false;
  if (scope.empty()) return true;
  for (const auto& raw : scope) {
    std::string_view t = base::TrimSpace(raw);
    if (t.empty()) return true;
    std::string entry = paths::Clean(t);
    if (entry == ".") return true;
    // With the slash added, the entry "src" admits "src/a.c" but not "srcgen/a.c".
    if (*rel == entry || base::StartsWith(*rel, entry + "/")) return true;
  }
  return false;
}

bool PathContained(const PathResolver& resolve, std::string_view root_in, const std::vector<std::string>& scope,
                   std::string_view path_in) {
  // Both tests must pass. The text test comes first, so a path it refuses never reaches the
  // resolver.
  if (!PathAllowed(root_in, scope, path_in)) return false;
  std::string_view path_trimmed = base::TrimSpace(path_in);
  if (!resolve || path_trimmed.empty()) return true;
  std::string root = paths::Clean(base::TrimSpace(root_in));
  // Resolved as the system follows it, never cleaned first: "lnk/../x" leads to where
  // the link leads, whatever its text says.
  auto real_root = resolve(root);
  auto real_path = resolve(Joined(root, path_trimmed));
  if (!real_root || !real_path) return false;
  // The resolved path is held against the resolved root because the root may itself be reached
  // through a link: if "/w" leads to "/data/w", the file "/data/w/a" would look outside "/w".
  return PathAllowed(*real_root, scope, *real_path);
}

// The whole name must match: "test" passes, "test:unit" does not.
bool BatchSafeScript(std::string_view name) {
  std::string n = base::ToLower(base::TrimSpace(name));
  return OneOf(n, {"lint", "test", "build", "check", "verify", "typecheck"});
}

bool BatchWorkerCommandAllowed(std::string_view command_in) {
  std::string_view command = base::TrimSpace(command_in);
  if (command.empty()) return false;
  // This and the fragment test must stay ahead of IsSafeCommand, whose yes ends the decision at
  // once.
  if (safeguard::ContainsDangerousSubstitution(command)) return false;
  std::string lower = base::ToLower(command);
  for (auto f : kRefusedFragments) {
    if (base::Contains(lower, f)) return false;
  }
  // A command accepted here skips the operator test below, so any operators in it are judged by
  // IsSafeCommand alone.
  if (safeguard::IsSafeCommand(command)) return true;
  for (auto op : kShellOperators) {
    if (base::Contains(command, op)) return false;
  }
  auto w = base::Fields(lower);
  // A missing word reads as an empty view, so a bare "go" matches none of the lists. The views
  // point into w, which must stay unchanged while they are used.
  auto at = [&](size_t i) -> std::string_view { return i < w.size() ? std::string_view(w[i]) : std::string_view(); };
  std::string_view w0 = at(0), w1 = at(1), w2 = at(2);
  if (w0 == "go") return OneOf(w1, {"test", "vet"});
  // "npm run lint" passes; "npm run" without a script name and "npm install" do not.
  if (w0 == "npm") return w1 == "test" || (w1 == "run" && !w2.empty() && BatchSafeScript(w2));
  if (w0 == "pnpm" || w0 == "yarn") {
    return OneOf(w1, {"test", "build", "lint"}) || (w1 == "run" && !w2.empty() && BatchSafeScript(w2));
  }
  if (w0 == "make") return !w1.empty() && BatchSafeScript(w1);
  if (w0 == "cargo") return OneOf(w1, {"test", "build", "check", "clippy"});
  return false;
}

PathForms RootForms(const PathResolver& resolve, std::string_view root_in, std::string_view path_in) {
  PathForms out;
  std::string_view trimmed = base::TrimSpace(path_in);
  if (trimmed.empty()) return out;
  const std::string root = paths::Clean(base::TrimSpace(root_in));
  std::string path = paths::Clean(trimmed);
  if (!IsAbs(path)) path = paths::Clean(root + "/" + path);
  // Called once for the text form and once for the resolved one, so a path can land in both lists:
  // with root "/w" and "lnk" leading to "/etc", "lnk/x" gives "lnk/x" inside and "/etc/x" outside.
  // When no link changes the path, the same form is listed twice.
  auto add = [&](const std::string& r, const std::string& p) {
    auto rel = Rel(r, p);
    if (rel && *rel != ".." && !base::StartsWith(*rel, "../")) {
      out.inside.push_back(*rel);
    } else {
      out.outside.push_back(p);
    }
  };
  add(root, path);
  if (resolve) {
    auto real_root = resolve(root);
    auto real_path = resolve(Joined(root, trimmed));
    if (real_root && real_path) add(paths::Clean(*real_root), paths::Clean(*real_path));
  }
  return out;
}

tools::CallTargets ParseCall(ToolCategory category, std::string_view tool, std::string_view arguments) {
  static const tools::ToolTraits kUnlistedCommand{.category = ToolCategory::kExecute,
                                                  .approval = safeguard::ApprovalKind::kCommand,
                                                  .payload = tools::ToolPayload::kCommand};
  const tools::ToolTraits* row = nullptr;
  if (category != ToolCategory::kMcp) {
    row = tools::FindToolTraits(tool);
    if (row && row->category != category) row = nullptr;
    // Also taken when the row was just dropped for its category, so an execute call always has a
    // row, and other categories may go on with none.
    if (!row && category == ToolCategory::kExecute) row = &kUnlistedCommand;
  }
  return tools::ParseCallTargets(row, arguments);
}

std::string FirstStringArgument(std::string_view arguments, const std::vector<std::string_view>& keys) {
  auto obj = ParseObject(arguments);
  if (!obj) return {};
  for (auto key : keys) {
    if (const base::Json* v = base::json::Find(*obj, key)) {
      std::string t(base::TrimSpace(ValueText(*v)));
      // A blank value does not end the search: for keys a and b, {"a": " ", "b": 5} gives "5".
      if (!t.empty()) return t;
    }
  }
  return {};
}

base::Status ValidateBatchWorkerTool(const BatchWorker& worker, std::string_view tool, std::string_view arguments,
                                     ToolCategory category, const PathResolver& resolve) {
  // Tested before the category, so these tools are refused whatever category the caller passes.
  if (std::find(kRefusedTools.begin(), kRefusedTools.end(), tool) != kRefusedTools.end()) {
    return base::Fail(
        base::Errorf("⚠️ Action denied: batch worker '{}' cannot use nested agents or browser automation.",
                     worker.BatchWorkerID));
  }
  switch (category) {
    case ToolCategory::kBrowser:
    case ToolCategory::kMcp:
      return base::Fail(base::Errorf("⚠️ Action denied: batch worker '{}' cannot use {} tools.",
                                     worker.BatchWorkerID, tools::ToString(category)));
    case ToolCategory::kRead:
    case ToolCategory::kWrite: {
      auto files = AffectedFiles(arguments);
      // Without this a write that names no path would pass, as the loop below would have nothing
      // to check. A read that names none is let through.
      if (category == ToolCategory::kWrite && files.empty()) {
        return base::Fail(base::Errorf(
            "⚠️ Action denied: batch worker '{}' write tool has no explicit target path.", worker.BatchWorkerID));
      }
      for (const auto& f : files) {
        if (!PathContained(resolve, worker.AllowedRoot, worker.ScopePaths, f)) {
          return base::Fail(base::Errorf(
              "⚠️ Action denied: batch worker '{}' cannot access path outside assigned worktree/scope: {}",
              worker.BatchWorkerID, f));
        }
      }
      return base::Ok();
    }
    case ToolCategory::kExecute: {
      // A script or terminal input is never a worker's command.
      const tools::CallTargets call = ParseCall(category, tool, arguments);
      // Any other payload becomes an empty command, which BatchWorkerCommandAllowed refuses.
      const std::string command = call.payload == tools::ToolPayload::kCommand ? call.runs : std::string();
      // The first test judges what kind of command it is, the second where the paths in its text
      // point; either one is enough to refuse.
      if (!BatchWorkerCommandAllowed(command) ||
          safeguard::CommandMentionsPathOutsideRoot(command, worker.AllowedRoot)) {
        return base::Fail(base::Errorf("⚠️ Action denied: batch worker '{}' cannot run unsafe command: {}",
                                       worker.BatchWorkerID, command));
      }
      return base::Ok();
    }
    case ToolCategory::kMeta:
      return base::Ok();
  }
  return base::Ok();
}

bool IsBatchWorkerToolAutoApproved(const BatchWorker& worker, std::string_view tool, std::string_view arguments,
                                   ToolCategory category, const PathResolver& resolve) {
  // False here means refused, while false further down means only that the call is not approved by
  // itself. A caller that needs to tell them apart must ask ValidateBatchWorkerTool.
  if (!ValidateBatchWorkerTool(worker, tool, arguments, category, resolve)) return false;
  switch (category) {
    case ToolCategory::kMeta:
    case ToolCategory::kRead: return true;
    case ToolCategory::kWrite:
    case ToolCategory::kExecute:
      // The switch has effect only after the sandbox check, so turning it on never widens what a
      // worker may reach.
      return worker.IsolatedAutoApprove;
    default: return false;
  }
}

}  // namespace quorvane::agent::gate
