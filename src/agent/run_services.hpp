// What one run of the turn loop reads of its controller: a few narrow interfaces, each
// built once per controller and shared by every run, plus the records that cross them.
//
//   RunModels     which provider and model serve a run; the "/model" command
//   RunTools      the tools offered, the approval gate over a batch, one call
//   RunChecks     the workspace's dynamic hooks and its quality check
//   RunPrompt     a person's prompt as stored; each turn's messages and system prompt
//   RunObserver   the terminal title, provider request events, compactions
//   TrustAsker    the question about the repository's own programs
//   RunCommands   skill scopes and the workflow slash commands
//   RunPlans      the session's plan, the shared notes, plan decisions, the hand-over
//   RunWorkers    background worker agents the `subagent` tool hands work to
//   RunHandoff    switch_mode's hand-off: the conversation condensed into SPEC.md
//
// A controller implements each with its own services (controller.hpp); a sub-agent, a
// swarm worker or a batch worker runs the same loop over the same interfaces, and a
// test binds small fakes. The loop calls them on the run's task; the implementations
// guard what several runs share.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/chat.hpp"
#include "agent/gate/gate.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "context/handoff/handoff.hpp"
#include "host/host.hpp"
#include "modes/modes.hpp"
#include "protocol/events.hpp"
#include "protocol/records.hpp"
#include "provider/factory.hpp"
#include "provider/network_events.hpp"
#include "provider/provider.hpp"
#include "tools/definition.hpp"
#include "tools/services.hpp"

namespace quorvane::agent {

namespace session {
class LifecycleRecorder;
class ChatView;
}  // namespace session

class RunAborts;
class Sessions;

// ------------------------------------------------------------------ the model

// The model of one run: the provider, the record that describes it (its Provider is
// the name the run reports, its Model the model it asks) and the call settings.
struct RunModel {
  std::shared_ptr<provider::Provider> provider;  // required
  provider::ProviderConfig config;
  int64_t max_tokens = 0;
  double temperature = 0;
  double top_p = 0;
  // What one model call's retries (the client's, the sender's and the loop's own
  // fall-back to a whole reply) may take together, counted from the first failure.
  std::chrono::milliseconds retry_budget{60'000};
};

class RunModels {
 public:
  virtual ~RunModels() = default;
  // The model of a run with this plan-mode flag; never fails (a mode's own model that
  // cannot be used falls back to the main one).
  virtual RunModel ForRun(bool plan_mode) = 0;
  // The "/model" command with its trimmed argument; the answer text.
  virtual std::string ModelCommand(const std::string& argument) = 0;
};

// ------------------------------------------------------------------ the tools

// What a call gave: the text for the model, and the automatic checkpoint taken after it
// (empty when none was).
struct ToolCallOutput {
  std::string text;
  std::string checkpoint;
};

class RunTools {
 public:
  virtual ~RunTools() = default;
  // The tools offered to the model: the catalogue the run's mode admits.
  virtual std::vector<tools::ToolDefinition> Offered(const modes::Mode& mode) = 0;
  // The approval gate over the calls of one reply; fails only when the user could not
  // be asked.
  [[nodiscard]] virtual base::Result<gate::BatchDecision> DecideBatch(const gate::GateSession& session, bool plan_mode,
                                                                      const std::vector<gate::ToolCall>& calls,
                                                                      const gate::BatchCallbacks& callbacks) = 0;
  // One call as the gate let it through (its approval and parse in `call`): the text for
  // the model.
  [[nodiscard]] virtual base::Result<ToolCallOutput> Execute(const base::Context& ctx,
                                                             const tools::PreparedCall& call) = 0;
  // True when a call of the tool goes to an MCP server though a built-in tool bears its
  // name: the timeline names it as the server's, and no built-in's card follows it.
  virtual bool SentToServer(std::string_view /*tool*/) { return false; }
  // Returns once the workspace's checkpoint repository is set up (its first commit made),
  // which must come before the run changes the workspace by other means than a tool
  // (a workflow command). Execute and the checks wait for it themselves.
  virtual void AwaitCheckpointSetUp() {}
  // A run that came from a messenger chat is asked there while live mode is on: the
  // index of the choice its answer picks, or the failure to ask. nullopt: the host asks.
  virtual std::optional<base::Result<int>> AskInMessenger(const base::Context& /*run_ctx*/,
                                                          const std::string& /*question*/, size_t /*choices*/) {
    return std::nullopt;
  }
};

// ------------------------------------------------------------------ hooks and checks

// The outcome of a hook event: an error refuses (vetoes), a warning is logged.
struct HookOutcome {
  std::string warning;
  std::optional<base::Error> error;
};

struct QualityCheckResult {
  bool success = false;
  std::string output;
  std::string command;
  std::string sandbox_reason;  // a failure the sandbox may have caused: why; empty otherwise
  std::string notice;          // the session's notice that the checks do not run (once)
};

// The hook events a run triggers.
enum class HookEvent { kTaskCreated, kPreToolUse, kPostToolUse, kTaskCompleted };
// "TaskCreated", "PreToolUse", "PostToolUse", "TaskCompleted".
std::string_view HookEventName(HookEvent event);

class RunChecks {
 public:
  virtual ~RunChecks() = default;
  // Runs the hooks of one event with a JSON object payload.
  virtual HookOutcome TriggerHooks(const base::Context& ctx, HookEvent event, const base::Json& payload) = 0;
  // The automatic quality check after a batch that wrote.
  [[nodiscard]] virtual base::Result<QualityCheckResult> QualityCheck(const base::Context& ctx) = 0;
};

// ------------------------------------------------------------------ the prompt

// What a person's prompt becomes in the history: the text with its injections expanded
// and the attached files' block appended, and one notice per injection.
struct ExpandedPrompt {
  std::string text;
  std::vector<std::string> notices;
};

// What a turn's prompt is built from.
struct TurnPromptInputs {
  std::string session_id;
  std::string run_id;
  std::string prompt;  // the run's prompt as written
  std::string via;
  bool plan_mode = false;
  bool fast_path = false;
  // The run's own blocks after the configuration's prompt (simple work, hub tasks,
  // plan mode, the user's custom instructions), in the order they go in.
  std::string run_blocks;
  // The run's mode, whose role and instructions the prompt carries; none: the first
  // built-in mode.
  std::optional<modes::Mode> mode;
};

// The turn's history within the context window, and its system prompt.
struct PreparedTurn {
  std::vector<protocol::Message> messages;
  std::string system_prompt;
  // Set when the history was condensed or truncated this turn.
  std::optional<protocol::ContextCompactionEvent> compaction;
  // The fill level of the window, for the caller.
  std::optional<protocol::ContextStatus> status;
  int64_t tokens_used = 0;
  int64_t token_max = 0;
};

class RunPrompt {
 public:
  virtual ~RunPrompt() = default;
  // The stored form of a prompt: its attached files' block appended, and, for text a
  // person typed (TypedByUser), its injections expanded first.
  virtual ExpandedPrompt ExpandUserPrompt(const base::Context& ctx, const ChatRequestInput& request) = 0;
  // The configuration's system prompt and the user's custom instructions.
  virtual std::string ConfiguredPrompt() = 0;
  virtual std::string CustomInstructions() = 0;
  // The turn's messages and system prompt; the model condenses an overlong history.
  // A failure leaves the history whole and the configured prompt with the run blocks.
  [[nodiscard]] virtual base::Result<PreparedTurn> PrepareTurn(const base::Context& ctx, const TurnPromptInputs& in,
                                                               const RunModel& model,
                                                               const std::vector<protocol::Message>& history) = 0;
  // Appends a text to the session's memory (source "assistant_final", ...).
  [[nodiscard]] virtual base::Status RememberInSession(const std::string& session_id, const std::string& run_id,
                                                       const std::string& source, const std::string& text) = 0;
};

// ------------------------------------------------------------------ observing a run

class RunObserver {
 public:
  virtual ~RunObserver() = default;
  // The terminal title ("✦ Working…", "✋ Action Required", "◇ Ready").
  virtual void SetTitle(std::string_view state) = 0;
  // A provider request step of the run, for every listener of the controller's events.
  virtual void ProviderEvent(const std::string& session_id, const provider::ProviderNetworkEvent& event) = 0;
  // A compaction of the run's history: completed (the files and commands to keep) and
  // remembered before the run's callback sees it.
  virtual void Compacted(protocol::ContextCompactionEvent& event) = 0;
  // The TaskCompleted hooks refused the end of the run, for every listener of the
  // controller's events.
  virtual void Vetoed(const std::string& /*session_id*/, const std::string& /*error*/) {}
};

// ------------------------------------------------------------------ trust and commands

class TrustAsker {
 public:
  virtual ~TrustAsker() = default;
  // Asks once, at the start of a run, about the repository's programs that would run
  // while they are not approved; "Yes" trusts the workspace.
  virtual void AskOnce(const base::Context& run_ctx, const std::string& session_id) = 0;
};

class RunCommands {
 public:
  virtual ~RunCommands() = default;
  // Every non-empty prompt first clears the session's active skill scope.
  virtual void ClearSkillScope(const std::string& session_id) = 0;
  // A notice for the run's callback; the flag marks the workflow's outcome (its report,
  // or its failure with what the steps before it found), which the run also keeps in
  // its session and reports with its run id.
  using Notice = std::function<void(std::string text, bool outcome)>;
  // Runs the workflow the prompt's first word names and returns its outcome (a workflow
  // that did not complete is an error, which fails the run), or nullopt when no workflow
  // has that slash command.
  [[nodiscard]] virtual std::optional<base::Status> RunWorkflowCommand(const base::Context& run_ctx,
                                                                       const std::string& session_id,
                                                                       const std::string& prompt,
                                                                       const Notice& notice) = 0;
};

// ------------------------------------------------------------------ plans and notes

class RunPlans {
 public:
  virtual ~RunPlans() = default;
  // A run of the session begins; a run on the user's behalf (not a sub-agent's or a
  // batch worker's) makes the session the one whose plan callers without a session see.
  virtual void RunStarted(const std::string& session_id, const std::string& via) = 0;
  // update_plan on the session's plan: the answer, failures included.
  virtual std::string UpdatePlan(const std::string& session_id, const std::string& task_id, const std::string& status,
                                 const std::vector<std::string>& dependencies) = 0;
  // read_scratchpad's answer: every note.
  virtual std::string ReadScratchpad() = 0;
  // write_scratchpad's answer, failures included.
  virtual std::string WriteScratchpad(const std::string& name, const std::string& content) = 0;
  // Asks the user, once per session, what to do with an implementation plan; the
  // chosen label, or "" when no question was asked.
  [[nodiscard]] virtual base::Result<std::string> RequestPlanDecision(const base::Context& run_ctx,
                                                                      const std::string& session_id,
                                                                      const protocol::Artifact& artifact) = 0;
  // What the run's current work should come to: the expected outcome of the session
  // plan's first "active" task, else its first "in_progress" one; empty when none.
  virtual std::string ExpectedOutcome(const std::string& /*session_id*/) { return {}; }
  // "/implement": hands the session over to a new implementation session and returns
  // once that session exists (or the hand-over failed); the new session's first message,
  // or the failure, goes to `callback` before it returns.
  virtual void Handover(const base::Context& run_ctx, const std::string& session_id, const ChatCallback& callback) = 0;
};

// ------------------------------------------------------------------ background workers

class RunWorkers {
 public:
  virtual ~RunWorkers() = default;
  // Queues a worker for the parent session (bound to a plan task when `task_id` is not
  // empty) and returns its id at once; the worker's context is a child of `ctx`.
  virtual std::string SpawnWorker(const base::Context& ctx, const std::string& parent_session_id,
                                  const std::string& task_id, const std::string& description,
                                  const std::string& prompt) = 0;
};

// ------------------------------------------------------------------ the hand-off

// switch_mode with "handoff": after the switch, the service has the model condense the
// session's conversation into a specification, saved as <folder>/.quorvane/SPEC.md.
struct RunHandoff {
  const context::handoff::Service* service = nullptr;  // null: the flag writes nothing
  std::filesystem::path folder;                        // the workspace
};

// ------------------------------------------------------------------ the whole

// The loop's neighbours. `sessions` and `models` are required; every other may be null
// where noted, which a test uses to leave a part out.
struct RunServices {
  Sessions* sessions = nullptr;
  RunModels* models = nullptr;
  RunTools* tools = nullptr;                        // null: no tools offered; a call fails
  RunChecks* checks = nullptr;                      // null: no hooks, no quality check
  RunPrompt* prompt = nullptr;                      // null: the prompt stored as written, the history sent whole
  RunObserver* observer = nullptr;                  // null: nothing observed
  TrustAsker* trust = nullptr;                      // null: no trust question
  RunCommands* commands = nullptr;                  // null: no skills, no workflow commands
  RunPlans* plans = nullptr;                        // null: no plan, notes, plan decisions or hand-over
  RunAborts* aborts = nullptr;                      // null: the run cannot be aborted by id
  provider::UsageTracker* usage = nullptr;          // null: no pricing, no metering
  session::LifecycleRecorder* lifecycle = nullptr;  // null: lifecycle events only go to the callback
  const session::ChatView* view = nullptr;          // null: calls described by name, no cards, no to-dos
  host::Host* host = nullptr;                       // asks the approval question; null: a batch that needs one fails
  tools::ActionAuditor* auditor = nullptr;          // reviews a batch's edits and commands; null: no review
  RunWorkers* workers = nullptr;                    // null: `subagent` spawns nothing
  RunHandoff handoff;                               // no service: switch_mode hands nothing off
  // The mode this run works in, its session's own: the gate, the tools (through the
  // run's context), the system prompt and the progress records read it, and
  // switch_mode and task_boundary change it. Null: the first built-in mode throughout.
  std::shared_ptr<modes::ActiveMode> mode;
};

}  // namespace quorvane::agent
