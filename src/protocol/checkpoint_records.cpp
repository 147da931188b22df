/*
 * Maps the checkpoint, batch and workspace index records to JSON, and lists the restore modes.
 * Each record names its keys once, in a generic lambda that hands every field to the visitor f.
 * The call chosen for a field, Always, IfSet or OrNull, sets how the field is treated, so it
 * belongs to the format as much as the key does. Members may be renamed freely in code, but a
 * changed key string changes the JSON.
 */
#include "protocol/checkpoint_records.hpp"

#include "base/json_strict.hpp"

namespace quorvane::protocol {

namespace json = base::json;
using base::Json;

// Builds a new vector on each call, so a caller may sort or trim its own copy. A mode added to the
// constants must be added here too before this list offers it.
std::vector<std::string> CheckpointRestoreModes() {
  return {std::string(kRestoreFull), std::string(kRestoreSelectedFiles), std::string(kRestorePatchOnly),
          std::string(kRestoreExportSnapshot)};
}

// --- JSON ------------------------------------------------------------------------

QV_JSON_RECORD(CheckpointStatus, [](auto& f, auto& v) {
  // The three switches go through Always, while slow, also a state of the checkpoints, goes
  // through IfSet along with the error and warning texts.
  f.Always("enabled", v.Enabled);
  f.Always("checkpoint_on_writes", v.CheckpointOnWrites);
  f.Always("initialized", v.Initialized);
  f.IfSet("base_hash", v.BaseHash);
  f.IfSet("last_checkpoint_hash", v.LastCheckpointHash);
  f.IfSet("last_checkpoint_at", v.LastCheckpointAt);
  f.IfSet("checkpoint_count", v.CheckpointCount);
  f.IfSet("error", v.Error);
  f.IfSet("warning", v.Warning);
  f.IfSet("slow", v.Slow);
})

QV_JSON_RECORD(CheckpointEvent, [](auto& f, auto& v) {
  f.IfSet("session_id", v.SessionID);
  f.IfSet("run_id", v.RunID);
  // The only field of this record passed through Always. Even the timestamp is IfSet here, unlike
  // in BatchEvent, so the two event records should not be handled as one shape.
  f.Always("event", v.Event);
  f.IfSet("hash", v.Hash);
  f.IfSet("base_hash", v.BaseHash);
  f.IfSet("message", v.Message);
  f.IfSet("tool_name", v.ToolName);
  f.IfSet("duration_ms", v.DurationMs);
  f.IfSet("error", v.Error);
  f.IfSet("timestamp", v.Timestamp);
})

QV_JSON_RECORD(CheckpointFileChange, [](auto& f, auto& v) {
  f.Always("path", v.Path);
  // Optional beside the required path, as are the counts, the marks such as binary and ignored,
  // and the preview.
  f.IfSet("old_path", v.OldPath);
  f.Always("status", v.Status);
  f.IfSet("additions", v.Additions);
  f.IfSet("deletions", v.Deletions);
  f.IfSet("binary", v.Binary);
  f.IfSet("large", v.Large);
  f.IfSet("ignored", v.Ignored);
  f.IfSet("preview", v.Preview);
  f.IfSet("error", v.Error);
})

QV_JSON_RECORD(CheckpointRestoreRequest, [](auto& f, auto& v) {
  f.Always("checkpoint_hash", v.CheckpointHash);
  f.Always("mode", v.Mode);
  f.IfSet("paths", v.Paths);
  // Passed through Always, so the choice about the safety checkpoint is treated like the hash and
  // the mode and not like the optional paths.
  f.Always("create_safety_checkpoint", v.CreateSafetyCheckpoint);
})

QV_JSON_RECORD(CheckpointRestorePreview, [](auto& f, auto& v) {
  f.Always("checkpoint_hash", v.CheckpointHash);
  f.IfSet("current_hash", v.CurrentHash);
  f.Always("safety_required", v.SafetyRequired);
  f.Always("summary", v.Summary);
  // files and restore_modes are the only fields in these records that use OrNull. The warnings
  // list beside them uses IfSet, so the lists of one record follow two different rules.
  f.OrNull("files", v.Files);
  f.IfSet("warnings", v.Warnings);
  f.OrNull("restore_modes", v.RestoreModes);
  f.IfSet("diff_stat", v.DiffStat);
  f.Always("generated_at", v.GeneratedAt);
})

QV_JSON_RECORD(CheckpointRestoreResult, [](auto& f, auto& v) {
  f.IfSet("restored_hash", v.RestoredHash);
  f.IfSet("safety_checkpoint_hash", v.SafetyCheckpointHash);
  f.IfSet("files_restored", v.FilesRestored);
  f.IfSet("skipped_files", v.SkippedFiles);
  f.IfSet("patch_path", v.PatchPath);
  f.IfSet("export_path", v.ExportPath);
  // The one field of the result that does not depend on the mode used; the hashes, counts and
  // paths around it are all IfSet.
  f.Always("mode", v.Mode);
  f.IfSet("duration_ms", v.DurationMs);
})

QV_JSON_RECORD(BatchMergePlan, [](auto& f, auto& v) {
  // Every field of the plan is IfSet, whereas BatchRun passes its merge_plan through Always.
  f.IfSet("status", v.Status);
  f.IfSet("apply_order", v.ApplyOrder);
  f.IfSet("conflicts", v.Conflicts);
  f.IfSet("warnings", v.Warnings);
  f.IfSet("selected", v.Selected);
})

QV_JSON_RECORD(BatchArtifact, [](auto& f, auto& v) {
  f.Always("type", v.Type);
  f.Always("path", v.Path);
  f.IfSet("size", v.Size);
})

QV_JSON_RECORD(BatchTestResult, [](auto& f, auto& v) {
  f.IfSet("command", v.Command);
  f.IfSet("status", v.Status);
  f.IfSet("log_path", v.LogPath);
  f.IfSet("exit_code", v.ExitCode);
})

QV_JSON_RECORD(BatchWorker, [](auto& f, auto& v) {
  f.Always("id", v.ID);
  f.Always("run_id", v.RunID);
  f.Always("title", v.Title);
  f.Always("status", v.Status);
  // From here on all fields are IfSet; only the two ids, the title and the status above are
  // Always.
  f.IfSet("worktree_id", v.WorktreeID);
  f.IfSet("branch", v.Branch);
  f.IfSet("path", v.Path);
  f.IfSet("agent_session_id", v.AgentSessionID);
  f.IfSet("scope_paths", v.ScopePaths);
  f.IfSet("attempt", v.Attempt);
  f.IfSet("summary", v.Summary);
  f.IfSet("artifact_dir", v.ArtifactDir);
  f.IfSet("verification_commands", v.VerificationCommands);
  f.IfSet("verification_status", v.VerificationStatus);
  f.IfSet("output_preview", v.OutputPreview);
  f.IfSet("permissions", v.Permissions);
  f.IfSet("diff_stat", v.DiffStat);
  f.IfSet("tests", v.Tests);
  f.IfSet("artifacts", v.Artifacts);
  f.IfSet("error", v.Error);
  f.IfSet("started_at", v.StartedAt);
  f.IfSet("completed_at", v.CompletedAt);
})

QV_JSON_RECORD(BatchRun, [](auto& f, auto& v) {
  f.Always("id", v.ID);
  f.IfSet("session_id", v.SessionID);
  f.Always("goal", v.Goal);
  f.Always("status", v.Status);
  f.Always("max_workers", v.MaxWorkers);
  f.IfSet("base_branch", v.BaseBranch);
  f.IfSet("base_commit", v.BaseCommit);
  f.IfSet("base_checkpoint_hash", v.BaseCheckpointHash);
  f.IfSet("workers", v.Workers);
  f.Always("merge_plan", v.MergePlan);
  f.IfSet("created_at", v.CreatedAt);
  f.IfSet("updated_at", v.UpdatedAt);
})

QV_JSON_RECORD(BatchEvent, [](auto& f, auto& v) {
  f.Always("event", v.Event);
  f.Always("run_id", v.RunID);
  f.IfSet("worker_id", v.WorkerID);
  f.IfSet("status", v.Status);
  // run and worker sit next to run_id and worker_id: the ids name the subject, and of the four
  // only run_id is Always.
  f.IfSet("run", v.Run);
  f.IfSet("worker", v.Worker);
  f.IfSet("message", v.Message);
  f.Always("timestamp", v.Timestamp);
})

QV_JSON_RECORD(WorkspaceFileRecord, [](auto& f, auto& v) {
  // The path alone is Always, so a reader should identify a file record by it and expect any other
  // key to be absent.
  f.Always("path", v.Path);
  f.IfSet("language", v.Language);
  f.IfSet("size", v.Size);
  f.IfSet("hash", v.Hash);
  f.IfSet("modified_at", v.ModifiedAt);
  f.IfSet("indexed_at", v.IndexedAt);
  f.IfSet("definitions", v.Definitions);
  f.IfSet("imports", v.Imports);
  f.IfSet("stale", v.Stale);
  f.IfSet("ignored", v.Ignored);
  f.IfSet("error", v.Error);
})

QV_JSON_RECORD(WorkspaceIndexStatus, [](auto& f, auto& v) {
  f.IfSet("workspace_root", v.WorkspaceRoot);
  // Status and enabled are Always, but the totals below are IfSet, so a reader needs its own
  // default for a missing count.
  f.Always("status", v.Status);
  f.Always("enabled", v.Enabled);
  f.IfSet("files_total", v.FilesTotal);
  f.IfSet("files_indexed", v.FilesIndexed);
  f.IfSet("definitions", v.Definitions);
  f.IfSet("bytes_indexed", v.BytesIndexed);
  f.IfSet("last_indexed_at", v.LastIndexedAt);
  f.IfSet("duration_ms", v.DurationMs);
  f.IfSet("error", v.Error);
  f.IfSet("sample_files", v.SampleFiles);
})

}  // namespace quorvane::protocol
