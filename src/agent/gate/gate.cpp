/*
 * Decides whether a batch of tool calls runs, is refused or needs the user's yes. DecideBatch
 * parses the calls, turns away what ValidateToolUse or a persistent deny rule forbids, asks
 * AutoApproval about each call that is left, and puts the batch to the user only if some call
 * stays unapproved. The outcome covers the whole batch, so one refused call holds back the others.
 * The methods are const, but the budget, the approval policy and the audit store behind the
 * options do change, so judging a call can have lasting effects.
 */
#include "agent/gate/gate.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "protocol/redact.hpp"
#include "safeguard/command_safety.hpp"

namespace quorvane::agent::gate {
namespace {

// A missing session is treated as the empty id, under which the budget keeps one common window.
// The string is static because the function returns a reference, which must stay valid after the
// call.
const std::string& SessionID(const GateSession* s) {
  static const std::string kNone;
  return s ? s->id : kNone;
}

bool IsBatchWorker(const GateSession* s) { return s && !s->worker.BatchWorkerID.empty(); }

// What a call of the category is to the approval policy: its row's kind when the row
// describes it (never for a call that goes to an MCP server, whatever its name).
safeguard::ApprovalKind ApprovalKindOf(ToolCategory category, std::string_view tool) {
  return tools::ApprovalKindOf(category, tools::FindToolTraits(tool));
}

protocol::ToolResultBlock ErrorResult(const ToolCall& call, std::string text) {
  protocol::ToolResultBlock r;
  // The id ties the result to the call it answers, so it must be the call's own.
  r.ToolUseID = call.id;
  r.Content = std::move(text);
  r.IsError = true;
  return r;
}

protocol::Message ResultsMessage(std::vector<protocol::ToolResultBlock> results) {
  protocol::Message m;
  m.ID = base::NewUUID();
  m.Role = "user";
  m.ToolResults = std::move(results);
  return m;
}

}  // namespace

namespace {

// The tool is named by the "always" group or by one of the mode's own groups.
bool ListedForMode(std::string_view tool, const modes::Mode& mode) {
  for (const auto& [group, tools] : modes::ToolGroupTable()) {
    bool mine = group == "always" || std::find(mode.ToolGroups.begin(), mode.ToolGroups.end(), group) !=
                                         mode.ToolGroups.end();
    if (mine && std::find(tools.begin(), tools.end(), tool) != tools.end()) return true;
  }
  return false;
}

}  // namespace

// Admits a tool in three steps: by its name in a group list, by the "mcp" catch-all, then by its
// category. A mode with only the "read" group thus refuses an unlisted tool of category kWrite but
// admits one of kRead.
bool ModeAllowsTool(std::string_view tool, ToolCategory category, const modes::Mode& mode) {
  if (ListedForMode(tool, mode)) return true;
  // The "mcp" group's catch-all admits what the group lists leave unnamed; that must
  // not let a file-changing or command tool into a mode without "edit" or "command".
  if (modes::IsToolAllowed(tool, mode) && category == ToolCategory::kMcp) return true;
  for (const auto& group : mode.ToolGroups) {
    bool admits = false;
    if (group == "read") {
      // Meta tools come with "read"; a mode without that group gets them only when a group list
      // names them.
      admits = category == ToolCategory::kRead || category == ToolCategory::kMeta;
    } else if (group == "edit") {
      admits = category == ToolCategory::kWrite;
    } else if (group == "command") {
      admits = category == ToolCategory::kExecute;
    } else if (group == "browser") {
      admits = category == ToolCategory::kBrowser;
    } else if (group == "mcp") {
      admits = category == ToolCategory::kMcp;
    }
    if (admits) return true;
  }
  return false;
}

// Goes by exact name alone, not by category, so a kWrite tool that is not on this list gives
// false.
bool IsWriteTool(std::string_view tool) {
  static constexpr std::string_view kWriteTools[] = {"write_to_file", "write_file",       "replace_file_content",
                                                     "apply_diff",    "delete_file",      "create_directory",
                                                     "replace_in_file", "insert_code_block"};
  return std::find(std::begin(kWriteTools), std::end(kWriteTools), tool) != std::end(kWriteTools);
}

bool IsReadOnlyCommand(std::string_view command) {
  static constexpr std::string_view kReadMarkers[] = {
      "grep",       "rg ",        "fd ",      "find ",      "ls ",         "pwd",        "cat ",    "head ",
      "tail ",      "du ",        "df ",      "stat ",      "jobs",        "git status", "git diff", "git log",
      "git show",   "git branch", "cargo check", "cargo test", "go test",  "npm test",   "pytest",
      "python -m unittest"};
  static constexpr std::string_view kWriteMarkers[] = {">",      ">>",    "| tee", "rm ",        "mv ",    "cp ", "chmod",
                                                       "chown",  "mkdir", "touch", "npm install", "go mod", "pip install"};
  std::string lower = base::ToLower(command);
  auto has = [&](std::string_view m) { return base::Contains(lower, m); };
  // Write markers are tested first and win: "cat a.txt > b.txt" contains "cat " but also ">", so
  // it is not read-only. A command with no marker of either kind is not read-only either.
  if (std::any_of(std::begin(kWriteMarkers), std::end(kWriteMarkers), has)) return false;
  return std::any_of(std::begin(kReadMarkers), std::end(kReadMarkers), has);
}

// Maps a free-form name to one of four modes by substring, and the first match wins: "build-test"
// becomes "execution", since "build" is tested before "test". An empty or unknown name becomes
// "code".
std::string NormalizeModeName(std::string_view name) {
  std::string n = base::ToLower(name);
  if (base::Contains(n, "plan")) return "planning";
  if (base::Contains(n, "exec") || base::Contains(n, "implement") || base::Contains(n, "build")) return "execution";
  if (base::Contains(n, "verify") || base::Contains(n, "test") || base::Contains(n, "check")) return "verification";
  return "code";
}

Gate::Gate(GateOptions options) : o_(std::move(options)) {}

ToolCategory Gate::Category(std::string_view tool) const { return CategoryOf(o_.category_of, tool); }

// Both conditions are needed: the call goes to a server, and its name is also that of a built-in.
// A server tool with a name of its own is described in the ordinary way.
bool Gate::SentToServer(std::string_view tool) const {
  return Category(tool) == ToolCategory::kMcp && tools::FindToolTraits(tool);
}

std::string DescribeServerCall(std::string_view tool, std::string_view arguments) {
  return fmt::format("MCP server tool `{}` {}", tool, protocol::RedactToolArguments(arguments));
}

std::string Gate::Describe(const ToolCall& call) const {
  // A server's tool that bears a built-in's name is named for what it is.
  if (SentToServer(call.name)) return DescribeServerCall(call.name, call.arguments);
  std::string text = o_.describe ? o_.describe(call)
                     : call.arguments.empty()
                         ? call.name
                         : call.name + " " + protocol::RedactToolArguments(call.arguments);
  // A folder outside the workspace is named whole, as it resolves.
  const std::string folder = ParseCall(Category(call.name), call.name, call.arguments).folder;
  if (!folder.empty() && FolderOf(folder) == Folder::kOutside) {
    // When several outside forms come back, the last one is shown; with none, the folder appears
    // as the call wrote it.
    PathForms forms = RootForms(o_.resolve, o_.workspace, folder);
    text += fmt::format("\nThe folder is outside the workspace: {}", forms.outside.empty() ? folder : forms.outside.back());
  }
  return text;
}

// Without a budget nothing is limited. This only asks; Record has to follow once the approval is
// really given.
bool Gate::BudgetAllows(const GateSession* session) const {
  return !o_.budget || o_.budget->Allows(SessionID(session));
}

void Gate::Record(const GateSession* session) const {
  if (o_.budget) o_.budget->Record(SessionID(session));
}

// Checks what is forbidden whatever the user might answer, and returns at the first failure, so
// the order decides which reason is shown. Without a session the sub-agent, batch worker, skill
// and mode checks are skipped, while the plan mode ones still apply.
base::Status Gate::ValidateToolUse(const GateSession* session, std::string_view tool, std::string_view arguments,
                                   bool plan_mode) const {
  ToolCategory category = Category(tool);
  if (session && session->via == "subtask" && (tool == "start_subtask" || tool == "subagent" || tool == "start_swarm")) {
    return base::Fail(base::Errorf("⚠️ Action denied: Tool '{}' is not available to sub-agents.", tool));
  }
  if (IsBatchWorker(session)) {
    // Passing the worker's own check is not the end: the skill, plan mode and mode checks below
    // still apply to it.
    if (auto st = ValidateBatchWorkerTool(session->worker, tool, arguments, category, o_.resolve); !st) return st;
  }
  if (session && o_.skill_scope) {
    // The scope gives back a value only when it refuses the tool; an empty answer lets the call go
    // on to the next check.
    if (auto refusal = o_.skill_scope(session->id, tool)) {
      return base::Fail(base::Errorf("⚠️ Action denied: Tool '{}' is outside active skill '{}' allowed tools: {}.",
                                     tool, refusal->skill, base::Join(refusal->allowed_tools, ", ")));
    }
  }
  if (plan_mode && category == ToolCategory::kWrite) {
    return base::Fail(base::Errorf(
        "⚠️ Action denied: Tool '{}' is forbidden in PLAN MODE. Please switch to Act Mode or complete your planning "
        "phase.",
        tool));
  }
  if (plan_mode && category == ToolCategory::kExecute) {
    return base::Fail(
        base::Errorf("⚠️ Action denied: Tool '{}' is forbidden in PLAN MODE. Shell commands require Act Mode.", tool));
  }
  if (session && session->mode && !ModeAllowsTool(tool, category, *session->mode)) {
    return base::Fail(
        base::Errorf("⚠️ Action denied: Tool '{}' is not allowed in {} mode.", tool, session->mode->Slug));
  }
  return base::Ok();
}

// Gives the texts that permission rules are matched against: paths for reads and writes, the
// command for an execute call, one chosen argument for browser and MCP calls. `parsed` may be
// null, as when Audit calls this, and the arguments are then parsed here. An empty list means the
// call names no target, which PermissionCheckGroups and Audit turn into "*".
std::vector<std::string> Gate::PermissionTargets(ToolCategory category, const ToolCall& call,
                                                 const tools::CallTargets* parsed) {
  auto one = [](std::string t) {
    std::vector<std::string> v;
    if (!t.empty()) v.push_back(std::move(t));
    return v;
  };
  switch (category) {
    case ToolCategory::kMcp: {
      // An MCP call without a usable argument of these names is matched by its tool name, so it
      // never ends up without a target unless that name is empty too.
      std::string t = FirstStringArgument(call.arguments, {"name", "tool", "server", "uri"});
      return one(t.empty() ? call.name : t);
    }
    case ToolCategory::kRead:
    case ToolCategory::kWrite: return parsed ? parsed->paths : AffectedFiles(call.arguments);
    case ToolCategory::kBrowser: return one(FirstStringArgument(call.arguments, {"url", "URL", "selector", "text"}));
    case ToolCategory::kExecute:
      // What the tool runs, never another argument beside it.
      return one(std::string(base::TrimSpace(parsed ? parsed->runs : ParseCall(category, call.name, call.arguments).runs)));
    case ToolCategory::kMeta: return {};
  }
  return {};
}

// Builds one group of checks for each target. Reading "a.txt" and "b.txt" gives two groups of one
// check; an MCP call of a tool named "search" gives one group of two, the same target under
// "search" and under "mcp", so that a rule written for "mcp" can match it as well.
std::vector<std::vector<safeguard::PermissionCheck>> Gate::PermissionCheckGroups(const GateSession* session,
                                                                                 ToolCategory category,
                                                                                 const ToolCall& call,
                                                                                 const tools::CallTargets* parsed) const {
  auto targets = PermissionTargets(category, call, parsed);
  const bool files = category == ToolCategory::kRead || category == ToolCategory::kWrite;
  if (targets.empty()) targets.push_back("*");
  std::vector<std::vector<safeguard::PermissionCheck>> groups;
  for (auto& target : targets) {
    std::vector<safeguard::PermissionCheck> group;
    // The rules may belong to another project than the workspace, and then that project is named
    // here. Paths are still judged against the workspace below.
    safeguard::PermissionCheck check{call.name, target, o_.rules_project.empty() ? o_.workspace : o_.rules_project,
                                     SessionID(session)};
    // The "*" that stands for a missing target is not a path, so it must not be resolved as one.
    if (files && target != "*") {
      check.Outside = !PathContained(o_.resolve, o_.workspace, {}, target);
      check.Guarded = category == ToolCategory::kWrite && TargetsGuarded({target});
    }
    // Copied rather than moved, because the lines below rename the same check and add it once
    // more.
    group.push_back(check);
    if (category == ToolCategory::kMcp && call.name != "mcp") {
      check.Tool = "mcp";
      group.push_back(std::move(check));
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

safeguard::PermissionDecision Gate::PersistentDecision(const GateSession* session, ToolCategory category,
                                                       const ToolCall& call, const tools::CallTargets* parsed) const {
  return safeguard::ApprovalPolicy::DecideByRules(o_.store, PermissionCheckGroups(session, category, call, parsed));
}

bool Gate::TargetsExternal(std::string_view arguments) const { return TargetsExternal(AffectedFiles(arguments)); }

// One path outside the workspace is enough to make the whole call external; an empty list gives
// false.
bool Gate::TargetsExternal(const std::vector<std::string>& files) const {
  return std::any_of(files.begin(), files.end(),
                     [&](const std::string& f) { return !PathContained(o_.resolve, o_.workspace, {}, f); });
}

// Each path is tested in all the forms RootForms returns, the inside and the outside ones by their
// own predicate. A single guarded form of a single path marks the whole call.
bool Gate::TargetsGuarded(const std::vector<std::string>& files) const {
  for (const auto& f : files) {
    PathForms forms = RootForms(o_.resolve, o_.workspace, f);
    if (std::any_of(forms.inside.begin(), forms.inside.end(), safeguard::IsGuardedPath) ||
        std::any_of(forms.outside.begin(), forms.outside.end(), safeguard::IsGuardedOutsidePath)) {
      return true;
    }
  }
  return false;
}

// Tells the workspace root from a folder below it and from one outside. An empty folder means the
// call named none and counts as the root. So does a folder whose forms are all "."; a contained
// folder such as "src" is kInside.
Gate::Folder Gate::FolderOf(const std::string& folder) const {
  if (folder.empty()) return Folder::kWorkspace;
  if (!PathContained(o_.resolve, o_.workspace, {}, folder)) return Folder::kOutside;
  PathForms forms = RootForms(o_.resolve, o_.workspace, folder);
  // The test for an empty list is needed because all_of is true over no elements, which would make
  // a folder without any inside form pass as the root.
  const bool root = forms.outside.empty() && !forms.inside.empty() &&
                    std::all_of(forms.inside.begin(), forms.inside.end(), [](const std::string& f) { return f == "."; });
  return root ? Folder::kWorkspace : Folder::kInside;
}

// This is more than a question: a yes that rests on the settings may be counted in the budget by
// AutoApproval, so ask once for each call that is to run.
bool Gate::IsToolAutoApproved(const GateSession* session, bool plan_mode, const ToolCall& call) const {
  return AutoApproval(session, plan_mode, call).has_value();
}

bool Gate::ModeAdmits(std::string_view tool, const modes::Mode& mode) const {
  return ModeAllowsTool(tool, Category(tool), mode);
}

std::optional<tools::GateApproval> Gate::AutoApproval(const GateSession* session, bool plan_mode,
                                                      const ToolCall& call) const {
  return AutoApproval(session, plan_mode, call, ParseCall(Category(call.name), call.name, call.arguments));
}

// Finds what, if anything, approves a call without the user: the batch worker's own rules, then
// persistent rules, then the approval settings within the budget. An empty answer means only that
// nothing approved it, not that it is refused. The result tells the source of the approval, which
// DecideBatch passes on with the batch.
std::optional<tools::GateApproval> Gate::AutoApproval(const GateSession* session, bool plan_mode, const ToolCall& call,
                                                      const tools::CallTargets& targets) const {
  using safeguard::ApprovalKind;
  const tools::GateApproval settings = tools::GateApproval::kAutoApproval;
  ToolCategory category = Category(call.name);
  // For a batch worker this answer is final; persistent rules, settings and budget are not
  // consulted.
  if (IsBatchWorker(session)) {
    if (IsBatchWorkerToolAutoApproved(session->worker, call.name, call.arguments, category, o_.resolve)) {
      return settings;
    }
    return std::nullopt;
  }
  const Folder folder = FolderOf(targets.folder);
  auto persistent = PersistentDecision(session, category, call, &targets);
  if (persistent == safeguard::kPermissionDeny) return std::nullopt;
  // A rule names a command, not the folder it runs in: it covers the workspace only.
  if (persistent == safeguard::kPermissionAllow && folder == Folder::kWorkspace) {
    return tools::GateApproval::kPermissionRule;
  }

  const ApprovalKind kind = ApprovalKindOf(category, call.name);
  safeguard::ApprovalAction action{.kind = kind, .plan_mode = plan_mode};
  // Paths decide this for reads, edits and deletions only. For a command it is set further down,
  // from the folder the command runs in.
  if (kind == ApprovalKind::kRead || kind == ApprovalKind::kEdit || kind == ApprovalKind::kDelete) {
    action.external = TargetsExternal(targets.paths);
  }
  if (kind == ApprovalKind::kEdit || kind == ApprovalKind::kDelete) action.guarded = TargetsGuarded(targets.paths);
  // The loop's own tools and reads inside the workspace are not counted in the budget.
  if (kind == ApprovalKind::kFree || (kind == ApprovalKind::kRead && !action.external)) return settings;
  std::string command;
  // Declared outside the block because rules_ptr points into it and is used after the block has
  // ended.
  std::optional<safeguard::CommandRules> rules;
  if (kind == ApprovalKind::kCommand) {
    // Judged by what the tool runs: its command line, or, for a script or terminal input,
    // the line the project's rules see of it, which no safe-command list vouches for.
    command = tools::RulesCommandLine(targets.payload, targets.runs);
    action.command = command;
    // The safe-command list judges a line by the workspace's files: in another folder it
    // vouches for nothing, and a folder outside is read as list_dir would read it.
    action.opaque = tools::IsOpaquePayload(targets.payload) || folder != Folder::kWorkspace;
    action.external = folder == Folder::kOutside;
    action.workspace = o_.command_workspace;
    if (o_.command_rules) rules = o_.command_rules();
  }
  // Without a policy no setting can approve anything. Calls allowed by a rule, free ones and reads
  // inside the workspace have already returned above.
  if (!o_.approval) return std::nullopt;
  const safeguard::CommandRules* rules_ptr = rules ? &*rules : nullptr;
  // A line approved only as read-only runs confined; the executor reads that here.
  bool confined = false;
  if (kind == ApprovalKind::kCommand) {
    const safeguard::CommandGrant grant = o_.approval->GrantCommand(action, rules_ptr);
    if (grant == safeguard::CommandGrant::kNone) return std::nullopt;
    confined = grant == safeguard::CommandGrant::kConfined;
  } else if (!o_.approval->SettingsApprove(action, rules_ptr)) {
    return std::nullopt;
  }
  // Asked last, so that a call which fails an earlier test uses up nothing. With max_requests at
  // 3, three calls are recorded, and the fourth gets an empty answer and goes to the user.
  if (!BudgetAllows(session)) return std::nullopt;
  Record(session);
  return confined ? tools::GateApproval::kConfined : settings;
}

void Gate::Audit(const GateSession* session, const ToolCall& call, std::string_view decision,
                 std::string_view source, std::string_view reason) const {
  if (!o_.store) return;
  // No parse is passed in, so the targets are worked out again from the arguments. Several of them
  // are joined into one entry, such as "a.txt, b.txt".
  auto targets = PermissionTargets(Category(call.name), call);
  safeguard::PermissionAuditEntry e;
  e.Timestamp = 0;
  e.Tool = call.name;
  e.Target = targets.empty() ? "*" : base::Join(targets, ", ");
  e.Project = o_.workspace;
  e.SessionID = SessionID(session);
  e.Decision = std::string(decision);
  e.Source = std::string(source);
  e.Reason = std::string(reason);
  // The decision stands even when the entry cannot be written; the failure goes to the debug log
  // only.
  if (auto st = o_.store->AppendAudit(std::move(e)); !st) {
    base::log::Debugf("permission audit not written: {}", st.error());
  }
}

// Refusals and a user's no are ordinary decisions that carry result blocks for the calls. An error
// is returned only when the question could not be put or answered. In an approved batch, approvals
// and targets match `calls` index by index, so neither may be filtered or reordered.
base::Result<BatchDecision> Gate::DecideBatch(const GateSession* session, bool plan_mode,
                                              const std::vector<ToolCall>& calls,
                                              const BatchCallbacks& callbacks) const {
  // Each call parsed once; every judgement below reads that parse.
  std::vector<tools::CallTargets> parsed;
  parsed.reserve(calls.size());
  for (const auto& call : calls) parsed.push_back(ParseCall(Category(call.name), call.name, call.arguments));
  std::vector<protocol::ToolResultBlock> refusals;
  for (size_t i = 0; i < calls.size(); ++i) {
    const ToolCall& call = calls[i];
    // The loop goes on after a refusal, so one pass collects a reason for each forbidden call. The
    // `continue` keeps a call from being refused twice, here and by a deny rule.
    if (auto st = ValidateToolUse(session, call.name, call.arguments, plan_mode); !st) {
      refusals.push_back(ErrorResult(call, st.error().message()));
      continue;
    }
    if (PersistentDecision(session, Category(call.name), call, &parsed[i]) == safeguard::kPermissionDeny) {
      refusals.push_back(ErrorResult(call, "Action denied by persistent permission rule: " + Describe(call)));
      Audit(session, call, safeguard::ToString(safeguard::kPermissionDeny), "permission_rule", "matched deny rule at approval gate");
      continue;
    }
  }
  // Returning before AutoApproval is reached means that a batch refused here uses up no budget.
  if (!refusals.empty())
    return BatchDecision{.outcome = BatchOutcome::kRefused, .results = ResultsMessage(std::move(refusals))};

  std::vector<std::pair<std::string, std::string>> described;
  std::vector<tools::GateApproval> approvals;
  bool all_approved = true;
  for (size_t i = 0; i < calls.size(); ++i) {
    const ToolCall& call = calls[i];
    described.emplace_back(call.name, Describe(call));
    // Every call is looked at, so each one the settings approve is counted.
    auto how = AutoApproval(session, plan_mode, call, parsed[i]);
    // For an unapproved call this value only keeps the indexes in step. The list is returned just
    // when all calls were approved; after a question a new one is built from the user's answer.
    approvals.push_back(how.value_or(tools::GateApproval::kUserOnce));
    if (!how) all_approved = false;
  }
  if (all_approved) return BatchDecision{.approvals = std::move(approvals), .targets = std::move(parsed)};

  // What the rules refuse is refused here, before any question about it: the user is never
  // asked about a call that would be refused after a yes. Each call of the batch gets its
  // answer, the others saying why they did not run. (A batch that needs no question goes
  // to the tools, which refuse such a call on their own.)
  if (o_.refused_by_rules) {
    std::vector<std::optional<std::string>> refused(calls.size());
    bool any = false;
    // Without a session mode the rules judge by the first built-in mode, so that list must not be
    // empty.
    const modes::Mode mode = session && session->mode ? *session->mode : modes::BuiltinModes().front();
    for (size_t i = 0; i < calls.size(); ++i) {
      if (auto st = o_.refused_by_rules(calls[i], parsed[i], mode); !st) {
        refused[i] = st.error().message();
        any = true;
      }
    }
    if (any) {
      // A second pass is needed because whether any call was refused is known only after all have
      // been judged.
      for (size_t i = 0; i < calls.size(); ++i) {
        refusals.push_back(ErrorResult(
            calls[i], refused[i] ? *refused[i] : "not run: another call of the same batch was refused by the rules"));
      }
      return BatchDecision{.outcome = BatchOutcome::kRefused, .results = ResultsMessage(std::move(refusals))};
    }
  }

  if (callbacks.set_title) callbacks.set_title("✋ Action Required");
  if (callbacks.progress) callbacks.progress("Waiting for approval...");
  // The title and progress callbacks may be missing and are then skipped. Without `ask` the batch
  // ends as an error, neither approved nor denied.
  if (!callbacks.ask) return base::Fail(base::Error("approval failed: no way to ask the user"));
  std::vector<std::string> names;
  std::vector<safeguard::ApprovalKind> kinds;
  // Covers every call of the batch, including those the settings had approved, since one answer
  // holds for them all.
  for (const auto& call : calls) {
    names.push_back(call.name);
    kinds.push_back(ApprovalKindOf(Category(call.name), call.name));
  }
  // The second choice says what it lets run unasked from then on.
  std::string question = safeguard::ApprovalPolicy::BatchQuestion(described);
  if (o_.approval) {
    if (std::string notice = o_.approval->TakeSandboxNotice(SessionID(session)); !notice.empty()) {
      question = notice + "\n\n" + question;
    }
  }
  auto answer = callbacks.ask(SessionID(session), question, safeguard::ApprovalPolicy::BatchChoices(kinds));
  if (!answer) return base::Fail(base::Wrapf(answer.error(), "approval failed: {}", answer.error()));

  // The answer is an index into the choices offered: 0 approves this batch once, 1 approves it and
  // also changes the policy, and anything else is a no.
  if (*answer == 0 || *answer == 1) {
    // A manual yes opens a new budget window, with the count at 0 and the session's present cost
    // as base. A no leaves the window as it was.
    if (o_.budget) o_.budget->Reset(SessionID(session));
    if (callbacks.progress) callbacks.progress("Approval received. Resuming task...");
    if (*answer == 1 && o_.approval) {
      // The policy is told the kinds of the calls, not the tool names; the names serve only the
      // log line.
      o_.approval->AllowFromNowOn(kinds);
      base::log::Printf("📥 Session Auto-Approval updated for tools: [{}]", base::Join(names, " "));
    }
    // The user's answer covers the whole batch.
    const auto how = *answer == 1 ? tools::GateApproval::kUserAlways : tools::GateApproval::kUserOnce;
    return BatchDecision{.approvals = std::vector<tools::GateApproval>(calls.size(), how),
                         .targets = std::move(parsed)};
  }

  std::vector<protocol::ToolResultBlock> denied;
  // Each call gets the denial, also one that would have been approved on its own, so no call of
  // the batch is left without a result.
  for (const auto& call : calls) denied.push_back(ErrorResult(call, std::string(kUserDeniedText)));
  return BatchDecision{.outcome = BatchOutcome::kDenied, .results = ResultsMessage(std::move(denied))};
}

}  // namespace quorvane::agent::gate
