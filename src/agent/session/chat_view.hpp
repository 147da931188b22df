// The chat view that clients render: one ChatMessage per visible message of a session,
// with an assistant turn's tool calls, an activity card per finished call, the
// artifacts the turn produced and token figures. The turn loop builds these records
// while a run streams; GetState rebuilds them from a session's stored messages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/session/session.hpp"
#include "base/json_fwd.hpp"
#include "host/host.hpp"
#include "protocol/records.hpp"
#include "protocol/todo.hpp"

namespace quorvane::agent::session {

enum class ToolCallStatus { kPending, kRunning, kCompleted, kError };
std::string_view ToolCallStatusName(ToolCallStatus s);  // "pending", "running", ...

struct ToolCallInfo {
  std::string ID;         // "id": the model's tool-use id
  std::string Name;       // "name"
  std::string Arguments;  // "arguments": the JSON arguments, secrets masked
  std::string Result;     // "result", omitted when empty
  ToolCallStatus Status = ToolCallStatus::kPending;  // "status"
  int64_t Timestamp = 0;  // "timestamp", Unix ms
  bool operator==(const ToolCallInfo&) const = default;
};

enum class ActivityType { kListDir, kAnalyze, kEdit, kSearch, kCommand, kTaskBoundary };
std::string_view ActivityTypeName(ActivityType t);  // "list_dir", "analyze", ...

struct ActivityEntry {
  std::string Name;  // "name"
  std::string Type;  // "type": "dir" or "file"
  std::string Path;  // "path", omitted when empty
  bool operator==(const ActivityEntry&) const = default;
};

struct ActivityCounts {
  int64_t Files = 0;    // "files", omitted when zero
  int64_t Folders = 0;  // "folders", omitted when zero
  int64_t Results = 0;  // "results", omitted when zero
  bool operator==(const ActivityCounts&) const = default;
};

// Every key but "type" and "timestamp" is omitted when empty.
struct ActivityItem {
  ActivityType Type = ActivityType::kAnalyze;
  std::string File;
  std::string LineRange;
  int64_t Results = 0;
  int64_t Additions = 0;
  int64_t Deletions = 0;
  std::string Query;
  std::string Message;
  std::string Command;
  std::string ResultPreview;
  std::vector<ActivityEntry> Entries;
  std::optional<ActivityCounts> Counts;
  std::string Status;
  std::string Error;
  int64_t ExitCode = 0;
  int64_t DurationMs = 0;
  std::string Cwd;
  std::string Shell;
  std::string Script;
  int64_t StartedAt = 0;
  int64_t CompletedAt = 0;
  int64_t Timestamp = 0;  // Unix ms, always sent
  bool operator==(const ActivityItem&) const = default;
};

struct ProgressStep {
  std::string ID;                    // "id"
  std::string Label;                 // "label"
  std::string Status;                // "status"
  std::vector<std::string> Details;  // "details", omitted when empty
  bool operator==(const ProgressStep&) const = default;
};

// Where a turn's assistant message stands in its run: the turn has tool calls
// ("intermediate"), or it is the run's answer ("final").
enum class RunPhase { kNone, kIntermediate, kFinal };
std::string_view RunPhaseName(RunPhase phase);  // "", "intermediate", "final"

struct TaskMetadata {
  int64_t TokensIn = 0;              // "tokensIn"
  int64_t TokensOut = 0;             // "tokensOut"
  double TotalCost = 0;              // "totalCost", US dollars
  int64_t ContextLimit = 0;          // "contextLimit"
  RunPhase Phase = RunPhase::kNone;  // "runPhase", omitted when kNone
  bool operator==(const TaskMetadata&) const = default;
};

struct ChatMessage {
  std::string ID;                          // "id"
  std::string Role;                        // "role": user, assistant or system
  std::string Content;                     // "content"
  std::string Reasoning;                   // "reasoning", omitted when empty
  int64_t Timestamp = 0;                   // "timestamp", Unix ms
  bool IsStreaming = false;                // "isStreaming", omitted when false
  std::string RunID;                       // "run_id", omitted when empty
  std::string TurnID;                      // "turn_id", omitted when empty
  int64_t Sequence = 0;                    // "sequence", omitted when zero
  std::string SegmentID;                   // "segment_id", omitted when empty
  std::vector<ToolCallInfo> ToolCalls;     // "toolCalls", omitted when empty
  std::vector<ActivityItem> Activities;    // "activities", omitted when empty
  std::vector<ProgressStep> Steps;         // "steps", omitted when empty
  std::optional<TaskMetadata> Metadata;    // "metadata", omitted when absent
  std::string Via;                         // "via", omitted when empty
  std::string SessionID;                   // "sessionId", omitted when empty
  std::string Username;                    // "username", omitted when empty
  std::vector<protocol::Artifact> Artifacts;              // "artifacts", omitted when empty
  std::string CheckpointHash;                             // "checkpointHash", omitted when empty
  std::vector<protocol::ContextFileAttachment> ContextFiles;  // "contextFiles", omitted when empty
  bool operator==(const ChatMessage&) const = default;
};

// The state of one session as a client asks for it.
struct StateSnapshot {
  std::vector<ChatMessage> Messages;                  // "messages"
  bool LiveModeEnabled = false;                       // "liveModeEnabled" (always false here)
  std::string Mode;                                   // "mode": the active mode's slug
  std::optional<std::vector<protocol::Todo>> Todos;   // "todos" (null when never set)
  bool operator==(const StateSnapshot&) const = default;
};

base::Json ToJson(const ToolCallInfo& v);
base::Json ToJson(const ActivityEntry& v);
base::Json ToJson(const ActivityCounts& v);
base::Json ToJson(const ActivityItem& v);
base::Json ToJson(const ProgressStep& v);
base::Json ToJson(const TaskMetadata& v);
base::Json ToJson(const ChatMessage& v);
base::Json ToJson(const StateSnapshot& v);

// The lines of a folder listing as entries ("name (dir)", "name (file)", plain names)
// with the folder and file counts.
struct ListDirActivity {
  std::vector<ActivityEntry> Entries;
  ActivityCounts Counts;
};
ListDirActivity ParseListDirActivity(std::string_view dir, std::string_view listing);
// Lines that are not blank.
int64_t CountNonEmptyLines(std::string_view text);
// 0 for "", else the line feeds (one final one dropped) plus one.
int64_t CountNonEmptyOrLineCount(std::string_view text);

// The three lists GetState shows for one assistant message.
struct AssistantTurn {
  std::vector<ToolCallInfo> ToolCalls;
  std::vector<ActivityItem> Activities;
  std::vector<protocol::Artifact> Artifacts;
};

struct ChatViewOptions {
  std::string workspace;                     // the workspace folder (may be empty)
  SessionManager* store = nullptr;           // the session store (may be absent)
  std::shared_ptr<host::Host> host;          // receives "task_state_updated" (may be absent)
  std::function<std::string()> active_mode;  // the active mode's slug; "code" when empty
  // The process's working folder, where artifacts live and commands run; the current
  // folder when empty.
  std::filesystem::path process_dir;
};

class ChatView {
 public:
  explicit ChatView(ChatViewOptions opts);

  StateSnapshot GetState(const std::string& session_id) const;
  AssistantTurn ProcessAssistantTurn(const std::string& session_id, const std::vector<protocol::Message>& messages,
                                     size_t index) const;
  // The activity card of a finished call, or nullopt.
  std::optional<ActivityItem> DeriveActivity(std::string_view tool_name, std::string_view args,
                                             std::string_view result) const;
  // The call's one-line description; arguments shown as they are have their secrets
  // masked.
  std::string FormatToolCall(std::string_view tool_name, std::string_view args) const;
  // The file a text names, as a question names it, when it is one that exists (what a
  // page's file input would be given); nullopt otherwise.
  std::optional<std::string> NamedFile(std::string_view text) const;
  // The process's working folder, where artifacts live: the option, else the current folder.
  std::filesystem::path ProcessDir() const;
  // The path as shown to the user, resolved as the tools resolve it (links followed):
  // relative to the workspace when inside it, else whole and marked "(outside the
  // workspace)". Without an absolute workspace, the path cleaned.
  std::string DisplayPath(std::string_view path) const;
  // Stores the normalised list in the session (saving it), tells the host
  // ("task_state_updated") and returns the view of the change.
  protocol::TodoView UpdateTodos(const std::string& session_id, std::vector<protocol::Todo> todos) const;

 private:
  std::string ModeSlug() const;

  ChatViewOptions opts_;
};

}  // namespace quorvane::agent::session
