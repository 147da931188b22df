/*
 * Judges whether a path may be read by asking several sources of rules in a fixed order and
 * returning the first refusal. CheckKept comes first and works on absolute paths built from the
 * workspace forms the constructor collects; Check then puts the forms as given to the ignore file,
 * the manager and the stored rules. The stored rules serve twice: an allow can lift the credential
 * refusal, a deny adds one.
 */
#include "safeguard/read_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "base/text.hpp"
#include "paths/paths.hpp"
#include "platform/fs.hpp"
#include "safeguard/manager.hpp"
#include "safeguard/permission_store.hpp"

namespace quorvane::safeguard {

namespace {

// Source of the ids in Revision: the atomic increment gives the first object 1 and the next 2,
// even when threads build them at once.
std::atomic<uint64_t> g_rules_made{0};

}  // namespace

ReadRules::ReadRules(const std::filesystem::path& workspace, std::shared_ptr<const Manager> manager)
    : workspace_(workspace.string()),
      ignore_(std::make_unique<IgnoreMatcher>(workspace)),
      manager_(std::move(manager)),
      id_(g_rules_made.fetch_add(1) + 1),
      kept_(KeptPlaces::OfThisUser()) {
  if (auto abs = paths::Abs(workspace_)) {
    workspace_forms_.push_back(*abs);
    // A workspace reached through a link is kept under both names: /work/app leading to /data/app
    // gives two forms, a plain folder one.
    if (auto real = platform::ResolveLinks(*abs); real && paths::Clean(real->string()) != *abs) {
      workspace_forms_.push_back(paths::Clean(real->string()));
    }
  }
}

std::vector<std::string> ReadRules::Absolutes(std::string_view form) const {
  std::string f(base::TrimSpace(form));
  if (!f.empty() && f.front() == '/') return {paths::Clean(f)};
  std::vector<std::string> out;
  for (const auto& ws : workspace_forms_) {
    // With the forms /work/app and /data/app, "../k.pem" becomes /work/k.pem and /data/k.pem, so
    // both places are judged.
    std::string abs = paths::Clean(ws + "/" + f);
    if (std::find(out.begin(), out.end(), abs) == out.end()) out.push_back(std::move(abs));
  }
  return out;
}

bool ReadRules::UserAllows(std::string_view form, const std::vector<std::string>& absolutes) const {
  const PermissionStore* store = manager_ ? manager_->Store() : nullptr;
  if (!store) return false;
  auto names = [&](std::string_view target, bool outside) {
    return store->Decide(PermissionCheck{.Tool = "read_file",
                                         .Target = std::string(target),
                                         .Project = workspace_,
                                         .SessionID = "",
                                         .Outside = outside,
                                         .Guarded = true}) == kPermissionAllow;
  };
  if (!form.empty() && form.front() != '/' && names(form, false)) return true;
  for (const auto& abs : absolutes) {
    // Tested against both workspace forms: a path counted as outside can be allowed only by a rule
    // whose path is absolute.
    const bool inside = std::any_of(workspace_forms_.begin(), workspace_forms_.end(),
                                    [&](const std::string& ws) { return AtOrUnder(abs, ws); });
    if (names(abs, !inside)) return true;
  }
  return false;
}

base::Status ReadRules::CheckKept(const std::vector<std::string>& forms) const {
  for (const auto& f : forms) {
    const auto absolutes = Absolutes(f);
    // The program's own folder, wherever it lies (also inside the workspace, when that is
    // the home folder). Not refused there: the workspace's own artifact folder, which the
    // file tools place under the workspace's ".quorvane", and a workspace that itself
    // lies in the program's folder (a batch worker's worktree) is the workspace's.
    for (const auto& abs : absolutes) {
      if (!InProductFolder(abs, kept_)) continue;
      // With the home folder /home/u as workspace, /home/u/.quorvane/artifacts/a.txt passes while
      // /home/u/.quorvane/permissions.json is refused. Passing here skips only this refusal; the
      // credential test below still sees the path.
      const bool workspaces = std::any_of(workspace_forms_.begin(), workspace_forms_.end(), [&](const std::string& ws) {
        const std::string artifacts = paths::Clean(ws + "/.quorvane/artifacts");
        return base::StartsWith(abs, artifacts + "/") || (InProductFolder(ws, kept_) && AtOrUnder(abs, ws));
      });
      if (workspaces) continue;
      return base::Fail(base::Errorf(
          "refused: {} lies in quorvane's own folder, which holds its settings, keys and records; no tool reads or "
          "changes it",
          base::Quote(f)));
    }
    // Credential files, wherever they are, unless the user's own rule names them.
    for (const auto& abs : absolutes) {
      auto place = CredentialPlace(abs, kept_);
      if (!place) continue;
      // One allow settles all absolute paths of this form, but the next form needs its own: a rule
      // naming a link does not cover the credential file it leads to.
      if (UserAllows(f, absolutes)) break;
      return base::Fail(base::Errorf(
          "refused: {} is a credential file ({}); no tool reads it unless the user allows it with a rule that names "
          "it",
          base::Quote(f), *place));
    }
  }
  return base::Ok();
}

base::Status ReadRules::Check(const std::vector<std::string>& forms) const {
  if (auto st = CheckKept(forms); !st) return st;
  for (const auto& f : forms) {
    if (auto st = ignore_->CheckPath(f); !st) return base::Fail(base::Error::Wrap("quorvaneignore", st.error()));
  }
  // The kept places and the ignore file are judged by now, so they hold without a manager too.
  if (!manager_) return base::Ok();
  for (const auto& f : forms) {
    if (auto st = manager_->CheckFileAccess(f, false); !st) {
      return base::Fail(base::Error::Wrap("safeguard", st.error()));
    }
  }
  if (const PermissionStore* store = manager_->Store()) {
    for (const auto& f : forms) {
      // Only a deny ends the check; an unknown answer, when no rule applies, lets the path
      // through.
      if (store->Decide(PermissionCheck{"read_file", f, workspace_, ""}) == kPermissionDeny) {
        return base::Fail(base::Errorf("action denied by persistent permission rule: read {}", f));
      }
    }
  }
  return base::Ok();
}

std::string ReadRules::Revision() const {
  const PermissionStore* store = manager_ ? manager_->Store() : nullptr;
  // Three parts, such as 3:7:12; the id keeps two objects with equal counts apart.
  return fmt::format("{}:{}:{}", id_, ignore_->Revision(), store ? store->Revision() : 0);
}

std::shared_ptr<ReadRules> LoadReadRules(const std::filesystem::path& workspace) {
  auto store = NewPermissionStore();
  // With a null store UserAllows answers false, so credential files stay refused.
  auto manager = std::make_shared<Manager>(workspace, nullptr, store ? std::move(*store) : nullptr);
  return std::make_shared<ReadRules>(workspace, std::move(manager));
}

}  // namespace quorvane::safeguard
