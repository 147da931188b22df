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

TaskProgress FromJson(const Json& j, TaskProgress*) {
  TaskProgress v;
  v.SessionID = json::GetString(j, "session_id");
  v.RunID = json::GetString(j, "run_id");
  v.TurnID = json::GetString(j, "turn_id");
  v.Sequence = json::GetInt(j, "sequence");
  v.SegmentID = json::GetString(j, "segment_id");
  v.ParentSegmentID = json::GetString(j, "parent_segment_id");
  v.Event = json::GetString(j, "event");
  v.TaskName = json::GetString(j, "task_name");
  v.Status = json::GetString(j, "status");
  v.Summary = json::GetString(j, "summary");
  v.Result = json::GetString(j, "result");
  v.Mode = json::GetString(j, "mode");
  v.Steps = json::GetStringList(j, "steps");
  v.Files = json::GetStringList(j, "files");
  v.Todos = codec::ListFrom<Todo>(j, "todos");
  v.TodoView = codec::OptionalFrom<TodoView>(j, "todo_view");
  v.ChecklistSource = json::GetString(j, "checklist_source");
  v.IsActive = json::GetBool(j, "is_active");
  v.CompletedAt = json::GetInt(j, "completed_at");
  v.ParentTaskID = json::GetString(j, "parent_task_id");
  v.ToolCount = json::GetInt(j, "tool_count");
  v.TokenCount = json::GetInt(j, "token_count");
  v.AgentIdentifier = json::GetString(j, "agent_identifier");
  v.AgentColor = json::GetString(j, "agent_color");
  v.WorkerQueued = json::GetInt(j, "worker_queued");
  v.WorkerRunning = json::GetInt(j, "worker_running");
  return v;
}

ToolLifecycleEvent FromJson(const Json& j, ToolLifecycleEvent*) {
  ToolLifecycleEvent v;
  v.SessionID = json::GetString(j, "session_id");
  v.RunID = json::GetString(j, "run_id");
  v.TurnID = json::GetString(j, "turn_id");
  v.ToolUseID = json::GetString(j, "tool_use_id");
  v.ToolName = json::GetString(j, "tool_name");
  v.Source = json::GetString(j, "source");
  v.Status = json::GetString(j, "status");
  v.Event = json::GetString(j, "event");
  v.StartedAt = json::GetInt(j, "started_at");
  v.CompletedAt = json::GetInt(j, "completed_at");
  v.DurationMs = json::GetInt(j, "duration_ms");
  v.ArgsSummary = json::GetString(j, "args_summary");
  v.AffectedFiles = json::GetStringList(j, "affected_files");
  v.Error = json::GetString(j, "error");
  v.OutputPreview = json::GetString(j, "output_preview");
  v.Timestamp = json::GetInt(j, "timestamp");
  return v;
}

CommandEvent FromJson(const Json& j, CommandEvent*) {
  CommandEvent v;
  v.SessionID = json::GetString(j, "session_id");
  v.RunID = json::GetString(j, "run_id");
  v.TurnID = json::GetString(j, "turn_id");
  v.ToolUseID = json::GetString(j, "tool_use_id");
  v.CommandID = json::GetString(j, "command_id");
  v.Event = json::GetString(j, "event");
  v.Command = json::GetString(j, "command");
  v.Cwd = json::GetString(j, "cwd");
  v.Shell = json::GetString(j, "shell");
  v.Status = json::GetString(j, "status");
  v.Stream = json::GetString(j, "stream");
  v.Sequence = json::GetInt(j, "sequence");
  v.Source = json::GetString(j, "source");
  v.Background = json::GetBool(j, "background");
  v.ProcessID = json::GetInt(j, "processId");
  v.TerminalID = json::GetString(j, "terminalId");
  v.LogFile = json::GetString(j, "logFile");
  v.OutputChunk = json::GetString(j, "outputChunk");
  v.ResultPreview = json::GetString(j, "resultPreview");
  v.StdoutPreview = json::GetString(j, "stdoutPreview");
  v.StderrPreview = json::GetString(j, "stderrPreview");
  v.Error = json::GetString(j, "error");
  v.ExitCode = json::GetInt(j, "exitCode");
  v.ExitSignal = json::GetString(j, "exitSignal");
  v.DurationMs = json::GetInt(j, "durationMs");
  v.StartedAt = json::GetInt(j, "startedAt");
  v.CompletedAt = json::GetInt(j, "completedAt");
  v.Truncated = json::GetBool(j, "truncated");
  v.Timestamp = json::GetInt(j, "timestamp");
  return v;
}

QueuedMessage FromJson(const Json& j, QueuedMessage*) {
  QueuedMessage v;
  v.ID = json::GetString(j, "id");
  v.SessionID = json::GetString(j, "session_id");
  v.RunID = json::GetString(j, "run_id");
  v.Text = json::GetString(j, "text");
  v.Via = json::GetString(j, "via");
  v.Images = json::GetStringList(j, "images");
  v.ContextFiles = codec::ListFrom<ContextFileAttachment>(j, "context_files");
  v.Delivery = json::GetString(j, "delivery");
  v.Timestamp = json::GetInt(j, "timestamp");
  v.UpdatedAt = json::GetInt(j, "updated_at");
  return v;
}

ContextEffectivePolicy FromJson(const Json& j, ContextEffectivePolicy*) {
  ContextEffectivePolicy v;
  v.AutoCondense = json::GetBool(j, "auto_condense");
  v.CondenseThreshold = json::GetInt(j, "condense_threshold");
  v.SlidingWindowSize = json::GetInt(j, "sliding_window_size");
  v.ShowContextIndicator = json::GetBool(j, "show_context_indicator");
  v.ShowContributorPanel = json::GetBool(j, "show_contributor_panel");
  return v;
}

ContextContributor FromJson(const Json& j, ContextContributor*) {
  ContextContributor v;
  v.ID = json::GetString(j, "id");
  v.Type = json::GetString(j, "type");
  v.Source = json::GetString(j, "source");
  v.Tokens = json::GetInt(j, "tokens");
  v.Percent = json::GetDouble(j, "percent");
  return v;
}

ContextCompressionFragment FromJson(const Json& j, ContextCompressionFragment*) {
  ContextCompressionFragment v;
  v.ID = json::GetString(j, "id");
  v.Type = json::GetString(j, "type");
  v.Source = json::GetString(j, "source");
  v.Hash = json::GetString(j, "hash");
  v.OriginalTokens = json::GetInt(j, "original_tokens");
  v.CompressedTokens = json::GetInt(j, "compressed_tokens");
  v.SavedTokens = json::GetInt(j, "saved_tokens");
  v.StoreKey = json::GetString(j, "store_key");
  return v;
}

ContextCompressionReport FromJson(const Json& j, ContextCompressionReport*) {
  ContextCompressionReport v;
  v.Enabled = json::GetBool(j, "enabled");
  v.OriginalTokens = json::GetInt(j, "original_tokens");
  v.CompressedTokens = json::GetInt(j, "compressed_tokens");
  v.SavedTokens = json::GetInt(j, "saved_tokens");
  v.Fragments = codec::ListFrom<ContextCompressionFragment>(j, "fragments");
  v.GeneratedAt = json::GetInt(j, "generated_at");
  return v;
}

ContextBuildReport FromJson(const Json& j, ContextBuildReport*) {
  ContextBuildReport v;
  v.SessionID = json::GetString(j, "session_id");
  v.RunID = json::GetString(j, "run_id");
  v.TokensUsed = json::GetInt(j, "tokens_used");
  v.TokensMax = json::GetInt(j, "tokens_max");
  v.Percentage = json::GetDouble(j, "percentage");
  v.Fragments = codec::ListFrom<ContextContributor>(j, "fragments");
  v.TopContributors = codec::ListFrom<ContextContributor>(j, "top_contributors");
  v.Warnings = json::GetStringList(j, "warnings");
  v.Suggestions = json::GetStringList(j, "suggestions");
  v.Compression = codec::OptionalFrom<ContextCompressionReport>(j, "compression");
  v.GeneratedAt = json::GetInt(j, "generated_at");
  return v;
}

ContextCompactionEvent FromJson(const Json& j, ContextCompactionEvent*) {
  ContextCompactionEvent v;
  v.SessionID = json::GetString(j, "session_id");
  v.RunID = json::GetString(j, "run_id");
  v.Event = json::GetString(j, "event");
  v.TokensBefore = json::GetInt(j, "tokens_before");
  v.TokensAfter = json::GetInt(j, "tokens_after");
  v.TokensMax = json::GetInt(j, "tokens_max");
  v.Percentage = json::GetDouble(j, "percentage");
  v.Summary = json::GetString(j, "summary");
  v.PreservedItems = json::GetStringList(j, "preserved_items");
  v.ActiveCommands = json::GetStringList(j, "active_commands");
  v.Error = json::GetString(j, "error");
  v.Timestamp = json::GetInt(j, "timestamp");
  return v;
}

ContextStatus FromJson(const Json& j, ContextStatus*) {
  ContextStatus v;
  v.SessionID = json::GetString(j, "session_id");
  v.RunID = json::GetString(j, "run_id");
  v.TokensUsed = json::GetInt(j, "tokens_used");
  v.TokensMax = json::GetInt(j, "tokens_max");
  v.Percentage = json::GetDouble(j, "percentage");
  v.WasCondensed = json::GetBool(j, "was_condensed");
  v.WasTruncated = json::GetBool(j, "was_truncated");
  v.Summary = json::GetString(j, "summary");
  v.CumulativeCost = json::GetDouble(j, "cumulative_cost");
  v.Report = codec::OptionalFrom<ContextBuildReport>(j, "report");
  v.Warnings = json::GetStringList(j, "warnings");
  v.Suggestions = json::GetStringList(j, "suggestions");
  v.EffectivePolicy = codec::OptionalFrom<ContextEffectivePolicy>(j, "effective_policy");
  v.CondenseThreshold = json::GetInt(j, "condense_threshold");
  v.FallbackWindow = json::GetInt(j, "fallback_window");
  v.CompressionSavedTokens = json::GetInt(j, "compression_saved_tokens");
  v.CanManualCompact = json::GetBool(j, "can_manual_compact");
  v.LastCompaction = codec::OptionalFrom<ContextCompactionEvent>(j, "last_compaction");
  v.Checkpoint = codec::OptionalFrom<CheckpointStatus>(j, "checkpoint_status");
  return v;
}

// --- decoding from text -------------------------------------------------------------

base::Status DecodeInto(std::string_view t, TaskProgress& out) { return codec::ParseInto(t, out); }
base::Status DecodeInto(std::string_view t, ToolLifecycleEvent& out) { return codec::ParseInto(t, out); }
base::Status DecodeInto(std::string_view t, CommandEvent& out) { return codec::ParseInto(t, out); }
base::Status DecodeInto(std::string_view t, QueuedMessage& out) { return codec::ParseInto(t, out); }
base::Status DecodeInto(std::string_view t, ContextEffectivePolicy& out) { return codec::ParseInto(t, out); }
base::Status DecodeInto(std::string_view t, ContextContributor& out) { return codec::ParseInto(t, out); }
base::Status DecodeInto(std::string_view t, ContextCompressionFragment& out) { return codec::ParseInto(t, out); }
base::Status DecodeInto(std::string_view t, ContextCompressionReport& out) { return codec::ParseInto(t, out); }
base::Status DecodeInto(std::string_view t, ContextBuildReport& out) { return codec::ParseInto(t, out); }
base::Status DecodeInto(std::string_view t, ContextCompactionEvent& out) { return codec::ParseInto(t, out); }
base::Status DecodeInto(std::string_view t, ContextStatus& out) { return codec::ParseInto(t, out); }

}  // namespace quorvane::protocol
