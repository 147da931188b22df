/*
 * Stands between the model's tool calls and the executor. The constructor builds a gate from the
 * workspace's services, and that gate picks the tools a mode is offered and decides batches of
 * calls. Execute then runs one prepared call and, once it has succeeded, does the follow-up work:
 * tracking the session's files, refreshing the code graph and saving a checkpoint. Tool calls,
 * hooks and quality checks share one wait for the checkpoint set-up. Execute does not consult the
 * gate, so the decision has to be taken before it is called.
 */
#include "agent/tool_runner.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "agent/context_status.hpp"
#include "agent/services.hpp"
#include "agent/session/chat_view.hpp"
#include "agent/sessions.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "platform/beneath.hpp"
#include "platform/fs.hpp"
#include "protocol/context_values.hpp"
#include "tools/call_targets.hpp"
#include "tools/workspace_path.hpp"

namespace quorvane::agent {

namespace {

// The code graph follows the workspace's edits: a written file is parsed again (the
// graph keys its files by their path under the workspace) and the files ranked anew, so
// the next turn's repository map shows what the edit defined.
void FollowEdit(codegraph::Service& graph, const std::string& workspace, const std::string& file) {
  if (file.empty()) return;
  // Where the edit went, as the tool judged it: a file outside the workspace is not
  // the workspace's code, and what is parsed is read through the descriptor opened.
  auto where = tools::ResolveWorkspacePath(workspace, file);
  if (!where || where->outside) return;
  // This path is the graph's key, so it is normalised to give one file one entry: with workspace
  // /w and relative path src/../a.cpp, the key is /w/a.cpp.
  const std::filesystem::path path = (std::filesystem::path(workspace) / where->relative).lexically_normal();
  auto content = tools::ReadJudged(workspace, *where);
  if (!content) return;  // removed or unreadable: the next rebuild settles it
  // A file the graph cannot take leaves the ranking as it was. The failure is only logged, because
  // the edit itself has already been made.
  if (auto st = graph.AddFile(path.string(), *content); !st) {
    base::log::Debugf("code graph update of {}: {}", path.string(), st.error().message());
    return;
  }
  graph.CalculatePageRank();
}

}  // namespace

// The budget is built before the gate because the gate's options take a plain pointer to it. They
// hold the executor the same way, so both must outlive the gate's use of them.
ToolRunner::ToolRunner(ToolRunnerInputs in) : in_(std::move(in)) {
  WorkspaceServices& svc = *in_.services;
  // The usage source is optional; without one a session's cost is reported as 0.0.
  budget_ = std::make_unique<gate::AutoApprovalBudget>(
      svc.approval.get(), [usage = in_.usage](const std::string& session_id) {
        return usage ? usage->GetSessionUsage(session_id).EstimatedCostUSD : 0.0;
      });

  gate::GateOptions opts;
  opts.workspace = in_.workspace;
  // By where the executor sends the call: a server's tool named like a built-in one is
  // an MCP call.
  opts.category_of = [executor = in_.executor.get()](std::string_view tool) {
    return executor->DispatchCategory(tool);
  };
  opts.resolve = [ws = in_.workspace](const std::string& path) -> base::Result<std::string> {
    auto r = tools::ResolveWorkspacePath(ws, path);
    if (!r) return base::Fail(r.error());
    return r->real;
  };
  std::shared_ptr<safeguard::Manager> safeguard = svc.safeguard;
  opts.store = safeguard ? safeguard->Store() : nullptr;
  if (safeguard) opts.rules_project = safeguard->PermissionsProject().string();
  // Looked up at each call instead of copied once, so the gate sees the permissions in force at
  // that moment. The lambda's shared pointer keeps the manager alive; nullopt means there are no
  // rules to apply.
  opts.command_rules = [safeguard]() -> std::optional<safeguard::CommandRules> {
    if (!safeguard || !safeguard->Permissions()) return std::nullopt;
    return safeguard->Permissions()->Commands;
  };
  opts.refused_by_rules = [executor = in_.executor.get()](const gate::ToolCall& call,
                                                         const tools::CallTargets& targets, const modes::Mode& mode) {
    return executor->RefusedByRules(call.name, targets, mode);
  };
  opts.approval = svc.approval.get();
  opts.budget = budget_.get();
  opts.command_workspace = in_.executor.get();
  opts.skill_scope = in_.skill_scope;
  if (in_.view) {
    opts.describe = [view = in_.view](const gate::ToolCall& call) {
      return view->FormatToolCall(call.name, call.arguments);
    };
  }
  gate_ = std::make_unique<gate::Gate>(std::move(opts));
}

// Asks the same gate that later decides the calls, so the list offered and the decisions rest on
// one view of the mode.
std::vector<tools::ToolDefinition> ToolRunner::Offered(const modes::Mode& mode) {
  std::vector<tools::ToolDefinition> out;
  for (auto& def : in_.executor->GetDefinitions()) {
    if (gate_->ModeAdmits(def.Name, mode)) out.push_back(std::move(def));
  }
  return out;
}

base::Result<gate::BatchDecision> ToolRunner::DecideBatch(const gate::GateSession& session, bool plan_mode,
                                                          const std::vector<gate::ToolCall>& calls,
                                                          const gate::BatchCallbacks& callbacks) {
  return gate_->DecideBatch(&session, plan_mode, calls, callbacks);
}

// Has three outcomes: nullopt when this is not a messenger run and the question was not sent, a
// failure when the remote ask failed, or else the index of the choice matched from the answer.
std::optional<base::Result<int>> ToolRunner::AskInMessenger(const base::Context& run_ctx, const std::string& question,
                                                            size_t choices) {
  auto live = in_.executor->LiveMode();
  if (!live || !live->IsEnabled() || !live->IsMessengerRun(run_ctx)) return std::nullopt;
  auto answer = live->AskUserRemote(run_ctx, question);
  if (!answer) return base::Result<int>(base::Fail(answer.error()));
  return base::Result<int>(static_cast<int>(tools::RemoteChoiceIndex(*answer, choices)));
}

// Does nothing when the runner has no checkpoints.
void ToolRunner::AwaitCheckpointSetUp() {
  if (in_.checkpoints) in_.checkpoints->AwaitSetUp();
}

base::Result<ToolCallOutput> ToolRunner::Execute(const base::Context& ctx, const tools::PreparedCall& call) {
  const std::string& tool = call.tool;
  const base::RawJson& args = call.arguments;
  AwaitCheckpointSetUp();
  auto r = in_.executor->Execute(ctx, call);
  // A failed call ends here: no file is tracked, the graph stays as it is and no checkpoint is
  // saved.
  if (!r) return base::Fail(r.error());
  ToolCallOutput out{.text = std::move(*r)};
  // Picks the tools whose file joins the session's files; write_file is among them although it
  // writes.
  const bool reads = tool == "read_file" || tool == "write_file" || tool == "view_file";
  const bool writes = gate::IsWriteTool(tool);
  if (!reads && !writes) return out;
  // The files as the tool read them from its arguments.
  const std::vector<std::string> named = tools::CallPaths(args.text);
  // File tracking and the graph use only the first path, while the checkpoint gets them all: for
  // a.cpp and b.cpp, first is a.cpp and Save receives both.
  const std::string first = named.empty() ? std::string() : named.front();
  if (reads) {
    std::string sid = protocol::SessionIDFrom(ctx);
    if (auto files = SessionFilesOf(in_.sessions->GetSession(sid.empty() ? "default" : sid))) {
      files->Files().AddFile(first);
    }
  }
  const auto eff = EffectiveContextSettings(in_.config->Context);
  if (writes && in_.services->codegraph && in_.config->Context.workspace_index_enabled) {
    FollowEdit(*in_.services->codegraph, in_.workspace, first);
  }
  // The tool has already run, so a checkpoint that cannot be saved does not fail the call; the
  // output just carries no checkpoint.
  if (writes && in_.checkpoints && eff.enable_checkpoints && eff.checkpoint_on_writes) {
    if (auto hash = in_.checkpoints->Save(fmt::format("Auto: After {}", tool), named)) {
      out.checkpoint = std::move(*hash);
    } else {
      base::log::Debugf("automatic checkpoint after {}: {}", tool, hash.error().message());
    }
  }
  return out;
}

HookOutcome ToolRunner::TriggerHooks(const base::Context& ctx, HookEvent event, const base::Json& payload) {
  // The wait is handed over as a callback instead of being done here, which leaves its timing to
  // the hook service. A failure becomes part of the outcome and is not returned as an error.
  auto r = in_.services->hooks->TriggerHooks(ctx, HookEventName(event), payload, [this] { AwaitCheckpointSetUp(); });
  if (!r) return HookOutcome{.error = r.error()};
  return HookOutcome{.warning = *r};
}

base::Result<QualityCheckResult> ToolRunner::QualityCheck(const base::Context& ctx) {
  AwaitCheckpointSetUp();
  auto r = in_.services->qc->RunCheck(ctx);
  // A check that fails is still a successful Result; callers must read its success field to learn
  // how it went.
  return QualityCheckResult{.success = r.Success,
                            .output = std::move(r.Output),
                            .command = std::move(r.Command),
                            .sandbox_reason = std::move(r.SandboxReason),
                            .notice = std::move(r.Notice)};
}

}  // namespace quorvane::agent
