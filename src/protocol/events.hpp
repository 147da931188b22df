// Records that report what a run is doing: task progress with its checklist, the life
// of each tool call and shell command, messages queued for a busy session, and the fill
// level of the context window with its compactions. Times are Unix milliseconds.
// Each record has ToJson and Read overloads, so Encode and Decode<T>
// of records.hpp work on them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "protocol/checkpoint_records.hpp"
#include "protocol/records.hpp"
#include "protocol/todo.hpp"

namespace quorvane::protocol {

struct TaskProgress {
  std::string SessionID;               // "session_id", omitted when empty
  std::string RunID;                   // "run_id", omitted when empty
  std::string TurnID;                  // "turn_id", omitted when empty
  int64_t Sequence = 0;                // "sequence", omitted when zero
  std::string SegmentID;               // "segment_id", omitted when empty
  std::string ParentSegmentID;         // "parent_segment_id", omitted when empty
  std::string Event;                   // "event", omitted when empty
  std::string TaskName;                // "task_name"
  std::string Status;                  // "status"
  std::string Summary;                 // "summary", omitted when empty
  std::string Result;                  // "result", omitted when empty
  std::string Mode;                    // "mode", omitted when empty
  std::vector<std::string> Steps;      // "steps", omitted when empty
  std::vector<std::string> Files;      // "files", omitted when empty
  std::vector<Todo> Todos;             // "todos", omitted when empty
  std::optional<protocol::TodoView> TodoView;  // "todo_view", omitted when absent
  std::string ChecklistSource;         // "checklist_source", omitted when empty
  bool IsActive = false;               // "is_active", omitted when false
  int64_t CompletedAt = 0;             // "completed_at", omitted when zero
  std::string ParentTaskID;            // "parent_task_id", omitted when empty
  int64_t ToolCount = 0;               // "tool_count", omitted when zero
  int64_t TokenCount = 0;              // "token_count", omitted when zero
  std::string AgentIdentifier;         // "agent_identifier", omitted when empty
  std::string AgentColor;              // "agent_color", omitted when empty ("#FF9D00")
  int64_t WorkerQueued = 0;            // "worker_queued", omitted when zero
  int64_t WorkerRunning = 0;           // "worker_running", omitted when zero
  bool operator==(const TaskProgress&) const = default;
};

// Tool lifecycle event words and the status each comes with.
inline constexpr std::string_view kToolStarted = "tool_started";    // "running"
inline constexpr std::string_view kToolFinished = "tool_finished";  // "completed"
inline constexpr std::string_view kToolFailed = "tool_failed";      // "failed"
inline constexpr std::string_view kToolAborted = "tool_aborted";    // "aborted"

struct ToolLifecycleEvent {
  std::string SessionID;                  // "session_id", omitted when empty
  std::string RunID;                      // "run_id", omitted when empty
  std::string TurnID;                     // "turn_id", omitted when empty
  std::string ToolUseID;                  // "tool_use_id", omitted when empty
  std::string ToolName;                   // "tool_name"
  std::string Source;                     // "source", omitted when empty
  std::string Status;                     // "status"
  std::string Event;                      // "event"
  int64_t StartedAt = 0;                  // "started_at", omitted when zero
  int64_t CompletedAt = 0;                // "completed_at", omitted when zero
  int64_t DurationMs = 0;                 // "duration_ms", omitted when zero
  std::string ArgsSummary;                // "args_summary", omitted when empty
  std::vector<std::string> AffectedFiles; // "affected_files", omitted when empty
  std::string Error;                      // "error", omitted when empty
  std::string OutputPreview;              // "output_preview", omitted when empty
  int64_t Timestamp = 0;                  // "timestamp", omitted when zero
  bool operator==(const ToolLifecycleEvent&) const = default;
};

// Command event words.
inline constexpr std::string_view kCommandStarted = "command_started";
inline constexpr std::string_view kCommandOutput = "command_output";
inline constexpr std::string_view kCommandSucceeded = "command_succeeded";
inline constexpr std::string_view kCommandFailed = "command_failed";

// One step of a shell command. Every key but "event" is left out when empty; the id
// keys are snake_case and the detail keys camelCase. A missing exitCode reads as 0.
struct CommandEvent {
  std::string SessionID;      // "session_id"
  std::string RunID;          // "run_id"
  std::string TurnID;         // "turn_id"
  std::string ToolUseID;      // "tool_use_id"
  std::string CommandID;      // "command_id"
  std::string Event;          // "event" (always written)
  std::string Command;        // "command"
  std::string Cwd;            // "cwd"
  std::string Shell;          // "shell"
  std::string Status;         // "status"
  std::string Stream;         // "stream": "stdout" or "stderr"
  int64_t Sequence = 0;       // "sequence"
  std::string Source;         // "source"
  bool Background = false;    // "background"
  int64_t ProcessID = 0;      // "processId"
  std::string TerminalID;     // "terminalId"
  std::string LogFile;        // "logFile"
  std::string OutputChunk;    // "outputChunk"
  std::string ResultPreview;  // "resultPreview"
  std::string StdoutPreview;  // "stdoutPreview"
  std::string StderrPreview;  // "stderrPreview"
  std::string Error;          // "error"
  int64_t ExitCode = 0;       // "exitCode"
  std::string ExitSignal;     // "exitSignal"
  int64_t DurationMs = 0;     // "durationMs"
  int64_t StartedAt = 0;      // "startedAt"
  int64_t CompletedAt = 0;    // "completedAt"
  bool Truncated = false;     // "truncated"
  bool Sandboxed = false;     // "sandboxed", omitted when false: the command ran in the sandbox
  int64_t Timestamp = 0;      // "timestamp"
  bool operator==(const CommandEvent&) const = default;
};

// Delivery words of a queued message.
inline constexpr std::string_view kDeliveryQueue = "queue";
inline constexpr std::string_view kDeliverySteer = "steer";

struct QueuedMessage {
  std::string ID;                                  // "id" (always written)
  std::string SessionID;                           // "session_id", omitted when empty
  std::string RunID;                               // "run_id", omitted when empty
  std::string Text;                                // "text" (always written)
  std::string Via;                                 // "via", omitted when empty
  std::vector<std::string> Images;                 // "images", omitted when empty
  std::vector<ContextFileAttachment> ContextFiles; // "context_files", omitted when empty
  std::string Delivery;                            // "delivery", omitted when empty
  int64_t Timestamp = 0;                           // "timestamp" (always written)
  int64_t UpdatedAt = 0;                           // "updated_at", omitted when zero
  bool operator==(const QueuedMessage&) const = default;
};

struct ContextEffectivePolicy {
  bool AutoCondense = false;          // "auto_condense"
  int64_t CondenseThreshold = 0;      // "condense_threshold"
  int64_t SlidingWindowSize = 0;      // "sliding_window_size"
  bool ShowContextIndicator = false;  // "show_context_indicator"
  bool ShowContributorPanel = false;  // "show_contributor_panel"
  bool operator==(const ContextEffectivePolicy&) const = default;
};

struct ContextContributor {
  std::string ID;      // "id"
  std::string Type;    // "type"
  std::string Source;  // "source", omitted when empty
  int64_t Tokens = 0;  // "tokens"
  double Percent = 0;  // "percent", omitted when zero
  bool operator==(const ContextContributor&) const = default;
};

struct ContextCompressionFragment {
  std::string ID;                // "id"
  std::string Type;              // "type"
  std::string Source;            // "source", omitted when empty
  std::string Hash;              // "hash": digest of the original
  int64_t OriginalTokens = 0;    // "original_tokens"
  int64_t CompressedTokens = 0;  // "compressed_tokens"
  int64_t SavedTokens = 0;       // "saved_tokens"
  std::string StoreKey;          // "store_key", omitted when empty
  bool operator==(const ContextCompressionFragment&) const = default;
};

struct ContextCompressionReport {
  bool Enabled = false;                               // "enabled"
  int64_t OriginalTokens = 0;                         // "original_tokens", omitted when zero
  int64_t CompressedTokens = 0;                       // "compressed_tokens", omitted when zero
  int64_t SavedTokens = 0;                            // "saved_tokens", omitted when zero
  std::vector<ContextCompressionFragment> Fragments;  // "fragments", omitted when empty
  int64_t GeneratedAt = 0;                            // "generated_at", omitted when zero
  bool operator==(const ContextCompressionReport&) const = default;
};

struct ContextBuildReport {
  std::string SessionID;                              // "session_id", omitted when empty
  std::string RunID;                                  // "run_id", omitted when empty
  int64_t TokensUsed = 0;                             // "tokens_used"
  int64_t TokensMax = 0;                              // "tokens_max"
  double Percentage = 0;                              // "percentage"
  std::vector<ContextContributor> Fragments;          // "fragments", omitted when empty
  std::vector<ContextContributor> TopContributors;    // "top_contributors", omitted when empty
  std::vector<std::string> Warnings;                  // "warnings", omitted when empty
  std::vector<std::string> Suggestions;               // "suggestions", omitted when empty
  std::optional<ContextCompressionReport> Compression;  // "compression", omitted when absent
  int64_t GeneratedAt = 0;                            // "generated_at", omitted when zero
  bool operator==(const ContextBuildReport&) const = default;
};

// Compaction event words.
inline constexpr std::string_view kContextCondensed = "context_condensed";
inline constexpr std::string_view kContextTruncated = "context_truncated";
inline constexpr std::string_view kContextCompactionFailed = "context_compaction_failed";

struct ContextCompactionEvent {
  std::string SessionID;                   // "session_id", omitted when empty
  std::string RunID;                       // "run_id", omitted when empty
  std::string Event;                       // "event"
  int64_t TokensBefore = 0;                // "tokens_before", omitted when zero
  int64_t TokensAfter = 0;                 // "tokens_after", omitted when zero
  int64_t TokensMax = 0;                   // "tokens_max", omitted when zero
  double Percentage = 0;                   // "percentage", omitted when zero
  std::string Summary;                     // "summary", omitted when empty
  std::vector<std::string> PreservedItems; // "preserved_items", omitted when empty
  std::vector<std::string> ActiveCommands; // "active_commands", omitted when empty
  std::string Error;                       // "error", omitted when empty
  int64_t Timestamp = 0;                   // "timestamp", omitted when zero
  bool operator==(const ContextCompactionEvent&) const = default;
};

struct ContextStatus {
  std::string SessionID;                                 // "session_id", omitted when empty
  std::string RunID;                                     // "run_id", omitted when empty
  int64_t TokensUsed = 0;                                // "tokens_used" (always written)
  int64_t TokensMax = 0;                                 // "tokens_max" (always written)
  double Percentage = 0;                                 // "percentage" (always written)
  bool WasCondensed = false;                             // "was_condensed", omitted when false
  bool WasTruncated = false;                             // "was_truncated", omitted when false
  std::string Summary;                                   // "summary", omitted when empty
  double CumulativeCost = 0;                             // "cumulative_cost" (USD), omitted when zero
  std::optional<ContextBuildReport> Report;              // "report", omitted when absent
  std::vector<std::string> Warnings;                     // "warnings", omitted when empty
  std::vector<std::string> Suggestions;                  // "suggestions", omitted when empty
  std::optional<ContextEffectivePolicy> EffectivePolicy;  // "effective_policy", omitted when absent
  int64_t CondenseThreshold = 0;                         // "condense_threshold", omitted when zero
  int64_t FallbackWindow = 0;                            // "fallback_window", omitted when zero
  int64_t CompressionSavedTokens = 0;                    // "compression_saved_tokens", omitted when zero
  bool CanManualCompact = false;                         // "can_manual_compact", omitted when false
  std::optional<ContextCompactionEvent> LastCompaction;  // "last_compaction", omitted when absent
  std::optional<CheckpointStatus> Checkpoint;            // "checkpoint_status", omitted when absent
  bool operator==(const ContextStatus&) const = default;
};

// --- codecs -----------------------------------------------------------------------

base::Json ToJson(const TaskProgress& v);
base::Json ToJson(const ToolLifecycleEvent& v);
base::Json ToJson(const CommandEvent& v);
base::Json ToJson(const QueuedMessage& v);
base::Json ToJson(const ContextEffectivePolicy& v);
base::Json ToJson(const ContextContributor& v);
base::Json ToJson(const ContextCompressionFragment& v);
base::Json ToJson(const ContextCompressionReport& v);
base::Json ToJson(const ContextBuildReport& v);
base::Json ToJson(const ContextCompactionEvent& v);
base::Json ToJson(const ContextStatus& v);

void Read(base::json::Reader& r, const base::Json& j, TaskProgress& v);
void Read(base::json::Reader& r, const base::Json& j, ToolLifecycleEvent& v);
void Read(base::json::Reader& r, const base::Json& j, CommandEvent& v);
void Read(base::json::Reader& r, const base::Json& j, QueuedMessage& v);
void Read(base::json::Reader& r, const base::Json& j, ContextEffectivePolicy& v);
void Read(base::json::Reader& r, const base::Json& j, ContextContributor& v);
void Read(base::json::Reader& r, const base::Json& j, ContextCompressionFragment& v);
void Read(base::json::Reader& r, const base::Json& j, ContextCompressionReport& v);
void Read(base::json::Reader& r, const base::Json& j, ContextBuildReport& v);
void Read(base::json::Reader& r, const base::Json& j, ContextCompactionEvent& v);
void Read(base::json::Reader& r, const base::Json& j, ContextStatus& v);


}  // namespace quorvane::protocol
