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

CheckpointStatus FromJson(const Json& j, CheckpointStatus*) {
  CheckpointStatus v;
  v.Enabled = json::GetBool(j, "enabled");
  v.CheckpointOnWrites = json::GetBool(j, "checkpoint_on_writes");
  v.Initialized = json::GetBool(j, "initialized");
  v.BaseHash = json::GetString(j, "base_hash");
  v.LastCheckpointHash = json::GetString(j, "last_checkpoint_hash");
  v.LastCheckpointAt = json::GetInt(j, "last_checkpoint_at");
  v.CheckpointCount = json::GetInt(j, "checkpoint_count");
  v.Error = json::GetString(j, "error");
  v.Warning = json::GetString(j, "warning");
  v.Slow = json::GetBool(j, "slow");
  return v;
}

CheckpointEvent FromJson(const Json& j, CheckpointEvent*) {
  CheckpointEvent v;
  v.SessionID = json::GetString(j, "session_id");
  v.RunID = json::GetString(j, "run_id");
  v.Event = json::GetString(j, "event");
  v.Hash = json::GetString(j, "hash");
  v.BaseHash = json::GetString(j, "base_hash");
  v.Message = json::GetString(j, "message");
  v.ToolName = json::GetString(j, "tool_name");
  v.DurationMs = json::GetInt(j, "duration_ms");
  v.Error = json::GetString(j, "error");
  v.Timestamp = json::GetInt(j, "timestamp");
  return v;
}

CheckpointFileChange FromJson(const Json& j, CheckpointFileChange*) {
  CheckpointFileChange v;
  v.Path = json::GetString(j, "path");
  v.OldPath = json::GetString(j, "old_path");
  v.Status = json::GetString(j, "status");
  v.Additions = json::GetInt(j, "additions");
  v.Deletions = json::GetInt(j, "deletions");
  v.Binary = json::GetBool(j, "binary");
  v.Large = json::GetBool(j, "large");
  v.Ignored = json::GetBool(j, "ignored");
  v.Preview = json::GetString(j, "preview");
  v.Error = json::GetString(j, "error");
  return v;
}

CheckpointRestoreRequest FromJson(const Json& j, CheckpointRestoreRequest*) {
  CheckpointRestoreRequest v;
  v.CheckpointHash = json::GetString(j, "checkpoint_hash");
  v.Mode = json::GetString(j, "mode");
  v.Paths = json::GetStringList(j, "paths");
  v.CreateSafetyCheckpoint = json::GetBool(j, "create_safety_checkpoint");
  return v;
}

CheckpointRestorePreview FromJson(const Json& j, CheckpointRestorePreview*) {
  CheckpointRestorePreview v;
  v.CheckpointHash = json::GetString(j, "checkpoint_hash");
  v.CurrentHash = json::GetString(j, "current_hash");
  v.SafetyRequired = json::GetBool(j, "safety_required");
  v.Summary = json::GetString(j, "summary");
  v.Files = codec::ListFrom<CheckpointFileChange>(j, "files");
  v.Warnings = json::GetStringList(j, "warnings");
  v.RestoreModes = json::GetStringList(j, "restore_modes");
  v.DiffStat = json::GetString(j, "diff_stat");
  v.GeneratedAt = json::GetInt(j, "generated_at");
  return v;
}

CheckpointRestoreResult FromJson(const Json& j, CheckpointRestoreResult*) {
  CheckpointRestoreResult v;
  v.RestoredHash = json::GetString(j, "restored_hash");
  v.SafetyCheckpointHash = json::GetString(j, "safety_checkpoint_hash");
  v.FilesRestored = json::GetStringList(j, "files_restored");
  v.SkippedFiles = json::GetStringList(j, "skipped_files");
  v.PatchPath = json::GetString(j, "patch_path");
  v.ExportPath = json::GetString(j, "export_path");
  v.Mode = json::GetString(j, "mode");
  v.DurationMs = json::GetInt(j, "duration_ms");
  return v;
}

BatchMergePlan FromJson(const Json& j, BatchMergePlan*) {
  BatchMergePlan v;
  v.Status = json::GetString(j, "status");
  v.ApplyOrder = json::GetStringList(j, "apply_order");
  v.Conflicts = json::GetStringList(j, "conflicts");
  v.Warnings = json::GetStringList(j, "warnings");
  v.Selected = json::GetStringList(j, "selected");
  return v;
}

BatchArtifact FromJson(const Json& j, BatchArtifact*) {
  return BatchArtifact{json::GetString(j, "type"), json::GetString(j, "path"), json::GetInt(j, "size")};
}

BatchTestResult FromJson(const Json& j, BatchTestResult*) {
  return BatchTestResult{json::GetString(j, "command"), json::GetString(j, "status"), json::GetString(j, "log_path"),
                         json::GetInt(j, "exit_code")};
}

BatchWorker FromJson(const Json& j, BatchWorker*) {
  BatchWorker v;
  v.ID = json::GetString(j, "id");
  v.RunID = json::GetString(j, "run_id");
  v.Title = json::GetString(j, "title");
  v.Status = json::GetString(j, "status");
  v.WorktreeID = json::GetString(j, "worktree_id");
  v.Branch = json::GetString(j, "branch");
  v.Path = json::GetString(j, "path");
  v.AgentSessionID = json::GetString(j, "agent_session_id");
  v.ScopePaths = json::GetStringList(j, "scope_paths");
  v.Attempt = json::GetInt(j, "attempt");
  v.Summary = json::GetString(j, "summary");
  v.ArtifactDir = json::GetString(j, "artifact_dir");
  v.VerificationCommands = json::GetStringList(j, "verification_commands");
  v.VerificationStatus = json::GetString(j, "verification_status");
  v.OutputPreview = json::GetString(j, "output_preview");
  v.Permissions = json::GetStringList(j, "permissions");
  v.DiffStat = json::GetString(j, "diff_stat");
  v.Tests = codec::ListFrom<BatchTestResult>(j, "tests");
  v.Artifacts = codec::ListFrom<BatchArtifact>(j, "artifacts");
  v.Error = json::GetString(j, "error");
  v.StartedAt = json::GetInt(j, "started_at");
  v.CompletedAt = json::GetInt(j, "completed_at");
  return v;
}

BatchRun FromJson(const Json& j, BatchRun*) {
  BatchRun v;
  v.ID = json::GetString(j, "id");
  v.SessionID = json::GetString(j, "session_id");
  v.Goal = json::GetString(j, "goal");
  v.Status = json::GetString(j, "status");
  v.MaxWorkers = json::GetInt(j, "max_workers");
  v.BaseBranch = json::GetString(j, "base_branch");
  v.BaseCommit = json::GetString(j, "base_commit");
  v.BaseCheckpointHash = json::GetString(j, "base_checkpoint_hash");
  v.Workers = codec::ListFrom<BatchWorker>(j, "workers");
  v.MergePlan = codec::RecordFrom<BatchMergePlan>(j, "merge_plan");
  v.CreatedAt = json::GetInt(j, "created_at");
  v.UpdatedAt = json::GetInt(j, "updated_at");
  return v;
}

BatchEvent FromJson(const Json& j, BatchEvent*) {
  BatchEvent v;
  v.Event = json::GetString(j, "event");
  v.RunID = json::GetString(j, "run_id");
  v.WorkerID = json::GetString(j, "worker_id");
  v.Status = json::GetString(j, "status");
  v.Run = codec::OptionalFrom<BatchRun>(j, "run");
  v.Worker = codec::OptionalFrom<BatchWorker>(j, "worker");
  v.Message = json::GetString(j, "message");
  v.Timestamp = json::GetInt(j, "timestamp");
  return v;
}

WorkspaceFileRecord FromJson(const Json& j, WorkspaceFileRecord*) {
  WorkspaceFileRecord v;
  v.Path = json::GetString(j, "path");
  v.Language = json::GetString(j, "language");
  v.Size = json::GetInt(j, "size");
  v.Hash = json::GetString(j, "hash");
  v.ModifiedAt = json::GetInt(j, "modified_at");
  v.IndexedAt = json::GetInt(j, "indexed_at");
  v.Definitions = json::GetInt(j, "definitions");
  v.Imports = json::GetStringList(j, "imports");
  v.Stale = json::GetBool(j, "stale");
  v.Ignored = json::GetBool(j, "ignored");
  v.Error = json::GetString(j, "error");
  return v;
}

WorkspaceIndexStatus FromJson(const Json& j, WorkspaceIndexStatus*) {
  WorkspaceIndexStatus v;
  v.WorkspaceRoot = json::GetString(j, "workspace_root");
  v.Status = json::GetString(j, "status");
  v.Enabled = json::GetBool(j, "enabled");
  v.FilesTotal = json::GetInt(j, "files_total");
  v.FilesIndexed = json::GetInt(j, "files_indexed");
  v.Definitions = json::GetInt(j, "definitions");
  v.BytesIndexed = json::GetInt(j, "bytes_indexed");
  v.LastIndexedAt = json::GetInt(j, "last_indexed_at");
  v.DurationMs = json::GetInt(j, "duration_ms");
  v.Error = json::GetString(j, "error");
  v.SampleFiles = codec::ListFrom<WorkspaceFileRecord>(j, "sample_files");
  return v;
}

// --- decoding from text -------------------------------------------------------------

base::Status DecodeInto(std::string_view t, CheckpointStatus& out) { return codec::ParseInto(t, out); }
base::Status DecodeInto(std::string_view t, CheckpointEvent& out) { return codec::ParseInto(t, out); }
base::Status DecodeInto(std::string_view t, CheckpointFileChange& out) { return codec::ParseInto(t, out); }
base::Status DecodeInto(std::string_view t, CheckpointRestoreRequest& out) { return codec::ParseInto(t, out); }
base::Status DecodeInto(std::string_view t, CheckpointRestorePreview& out) { return codec::ParseInto(t, out); }
base::Status DecodeInto(std::string_view t, CheckpointRestoreResult& out) { return codec::ParseInto(t, out); }
base::Status DecodeInto(std::string_view t, BatchMergePlan& out) { return codec::ParseInto(t, out); }
base::Status DecodeInto(std::string_view t, BatchArtifact& out) { return codec::ParseInto(t, out); }
base::Status DecodeInto(std::string_view t, BatchTestResult& out) { return codec::ParseInto(t, out); }
base::Status DecodeInto(std::string_view t, BatchWorker& out) { return codec::ParseInto(t, out); }
base::Status DecodeInto(std::string_view t, BatchRun& out) { return codec::ParseInto(t, out); }
base::Status DecodeInto(std::string_view t, BatchEvent& out) { return codec::ParseInto(t, out); }
base::Status DecodeInto(std::string_view t, WorkspaceFileRecord& out) { return codec::ParseInto(t, out); }
base::Status DecodeInto(std::string_view t, WorkspaceIndexStatus& out) { return codec::ParseInto(t, out); }

}  // namespace quorvane::protocol
