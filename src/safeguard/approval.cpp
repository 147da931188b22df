/*
 * Judges whether an action of the agent may run without a question, and words the question when it
 * may not. SettingsApprove weighs the action's kind against the shared settings, and passes
 * command lines to GrantCommand, which adds the project's rules, a judgement of the text and the
 * state of the sandbox. The user's persistent rules are weighed separately in DecideByRules;
 * nothing here merges the two answers. A "don't ask again" answer goes back through AllowFromNowOn
 * into the same settings record, so later decisions see it, while a list under its own mutex
 * remembers which kinds were widened that way.
 */
#include "safeguard/approval.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "base/text.hpp"
#include "paths/paths.hpp"
#include "platform/fs.hpp"
#include "protocol/records.hpp"
#include "safeguard/command_safety.hpp"
#include "safeguard/ignore.hpp"
#include "safeguard/project_permissions.hpp"

namespace quorvane::safeguard {

ApprovalKind ActionKindOfTool(std::string_view tool) {
  if (tool == "write_file" || tool == "replace_file_content" || tool == "batch_edit") return ApprovalKind::kEdit;
  if (tool == "execute_command") return ApprovalKind::kCommand;
  if (tool == "browser_click" || tool == "browser_type") return ApprovalKind::kBrowser;
  // A name not listed above gets the kind no setting approves, so a new tool is asked about until
  // it is added here.
  return ApprovalKind::kAsk;
}

namespace {

// `p` is `entry` or lies below it.
bool AtOrBelow(std::string_view p, std::string_view entry) {
  // The test for '/' keeps out siblings that merely share the prefix: for the entry "hooks",
  // "hooks/a.sh" matches and "hooks-old" does not.
  return p == entry || (p.size() > entry.size() && base::StartsWith(p, entry) && p[entry.size()] == '/');
}

}  // namespace

bool IsGuardedPath(std::string_view relative) {
  // The path is lowered once here, so every name it is compared with must be lower case too; an
  // entry added below with a capital letter would never match.
  std::string p = base::ToLower(paths::Clean(base::TrimSpace(relative)));
  if (p.empty() || p == "." || p.front() == '/') return false;
  // The last path element, or the whole path when it has no slash: "docs/agents.md" gives
  // "agents.md".
  const std::string_view name = std::string_view(p).substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
  // At any depth: the ignore file, and the instructions the rules loader reads from
  // every folder leading to a file in play.
  if (name == base::ToLower(kIgnoreFileName) || name == "agents.md" || name == "quorvane.md") return true;
  // The root's rules, and the provider files a project may supply when the user lets it.
  if (base::OneOf(p, {".quorvane-rules.md", "config/providers.yaml", "core/config/providers.yaml",
                      "config/.env.local", "core/config/.env.local", ".env.local"})) {
    return true;
  }
  // The product's folder itself, and in it the permissions, the modes, the hooks, the
  // rules, the skills, the MCP servers and the project memory.
  const std::string dir = base::ToLower(kProjectDirName);
  if (p == dir) return true;
  if (base::StartsWith(p, dir + "/")) {
    // The slash is skipped along with the folder, so the names below are relative to it:
    // ".quorvane/hooks/a.sh" is tested as "hooks/a.sh".
    const std::string_view inside = std::string_view(p).substr(dir.size() + 1);
    const std::string permissions = base::ToLower(kPermissionsYamlName);
    if (inside == permissions || base::OneOf(inside, {"modes.yaml", "mcp.json", "memory.json", "memory.md"})) {
      return true;
    }
    for (std::string_view folder : {"hooks", "rules", "skills", "memory"}) {
      if (AtOrBelow(inside, folder)) return true;
    }
    // Other files in the folder are left to the ordinary edit and delete switches.
    return false;
  }
  // The workspace's agent folder: skills, workflows, hook scripts and the check script.
  if (p == ".agent") return true;
  for (std::string_view entry : {".agent/skills", ".agent/workflows", ".agent/hooks.json", ".agent/qc.sh"}) {
    if (AtOrBelow(p, entry)) return true;
  }
  return false;
}

bool IsGuardedOutsidePath(std::string_view absolute) {
  const std::filesystem::path product = paths::GetGlobalDir();
  if (!product.is_absolute()) return false;
  const std::string p = paths::Clean(base::TrimSpace(absolute));
  auto under = [&](const std::string& root) {
    // A root of "/" already ends in the slash; adding another would look for "//" and match
    // nothing below it.
    return p == root || base::StartsWith(p, root == "/" ? root : root + "/");
  };
  if (under(paths::Clean(product.string()))) return true;
  // The product folder may itself be reached through a link, so its resolved location is tested as
  // well as its written one. Letter case counts here, unlike in IsGuardedPath.
  auto real = platform::ResolveLinks(product);
  return real && under(paths::Clean(real->string()));
}

// A null record is replaced at once, so settings_ is never null and the methods use it unchecked.
// SetSandbox makes no such replacement, which is why sandbox_ is tested before each use.
ApprovalPolicy::ApprovalPolicy(std::shared_ptr<config::AutoApprovalHolder> settings)
    : settings_(settings ? std::move(settings) : config::NewAutoApprovalHolder()) {}

namespace {

// Every command line, or one the project's rules approve outright.
bool RulesApprove(std::string_view command, const CommandRules* rules) {
  // Null rules act as allow "*" with no denials. Any decision other than an outright approval
  // comes back false, so the caller cannot tell a denied line from one that needs asking.
  static const std::vector<std::string> kEvery{"*"};
  static const std::vector<std::string> kNone;
  return GetCommandDecision(command, rules ? rules->Allow : kEvery, rules ? rules->Deny : kNone) ==
         protocol::PermissionDecision::kAutoApprove;
}

}  // namespace

bool ApprovalPolicy::SettingsApprove(const ApprovalAction& a, const CommandRules* rules) const {
  if (a.kind == ApprovalKind::kFree) return true;
  // Free actions and workspace reads pass before the settings are read, so they run even with the
  // master switch off. The read_files switch has no say here; SwitchCoversTool is what consults
  // it.
  if (a.kind == ApprovalKind::kRead && !a.external) return true;
  // A copy, so the switches tested below all come from one state of the record even if it changes
  // meanwhile.
  const config::AutoApprovalSettings s = settings_->Get();
  if (!s.enabled) return false;
  switch (a.kind) {
    case ApprovalKind::kRead:
      return s.read_files_external;
    case ApprovalKind::kEdit:
      // The location picks one switch and does not add a second: with edit_files on and
      // edit_files_external off, an edit outside the workspace is asked, and with the two reversed
      // it is approved.
      return !a.plan_mode && !a.guarded && (a.external ? s.edit_files_external : s.edit_files);
    case ApprovalKind::kDelete:
      return !a.plan_mode && !a.guarded && (a.external ? s.delete_files_external : s.delete_files);
    case ApprovalKind::kCommand:
      // A confined grant counts as approval too. A caller that must know whether to use the
      // sandbox has to ask GrantCommand itself.
      return GrantCommand(a, rules) != CommandGrant::kNone;
    case ApprovalKind::kBrowser:
      return s.use_browser;
    case ApprovalKind::kMcp:
      return s.use_mcp;
    // Naming these kinds instead of writing a default lets a compiler that warns about unhandled
    // enumerators point here when a kind is added.
    case ApprovalKind::kFree:
    case ApprovalKind::kAsk:
      break;
  }
  return false;
}

CommandGrant ApprovalPolicy::GrantCommand(const ApprovalAction& a, const CommandRules* rules) const {
  const CommandGrant grant = GrantWithSandbox(a, rules);
  // The judgement of the text does not carry the safety alone: without the sandbox the
  // line is asked.
  if (grant == CommandGrant::kConfined && (!sandbox_ || sandbox_->Unavailable())) return CommandGrant::kNone;
  // An "every command" grant passes unchanged, whether or not the sandbox can start.
  return grant;
}

bool ApprovalPolicy::AskedForWantOfSandbox(const ApprovalAction& a, const CommandRules* rules) const {
  // This condition must stay the same as the one in GrantCommand: it is true just where that
  // method turns kConfined into kNone.
  return GrantWithSandbox(a, rules) == CommandGrant::kConfined && (!sandbox_ || sandbox_->Unavailable());
}

CommandGrant ApprovalPolicy::GrantWithSandbox(const ApprovalAction& a, const CommandRules* rules) const {
  if (a.kind != ApprovalKind::kCommand) return CommandGrant::kNone;
  const config::AutoApprovalSettings s = settings_->Get();
  if (!s.enabled) return CommandGrant::kNone;
  // Run in a folder outside the workspace: only with what reading there takes too.
  if (a.plan_mode || (a.external && !s.read_files_external)) return CommandGrant::kNone;
  // With this switch on, the project's rules settle the matter alone. If they do not approve "ls",
  // it is asked, even when execute_safe_commands is on as well.
  if (s.execute_all_commands) return RulesApprove(a.command, rules) ? CommandGrant::kAsApproved : CommandGrant::kNone;
  // These cases are ruled out before the text is judged, because the verdict on a read-only line
  // means nothing when the text does not show what will run.
  if (a.opaque || !s.execute_safe_commands || ContainsDangerousSubstitution(a.command)) return CommandGrant::kNone;
  const bool safe = a.workspace ? IsSafeCommandInWorkspace(a.command, *a.workspace) : IsSafeCommand(a.command);
  return safe ? CommandGrant::kConfined : CommandGrant::kNone;
}

// Goes by the tool's name alone. Plan mode, guarded paths and the project's command rules are not
// seen here, so a true answer does not stand in for SettingsApprove.
bool ApprovalPolicy::SwitchCoversTool(std::string_view tool) const {
  const config::AutoApprovalSettings s = settings_->Get();
  if (!s.enabled) return false;
  if (tool == "list_dir" || tool == "read_file" || tool == "codebase_search") return s.read_files;
  if (tool == "apply_diff" || tool == "write_file" || tool == "replace_file_content") return s.edit_files;
  if (tool == "browser_open" || tool == "browser_type" || tool == "browser_click") return s.use_browser;
  // The safe-command switch is not enough, since there is no command line here to judge.
  if (tool == "execute_command") return s.execute_all_commands;
  return false;
}

namespace {

// The switch "don't ask again" turns on for a kind of action, and what it covers as the
// user reads it.
struct AlwaysSwitch {
  std::string_view covers;
  // A pointer to the member, so AllowFromNowOn can set and AllowedUntilExit can read the same
  // switch from one table.
  bool config::AutoApprovalSettings::*flag;
};

// The switches for paths outside the workspace are never returned, so "don't ask again" on an
// outside edit turns on edit_files and leaves edit_files_external as it was.
std::optional<AlwaysSwitch> AlwaysSwitchOf(ApprovalKind kind) {
  using S = config::AutoApprovalSettings;
  switch (kind) {
    case ApprovalKind::kMcp:
      return AlwaysSwitch{"every MCP tool", &S::use_mcp};
    case ApprovalKind::kRead:
      return AlwaysSwitch{"reading files in the workspace", &S::read_files};
    case ApprovalKind::kEdit:
      return AlwaysSwitch{"editing files in the workspace", &S::edit_files};
    // Deletes are judged by their own switch: editing never covers them.
    case ApprovalKind::kDelete:
      return AlwaysSwitch{"deleting files in the workspace", &S::delete_files};
    case ApprovalKind::kCommand:
      return AlwaysSwitch{"every command", &S::execute_all_commands};
    case ApprovalKind::kBrowser:
      return AlwaysSwitch{"the browser", &S::use_browser};
    case ApprovalKind::kFree:
    case ApprovalKind::kAsk:
      break;
  }
  return std::nullopt;
}

// What the switches of `kinds` cover, each once, in order.
std::vector<std::string> AlwaysCovers(const std::vector<ApprovalKind>& kinds) {
  std::vector<std::string> out;
  for (ApprovalKind k : kinds) {
    auto sw = AlwaysSwitchOf(k);
    if (sw && std::find(out.begin(), out.end(), sw->covers) == out.end()) out.emplace_back(sw->covers);
  }
  return out;
}

}  // namespace

void ApprovalPolicy::AllowFromNowOn(const std::vector<ApprovalKind>& kinds) {
  settings_->Update([&](config::AutoApprovalSettings& s) {
    for (ApprovalKind k : kinds) {
      s.enabled = true;
      if (auto sw = AlwaysSwitchOf(k)) s.*(sw->flag) = true;
    }
  });
  // Copies of a policy share this list through the pointer, so it needs a lock of its own.
  std::lock_guard lock(widened_->mu);
  for (ApprovalKind k : kinds) {
    // Only kinds that have a switch are stored. AllowedUntilExit relies on this when it
    // dereferences the result of AlwaysSwitchOf without a test.
    if (AlwaysSwitchOf(k) && std::find(widened_->kinds.begin(), widened_->kinds.end(), k) == widened_->kinds.end()) {
      widened_->kinds.push_back(k);
    }
  }
}

std::vector<std::string> ApprovalPolicy::AllowedUntilExit() const {
  std::vector<ApprovalKind> kinds;
  {
    std::lock_guard lock(widened_->mu);
    kinds = widened_->kinds;
  }
  const config::AutoApprovalSettings s = settings_->Get();
  if (!s.enabled) return {};
  std::vector<ApprovalKind> holding;
  for (ApprovalKind k : kinds) {
    // A kind whose switch has since gone off is left out but stays in the list, so it shows again
    // if the switch is turned back on.
    if (s.*(AlwaysSwitchOf(k)->flag)) holding.push_back(k);
  }
  return AlwaysCovers(holding);
}

PermissionDecision ApprovalPolicy::DecideByRules(const PermissionStore* store,
                                                 const std::vector<std::vector<PermissionCheck>>& groups) {
  if (!store || groups.empty()) return kPermissionUnknown;
  bool all_allowed = true;
  for (const auto& group : groups) {
    bool allowed = false;
    for (const auto& check : group) {
      auto d = store->Decide(check);
      // A denial ends the search at once, but a group without an allowed check must not: with
      // {unknown} then {deny}, stopping at the first group would lose the denial. An empty group
      // has nothing allowed, so it yields unknown at best.
      if (d == kPermissionDeny) return kPermissionDeny;
      if (d == kPermissionAllow) allowed = true;
    }
    all_allowed = all_allowed && allowed;
  }
  return all_allowed ? kPermissionAllow : kPermissionUnknown;
}

std::string ApprovalPolicy::ActionQuestion(std::string_view mode_name, std::string_view description) {
  // The action as written, but for what would hide or reorder it (base::ShownLines):
  // every front end shows the question as it stands, never as Markdown.
  return fmt::format("Mode: {}\n\nDo you allow Quorvane to perform the following action?\n\n{}",
                     base::Shown(mode_name), base::ShownLines(description));
}

std::string ApprovalPolicy::BatchQuestion(const std::vector<std::pair<std::string, std::string>>& calls) {
  std::string question = "The agent wants to execute the following tools:\n\n";
  for (const auto& [name, description] : calls) {
    question += fmt::format("• {}\n  {}\n", base::Shown(name), base::ShownLines(description));
  }
  return question;
}

const std::vector<std::string>& ApprovalPolicy::BatchChoices() {
  static const std::vector<std::string> kChoices{"Yes", "Yes, and don't ask again for this tool", "No"};
  return kChoices;
}

std::vector<std::string> ApprovalPolicy::BatchChoices(const std::vector<ApprovalKind>& kinds) {
  // Kinds sharing a switch are named once: edit, command, edit gives "editing files in the
  // workspace, every command". The three answers keep their positions whichever text is used.
  const std::vector<std::string> covers = AlwaysCovers(kinds);
  if (covers.empty()) return BatchChoices();
  return {"Yes", fmt::format("Yes, and don't ask again for {}, until quorvane exits", base::Join(covers, ", ")),
          "No"};
}

}  // namespace quorvane::safeguard
