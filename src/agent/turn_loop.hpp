// The turn loop: one Chat call is one run of the agent over a session. It stores the
// user's message, then alternates streamed model calls and tool batches (through the
// approval gate and the tool executor) until the model answers without tool calls, a
// limit ends the run, or the run is aborted. Everything the run produces reaches the
// caller through the ChatCallback while it goes on.
//
// The loop reads its neighbours through the narrow interfaces of run_services.hpp,
// built once by the controller; a test binds fakes over a scripted provider and host.
//
//   agent::TurnLoop loop(services);
//   auto status = loop.Chat(ctx, {.SessionID = id, .Content = "fix the test"}, callback);
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "agent/chat.hpp"
#include "agent/run_services.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace quorvane::agent {

// The hard and soft tool-batch limits of a run for the model's predicted task size.
int64_t RunHardToolBatchLimit(int64_t predicted);
int64_t RunSoftToolBatchLimit(int64_t predicted);

// Why a run closes with a synthetic final answer.
enum class SyntheticReason { kTurnLimit, kBudgetExceeded };
// "turn limit reached without terminal assistant response", "run budget exceeded".
std::string_view SyntheticReasonText(SyntheticReason reason);

class TurnLoop {
 public:
  // `services.sessions` and `services.models` must be set.
  explicit TurnLoop(RunServices services);
  // One run. Blocks until it ends; an error when the session is missing, a hook
  // refuses the task, the hosted-usage service refuses a call, the approval question
  // fails, the model call fails, the loop detector stops the run, or the context ends.
  [[nodiscard]] base::Status Chat(const base::Context& ctx, const ChatRequestInput& request,
                                  const ChatCallback& callback);
  // Runs the prompt in a new session (origin "workflow_engine") and returns the content
  // of the run's last finished assistant message, or "" when there was none.
  [[nodiscard]] base::Result<std::string> Execute(const base::Context& ctx, const std::string& prompt);

 private:
  RunServices s_;
};

// True for an entry (its path) the report must not name: what read_file refuses.
using ReportHidden = std::function<bool(const std::filesystem::path&)>;
// The short discovery report of a workspace: its top entries (but those `hidden` holds)
// and project markers.
std::string ScanWorkspaceReport(const std::string& workspace, const ReportHidden& hidden = {});
// Asks the model, through `execute`, for an overview of the workspace.
[[nodiscard]] base::Result<std::string> ScanProject(
    const std::string& workspace,
    const std::function<base::Result<std::string>(const std::string& prompt)>& execute,
    const ReportHidden& hidden = {});
// The project overview of ScanProject, stored through `remember` under the key
// "project_summary" ("failed to save memory: ..." when it cannot be) and returned.
[[nodiscard]] base::Result<std::string> InitProject(
    const std::string& workspace,
    const std::function<base::Result<std::string>(const std::string& prompt)>& execute,
    const std::function<base::Status(const std::string& key, const std::string& value)>& remember,
    const ReportHidden& hidden = {});

}  // namespace quorvane::agent
