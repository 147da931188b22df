#include "protocol/events.hpp"

#include "protocol/record_codec.hpp"

namespace quorvane::protocol {

namespace json = base::json;
using base::Json;

// --- encoding ---------------------------------------------------------------------

Json ToJson(const TaskProgress& v) {
  Json j = Json::object();
  json::PutNonEmpty(j, "session_id", v.SessionID);
  json::PutNonEmpty(j, "run_id", v.RunID);
  json::PutNonEmpty(j, "turn_id", v.TurnID);
  json::PutNonZero(j, "sequence", v.Sequence);
  json::PutNonEmpty(j, "segment_id", v.SegmentID);
  json::PutNonEmpty(j, "parent_segment_id", v.ParentSegmentID);
  json::PutNonEmpty(j, "event", v.Event);
  j["task_name"] = v.TaskName;
  j["status"] = v.Status;
  json::PutNonEmpty(j, "summary", v.Summary);
  json::PutNonEmpty(j, "result", v.Result);
  json::PutNonEmpty(j, "mode", v.Mode);
  json::PutNonEmpty(j, "steps", v.Steps);
  json::PutNonEmpty(j, "files", v.Files);
  codec::PutList(j, "todos", v.Todos);
  codec::PutOptional(j, "todo_view", v.TodoView);
  json::PutNonEmpty(j, "checklist_source", v.ChecklistSource);
  json::PutTrue(j, "is_active", v.IsActive);
  json::PutNonZero(j, "completed_at", v.CompletedAt);
  json::PutNonEmpty(j, "parent_task_id", v.ParentTaskID);
  json::PutNonZero(j, "tool_count", v.ToolCount);
  json::PutNonZero(j, "token_count", v.TokenCount);
  json::PutNonEmpty(j, "agent_identifier", v.AgentIdentifier);
  json::PutNonEmpty(j, "agent_color", v.AgentColor);
  json::PutNonZero(j, "worker_queued", v.WorkerQueued);
  json::PutNonZero(j, "worker_running", v.WorkerRunning);
  return j;
}

Json ToJson(const ToolLifecycleEvent& v) {
  Json j = Json::object();
  json::PutNonEmpty(j, "session_id", v.SessionID);
  json::PutNonEmpty(j, "run_id", v.RunID);
  json::PutNonEmpty(j, "turn_id", v.TurnID);
  json::PutNonEmpty(j, "tool_use_id", v.ToolUseID);
  j["tool_name"] = v.ToolName;
  json::PutNonEmpty(j, "source", v.Source);
  j["status"] = v.Status;
  j["event"] = v.Event;
  json::PutNonZero(j, "started_at", v.StartedAt);
  json::PutNonZero(j, "completed_at", v.CompletedAt);
  json::PutNonZero(j, "duration_ms", v.DurationMs);
  json::PutNonEmpty(j, "args_summary", v.ArgsSummary);
  json::PutNonEmpty(j, "affected_files", v.AffectedFiles);
  json::PutNonEmpty(j, "error", v.Error);
  json::PutNonEmpty(j, "output_preview", v.OutputPreview);
  json::PutNonZero(j, "timestamp", v.Timestamp);
  return j;
}

Json ToJson(const CommandEvent& v) {
  Json j = Json::object();
  json::PutNonEmpty(j, "session_id", v.SessionID);
  json::PutNonEmpty(j, "run_id", v.RunID);
  json::PutNonEmpty(j, "turn_id", v.TurnID);
  json::PutNonEmpty(j, "tool_use_id", v.ToolUseID);
  json::PutNonEmpty(j, "command_id", v.CommandID);
  j["event"] = v.Event;
  json::PutNonEmpty(j, "command", v.Command);
  json::PutNonEmpty(j, "cwd", v.Cwd);
  json::PutNonEmpty(j, "shell", v.Shell);
  json::PutNonEmpty(j, "status", v.Status);
  json::PutNonEmpty(j, "stream", v.Stream);
  json::PutNonZero(j, "sequence", v.Sequence);
  json::PutNonEmpty(j, "source", v.Source);
  json::PutTrue(j, "background", v.Background);
  json::PutNonZero(j, "processId", v.ProcessID);
  json::PutNonEmpty(j, "terminalId", v.TerminalID);
  json::PutNonEmpty(j, "logFile", v.LogFile);
  json::PutNonEmpty(j, "outputChunk", v.OutputChunk);
  json::PutNonEmpty(j, "resultPreview", v.ResultPreview);
  json::PutNonEmpty(j, "stdoutPreview", v.StdoutPreview);
  json::PutNonEmpty(j, "stderrPreview", v.StderrPreview);
  json::PutNonEmpty(j, "error", v.Error);
  json::PutNonZero(j, "exitCode", v.ExitCode);
  json::PutNonEmpty(j, "exitSignal", v.ExitSignal);
  json::PutNonZero(j, "durationMs", v.DurationMs);
  json::PutNonZero(j, "startedAt", v.StartedAt);
  json::PutNonZero(j, "completedAt", v.CompletedAt);
  json::PutTrue(j, "truncated", v.Truncated);
  json::PutNonZero(j, "timestamp", v.Timestamp);
  return j;
}

Json ToJson(const QueuedMessage& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  json::PutNonEmpty(j, "session_id", v.SessionID);
  json::PutNonEmpty(j, "run_id", v.RunID);
  j["text"] = v.Text;
  json::PutNonEmpty(j, "via", v.Via);
  json::PutNonEmpty(j, "images", v.Images);
  codec::PutList(j, "context_files", v.ContextFiles);
  json::PutNonEmpty(j, "delivery", v.Delivery);
  j["timestamp"] = v.Timestamp;
  json::PutNonZero(j, "updated_at", v.UpdatedAt);
  return j;
}

Json ToJson(const ContextEffectivePolicy& v) {
  Json j = Json::object();
  j["auto_condense"] = v.AutoCondense;
  j["condense_threshold"] = v.CondenseThreshold;
  j["sliding_window_size"] = v.SlidingWindowSize;
  j["show_context_indicator"] = v.ShowContextIndicator;
  j["show_contributor_panel"] = v.ShowContributorPanel;
  return j;
}

Json ToJson(const ContextContributor& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["type"] = v.Type;
  json::PutNonEmpty(j, "source", v.Source);
  j["tokens"] = v.Tokens;
  json::PutNonZero(j, "percent", v.Percent);
  return j;
}

Json ToJson(const ContextCompressionFragment& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["type"] = v.Type;
  json::PutNonEmpty(j, "source", v.Source);
  j["hash"] = v.Hash;
  j["original_tokens"] = v.OriginalTokens;
  j["compressed_tokens"] = v.CompressedTokens;
  j["saved_tokens"] = v.SavedTokens;
  json::PutNonEmpty(j, "store_key", v.StoreKey);
  return j;
}

Json ToJson(const ContextCompressionReport& v) {
  Json j = Json::object();
  j["enabled"] = v.Enabled;
  json::PutNonZero(j, "original_tokens", v.OriginalTokens);
  json::PutNonZero(j, "compressed_tokens", v.CompressedTokens);
  json::PutNonZero(j, "saved_tokens", v.SavedTokens);
  codec::PutList(j, "fragments", v.Fragments);
  json::PutNonZero(j, "generated_at", v.GeneratedAt);
  return j;
}

Json ToJson(const ContextBuildReport& v) {
  Json j = Json::object();
  json::PutNonEmpty(j, "session_id", v.SessionID);
  json::PutNonEmpty(j, "run_id", v.RunID);
  j["tokens_used"] = v.TokensUsed;
  j["tokens_max"] = v.TokensMax;
  j["percentage"] = v.Percentage;
  codec::PutList(j, "fragments", v.Fragments);
  codec::PutList(j, "top_contributors", v.TopContributors);
  json::PutNonEmpty(j, "warnings", v.Warnings);
  json::PutNonEmpty(j, "suggestions", v.Suggestions);
  codec::PutOptional(j, "compression", v.Compression);
  json::PutNonZero(j, "generated_at", v.GeneratedAt);
  return j;
}

Json ToJson(const ContextCompactionEvent& v) {
  Json j = Json::object();
  json::PutNonEmpty(j, "session_id", v.SessionID);
  json::PutNonEmpty(j, "run_id", v.RunID);
  j["event"] = v.Event;
  json::PutNonZero(j, "tokens_before", v.TokensBefore);
  json::PutNonZero(j, "tokens_after", v.TokensAfter);
  json::PutNonZero(j, "tokens_max", v.TokensMax);
  json::PutNonZero(j, "percentage", v.Percentage);
  json::PutNonEmpty(j, "summary", v.Summary);
  json::PutNonEmpty(j, "preserved_items", v.PreservedItems);
  json::PutNonEmpty(j, "active_commands", v.ActiveCommands);
  json::PutNonEmpty(j, "error", v.Error);
  json::PutNonZero(j, "timestamp", v.Timestamp);
  return j;
}

Json ToJson(const ContextStatus& v) {
  Json j = Json::object();
  json::PutNonEmpty(j, "session_id", v.SessionID);
  json::PutNonEmpty(j, "run_id", v.RunID);
  j["tokens_used"] = v.TokensUsed;
  j["tokens_max"] = v.TokensMax;
  j["percentage"] = v.Percentage;
  json::PutTrue(j, "was_condensed", v.WasCondensed);
  json::PutTrue(j, "was_truncated", v.WasTruncated);
  json::PutNonEmpty(j, "summary", v.Summary);
  json::PutNonZero(j, "cumulative_cost", v.CumulativeCost);
  codec::PutOptional(j, "report", v.Report);
  json::PutNonEmpty(j, "warnings", v.Warnings);
  json::PutNonEmpty(j, "suggestions", v.Suggestions);
  codec::PutOptional(j, "effective_policy", v.EffectivePolicy);
  json::PutNonZero(j, "condense_threshold", v.CondenseThreshold);
  json::PutNonZero(j, "fallback_window", v.FallbackWindow);
  json::PutNonZero(j, "compression_saved_tokens", v.CompressionSavedTokens);
  json::PutTrue(j, "can_manual_compact", v.CanManualCompact);
  codec::PutOptional(j, "last_compaction", v.LastCompaction);
  codec::PutOptional(j, "checkpoint_status", v.Checkpoint);
  return j;
}

// --- decoding ---------------------------------------------------------------------

void Read(base::json::Reader& r, const Json& j, TaskProgress& v) {
  r.Field(j, "session_id", v.SessionID);
  r.Field(j, "run_id", v.RunID);
  r.Field(j, "turn_id", v.TurnID);
  r.Field(j, "sequence", v.Sequence);
  r.Field(j, "segment_id", v.SegmentID);
  r.Field(j, "parent_segment_id", v.ParentSegmentID);
  r.Field(j, "event", v.Event);
  r.Field(j, "task_name", v.TaskName);
  r.Field(j, "status", v.Status);
  r.Field(j, "summary", v.Summary);
  r.Field(j, "result", v.Result);
  r.Field(j, "mode", v.Mode);
  r.Field(j, "steps", v.Steps);
  r.Field(j, "files", v.Files);
  r.Field(j, "todos", v.Todos);
  r.Field(j, "todo_view", v.TodoView);
  r.Field(j, "checklist_source", v.ChecklistSource);
  r.Field(j, "is_active", v.IsActive);
  r.Field(j, "completed_at", v.CompletedAt);
  r.Field(j, "parent_task_id", v.ParentTaskID);
  r.Field(j, "tool_count", v.ToolCount);
  r.Field(j, "token_count", v.TokenCount);
  r.Field(j, "agent_identifier", v.AgentIdentifier);
  r.Field(j, "agent_color", v.AgentColor);
  r.Field(j, "worker_queued", v.WorkerQueued);
  r.Field(j, "worker_running", v.WorkerRunning);
}

void Read(base::json::Reader& r, const Json& j, ToolLifecycleEvent& v) {
  r.Field(j, "session_id", v.SessionID);
  r.Field(j, "run_id", v.RunID);
  r.Field(j, "turn_id", v.TurnID);
  r.Field(j, "tool_use_id", v.ToolUseID);
  r.Field(j, "tool_name", v.ToolName);
  r.Field(j, "source", v.Source);
  r.Field(j, "status", v.Status);
  r.Field(j, "event", v.Event);
  r.Field(j, "started_at", v.StartedAt);
  r.Field(j, "completed_at", v.CompletedAt);
  r.Field(j, "duration_ms", v.DurationMs);
  r.Field(j, "args_summary", v.ArgsSummary);
  r.Field(j, "affected_files", v.AffectedFiles);
  r.Field(j, "error", v.Error);
  r.Field(j, "output_preview", v.OutputPreview);
  r.Field(j, "timestamp", v.Timestamp);
}

void Read(base::json::Reader& r, const Json& j, CommandEvent& v) {
  r.Field(j, "session_id", v.SessionID);
  r.Field(j, "run_id", v.RunID);
  r.Field(j, "turn_id", v.TurnID);
  r.Field(j, "tool_use_id", v.ToolUseID);
  r.Field(j, "command_id", v.CommandID);
  r.Field(j, "event", v.Event);
  r.Field(j, "command", v.Command);
  r.Field(j, "cwd", v.Cwd);
  r.Field(j, "shell", v.Shell);
  r.Field(j, "status", v.Status);
  r.Field(j, "stream", v.Stream);
  r.Field(j, "sequence", v.Sequence);
  r.Field(j, "source", v.Source);
  r.Field(j, "background", v.Background);
  r.Field(j, "processId", v.ProcessID);
  r.Field(j, "terminalId", v.TerminalID);
  r.Field(j, "logFile", v.LogFile);
  r.Field(j, "outputChunk", v.OutputChunk);
  r.Field(j, "resultPreview", v.ResultPreview);
  r.Field(j, "stdoutPreview", v.StdoutPreview);
  r.Field(j, "stderrPreview", v.StderrPreview);
  r.Field(j, "error", v.Error);
  r.Field(j, "exitCode", v.ExitCode);
  r.Field(j, "exitSignal", v.ExitSignal);
  r.Field(j, "durationMs", v.DurationMs);
  r.Field(j, "startedAt", v.StartedAt);
  r.Field(j, "completedAt", v.CompletedAt);
  r.Field(j, "truncated", v.Truncated);
  r.Field(j, "timestamp", v.Timestamp);
}

void Read(base::json::Reader& r, const Json& j, QueuedMessage& v) {
  r.Field(j, "id", v.ID);
  r.Field(j, "session_id", v.SessionID);
  r.Field(j, "run_id", v.RunID);
  r.Field(j, "text", v.Text);
  r.Field(j, "via", v.Via);
  r.Field(j, "images", v.Images);
  r.Field(j, "context_files", v.ContextFiles);
  r.Field(j, "delivery", v.Delivery);
  r.Field(j, "timestamp", v.Timestamp);
  r.Field(j, "updated_at", v.UpdatedAt);
}

void Read(base::json::Reader& r, const Json& j, ContextEffectivePolicy& v) {
  r.Field(j, "auto_condense", v.AutoCondense);
  r.Field(j, "condense_threshold", v.CondenseThreshold);
  r.Field(j, "sliding_window_size", v.SlidingWindowSize);
  r.Field(j, "show_context_indicator", v.ShowContextIndicator);
  r.Field(j, "show_contributor_panel", v.ShowContributorPanel);
}

void Read(base::json::Reader& r, const Json& j, ContextContributor& v) {
  r.Field(j, "id", v.ID);
  r.Field(j, "type", v.Type);
  r.Field(j, "source", v.Source);
  r.Field(j, "tokens", v.Tokens);
  r.Field(j, "percent", v.Percent);
}

void Read(base::json::Reader& r, const Json& j, ContextCompressionFragment& v) {
  r.Field(j, "id", v.ID);
  r.Field(j, "type", v.Type);
  r.Field(j, "source", v.Source);
  r.Field(j, "hash", v.Hash);
  r.Field(j, "original_tokens", v.OriginalTokens);
  r.Field(j, "compressed_tokens", v.CompressedTokens);
  r.Field(j, "saved_tokens", v.SavedTokens);
  r.Field(j, "store_key", v.StoreKey);
}

void Read(base::json::Reader& r, const Json& j, ContextCompressionReport& v) {
  r.Field(j, "enabled", v.Enabled);
  r.Field(j, "original_tokens", v.OriginalTokens);
  r.Field(j, "compressed_tokens", v.CompressedTokens);
  r.Field(j, "saved_tokens", v.SavedTokens);
  r.Field(j, "fragments", v.Fragments);
  r.Field(j, "generated_at", v.GeneratedAt);
}

void Read(base::json::Reader& r, const Json& j, ContextBuildReport& v) {
  r.Field(j, "session_id", v.SessionID);
  r.Field(j, "run_id", v.RunID);
  r.Field(j, "tokens_used", v.TokensUsed);
  r.Field(j, "tokens_max", v.TokensMax);
  r.Field(j, "percentage", v.Percentage);
  r.Field(j, "fragments", v.Fragments);
  r.Field(j, "top_contributors", v.TopContributors);
  r.Field(j, "warnings", v.Warnings);
  r.Field(j, "suggestions", v.Suggestions);
  r.Field(j, "compression", v.Compression);
  r.Field(j, "generated_at", v.GeneratedAt);
}

void Read(base::json::Reader& r, const Json& j, ContextCompactionEvent& v) {
  r.Field(j, "session_id", v.SessionID);
  r.Field(j, "run_id", v.RunID);
  r.Field(j, "event", v.Event);
  r.Field(j, "tokens_before", v.TokensBefore);
  r.Field(j, "tokens_after", v.TokensAfter);
  r.Field(j, "tokens_max", v.TokensMax);
  r.Field(j, "percentage", v.Percentage);
  r.Field(j, "summary", v.Summary);
  r.Field(j, "preserved_items", v.PreservedItems);
  r.Field(j, "active_commands", v.ActiveCommands);
  r.Field(j, "error", v.Error);
  r.Field(j, "timestamp", v.Timestamp);
}

void Read(base::json::Reader& r, const Json& j, ContextStatus& v) {
  r.Field(j, "session_id", v.SessionID);
  r.Field(j, "run_id", v.RunID);
  r.Field(j, "tokens_used", v.TokensUsed);
  r.Field(j, "tokens_max", v.TokensMax);
  r.Field(j, "percentage", v.Percentage);
  r.Field(j, "was_condensed", v.WasCondensed);
  r.Field(j, "was_truncated", v.WasTruncated);
  r.Field(j, "summary", v.Summary);
  r.Field(j, "cumulative_cost", v.CumulativeCost);
  r.Field(j, "report", v.Report);
  r.Field(j, "warnings", v.Warnings);
  r.Field(j, "suggestions", v.Suggestions);
  r.Field(j, "effective_policy", v.EffectivePolicy);
  r.Field(j, "condense_threshold", v.CondenseThreshold);
  r.Field(j, "fallback_window", v.FallbackWindow);
  r.Field(j, "compression_saved_tokens", v.CompressionSavedTokens);
  r.Field(j, "can_manual_compact", v.CanManualCompact);
  r.Field(j, "last_compaction", v.LastCompaction);
  r.Field(j, "checkpoint_status", v.Checkpoint);
}

// --- decoding from text -------------------------------------------------------------


}  // namespace quorvane::protocol
