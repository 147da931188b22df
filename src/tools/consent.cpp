/*
 * Decides whether a tool call may go ahead, and keeps an audit trail of the decisions. Each entry
 * point turns its raw targets into the form the rules match, then tries what can settle the matter
 * without a question: an approval given at the gate, stored rules, and the settings, in that
 * order. Only when none of them decides is the user asked, either in words or, for a file edit,
 * through a proposal sent to the front end. An "always" answer can be stored as an allow rule,
 * which the rule step can find on a later call.
 */
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "paths/paths.hpp"
#include "protocol/context_values.hpp"
#include "safeguard/command_safety.hpp"
#include "tools/args.hpp"
#include "tools/builtins.hpp"
#include "tools/executor.hpp"

namespace quorvane::tools {

// One consent target in the form the rules see.
struct NativeExecutor::Target {
  std::string rule;      // what rules match and the audit records
  bool outside = false;  // a path that leads outside the workspace
  bool storable = true;  // an "always" answer may store a rule for it
  bool guarded = false;  // a file that holds the agent's own limits
  // When false, an allow rule is treated as no match, while a deny rule still refuses the action.
  bool rule_allows = true;  // a stored allow rule may approve it
  // What the settings judge it as, when not the kind of its tool.
  std::optional<safeguard::ApprovalKind> kind;
};

namespace {

// Selects how MakeTarget reads a target: for these tools it is resolved as a file path, for others
// it is kept as plain text.
bool IsPathTool(std::string_view tool) {
  return tool == "write_file" || tool == "replace_file_content" || tool == "batch_edit";
}

// Tools whose target is a command or terminal id: an id means nothing in a later run.
bool IsIdTool(std::string_view tool) {
  return tool == "send_input" || tool == "command_stop" || tool == "terminal_close";
}

constexpr std::string_view kDeny = "deny";
constexpr std::string_view kAllow = "allow";
constexpr std::string_view kGateReason = "approved at the approval gate";

// The gate's approval of the call when it stands for the consent of `tool` too: a rule,
// the settings, or an answer that asked not to be asked again. A plain "Yes" lets the
// call through the gate only; the action itself is still put to the user before it is
// done. A record of another tool (terminal_close asks as command_stop) approves nothing.
std::optional<GateApproval> StandingGateApproval(const PreparedCall* call, std::string_view tool) {
  // A missing call, an approval given for another tool and a call with no approval all come out
  // the same: the gate has said nothing about this action.
  if (!call || call->tool != tool || !call->approval) return std::nullopt;
  if (*call->approval == GateApproval::kUserOnce) return std::nullopt;
  return call->approval;
}

}  // namespace

// Maps a gate approval to the source written in the audit. A confined approval is recorded as an
// auto approval, since both come from the settings; the final return covers a value outside the
// enumerators.
std::string_view GateApprovalSource(GateApproval how) {
  switch (how) {
    case GateApproval::kPermissionRule:
      return kSourceRule;
    case GateApproval::kAutoApproval:
    case GateApproval::kConfined:
      return kSourceAutoApproval;
    case GateApproval::kUserOnce:
      return kSourceUserOnce;
    case GateApproval::kUserAlways:
      return kSourceUserAlways;
  }
  return kSourceAutoApproval;
}

std::string NativeExecutor::Workspace() const { return deps_.host ? deps_.host->GetCWD() : std::string(); }

base::Result<ResolvedPath> NativeExecutor::ResolvePath(std::string_view path) const {
  return ResolveWorkspacePath(Workspace(), path);
}

bool NativeExecutor::IsExternalPath(std::string_view path) const { return IsOutsideWorkspace(Workspace(), path); }

// For a path tool the result depends on how the path resolves: unresolvable and outside paths are
// marked outside and never storable, and a path inside the workspace is matched by its relative
// form. Other tools keep their target text unchanged.
NativeExecutor::Target NativeExecutor::MakeTarget(std::string_view tool, std::string_view target) const {
  Target t;
  if (IsPathTool(tool)) {
    auto r = ResolvePath(target);
    if (!r) {
      // Unresolvable (a link loop, an unreadable folder): judged as outside, never stored.
      std::string ws = Workspace();
      // An absolute target is cleaned as it stands and a relative one is joined to the workspace
      // first: with workspace "/w", "a/b" is cleaned as "/w/a/b". The empty check must come first,
      // because front() on an empty view is undefined.
      t.rule = !target.empty() && target.front() == '/' ? paths::Clean(target)
                                                         : paths::Clean(ws + "/" + std::string(target));
      t.outside = true;
      t.storable = false;
    } else if (r->outside) {
      // Rules see the resolved location, not the spelling the tool passed, so two spellings that
      // resolve to the same place are judged alike.
      t.rule = r->real;
      t.outside = true;
      t.storable = false;
      t.guarded = safeguard::IsGuardedOutsidePath(r->real);
    } else {
      t.rule = r->relative;
      // Stored text acts as a pattern, so a file name that contains pattern characters could later
      // match other files; such a path gets no stored rule.
      t.storable = !HasPatternChars(r->relative);
      t.guarded = safeguard::IsGuardedPath(r->relative);
    }
    return t;
  }
  t.rule = std::string(target);
  if (IsIdTool(tool)) {
    t.storable = false;
  } else if (tool != "execute_command") {
    // Command lines are matched literally; any other stored text acts as a pattern.
    t.storable = !HasPatternChars(target);
  }
  return t;
}

// Folds all targets into one action for the settings to judge. The external and guarded flags only
// ever turn on, so one outside path among ten makes the whole batch external. The confined output
// is written only for commands, so callers must set it beforehand; DecideUnasked clears it first.
bool NativeExecutor::AutoApproves(std::string_view tool, const std::vector<Target>& targets,
                                  std::string_view command, bool* confined) const {
  const safeguard::ApprovalPolicy* policy = deps_.safeguard ? deps_.safeguard->Approval() : nullptr;
  // Without a policy nothing is approved by settings. Passing this check also proves that
  // deps_.safeguard is set, which the dereference further down relies on.
  if (!policy) return false;
  safeguard::ApprovalAction action{.kind = safeguard::ActionKindOfTool(tool), .command = command, .workspace = this};
  for (const auto& t : targets) {
    if (t.kind) action.kind = *t.kind;
    action.external = action.external || t.outside;
    action.guarded = action.guarded || t.guarded;
  }
  const auto& permissions = deps_.safeguard->Permissions();
  const safeguard::CommandRules* rules = permissions ? &permissions->Commands : nullptr;
  if (action.kind == safeguard::ApprovalKind::kCommand) {
    // A command can be granted in more than one way, and any grant other than kNone approves it.
    // The confined output tells the caller which way it was.
    const auto grant = policy->GrantCommand(action, rules);
    if (confined) *confined = grant == safeguard::CommandGrant::kConfined;
    return grant != safeguard::CommandGrant::kNone;
  }
  return policy->SettingsApprove(action, rules);
}

// Tells whether a command needs a question only because the sandbox is unavailable. DecideUnasked
// uses it to let a single "Yes" at the gate count for the action too. An empty command, as batches
// and edits pass, or a target judged as another kind gives false.
bool NativeExecutor::AskedForWantOfSandbox(std::string_view tool, const std::vector<Target>& targets,
                                           std::string_view command) const {
  const safeguard::ApprovalPolicy* policy = deps_.safeguard ? deps_.safeguard->Approval() : nullptr;
  if (!policy || command.empty() || safeguard::ActionKindOfTool(tool) != safeguard::ApprovalKind::kCommand) return false;
  safeguard::ApprovalAction action{.kind = safeguard::ApprovalKind::kCommand, .command = command, .workspace = this};
  for (const auto& t : targets) {
    if (t.kind && *t.kind != safeguard::ApprovalKind::kCommand) return false;
    action.external = action.external || t.outside;
  }
  const auto& permissions = deps_.safeguard->Permissions();
  return policy->AskedForWantOfSandbox(action, permissions ? &permissions->Commands : nullptr);
}

// Asks the settings alone: stored rules are not consulted, nothing is audited and the user is not
// asked. A true result is therefore not a full consent decision.
bool NativeExecutor::CanAutoApproveAction(std::string_view tool, std::string_view target) const {
  return AutoApproves(tool, {MakeTarget(tool, target)}, target);
}

void NativeExecutor::AuditPermissionDecision(const base::Context& ctx, std::string_view tool,
                                             std::string_view target, std::string_view decision,
                                             std::string_view source, std::string_view reason) {
  // With no store the decision still stands and simply goes unrecorded. A failed append does not
  // change the decision either.
  if (!deps_.safeguard || !deps_.safeguard->Store()) return;
  safeguard::PermissionAuditEntry e;
  e.Tool = std::string(tool);
  e.Target = std::string(target);
  e.Project = Workspace();
  e.SessionID = SessionIDOrDefault(ctx);
  e.Decision = std::string(decision);
  e.Source = std::string(source);
  e.Reason = std::string(reason);
  base::log::Dropped(deps_.safeguard->Store()->AppendAudit(std::move(e)), "permission audit");
}

// Builds one group with a single check for each target and hands all groups over together, so a
// batch gets one decision. With no safeguard the result is unknown, which leaves the matter to the
// later steps.
safeguard::PermissionDecision NativeExecutor::DecideRules(const base::Context& ctx, std::string_view tool,
                                                         const std::vector<Target>& targets) const {
  if (!deps_.safeguard) return safeguard::kPermissionUnknown;
  const std::string ws = deps_.safeguard->PermissionsProject().string();
  const std::string session = SessionIDOrDefault(ctx);
  std::vector<std::vector<safeguard::PermissionCheck>> groups;
  for (const auto& t : targets) groups.push_back({{std::string(tool), t.rule, ws, session, t.outside, t.guarded}});
  return safeguard::ApprovalPolicy::DecideByRules(deps_.safeguard->Store(), groups);
}

// Puts the question through live mode when it is enabled, otherwise through the host. A failed
// remote question is reported and returned as an error; it does not fall back to the host.
base::Result<std::string> NativeExecutor::Ask(const base::Context& ctx, const std::string& question) {
  base::Result<std::string> answer;
  // Loaded once, so the object that is checked is also the one that is asked.
  auto live = livemode_.load();
  if (live && live->IsEnabled()) {
    answer = live->AskUserRemote(ctx, question);
    if (!answer) host::ReportUnasked(ctx, question, answer.error());
  } else if (deps_.host) {
    answer = deps_.host->AskUser(ctx, SessionIDOrDefault(ctx), question);
  } else {
    answer = base::Fail("no host to ask the user");
  }
  if (!answer) return base::Fail(base::Error::Wrap("failed to get user consent", answer.error()));
  return answer;
}

// Stores a project-wide allow rule for each storable target and skips the rest: an "always" for
// three paths, one of them outside the workspace, leaves two rules. A rule that cannot be saved is
// only logged, because the user's yes to the present action still holds.
void NativeExecutor::Remember(const base::Context& /*ctx*/, std::string_view tool,
                              const std::vector<Target>& targets) {
  if (!deps_.safeguard || !deps_.safeguard->Store()) return;
  for (const auto& t : targets) {
    if (!t.storable) continue;
    safeguard::PermissionRule rule;
    rule.Tool = std::string(tool);
    rule.Path = t.rule;
    rule.Action = std::string(kAllow);
    rule.Scope = std::string(safeguard::kScopeProject);
    rule.Project = deps_.safeguard->PermissionsProject().string();
    if (auto st = deps_.safeguard->Store()->AddRule(std::move(rule)); !st) {
      base::log::Warnf("failed to save permission: {}", st.error().message());
    }
  }
}

// Tries to settle the action without a question. An empty result means the user must be asked, Ok
// means approved and an error means refused; each settled outcome writes its own audit entry. With
// user_only set, the settings cannot approve, whether here or at the gate, but an allow rule still
// can unless a target forbids it.
std::optional<base::Status> NativeExecutor::DecideUnasked(const base::Context& ctx, std::string_view tool,
                                                          const std::vector<Target>& targets,
                                                          std::string_view audit_target, std::string_view description,
                                                          std::string_view command, bool user_only,
                                                          const PreparedCall* call, bool* confined) {
  // Cleared up front, so that a path which never writes it cannot leave the caller with an old
  // value.
  if (confined) *confined = false;
  // The user said yes at the gate to a line asked only because the sandbox cannot start:
  // that answer stands for the line, which is not asked twice.
  if (call && call->tool == tool && call->approval == GateApproval::kUserOnce && !user_only &&
      AskedForWantOfSandbox(tool, targets, command)) {
    AuditPermissionDecision(ctx, tool, audit_target, kAllow, kSourceUserOnce, kGateReason);
    return base::Ok();
  }
  const auto gate = StandingGateApproval(call, tool);
  // Both of these gate approvals come from the settings. For a user_only action they are passed
  // over and the rules are tried next, while a gate approval by rule or by an "always" answer
  // still counts.
  const bool gate_by_settings = gate && (*gate == GateApproval::kAutoApproval || *gate == GateApproval::kConfined);
  if (gate && (!user_only || !gate_by_settings)) {
    if (confined) *confined = *gate == GateApproval::kConfined;
    AuditPermissionDecision(ctx, tool, audit_target, kAllow, GateApprovalSource(*gate), kGateReason);
    return base::Ok();
  }
  switch (DecideRules(ctx, tool, targets)) {
    case safeguard::kPermissionDeny:
      AuditPermissionDecision(ctx, tool, audit_target, kDeny, kSourceRule, "matched deny rule");
      return base::Fail(base::Errorf("action denied by persistent permission rule: {}", description));
    case safeguard::kPermissionAllow:
      // One target that may not be approved by rule is enough to set the allow aside for the whole
      // call. The break leaves the switch, so the settings and then the user come next.
      if (std::any_of(targets.begin(), targets.end(), [](const Target& t) { return !t.rule_allows; })) break;
      AuditPermissionDecision(ctx, tool, audit_target, kAllow, kSourceRule, "");
      return base::Ok();
    case safeguard::kPermissionUnknown:
      break;
  }
  if (!user_only && AutoApproves(tool, targets, command, confined)) {
    AuditPermissionDecision(ctx, tool, audit_target, kAllow, kSourceAutoApproval, "");
    return base::Ok();
  }
  return std::nullopt;
}

// The common path behind the consent entry points: settle without asking if possible, otherwise
// ask, then audit the answer. A batch is put as one question and answered as a whole.
base::Status NativeExecutor::Consent(const base::Context& ctx, std::string_view tool,
                                     const std::vector<Target>& targets, std::string_view audit_target,
                                     std::string_view description, bool batch, bool user_only,
                                     const PreparedCall* call, bool* confined) {
  // A batch has no single command line, so it passes an empty one. The emptiness test also keeps
  // front() from being called on an empty list.
  const std::string_view command = batch || targets.empty() ? std::string_view() : targets.front().rule;
  if (auto decided = DecideUnasked(ctx, tool, targets, audit_target, description, command, user_only, call, confined)) {
    return *decided;
  }
  std::string mode = modes::ModeOf(ctx).Name;
  std::string question = safeguard::ApprovalPolicy::ActionQuestion(mode, description);
  const safeguard::ApprovalPolicy* policy = deps_.safeguard ? deps_.safeguard->Approval() : nullptr;
  if (policy) {
    // Taken only after the unasked decision has come back empty, so the notice is not used up on a
    // call that shows no question.
    if (std::string notice = policy->TakeSandboxNotice(SessionIDOrDefault(ctx)); !notice.empty()) {
      question = notice + "\n\n" + question;
    }
  }
  auto answer = Ask(ctx, question);
  // A question that could not be put is an error rather than a refusal, so no decision is audited.
  if (!answer) return base::Fail(answer.error());
  switch (ParseConsentAnswer(*answer)) {
    case ConsentAnswer::kOnce:
      AuditPermissionDecision(ctx, tool, audit_target, kAllow, kSourceUserOnce, "");
      return base::Ok();
    case ConsentAnswer::kAlways:
      // An id has no use in a later run, so "always" counts here as a single yes: no rule is
      // stored and the audit says once.
      if (IsIdTool(tool)) {
        AuditPermissionDecision(ctx, tool, audit_target, kAllow, kSourceUserOnce, "");
        return base::Ok();
      }
      Remember(ctx, tool, targets);
      AuditPermissionDecision(ctx, tool, audit_target, kAllow, kSourceUserAlways, "");
      return base::Ok();
    case ConsentAnswer::kRefuse:
      break;
  }
  // The user's own words become the audit reason, trimmed and in lower case: " No " is kept as
  // "no".
  AuditPermissionDecision(ctx, tool, audit_target, kDeny, kSourceUser, base::ToLower(base::TrimSpace(*answer)));
  return base::Fail("action was rejected by user");
}

// Consent for one target. The audit records the form the rules matched, not the text the tool
// passed.
base::Status NativeExecutor::EnsureConsent(const base::Context& ctx, std::string_view tool, std::string_view target,
                                           std::string_view description, const PreparedCall* call) {
  std::vector<Target> targets{MakeTarget(tool, target)};
  std::string audit = targets.front().rule;
  return Consent(ctx, tool, targets, audit, description, false, false, call);
}

// Asks for a read outside the workspace. The kind override makes the settings judge it as a read,
// whatever the tool is, while stored rules are still matched under the tool's own name.
base::Status NativeExecutor::OutsideReadConsent(const base::Context& ctx, std::string_view tool,
                                                std::string_view target, std::string_view description) {
  std::vector<Target> targets{MakeTarget(tool, target)};
  targets.front().kind = safeguard::ApprovalKind::kRead;
  targets.front().outside = true;
  std::string audit = targets.front().rule;
  // No standing approval of the call stands for it: the gate approved the tool's own action.
  return Consent(ctx, tool, targets, audit, description, false, false, nullptr);
}

// Only the user's answer can approve here. Dropping the call shuts out gate approvals, user_only
// shuts out the settings, and rule_allows shuts out allow rules; a deny rule can still refuse
// before any question. Since the target is not storable, an "always" answer leaves no rule behind.
base::Status NativeExecutor::UsersOwnConsent(const base::Context& ctx, std::string_view tool, std::string_view target,
                                             std::string_view description) {
  std::vector<Target> targets{MakeTarget(tool, target)};
  targets.front().storable = false;
  targets.front().rule_allows = false;
  std::string audit = targets.front().rule;
  return Consent(ctx, tool, targets, audit, description, false, /*user_only=*/true, nullptr);
}

// Runs the safeguard's check on the command before any consent step, so a refused command fails
// without a question. The check reads the command, while rules and audit use the target.
base::Status NativeExecutor::CommandConsent(const base::Context& ctx, std::string_view tool, std::string_view target,
                                            std::string_view command, std::string_view description, bool other_folder,
                                            const PreparedCall* call, bool* confined) {
  bool user_only = false;
  // A permissions file that cannot be loaded refuses every command until it is fixed.
  if (deps_.safeguard) {
    if (auto st = deps_.safeguard->CheckCommand(command); !st) {
      // This one error is not a refusal: it means the command may run if the user agrees, so it
      // turns into user_only. Any other error ends the call here.
      if (!st.error().Is(safeguard::kNeedsUserApproval)) return base::Fail(base::Error::Wrap("safeguard", st.error()));
      user_only = true;
    }
  }
  std::vector<Target> targets{MakeTarget(tool, target)};
  // A command meant for another folder can neither be approved by an allow rule nor leave one
  // behind. The settings or a standing gate approval may still let it through.
  if (other_folder) {
    targets.front().storable = false;
    targets.front().rule_allows = false;
  }
  std::string audit = targets.front().rule;
  return Consent(ctx, tool, targets, audit, description, false, user_only, call, confined);
}

// Asks once for all the files and audits them under one shared label instead of path by path. Each
// path still becomes its own target, so rules see them all.
base::Status NativeExecutor::EnsureBatchConsent(const base::Context& ctx, std::string_view tool,
                                                const std::vector<std::string>& paths, std::string_view description,
                                                const PreparedCall* call) {
  std::vector<Target> targets;
  targets.reserve(paths.size());
  for (const auto& p : paths) targets.push_back(MakeTarget(tool, p));
  return Consent(ctx, tool, targets, kMultipleFiles, description, true, false, call);
}

base::Result<bool> NativeExecutor::ReviewProposedEdit(const base::Context& ctx, std::string_view tool,
                                                      std::string_view path, std::string_view description,
                                                      std::string_view original_content, std::string_view new_content,
                                                      const PreparedCall* call) {
  // The lambda captures by reference, which holds because the contents are read before this call
  // returns. The two strings are copied only if a proposal is really built.
  return ReviewProposedEdit(
      ctx, tool, path, description,
      [&]() -> base::Result<host::EditContents> {
        return host::EditContents{std::string(original_content), std::string(new_content)};
      },
      call);
}

// Gets consent for an edit, by showing it to the front end where possible. True means the front
// end reported that it has applied the edit; false means consent was given but no such report was
// made. A refusal is an error, so callers must not read false as a no.
base::Result<bool> NativeExecutor::ReviewProposedEdit(const base::Context& ctx, std::string_view tool,
                                                      std::string_view path, std::string_view description,
                                                      const host::EditContentsSource& contents,
                                                      const PreparedCall* call) {
  std::vector<Target> targets{MakeTarget(tool, path)};
  const std::string audit = targets.front().rule;
  if (auto decided = DecideUnasked(ctx, tool, targets, audit, description, {}, false, call)) {
    // Two layers are checked: the optional says that a decision was made, and the status inside
    // says whether it was a refusal.
    if (!*decided) return base::Fail(decided->error());
    return false;
  }
  auto live = livemode_.load();
  // Live mode gets a plain question instead of a proposal, and the contents are never produced.
  if (live && live->IsEnabled()) {
    if (auto st = EnsureConsent(ctx, tool, path, description, call); !st) return base::Fail(st.error());
    return false;
  }

  // Called only once a proposal is needed, so an edit that is settled earlier does not pay for
  // building both texts.
  auto edit = contents();
  if (!edit) return base::Fail(edit.error());
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  base::Json proposal = base::Json::object();
  proposal["proposal_id"] = fmt::format("edit-{}", ns);
  // Delegated work proposes to the front end that started it, under its session.
  proposal["session_id"] = protocol::QuestionSessionID(ctx, SessionIDOrDefault(ctx));
  proposal["tool"] = std::string(tool);
  proposal["path"] = std::string(path);
  proposal["description"] = std::string(description);
  proposal["original_content"] = std::move(edit->original);
  proposal["new_content"] = std::move(edit->updated);

  // A missing host is turned into a failed reply, so it takes the same fallback as a request that
  // could not be delivered.
  auto reply = deps_.host ? deps_.host->SendRequest(ctx, "propose_edit", proposal)
                          : base::Result<base::RawJson>(base::Fail("no host to send the proposal to"));
  if (!reply) {
    // A run that was cancelled is not asked again.
    if (auto err = ctx.Err()) return base::Fail(base::Error::Wrap("failed to get user consent", *err));
    // A failed proposal falls back to the plain question, and a yes there returns false because no
    // front end has applied anything.
    if (auto st = EnsureConsent(ctx, tool, path, description, call); !st) return base::Fail(st.error());
    return false;
  }

  std::string answer_decision, reason;
  bool applied = false;
  auto parsed = base::json::Parse(reply->text);
  // A reply that arrives but cannot be read is an error and does not lead to a second question,
  // unlike a request that failed.
  if (!parsed) return base::Fail(base::Error::Wrap("failed to parse proposed edit response", parsed.error()));
  if (auto st = DecodeArgs(*parsed, {{"decision", &answer_decision}, {"applied", &applied}, {"reason", &reason}});
      !st) {
    return base::Fail(base::Error::Wrap("failed to parse proposed edit response", st.error()));
  }
  // Letter case is ignored, so "Accepted" passes. Any other decision, an empty one included, is
  // handled as a refusal.
  if (base::EqualFold(answer_decision, "accepted")) {
    AuditPermissionDecision(ctx, tool, audit, kAllow, kSourceInlineReview, "");
    return applied;
  }
  // The audit prefers the stated reason and falls back to the decision word. A reason such as
  // "wrong file" also reaches the caller in the error; without one the caller gets the general
  // rejection message.
  AuditPermissionDecision(ctx, tool, audit, kDeny, kSourceInlineReview, reason.empty() ? answer_decision : reason);
  if (!reason.empty()) return base::Fail(base::Errorf("action was not applied: {}", reason));
  return base::Fail("action was rejected by user");
}

}  // namespace quorvane::tools
