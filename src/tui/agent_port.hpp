// What the terminal UI needs of the agent, and nothing more: run a prompt and hear its
// progress, abort runs, make and choose sessions, reach the plan and the provider
// catalogue. The run mode adapts the agent's narrow ports (agent/ports.hpp) to it;
// tests drive the UI headless with a fake.
//
//   port->Chat(ctx, {.SessionID = sid, .Content = text, .Via = "cli", .TypedByUser = true},
//              [&](const tui::ChatEvent& ev) { ... });   // called from the run's tasks
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "config/settings.hpp"
#include "protocol/checkpoint_records.hpp"
#include "protocol/events.hpp"
#include "provider/usage.hpp"

namespace quorvane::config {
class ProvidersManager;
}

namespace quorvane::tui {

struct ChatPrompt {
  std::string SessionID;
  std::string Content;
  std::string Via;
  // The content is text a person typed (the turn loop expands injections only there).
  bool TypedByUser = false;
};

// A prompt waiting in its session's queue, under the id the queue gave it.
struct QueuedPrompt {
  std::string ID;
  ChatPrompt Prompt;
};

// A chat message of a run as it grows: the whole content so far.
// One message of the run as it stands: a streamed message is reported again each time
// it grows, under the same id; a run's turns and notices are messages of their own.
struct ChatMessageUpdate {
  std::string Role;
  std::string Content;
  std::string ID;
};

// A plan the model submitted for the user's review, whole (once per plan).
struct PlanSubmitted {
  std::string SessionID;
  std::string ArtifactID;
  std::string Path;
  std::string Title;
  std::string Content;
};

// The run went on in another session (a hand-over opened the implementation session).
struct SessionMoved {
  std::string SessionID;
};

using ChatEvent = std::variant<ChatMessageUpdate, protocol::TaskProgress, protocol::ToolLifecycleEvent,
                               protocol::CommandEvent, PlanSubmitted, SessionMoved>;
// A workflow or a skill of the agent, as /help lists it.
struct AgentCommand {
  std::string Name;  // "/code-review", or a skill's name
  std::string Description;
  std::vector<std::string> Steps;  // a workflow's step ids, in order
};

// Called from the run's tasks, possibly several at once.
using ChatSink = std::function<void(const ChatEvent&)>;

struct PlanTask {
  std::string ID;
  std::string Title;
  std::string Status;
  std::vector<std::string> Dependencies;  // ids of the tasks it waits for
  int RetryCount = 0;
  int MaxRetries = 0;
};

class PlanPort {
 public:
  virtual ~PlanPort() = default;
  // A copy, in plan order.
  virtual std::vector<PlanTask> GetTasks() = 0;
  [[nodiscard]] virtual base::Result<std::string> AddTask(const std::string& title, const std::string& description) = 0;
  [[nodiscard]] virtual base::Status UpdateTaskStatus(const std::string& id, const std::string& status) = 0;
  [[nodiscard]] virtual base::Status RemoveTask(const std::string& id) = 0;
};

struct SessionSummary {
  std::string ID;
  int64_t MessageCount = 0;
  double TotalCost = 0;  // this process's model cost of it; a session loaded from its file starts at 0
  // A session the agent made for delegated work (a sub-agent, a swarm or batch worker, a
  // workflow's step), which the user's list leaves out.
  bool Delegated = false;
};

// A message of a stored conversation, as the scrollback shows it.
struct StoredMessage {
  std::string Role;
  std::string Content;
};

struct CheckpointInfo {
  std::string ID;  // the snapshot hash
  std::string Name;
  std::string Message;  // what it was saved as (the user's label, "Auto: After write_file")
  base::SystemClock::time_point SavedAt{};
};

// One permission rule as the security status shows it: the target is the rule's
// command prefix, else its path, else "*".
struct SecurityRule {
  std::string Action, Tool, Target, Scope;
};

struct SecurityStatus {
  bool AutoApproval = false;
  // What a "don't ask again" answer let run unasked and still does, until the process
  // ends ("every command"); empty when none holds.
  std::vector<std::string> AllowedUntilExit;
  std::vector<SecurityRule> Rules;
  size_t AuditEntries = 0;
};

class AgentPort {
 public:
  virtual ~AgentPort() = default;
  // Runs the prompt to its end; the run's error (a cancellation included) comes back.
  [[nodiscard]] virtual base::Status Chat(const base::Context& ctx, const ChatPrompt& prompt, const ChatSink& sink) = 0;
  // Cancels every run; returns at once.
  virtual void AbortCurrentSession() = 0;
  // A new session's id.
  virtual std::string CreateSession() = 0;
  virtual void SetMainSessionID(const std::string& id) = 0;
  // The plan, or null when the agent has none.
  virtual PlanPort* Plans() = 0;
  // The provider catalogue with the user's keys, or null.
  virtual std::shared_ptr<config::ProvidersManager> Providers() = 0;

  // --- sessions: newest first; an id that exists is switched to, else made; an id
  // that cannot name a session is refused with the rule it breaks
  virtual std::vector<SessionSummary> ListSessions() { return {}; }
  [[nodiscard]] virtual base::Result<std::string> CreateSessionWithID(const std::string& id) { return id; }
  // The stored conversation of a session that exists (in this process or only in its
  // file, written by another one), read again from its file; an id without a session
  // fails ("session <id> does not exist") and makes nothing.
  [[nodiscard]] virtual base::Result<std::vector<StoredMessage>> ResumeSession(const std::string& id) {
    return base::Fail(base::Errorf("session {} does not exist", id));
  }

  // --- the session's queue, saved with the session: a prompt sent while a run goes on
  // waits there and runs after it, one at a time, in order
  // The queued prompt's id; an agent without a queue refuses. A steered prompt runs
  // before the ordinary ones that wait.
  [[nodiscard]] virtual base::Result<std::string> QueuePrompt(const ChatPrompt&, bool /*steer*/) {
    return base::Fail("prompts cannot wait for a run here");
  }
  // The next waiting prompt of the session, taken out of the queue; nullopt when none.
  virtual std::optional<QueuedPrompt> TakeQueuedPrompt(const std::string&) { return std::nullopt; }
  virtual bool HasQueuedPrompts(const std::string&) { return false; }

  // --- usage and the context window
  virtual provider::UsageSnapshot SessionUsage(const std::string& session_id) {
    provider::UsageSnapshot s;
    s.SessionID = session_id;
    s.Source = std::string(provider::kUsageSourceEstimated);
    return s;
  }
  virtual protocol::ContextStatus GetContextStatus(const std::string&) { return {}; }
  // Summarises the older history now; the new status and the compaction's record.
  virtual std::pair<protocol::ContextStatus, std::optional<protocol::ContextCompactionEvent>> CompactContextNow(
      const base::Context&, const std::string&) {
    return {};
  }

  // --- checkpoints of the workspace
  [[nodiscard]] virtual base::Result<std::string> SaveCheckpoint(const std::string&) {
    return base::Fail("checkpoints are not available");
  }
  [[nodiscard]] virtual base::Result<std::vector<CheckpointInfo>> ListCheckpoints() {
    return base::Fail("checkpoints are not available");
  }
  // What restoring the checkpoint would change; nothing is changed.
  [[nodiscard]] virtual base::Result<protocol::CheckpointRestorePreview> PreviewCheckpointRestore(const std::string&) {
    return base::Fail("checkpoints are not available");
  }
  // Restores it, taking a safety checkpoint of the workspace first (named in the result).
  [[nodiscard]] virtual base::Result<protocol::CheckpointRestoreResult> RestoreCheckpoint(const std::string&) {
    return base::Fail("checkpoints are not available");
  }

  // --- the safeguard's rules; nullopt without a safeguard or permission store
  virtual std::optional<SecurityStatus> Security() { return std::nullopt; }
  // The approval switches the user just saved, for every later decision of the agent.
  virtual void SetAutoApproval(const config::AutoApprovalSettings& /*settings*/) {}

  // --- the MCP servers the agent runs, by name: "connecting", "connected", or
  // "error: <why>"; a server the settings enable that is missing here is not running.
  // nullopt: the agent does not say.
  virtual std::optional<std::map<std::string, std::string>> McpServerStates() { return std::nullopt; }

  // --- workflows: whether `command` ("/code-review") starts one of the workspace's or
  // the built-in workflows, which a prompt beginning with it runs
  virtual bool IsWorkflowCommand(const std::string& /*command*/) { return false; }
  // The workflows by command and the skills the agent may use by name, each with its
  // description (and a workflow with its steps' ids), sorted by name, for /help.
  virtual std::vector<AgentCommand> Workflows() { return {}; }
  virtual std::vector<AgentCommand> Skills() { return {}; }
  // Switches the agent's model for its next runs to the catalogue's provider and model;
  // the answer says what it did ("✅ Switched to ..." or why not).
  virtual std::string SwitchModel(const std::string& /*provider*/, const std::string& /*model*/) { return ""; }
  // Records the user's decision on a submitted plan ("implement", "revise" or "save")
  // in its session, as a client's plan decision does; the decision as recorded.
  [[nodiscard]] virtual base::Result<std::string> DecidePlan(const std::string& /*session_id*/,
                                                             const std::string& /*artifact_id*/,
                                                             const std::string& /*path*/,
                                                             const std::string& /*decision*/) {
    return base::Fail("plan decisions are not available");
  }
  // What the user must know from the start (a permissions file that cannot be loaded,
  // so that every read, edit and command is refused), one line each.
  virtual std::vector<std::string> StartupNotices() { return {}; }
};

// The live-mode status as the UI shows it.
struct LiveStatus {
  bool Enabled = false;
  std::string ConnectedVia;  // "telegram", "telegram+discord", "offline (demo)", ...; empty while off
  std::string SessionID;
  bool IsDaemon = false;
  // Why a configured messenger does not reach this program ("Telegram held by another
  // program"); empty when each one does.
  std::string Problem;
};

// What the UI needs of live mode (the messenger link): switch it, read its status and
// tell it which session the UI shows. The run mode adapts the live-mode controller.
class LivePort {
 public:
  virtual ~LivePort() = default;
  // Both wait for the switch and return the status after it.
  virtual LiveStatus Enable() = 0;
  virtual LiveStatus Disable() = 0;
  virtual LiveStatus Status() = 0;
  virtual void SetMainSessionID(const std::string& id) = 0;
};

}  // namespace quorvane::tui
