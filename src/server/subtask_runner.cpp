/*
 * Runs a sub-agent as a bounded series of chat calls and turns its closing words into a small JSON
 * result. RunSubtask picks the controller, the parent itself or a child made for another folder,
 * and RunIn does the rest there: session, role prompt, then the loop. Completion, reported
 * failure, a used-up bound and a context that ends after some text all come back as successful
 * results told apart by "status". Errors are left for a session or child that could not be made
 * and for chat calls that failed otherwise.
 */
#include "server/subtask_runner.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>
#include <variant>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "host/native_host.hpp"
#include "host/scoped_host.hpp"

namespace quorvane::server {
namespace {

using base::Json;

// Stands in when MaxTurns is zero or negative: RunIn then makes at most 15 chat calls, numbered 0
// to 14.
constexpr int64_t kDefaultMaxCalls = 15;
constexpr int kChildOutputLineLimit = 500;
constexpr std::string_view kComplete = "TASK_COMPLETE";
constexpr std::string_view kFailed = "TASK_FAILED";
constexpr std::string_view kContinue =
    "Please continue working on the goal. If you are finished, output 'TASK_COMPLETE:' followed by a summary.";

// The text after the first marker, up to a second one, without one leading ':'.
std::string AfterMarker(std::string_view reply, std::string_view marker) {
  // The marker has to be in the reply, so RunIn tests with Contains first: npos plus the marker's
  // length would wrap round and cut at an unrelated place.
  size_t at = reply.find(marker);
  std::string_view rest = reply.substr(at + marker.size());
  // A reply may repeat its marker: "TASK_COMPLETE: done TASK_COMPLETE" leaves ": done ", then "
  // done " without the colon, which the caller trims to "done".
  if (size_t next = rest.find(marker); next != std::string_view::npos) rest = rest.substr(0, next);
  if (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
  return std::string(rest);
}

std::string ResultText(std::string_view status, std::string_view summary, std::string_view error,
                       std::string_view hint) {
  Json j = Json::object();
  j["status"] = std::string(status);
  // Empty fields are left out of the object, so a plain success holds just status and summary.
  if (!summary.empty()) j["summary"] = std::string(summary);
  if (!error.empty()) j["error"] = std::string(error);
  if (!hint.empty()) j["recovery_hint"] = std::string(hint);
  return base::json::DumpHTMLSafe(j);
}

// The run in the controller that serves it.
base::Result<std::string> RunIn(agent::Controller& c, const SubtaskRun& run) {
  const SubtaskRunOptions& o = run.options;
  base::log::Printf("[Controller] Starting SUBTASK: {} (Role: {}, Parent: {})", run.goal, run.role,
                    run.parent_session_id);
  auto& sessions = c.GetSessions();
  // An id made up of spaces counts as no id.
  auto session = base::TrimSpace(o.AgentSessionID).empty() ? sessions.CreateSession()
                                                           : sessions.CreateSessionWithID(o.AgentSessionID);
  if (!session) return base::Fail("failed to create the sub-agent's session");
  // A batch worker's limits are stored in its session before the first chat call, and they also
  // travel in each request below. A failed update is logged and the run goes on.
  if (!o.BatchWorkerID.empty()) {
    auto st = sessions.Store().Update(session, [&](agent::session::SessionFields& f) {
      f.BatchWorkerID = o.BatchWorkerID;
      f.AllowedRoot = o.AllowedRoot;
      f.ScopePaths = o.ScopePaths;
      f.IsolatedAutoApprove = o.IsolatedAutoApprove;
      return true;
    });
    base::log::Dropped(st, "sub-agent session");
  }
  session->StateHandler().AddMessage(
      protocol::Message{.Role = "system", .Content = SubtaskRolePrompt(run.role, run.goal, run.context_text)});

  // The same MaxTurns bounds the calls made here and goes into each request: with 3, calls 0, 1
  // and 2 are made and each carries 3.
  const int64_t bound = o.MaxTurns > 0 ? o.MaxTurns : kDefaultMaxCalls;
  std::string last_reply;
  for (int64_t call = 0; call < bound; ++call) {
    // Goal and context are sent with call 0; later calls go to the same session and just ask it to
    // continue.
    agent::ChatRequestInput req{
        .SessionID = session->ID(),
        .Content = call == 0 ? fmt::format("STARTING SUBTASK: {}\nContext: {}\nPlease proceed.", run.goal,
                                           run.context_text)
                             : std::string(kContinue),
        .Via = o.BatchWorkerID.empty() ? "subtask" : "batch_worker",
        .PlanMode = o.ReadOnly,
        .MaxTurns = o.MaxTurns,
        .BatchWorkerID = o.BatchWorkerID,
        .AllowedRoot = o.AllowedRoot,
        .ScopePaths = o.ScopePaths,
        .IsolatedAutoApprove = o.IsolatedAutoApprove,
        .VerificationCommands = o.VerificationCommands,
    };
    std::string reply;
    auto st = c.Chat(run.ctx, req, [&reply](const agent::ChatValue& v) {
      const auto* u = std::get_if<agent::ChatUpdate>(&v);
      // Later complete assistant messages overwrite earlier ones, so the markers are looked for in
      // the last one of the call.
      if (u && u->Message && u->Message->Role == "assistant" && !u->Message->IsStreaming) reply = u->Message->Content;
    });
    // A blank reply keeps the earlier text, which is what a timeout reports as its partial
    // summary.
    if (!base::TrimSpace(reply).empty()) last_reply = reply;
    if (!st) {
      // An ended context with some text in hand is a partial result, not an error. Without text it
      // falls through to the error below, where the first call is turn 1.
      if (run.ctx.Done() && !base::TrimSpace(last_reply).empty()) {
        return ResultText("timeout", base::TrimSpace(last_reply), "",
                          "Worker reached its bounded runtime and returned the best partial summary available.");
      }
      return base::Fail(base::Error::Wrap(fmt::format("subtask error on turn {}", call + 1), st.error()));
    }
    // Completion is tested before failure, so a reply with both markers counts as a success.
    if (base::Contains(reply, kComplete)) {
      return ResultText("success", base::TrimSpace(AfterMarker(reply, kComplete)), "", "");
    }
    if (base::Contains(reply, kFailed)) {
      return ResultText("failed", "", base::TrimSpace(AfterMarker(reply, kFailed)),
                        "Check the error message and context. You may need to retry with different search terms or "
                        "paths.");
    }
  }
  std::string summary(base::TrimSpace(last_reply));
  return ResultText("timeout", summary,
                    summary.empty() ? "Subtask reached its bounded turn limit before reporting completion explicitly."
                                    : "",
                    "Use the partial worker activity or run a deep mission for a fuller report.");
}

}  // namespace

std::string SubtaskRolePrompt(const std::string& role, const std::string& goal, const std::string& context_text) {
  // The role is matched exactly. This prompt names both markers; the general one names neither,
  // and there kContinue brings in TASK_COMPLETE from the second call on.
  if (role == "batch-worker") {
    return fmt::format(
        "You are a Quorvane batch model-worker.\nGOAL: {}\nCONTEXT: {}\n\nROLE: Work only inside your isolated "
        "worktree and assigned scope. Follow inspect -> plan -> edit -> verify -> summarize. Never push, merge, "
        "rebase, modify the main workspace, use browser/MCP tools, or spawn nested subagents. Finish with "
        "TASK_COMPLETE: summary, or TASK_FAILED: reason.",
        goal, context_text);
  }
  return fmt::format(
      "You are a Sub-Agent focused on a specific task.\nGOAL: {}\nCONTEXT: {}\n\nPerform the task efficiently. When "
      "done, output a summary of your actions.",
      goal, context_text);
}

base::Result<std::string> RunSubtask(agent::Controller& parent, const agent::Config& config,
                                     const agent::ControllerDeps& deps, const SubtaskRun& run) {
  // Folders are compared as text, so another spelling of the parent's folder gets a child
  // controller.
  if (run.dir.empty() || run.dir == parent.GetCWD()) return RunIn(parent, run);

  base::log::Printf("[Controller] Creating isolated worker controller for dir: {}", run.dir);
  auto local = std::make_shared<host::NativeHost>(run.dir);
  local->SetCommandOutputLineLimit(kChildOutputLineLimit);
  agent::ControllerDeps child_deps = deps;
  child_deps.Host = deps.Host ? std::shared_ptr<host::Host>(std::make_shared<host::ScopedHost>(deps.Host, local))
                              : std::shared_ptr<host::Host>(local);
  // The child gets its own copy, so the changes below do not reach the parent's configuration. The
  // provider comes from the parent's current selection, which may differ from the one in `config`.
  auto cfg = std::make_shared<agent::Config>(config);
  cfg->Provider = parent.GetProviderSelection().Main().record;
  // The child serves one run: it starts no indexing of its folder (and so never
  // rebuilds the shared code graph over it).
  cfg->EnableCodeIndex = false;
  cfg->Context.workspace_index_enabled = false;
  auto child = agent::NewController(std::move(cfg), std::move(child_deps));
  if (!child) return base::Fail(base::Error::Wrap("failed to create child controller", child.error()));

  // The copy still refers to the caller's context, so ending that context also ends the child's
  // run. Without an allowed root of its own, the run is given the child's folder.
  SubtaskRun in_child = run;
  if (in_child.options.AllowedRoot.empty()) in_child.options.AllowedRoot = run.dir;
  return RunIn(**child, in_child);
}

}  // namespace quorvane::server
