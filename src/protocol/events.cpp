/*
 * Ties each progress, tool, command, queue and context record to its JSON keys. Each record has
 * one generic field list, taking a field handler f and the record v, so key names and omission
 * rules are kept in one place. Always keeps a key even at its default value, while IfSet leaves
 * out an empty, zero, false or absent one, which then reads back as the default. Records nest:
 * ContextStatus holds a build report, which in turn holds contributors and a compression report.
 */
#include "protocol/events.hpp"

#include "base/json_strict.hpp"

namespace quorvane::protocol {

namespace json = base::json;
using base::Json;

// --- JSON ------------------------------------------------------------------------

QV_JSON_RECORD(TaskProgress, [](auto& f, auto& v) {
  f.IfSet("session_id", v.SessionID);
  f.IfSet("run_id", v.RunID);
  f.IfSet("turn_id", v.TurnID);
  // Number 0 is left out, so an event numbered 0 can't be told from one with no number.
  f.IfSet("sequence", v.Sequence);
  f.IfSet("segment_id", v.SegmentID);
  f.IfSet("parent_segment_id", v.ParentSegmentID);
  f.IfSet("event", v.Event);
  // A default TaskProgress is written with just task_name and status, both as empty text.
  f.Always("task_name", v.TaskName);
  f.Always("status", v.Status);
  f.IfSet("summary", v.Summary);
  f.IfSet("result", v.Result);
  f.IfSet("mode", v.Mode);
  f.IfSet("steps", v.Steps);
  f.IfSet("files", v.Files);
  f.IfSet("todos", v.Todos);
  f.IfSet("todo_view", v.TodoView);
  f.IfSet("checklist_source", v.ChecklistSource);
  f.IfSet("is_active", v.IsActive);
  f.IfSet("completed_at", v.CompletedAt);
  f.IfSet("parent_task_id", v.ParentTaskID);
  f.IfSet("tool_count", v.ToolCount);
  f.IfSet("token_count", v.TokenCount);
  f.IfSet("agent_identifier", v.AgentIdentifier);
  f.IfSet("agent_color", v.AgentColor);
  // When a worker count falls to 0 its key disappears, so a consumer merging updates must take a
  // missing key as 0, not as unchanged.
  f.IfSet("worker_queued", v.WorkerQueued);
  f.IfSet("worker_running", v.WorkerRunning);
})

QV_JSON_RECORD(ToolLifecycleEvent, [](auto& f, auto& v) {
  f.IfSet("session_id", v.SessionID);
  f.IfSet("run_id", v.RunID);
  f.IfSet("turn_id", v.TurnID);
  f.IfSet("tool_use_id", v.ToolUseID);
  f.Always("tool_name", v.ToolName);
  f.IfSet("source", v.Source);
  f.Always("status", v.Status);
  f.Always("event", v.Event);
  f.IfSet("started_at", v.StartedAt);
  f.IfSet("completed_at", v.CompletedAt);
  // A duration of 0 drops the key, so its absence doesn't mean the call is still running; status
  // and event tell that.
  f.IfSet("duration_ms", v.DurationMs);
  f.IfSet("args_summary", v.ArgsSummary);
  f.IfSet("affected_files", v.AffectedFiles);
  f.IfSet("error", v.Error);
  f.IfSet("output_preview", v.OutputPreview);
  f.IfSet("timestamp", v.Timestamp);
})

QV_JSON_RECORD(CommandEvent, [](auto& f, auto& v) {
  f.IfSet("session_id", v.SessionID);
  f.IfSet("run_id", v.RunID);
  f.IfSet("turn_id", v.TurnID);
  f.IfSet("tool_use_id", v.ToolUseID);
  f.IfSet("command_id", v.CommandID);
  f.Always("event", v.Event);
  f.IfSet("command", v.Command);
  f.IfSet("cwd", v.Cwd);
  f.IfSet("shell", v.Shell);
  f.IfSet("status", v.Status);
  f.IfSet("stream", v.Stream);
  f.IfSet("sequence", v.Sequence);
  f.IfSet("source", v.Source);
  f.IfSet("background", v.Background);
  f.IfSet("processId", v.ProcessID);
  f.IfSet("terminalId", v.TerminalID);
  f.IfSet("logFile", v.LogFile);
  f.IfSet("outputChunk", v.OutputChunk);
  f.IfSet("resultPreview", v.ResultPreview);
  f.IfSet("stdoutPreview", v.StdoutPreview);
  f.IfSet("stderrPreview", v.StderrPreview);
  f.IfSet("error", v.Error);
  // Exit code 127 is written, but 0 is not. A missing key therefore fits both a clean exit and a
  // command still running, and the event word must tell them apart.
  f.IfSet("exitCode", v.ExitCode);
  f.IfSet("exitSignal", v.ExitSignal);
  // Spelled duration_ms in ToolLifecycleEvent; field lines can't be copied between the two records
  // without changing keys.
  f.IfSet("durationMs", v.DurationMs);
  f.IfSet("startedAt", v.StartedAt);
  f.IfSet("completedAt", v.CompletedAt);
  f.IfSet("truncated", v.Truncated);
  f.IfSet("sandboxed", v.Sandboxed);
  f.IfSet("timestamp", v.Timestamp);
})

QV_JSON_RECORD(QueuedMessage, [](auto& f, auto& v) {
  f.Always("id", v.ID);
  f.IfSet("session_id", v.SessionID);
  f.IfSet("run_id", v.RunID);
  f.Always("text", v.Text);
  f.IfSet("via", v.Via);
  f.IfSet("images", v.Images);
  f.IfSet("context_files", v.ContextFiles);
  f.IfSet("delivery", v.Delivery);
  // Written even when 0, unlike the timestamp of the tool, command and compaction events.
  f.Always("timestamp", v.Timestamp);
  f.IfSet("updated_at", v.UpdatedAt);
})

QV_JSON_RECORD(ContextEffectivePolicy, [](auto& f, auto& v) {
  // False and 0 are real settings in a policy, so all its keys are written; leaving out a policy
  // as a whole is up to the record that holds it.
  f.Always("auto_condense", v.AutoCondense);
  f.Always("condense_threshold", v.CondenseThreshold);
  f.Always("sliding_window_size", v.SlidingWindowSize);
  f.Always("show_context_indicator", v.ShowContextIndicator);
  f.Always("show_contributor_panel", v.ShowContributorPanel);
})

QV_JSON_RECORD(ContextContributor, [](auto& f, auto& v) {
  f.Always("id", v.ID);
  f.Always("type", v.Type);
  f.IfSet("source", v.Source);
  f.Always("tokens", v.Tokens);
  // A contributor with 0 percent keeps its tokens key but loses this one.
  f.IfSet("percent", v.Percent);
})

QV_JSON_RECORD(ContextCompressionFragment, [](auto& f, auto& v) {
  f.Always("id", v.ID);
  f.Always("type", v.Type);
  f.IfSet("source", v.Source);
  f.Always("hash", v.Hash);
  f.Always("original_tokens", v.OriginalTokens);
  f.Always("compressed_tokens", v.CompressedTokens);
  // Stored as given, not derived: 1000 original and 400 compressed tokens do not produce 600 here,
  // so whoever fills the record must keep the three consistent.
  f.Always("saved_tokens", v.SavedTokens);
  f.IfSet("store_key", v.StoreKey);
})

QV_JSON_RECORD(ContextCompressionReport, [](auto& f, auto& v) {
  // A default report is written as {"enabled": false}.
  f.Always("enabled", v.Enabled);
  f.IfSet("original_tokens", v.OriginalTokens);
  f.IfSet("compressed_tokens", v.CompressedTokens);
  f.IfSet("saved_tokens", v.SavedTokens);
  f.IfSet("fragments", v.Fragments);
  f.IfSet("generated_at", v.GeneratedAt);
})

QV_JSON_RECORD(ContextBuildReport, [](auto& f, auto& v) {
  f.IfSet("session_id", v.SessionID);
  f.IfSet("run_id", v.RunID);
  f.Always("tokens_used", v.TokensUsed);
  f.Always("tokens_max", v.TokensMax);
  f.Always("percentage", v.Percentage);
  // Holds ContextContributor items, whereas the same key in the compression report holds
  // ContextCompressionFragment items.
  f.IfSet("fragments", v.Fragments);
  f.IfSet("top_contributors", v.TopContributors);
  f.IfSet("warnings", v.Warnings);
  f.IfSet("suggestions", v.Suggestions);
  // No key means no compression report was attached; a report that is attached but disabled still
  // appears, with enabled false.
  f.IfSet("compression", v.Compression);
  f.IfSet("generated_at", v.GeneratedAt);
})

QV_JSON_RECORD(ContextCompactionEvent, [](auto& f, auto& v) {
  f.IfSet("session_id", v.SessionID);
  f.IfSet("run_id", v.RunID);
  f.Always("event", v.Event);
  f.IfSet("tokens_before", v.TokensBefore);
  f.IfSet("tokens_after", v.TokensAfter);
  f.IfSet("tokens_max", v.TokensMax);
  // Dropped at 0 here, though the build report and ContextStatus always write theirs.
  f.IfSet("percentage", v.Percentage);
  f.IfSet("summary", v.Summary);
  f.IfSet("preserved_items", v.PreservedItems);
  f.IfSet("active_commands", v.ActiveCommands);
  f.IfSet("error", v.Error);
  f.IfSet("timestamp", v.Timestamp);
})

QV_JSON_RECORD(ContextStatus, [](auto& f, auto& v) {
  f.IfSet("session_id", v.SessionID);
  f.IfSet("run_id", v.RunID);
  // The three fill keys are written even at 0, so an empty window shows as 0. tokens_max can be 0
  // as well, so check it before dividing by it.
  f.Always("tokens_used", v.TokensUsed);
  f.Always("tokens_max", v.TokensMax);
  f.Always("percentage", v.Percentage);
  f.IfSet("was_condensed", v.WasCondensed);
  f.IfSet("was_truncated", v.WasTruncated);
  f.IfSet("summary", v.Summary);
  f.IfSet("cumulative_cost", v.CumulativeCost);
  f.IfSet("report", v.Report);
  f.IfSet("warnings", v.Warnings);
  f.IfSet("suggestions", v.Suggestions);
  f.IfSet("effective_policy", v.EffectivePolicy);
  // Separate from the threshold inside effective_policy: this one vanishes at 0, that one doesn't,
  // and nothing here keeps the two equal.
  f.IfSet("condense_threshold", v.CondenseThreshold);
  f.IfSet("fallback_window", v.FallbackWindow);
  f.IfSet("compression_saved_tokens", v.CompressionSavedTokens);
  f.IfSet("can_manual_compact", v.CanManualCompact);
  f.IfSet("last_compaction", v.LastCompaction);
  // The key differs from the member name, and the nested record's own key rules come from
  // checkpoint_records.hpp.
  f.IfSet("checkpoint_status", v.Checkpoint);
})

}  // namespace quorvane::protocol
