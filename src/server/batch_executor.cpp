/*
 * Runs one attempt of a batch worker as a sub-agent and turns its final text into a result.
 * ExecuteBatchWorker refuses when there is no agent or no worktree, then passes the contract and
 * the options from WorkerRunOptions to the agent. WorkerResultFromReport reads the text that comes
 * back, either as a JSON report or as plain prose, so a worker that writes no report still gives a
 * summary.
 */
#include "server/batch_executor.hpp"

#include <optional>
#include <utility>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace quorvane::server {
namespace detail {
namespace {

// The limit counts the text before the dots, so a cut preview can be three bytes longer than
// kEventMessageBytes.
std::string Preview(std::string_view text) {
  if (text.size() <= batch::kEventMessageBytes) return std::string(text);
  return std::string(base::TruncateUTF8(text, batch::kEventMessageBytes)) + "...";
}

// The report's four texts, when it is an object whose members of these names (in any
// letter case) are texts or null.
struct Report {
  std::string status, summary, error, recovery_hint;
};

std::optional<Report> DecodeReport(std::string_view text) {
  auto j = base::json::Parse(text);
  if (!j || !j->is_object()) return std::nullopt;
  Report r;
  for (auto [key, out] : {std::pair{"status", &r.status}, std::pair{"summary", &r.summary},
                          std::pair{"error", &r.error}, std::pair{"recovery_hint", &r.recovery_hint}}) {
    // A missing or null member leaves its text empty, but one of another type rejects the whole
    // report: a summary of 5 gives nullopt, and the caller falls back to the raw text.
    const base::Json* v = base::json::Find(*j, key, true);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return std::nullopt;
    *out = v->get<std::string>();
  }
  return r;
}

}  // namespace

SubtaskRunOptions WorkerRunOptions(const batch::WorkerExecutionRequest& req) {
  return SubtaskRunOptions{.MaxTurns = kBatchWorkerMaxTurns,
                           .ReadOnly = false,
                           .SuppressParentChatUpdates = true,
                           .Sandbox = {.BatchWorkerID = req.WorkerID,
                                       .AllowedRoot = req.WorktreePath,
                                       .ScopePaths = req.ScopePaths,
                                       .IsolatedAutoApprove = true},
                           .AgentSessionID = req.AgentSessionID,
                           .VerificationCommands = req.VerificationCommands};
}

batch::WorkerExecutionResult WorkerResultFromReport(std::string_view text) {
  std::string trimmed(base::TrimSpace(text));
  batch::WorkerExecutionResult out{.Status = "completed", .Summary = trimmed, .OutputPreview = Preview(trimmed)};
  auto report = DecodeReport(text);
  // An object with only a recovery hint does not count as a report and stays in the summary as raw
  // text.
  if (report && (!report->status.empty() || !report->summary.empty() || !report->error.empty())) {
    out.Status = report->status;
    out.Summary = std::string(base::TrimSpace(report->summary));
    if (out.Summary.empty()) out.Summary = std::string(base::TrimSpace(report->error));
    if (!report->recovery_hint.empty()) {
      // The outer trim matters when summary and error are both empty: the hint "run make" then
      // stands alone, without the blank line before it.
      out.Summary = std::string(base::TrimSpace(out.Summary + "\n\n" + report->recovery_hint));
    }
    out.OutputPreview = Preview(base::TrimSpace(out.Summary));
  }
  if (base::EqualFold(out.Status, "success")) out.Status = "completed";
  return out;
}

}  // namespace detail

batch::WorkerExecutionOutcome BatchWorkerExecutor::ExecuteBatchWorker(const base::Context& ctx,
                                                                      const batch::WorkerExecutionRequest& req) {
  // The shared pointer keeps the agent alive until the run has returned.
  std::shared_ptr<Agent> agent = agents_ ? agents_->CurrentAgent() : nullptr;
  if (!agent) return {.Result = {}, .Err = base::Error("agent controller is not initialized")};
  // A worker runs in its worktree or not at all, never in the daemon's own folder.
  if (req.WorktreePath.empty()) return {.Result = {}, .Err = base::Error("batch worker has no worktree path")};
  // The run's id, goal, attempt and verification failure reach the worker through its
  // contract.
  auto text = agent->RunSubtaskInDir(ctx, req.ParentSessionID, req.WorkerTitle, req.Contract,
                                     std::string(kBatchWorkerRole), req.WorktreePath, detail::WorkerRunOptions(req));
  // A failed run is told by Err alone: its result is still built, from an empty text.
  batch::WorkerExecutionOutcome out{.Result = detail::WorkerResultFromReport(text ? *text : std::string())};
  if (!text) {
    base::log::Printf("[Batch] worker {} run failed: {}", req.WorkerID, text.error().message());
    out.Err = text.error();
  }
  return out;
}

}  // namespace quorvane::server
