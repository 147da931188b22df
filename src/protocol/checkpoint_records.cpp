#include "protocol/checkpoint_records.hpp"

#include "protocol/record_codec.hpp"

namespace quorvane::protocol {

namespace json = base::json;
using base::Json;

std::vector<std::string> CheckpointRestoreModes() {
  return {std::string(kRestoreFull), std::string(kRestoreSelectedFiles), std::string(kRestorePatchOnly),
          std::string(kRestoreExportSnapshot)};
}

// --- encoding ---------------------------------------------------------------------

Json ToJson(const CheckpointStatus& v) {
  Json j = Json::object();
  j["enabled"] = v.Enabled;
  j["checkpoint_on_writes"] = v.CheckpointOnWrites;
  j["initialized"] = v.Initialized;
  json::PutNonEmpty(j, "base_hash", v.BaseHash);
  json::PutNonEmpty(j, "last_checkpoint_hash", v.LastCheckpointHash);
  json::PutNonZero(j, "last_checkpoint_at", v.LastCheckpointAt);
  json::PutNonZero(j, "checkpoint_count", v.CheckpointCount);
  json::PutNonEmpty(j, "error", v.Error);
  json::PutNonEmpty(j, "warning", v.Warning);
  json::PutTrue(j, "slow", v.Slow);
  return j;
}

Json ToJson(const CheckpointEvent& v) {
  Json j = Json::object();
  json::PutNonEmpty(j, "session_id", v.SessionID);
  json::PutNonEmpty(j, "run_id", v.RunID);
  j["event"] = v.Event;
  json::PutNonEmpty(j, "hash", v.Hash);
  json::PutNonEmpty(j, "base_hash", v.BaseHash);
  json::PutNonEmpty(j, "message", v.Message);
  json::PutNonEmpty(j, "tool_name", v.ToolName);
  json::PutNonZero(j, "duration_ms", v.DurationMs);
  json::PutNonEmpty(j, "error", v.Error);
  json::PutNonZero(j, "timestamp", v.Timestamp);
  return j;
}

Json ToJson(const CheckpointFileChange& v) {
  Json j = Json::object();
  j["path"] = v.Path;
  json::PutNonEmpty(j, "old_path", v.OldPath);
  j["status"] = v.Status;
  json::PutNonZero(j, "additions", v.Additions);
  json::PutNonZero(j, "deletions", v.Deletions);
  json::PutTrue(j, "binary", v.Binary);
  json::PutTrue(j, "large", v.Large);
  json::PutTrue(j, "ignored", v.Ignored);
  json::PutNonEmpty(j, "preview", v.Preview);
  json::PutNonEmpty(j, "error", v.Error);
  return j;
}

Json ToJson(const CheckpointRestoreRequest& v) {
  Json j = Json::object();
  j["checkpoint_hash"] = v.CheckpointHash;
  j["mode"] = v.Mode;
  json::PutNonEmpty(j, "paths", v.Paths);
  j["create_safety_checkpoint"] = v.CreateSafetyCheckpoint;
  return j;
}

Json ToJson(const CheckpointRestorePreview& v) {
  Json j = Json::object();
  j["checkpoint_hash"] = v.CheckpointHash;
  json::PutNonEmpty(j, "current_hash", v.CurrentHash);
  j["safety_required"] = v.SafetyRequired;
  j["summary"] = v.Summary;
  codec::PutListOrNull(j, "files", v.Files);
  json::PutNonEmpty(j, "warnings", v.Warnings);
  codec::PutListOrNull(j, "restore_modes", v.RestoreModes);
  json::PutNonEmpty(j, "diff_stat", v.DiffStat);
  j["generated_at"] = v.GeneratedAt;
  return j;
}

Json ToJson(const CheckpointRestoreResult& v) {
  Json j = Json::object();
  json::PutNonEmpty(j, "restored_hash", v.RestoredHash);
  json::PutNonEmpty(j, "safety_checkpoint_hash", v.SafetyCheckpointHash);
  json::PutNonEmpty(j, "files_restored", v.FilesRestored);
  json::PutNonEmpty(j, "skipped_files", v.SkippedFiles);
  json::PutNonEmpty(j, "patch_path", v.PatchPath);
  json::PutNonEmpty(j, "export_path", v.ExportPath);
  j["mode"] = v.Mode;
  json::PutNonZero(j, "duration_ms", v.DurationMs);
  return j;
}

Json ToJson(const BatchMergePlan& v) {
  Json j = Json::object();
  json::PutNonEmpty(j, "status", v.Status);
  json::PutNonEmpty(j, "apply_order", v.ApplyOrder);
  json::PutNonEmpty(j, "conflicts", v.Conflicts);
  json::PutNonEmpty(j, "warnings", v.Warnings);
  json::PutNonEmpty(j, "selected", v.Selected);
  return j;
}

Json ToJson(const BatchArtifact& v) {
  Json j = Json::object();
  j["type"] = v.Type;
  j["path"] = v.Path;
  json::PutNonZero(j, "size", v.Size);
  return j;
}

Json ToJson(const BatchTestResult& v) {
  Json j = Json::object();
  json::PutNonEmpty(j, "command", v.Command);
  json::PutNonEmpty(j, "status", v.Status);
  json::PutNonEmpty(j, "log_path", v.LogPath);
  json::PutNonZero(j, "exit_code", v.ExitCode);
  return j;
}

Json ToJson(const BatchWorker& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["run_id"] = v.RunID;
  j["title"] = v.Title;
  j["status"] = v.Status;
  json::PutNonEmpty(j, "worktree_id", v.WorktreeID);
  json::PutNonEmpty(j, "branch", v.Branch);
  json::PutNonEmpty(j, "path", v.Path);
  json::PutNonEmpty(j, "agent_session_id", v.AgentSessionID);
  json::PutNonEmpty(j, "scope_paths", v.ScopePaths);
  json::PutNonZero(j, "attempt", v.Attempt);
  json::PutNonEmpty(j, "summary", v.Summary);
  json::PutNonEmpty(j, "artifact_dir", v.ArtifactDir);
  json::PutNonEmpty(j, "verification_commands", v.VerificationCommands);
  json::PutNonEmpty(j, "verification_status", v.VerificationStatus);
  json::PutNonEmpty(j, "output_preview", v.OutputPreview);
  json::PutNonEmpty(j, "permissions", v.Permissions);
  json::PutNonEmpty(j, "diff_stat", v.DiffStat);
  codec::PutList(j, "tests", v.Tests);
  codec::PutList(j, "artifacts", v.Artifacts);
  json::PutNonEmpty(j, "error", v.Error);
  json::PutNonZero(j, "started_at", v.StartedAt);
  json::PutNonZero(j, "completed_at", v.CompletedAt);
  return j;
}

Json ToJson(const BatchRun& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  json::PutNonEmpty(j, "session_id", v.SessionID);
  j["goal"] = v.Goal;
  j["status"] = v.Status;
  j["max_workers"] = v.MaxWorkers;
  json::PutNonEmpty(j, "base_branch", v.BaseBranch);
  json::PutNonEmpty(j, "base_commit", v.BaseCommit);
  json::PutNonEmpty(j, "base_checkpoint_hash", v.BaseCheckpointHash);
  codec::PutList(j, "workers", v.Workers);
  j["merge_plan"] = ToJson(v.MergePlan);
  json::PutNonZero(j, "created_at", v.CreatedAt);
  json::PutNonZero(j, "updated_at", v.UpdatedAt);
  return j;
}

Json ToJson(const BatchEvent& v) {
  Json j = Json::object();
  j["event"] = v.Event;
  j["run_id"] = v.RunID;
  json::PutNonEmpty(j, "worker_id", v.WorkerID);
  json::PutNonEmpty(j, "status", v.Status);
  codec::PutOptional(j, "run", v.Run);
  codec::PutOptional(j, "worker", v.Worker);
  json::PutNonEmpty(j, "message", v.Message);
  j["timestamp"] = v.Timestamp;
  return j;
}

Json ToJson(const WorkspaceFileRecord& v) {
  Json j = Json::object();
  j["path"] = v.Path;
  json::PutNonEmpty(j, "language", v.Language);
  json::PutNonZero(j, "size", v.Size);
  json::PutNonEmpty(j, "hash", v.Hash);
  json::PutNonZero(j, "modified_at", v.ModifiedAt);
  json::PutNonZero(j, "indexed_at", v.IndexedAt);
  json::PutNonZero(j, "definitions", v.Definitions);
  json::PutNonEmpty(j, "imports", v.Imports);
  json::PutTrue(j, "stale", v.Stale);
  json::PutTrue(j, "ignored", v.Ignored);
  json::PutNonEmpty(j, "error", v.Error);
  return j;
}

Json ToJson(const WorkspaceIndexStatus& v) {
  Json j = Json::object();
  json::PutNonEmpty(j, "workspace_root", v.WorkspaceRoot);
  j["status"] = v.Status;
  j["enabled"] = v.Enabled;
  json::PutNonZero(j, "files_total", v.FilesTotal);
  json::PutNonZero(j, "files_indexed", v.FilesIndexed);
  json::PutNonZero(j, "definitions", v.Definitions);
  json::PutNonZero(j, "bytes_indexed", v.BytesIndexed);
  json::PutNonZero(j, "last_indexed_at", v.LastIndexedAt);
  json::PutNonZero(j, "duration_ms", v.DurationMs);
  json::PutNonEmpty(j, "error", v.Error);
  codec::PutList(j, "sample_files", v.SampleFiles);
  return j;
}

// --- decoding ---------------------------------------------------------------------

void Read(base::json::Reader& r, const Json& j, CheckpointStatus& v) {
  r.Field(j, "enabled", v.Enabled);
  r.Field(j, "checkpoint_on_writes", v.CheckpointOnWrites);
  r.Field(j, "initialized", v.Initialized);
  r.Field(j, "base_hash", v.BaseHash);
  r.Field(j, "last_checkpoint_hash", v.LastCheckpointHash);
  r.Field(j, "last_checkpoint_at", v.LastCheckpointAt);
  r.Field(j, "checkpoint_count", v.CheckpointCount);
  r.Field(j, "error", v.Error);
  r.Field(j, "warning", v.Warning);
  r.Field(j, "slow", v.Slow);
}

void Read(base::json::Reader& r, const Json& j, CheckpointEvent& v) {
  r.Field(j, "session_id", v.SessionID);
  r.Field(j, "run_id", v.RunID);
  r.Field(j, "event", v.Event);
  r.Field(j, "hash", v.Hash);
  r.Field(j, "base_hash", v.BaseHash);
  r.Field(j, "message", v.Message);
  r.Field(j, "tool_name", v.ToolName);
  r.Field(j, "duration_ms", v.DurationMs);
  r.Field(j, "error", v.Error);
  r.Field(j, "timestamp", v.Timestamp);
}

void Read(base::json::Reader& r, const Json& j, CheckpointFileChange& v) {
  r.Field(j, "path", v.Path);
  r.Field(j, "old_path", v.OldPath);
  r.Field(j, "status", v.Status);
  r.Field(j, "additions", v.Additions);
  r.Field(j, "deletions", v.Deletions);
  r.Field(j, "binary", v.Binary);
  r.Field(j, "large", v.Large);
  r.Field(j, "ignored", v.Ignored);
  r.Field(j, "preview", v.Preview);
  r.Field(j, "error", v.Error);
}

void Read(base::json::Reader& r, const Json& j, CheckpointRestoreRequest& v) {
  r.Field(j, "checkpoint_hash", v.CheckpointHash);
  r.Field(j, "mode", v.Mode);
  r.Field(j, "paths", v.Paths);
  r.Field(j, "create_safety_checkpoint", v.CreateSafetyCheckpoint);
}

void Read(base::json::Reader& r, const Json& j, CheckpointRestorePreview& v) {
  r.Field(j, "checkpoint_hash", v.CheckpointHash);
  r.Field(j, "current_hash", v.CurrentHash);
  r.Field(j, "safety_required", v.SafetyRequired);
  r.Field(j, "summary", v.Summary);
  r.Field(j, "files", v.Files);
  r.Field(j, "warnings", v.Warnings);
  r.Field(j, "restore_modes", v.RestoreModes);
  r.Field(j, "diff_stat", v.DiffStat);
  r.Field(j, "generated_at", v.GeneratedAt);
}

void Read(base::json::Reader& r, const Json& j, CheckpointRestoreResult& v) {
  r.Field(j, "restored_hash", v.RestoredHash);
  r.Field(j, "safety_checkpoint_hash", v.SafetyCheckpointHash);
  r.Field(j, "files_restored", v.FilesRestored);
  r.Field(j, "skipped_files", v.SkippedFiles);
  r.Field(j, "patch_path", v.PatchPath);
  r.Field(j, "export_path", v.ExportPath);
  r.Field(j, "mode", v.Mode);
  r.Field(j, "duration_ms", v.DurationMs);
}

void Read(base::json::Reader& r, const Json& j, BatchMergePlan& v) {
  r.Field(j, "status", v.Status);
  r.Field(j, "apply_order", v.ApplyOrder);
  r.Field(j, "conflicts", v.Conflicts);
  r.Field(j, "warnings", v.Warnings);
  r.Field(j, "selected", v.Selected);
}

void Read(base::json::Reader& r, const Json& j, BatchArtifact& v) {
  r.Field(j, "type", v.Type);
  r.Field(j, "path", v.Path);
  r.Field(j, "size", v.Size);
}

void Read(base::json::Reader& r, const Json& j, BatchTestResult& v) {
  r.Field(j, "command", v.Command);
  r.Field(j, "status", v.Status);
  r.Field(j, "log_path", v.LogPath);
  r.Field(j, "exit_code", v.ExitCode);
}

void Read(base::json::Reader& r, const Json& j, BatchWorker& v) {
  r.Field(j, "id", v.ID);
  r.Field(j, "run_id", v.RunID);
  r.Field(j, "title", v.Title);
  r.Field(j, "status", v.Status);
  r.Field(j, "worktree_id", v.WorktreeID);
  r.Field(j, "branch", v.Branch);
  r.Field(j, "path", v.Path);
  r.Field(j, "agent_session_id", v.AgentSessionID);
  r.Field(j, "scope_paths", v.ScopePaths);
  r.Field(j, "attempt", v.Attempt);
  r.Field(j, "summary", v.Summary);
  r.Field(j, "artifact_dir", v.ArtifactDir);
  r.Field(j, "verification_commands", v.VerificationCommands);
  r.Field(j, "verification_status", v.VerificationStatus);
  r.Field(j, "output_preview", v.OutputPreview);
  r.Field(j, "permissions", v.Permissions);
  r.Field(j, "diff_stat", v.DiffStat);
  r.Field(j, "tests", v.Tests);
  r.Field(j, "artifacts", v.Artifacts);
  r.Field(j, "error", v.Error);
  r.Field(j, "started_at", v.StartedAt);
  r.Field(j, "completed_at", v.CompletedAt);
}

void Read(base::json::Reader& r, const Json& j, BatchRun& v) {
  r.Field(j, "id", v.ID);
  r.Field(j, "session_id", v.SessionID);
  r.Field(j, "goal", v.Goal);
  r.Field(j, "status", v.Status);
  r.Field(j, "max_workers", v.MaxWorkers);
  r.Field(j, "base_branch", v.BaseBranch);
  r.Field(j, "base_commit", v.BaseCommit);
  r.Field(j, "base_checkpoint_hash", v.BaseCheckpointHash);
  r.Field(j, "workers", v.Workers);
  r.Field(j, "merge_plan", v.MergePlan);
  r.Field(j, "created_at", v.CreatedAt);
  r.Field(j, "updated_at", v.UpdatedAt);
}

void Read(base::json::Reader& r, const Json& j, BatchEvent& v) {
  r.Field(j, "event", v.Event);
  r.Field(j, "run_id", v.RunID);
  r.Field(j, "worker_id", v.WorkerID);
  r.Field(j, "status", v.Status);
  r.Field(j, "run", v.Run);
  r.Field(j, "worker", v.Worker);
  r.Field(j, "message", v.Message);
  r.Field(j, "timestamp", v.Timestamp);
}

void Read(base::json::Reader& r, const Json& j, WorkspaceFileRecord& v) {
  r.Field(j, "path", v.Path);
  r.Field(j, "language", v.Language);
  r.Field(j, "size", v.Size);
  r.Field(j, "hash", v.Hash);
  r.Field(j, "modified_at", v.ModifiedAt);
  r.Field(j, "indexed_at", v.IndexedAt);
  r.Field(j, "definitions", v.Definitions);
  r.Field(j, "imports", v.Imports);
  r.Field(j, "stale", v.Stale);
  r.Field(j, "ignored", v.Ignored);
  r.Field(j, "error", v.Error);
}

void Read(base::json::Reader& r, const Json& j, WorkspaceIndexStatus& v) {
  r.Field(j, "workspace_root", v.WorkspaceRoot);
  r.Field(j, "status", v.Status);
  r.Field(j, "enabled", v.Enabled);
  r.Field(j, "files_total", v.FilesTotal);
  r.Field(j, "files_indexed", v.FilesIndexed);
  r.Field(j, "definitions", v.Definitions);
  r.Field(j, "bytes_indexed", v.BytesIndexed);
  r.Field(j, "last_indexed_at", v.LastIndexedAt);
  r.Field(j, "duration_ms", v.DurationMs);
  r.Field(j, "error", v.Error);
  r.Field(j, "sample_files", v.SampleFiles);
}

// --- decoding from text -------------------------------------------------------------


}  // namespace quorvane::protocol
