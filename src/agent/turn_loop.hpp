// The turn loop: one Chat call is one run of the agent over a session. It stores the
// user's message, then alternates streamed model calls and tool batches (through the
// approval gate and the tool executor) until the model answers without tool calls, a
// limit ends the run, or the run is aborted. Everything the run produces reaches the
// caller through the ChatCallback while it goes on.
//
// The loop reads its neighbours through TurnLoopDeps, a struct of narrow inputs: every
// optional service is a pointer or a function that may be left empty, so a loop can be
// made over a scripted provider and host with nothing else.
//
//   agent::TurnLoop loop(deps);
//   auto status = loop.Chat(ctx, {.SessionID = id, .Content = "fix the test"}, callback);
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/chat.hpp"
#include "agent/gate/gate.hpp"
#include "agent/session/chat_view.hpp"
#include "agent/session/lifecycle.hpp"
#include "agent/session/session.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "provider/provider.hpp"
#include "provider/usage.hpp"
#include "safeguard/workspace_trust.hpp"
#include "tools/executor.hpp"

namespace quorvane::agent {

// The outcome of a hook event: an error refuses (vetoes), a warning is logged.
struct HookOutcome {
  std::string warning;
  std::optional<base::Error> error;
};
// Runs the hooks of one event ("TaskCreated", "PreToolUse", "PostToolUse",
// "TaskCompleted") with a JSON object payload.
using HookTrigger = std::function<HookOutcome(const base::Context&, const std::string& event, const base::Json& payload)>;

struct QualityCheckResult {
  bool Success = false;
  std::string Output;
  std::string Command;
};

// What the window manager made of the history of one turn.
struct ManagedContext {
  std::vector<protocol::Message> messages;
  std::string system_prompt;
  bool condensed = false;
  bool truncated = false;
  std::string summary;
  int64_t tokens_before = 0;
  int64_t tokens_used = 0;
  int64_t token_max = 0;
  double percentage = 0;
};

// What the prompt builder gets to assemble a turn's system prompt.
struct PromptInputs {
  std::string session_id;
  std::string run_id;
  std::string prompt;       // the run's prompt as written
  std::string via;
  bool plan_mode = false;
  bool fast_path = false;
  std::string base_prompt;  // the configuration's system prompt and its run-wide parts
};

struct TurnLoopDeps {
  // The run's model: provider, model and call settings.
  provider::Provider* provider = nullptr;
  std::string provider_name;
  std::string model;
  int64_t max_tokens = 0;
  double temperature = 0;
  double top_p = 0;
  std::string system_prompt;        // the configuration's system prompt
  std::string custom_instructions;  // the user's custom instructions

  session::SessionManager* sessions = nullptr;  // required
  tools::Executor* executor = nullptr;          // required for any tool call
  const gate::Gate* gate = nullptr;             // absent: every call runs without asking
  gate::Asker ask;                              // the host's multiple-choice question
  session::LifecycleRecorder* lifecycle = nullptr;
  // Call descriptions, activity cards and the to-do list; absent: the tool's name, no
  // cards, and update_todos fails.
  const session::ChatView* view = nullptr;
  provider::UsageTracker* usage = nullptr;
  bool loop_detection = true;  // one loop detector per run

  HookTrigger hooks;  // empty: no dynamic hooks
  // The workspace's trust record and the repository programs a run may start (hook
  // scripts, the quality-check script, project servers, ...), as paths relative to the
  // workspace or commands. While one of them is not approved, the user is asked once
  // per run; "Yes" trusts the workspace and approves the scripts. Either empty: no
  // question.
  safeguard::WorkspaceTrust* trust = nullptr;
  std::function<std::vector<std::string>()> repository_programs;
  // What one of those programs would run (the commands of a hooks file, say), listed
  // under it in the question; empty: nothing more.
  std::function<std::vector<std::string>(const std::string& program)> program_details;
  // Called after the user answered "Yes" and the trust was recorded (reloads what
  // waited for it: project MCP servers, workspace hooks).
  std::function<void()> on_trusted;
  std::function<base::Result<QualityCheckResult>(const base::Context&)> quality_check;  // empty: none
  // The turn's system prompt; empty: the base prompt as it stands.
  std::function<std::string(const base::Context&, const PromptInputs&)> build_system_prompt;
  // Brings the history within the context window; empty: the history is sent whole.
  std::function<base::Result<ManagedContext>(const base::Context&, const std::vector<protocol::Message>&,
                                             const std::string& system_prompt)>
      manage_context;
  std::function<bool(const std::string& tool)> tool_allowed;  // the active mode; empty: all
  std::function<std::string()> active_mode_slug;              // empty: "code"
  std::function<void(const std::string&)> set_mode;           // task_boundary's mode switch
  // The "/model" command with its trimmed argument; returns the answer text. Empty:
  // the command answers that model switching is not available.
  std::function<std::string(const std::string& argument)> model_command;
  std::function<void(const std::string&)> set_terminal_title;
  // The process's working folder, below which artifact documents live; empty: the
  // current folder.
  std::filesystem::path process_dir;
  // The session's file tracker: a file a read_file, write_file or view_file call named
  // (session id, path as given). Empty: nothing is tracked.
  std::function<void(const std::string& session_id, const std::string& path)> track_file;
  // The automatic checkpoint after a write tool (label, files): the checkpoint's hash.
  // Set only when checkpoints after writes are on; empty: none is taken.
  std::function<base::Result<std::string>(const std::string& label, const std::vector<std::string>& files)>
      save_checkpoint;
  // The controller's event emitter: receives the run's provider network events as agent
  // events (the event's type, the run's session id, the event's payload). Empty: the
  // run installs no network observer.
  std::function<void(const std::string& type, const std::string& session_id, const base::Json& payload)> emit_event;
  // Appends a text to the session memory (session id, run id, source, text).
  std::function<base::Status(const std::string&, const std::string&, const std::string&, const std::string&)>
      append_session_memory;
  std::function<bool(std::string_view prompt)> is_simple_fast_path;  // empty: never
  std::function<bool(std::string_view prompt)> is_plan_artifact_request;  // empty: never
  std::function<bool(std::string_view tool)> is_fast_path_planning_tool;  // empty: none
  std::function<bool(std::string_view prompt)> is_hub_task_request;         // empty: never
  // Registers the run's cancel function under its session and run ids; the returned
  // function removes the registration.
  std::function<std::function<void()>(const std::string& session_id, const std::string& run_id,
                                      std::function<void()> cancel)>
      register_abort;
  // Skills and workflows. Every non-empty prompt first clears the session's active
  // skill scope. `workflow_command` is offered every prompt beginning
  // with "/" that no built-in command took: it runs the workflow the first word names
  // and returns true, or returns false and the prompt goes to the model. Its notices
  // reach the run's callback (with the run id when the flag is set).
  std::function<void(const std::string& session_id)> clear_skill_scope;
  using NoticeFunc = std::function<void(std::string text, bool with_run_id)>;
  std::function<bool(const base::Context& run_ctx, const std::string& session_id, const std::string& prompt,
                     const NoticeFunc& notice)>
      workflow_command;
  // Hard batch time limits in seconds (soft, hard) since the run start.
  int64_t soft_time_limit_seconds = 240;
  int64_t hard_time_limit_seconds = 480;
};

// The hard batch limit for a predicted task size.
int64_t RunHardToolBatchLimit(int64_t predicted);
int64_t RunSoftToolBatchLimit(int64_t predicted);

class TurnLoop {
 public:
  explicit TurnLoop(TurnLoopDeps deps);
  // One run. Blocks until it ends; an error when the session is missing, a hook
  // refuses the task, the hosted-usage service refuses a call, the approval question
  // fails, the model call fails, the loop detector stops the run, or the context ends.
  [[nodiscard]] base::Status Chat(const base::Context& ctx, const ChatRequestInput& request,
                                  const ChatCallback& callback);
  // Runs the prompt in a new session (origin "workflow_engine") and returns the content
  // of the run's last finished assistant message, or "" when there was none.
  [[nodiscard]] base::Result<std::string> Execute(const base::Context& ctx, const std::string& prompt);

 private:
  TurnLoopDeps d_;
};

// The short discovery report of a workspace: its top entries and project markers.
std::string ScanWorkspaceReport(const std::string& workspace);
// Asks the model, through `execute`, for an overview of the workspace.
[[nodiscard]] base::Result<std::string> ScanProject(
    const std::string& workspace,
    const std::function<base::Result<std::string>(const std::string& prompt)>& execute);
// The project overview of ScanProject, stored through `remember` under the key
// "project_summary" ("failed to save memory: ..." when it cannot be) and returned.
[[nodiscard]] base::Result<std::string> InitProject(
    const std::string& workspace,
    const std::function<base::Result<std::string>(const std::string& prompt)>& execute,
    const std::function<base::Status(const std::string& key, const std::string& value)>& remember);

}  // namespace quorvane::agent
