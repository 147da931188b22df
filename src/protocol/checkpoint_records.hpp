// Records of state that outlives a run: workspace checkpoints and their restores,
// batch runs of model workers, and the workspace index. Times are Unix milliseconds.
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

namespace quorvane::protocol {

// --- checkpoints ------------------------------------------------------------------

struct CheckpointStatus {
  bool Enabled = false;             // "enabled"
  bool CheckpointOnWrites = false;  // "checkpoint_on_writes"
  bool Initialized = false;         // "initialized"
  std::string BaseHash;             // "base_hash", omitted when empty
  std::string LastCheckpointHash;   // "last_checkpoint_hash", omitted when empty
  int64_t LastCheckpointAt = 0;     // "last_checkpoint_at", omitted when zero
  int64_t CheckpointCount = 0;      // "checkpoint_count", omitted when zero
  std::string Error;                // "error", omitted when empty
  std::string Warning;              // "warning", omitted when empty
  bool Slow = false;                // "slow", omitted when false
  bool operator==(const CheckpointStatus&) const = default;
};

// Checkpoint event words.
inline constexpr std::string_view kCheckpointInitialized = "checkpoint_initialized";
inline constexpr std::string_view kCheckpointSaved = "checkpoint_saved";
inline constexpr std::string_view kCheckpointRestored = "checkpoint_restored";
inline constexpr std::string_view kCheckpointFailed = "checkpoint_failed";

struct CheckpointEvent {
  std::string SessionID;  // "session_id", omitted when empty
  std::string RunID;      // "run_id", omitted when empty
  std::string Event;      // "event"
  std::string Hash;       // "hash", omitted when empty
  std::string BaseHash;   // "base_hash", omitted when empty
  std::string Message;    // "message", omitted when empty
  std::string ToolName;   // "tool_name", omitted when empty
  int64_t DurationMs = 0; // "duration_ms", omitted when zero
  std::string Error;      // "error", omitted when empty
  int64_t Timestamp = 0;  // "timestamp", omitted when zero
  bool operator==(const CheckpointEvent&) const = default;
};

struct CheckpointFileChange {
  std::string Path;       // "path"
  std::string OldPath;    // "old_path", omitted when empty
  std::string Status;     // "status": added, modified, deleted, renamed, copied, changed
  int64_t Additions = 0;  // "additions", omitted when zero
  int64_t Deletions = 0;  // "deletions", omitted when zero
  bool Binary = false;    // "binary", omitted when false
  bool Large = false;     // "large", omitted when false
  bool Ignored = false;   // "ignored", omitted when false
  std::string Preview;    // "preview", omitted when empty
  std::string Error;      // "error", omitted when empty
  bool operator==(const CheckpointFileChange&) const = default;
};

// Restore modes, in the order a preview offers them.
inline constexpr std::string_view kRestoreFull = "full";
inline constexpr std::string_view kRestoreSelectedFiles = "selected_files";
inline constexpr std::string_view kRestorePatchOnly = "patch_only";
inline constexpr std::string_view kRestoreExportSnapshot = "export_snapshot";
std::vector<std::string> CheckpointRestoreModes();

struct CheckpointRestoreRequest {
  std::string CheckpointHash;           // "checkpoint_hash"
  std::string Mode;                     // "mode"
  std::vector<std::string> Paths;       // "paths", omitted when empty
  bool CreateSafetyCheckpoint = false;  // "create_safety_checkpoint"
  bool operator==(const CheckpointRestoreRequest&) const = default;
};

struct CheckpointRestorePreview {
  std::string CheckpointHash;               // "checkpoint_hash"
  std::string CurrentHash;                  // "current_hash", omitted when empty
  bool SafetyRequired = false;              // "safety_required"
  std::string Summary;                      // "summary"
  std::vector<CheckpointFileChange> Files;  // "files": null when none
  std::vector<std::string> Warnings;        // "warnings", omitted when empty
  std::vector<std::string> RestoreModes;    // "restore_modes": null when none
  std::string DiffStat;                     // "diff_stat", omitted when empty
  int64_t GeneratedAt = 0;                  // "generated_at"
  bool operator==(const CheckpointRestorePreview&) const = default;
};

struct CheckpointRestoreResult {
  std::string RestoredHash;                // "restored_hash", omitted when empty
  std::string SafetyCheckpointHash;        // "safety_checkpoint_hash", omitted when empty
  std::vector<std::string> FilesRestored;  // "files_restored", omitted when empty
  std::vector<std::string> SkippedFiles;   // "skipped_files", omitted when empty
  std::string PatchPath;                   // "patch_path", omitted when empty
  std::string ExportPath;                  // "export_path", omitted when empty
  std::string Mode;                        // "mode"
  int64_t DurationMs = 0;                  // "duration_ms", omitted when zero
  bool operator==(const CheckpointRestoreResult&) const = default;
};

// --- batch runs -------------------------------------------------------------------

// Every key is left out when empty; the record itself is always written by BatchRun,
// as {} when empty.
struct BatchMergePlan {
  std::string Status;                   // "status"
  std::vector<std::string> ApplyOrder;  // "apply_order": worker ids in apply order
  std::vector<std::string> Conflicts;   // "conflicts"
  std::vector<std::string> Warnings;    // "warnings"
  std::vector<std::string> Selected;    // "selected": worker ids chosen
  bool operator==(const BatchMergePlan&) const = default;
};

struct BatchArtifact {
  std::string Type;  // "type"
  std::string Path;  // "path"
  int64_t Size = 0;  // "size", omitted when zero
  bool operator==(const BatchArtifact&) const = default;
};

// Every key is left out when empty.
struct BatchTestResult {
  std::string Command;   // "command"
  std::string Status;    // "status"
  std::string LogPath;   // "log_path"
  int64_t ExitCode = 0;  // "exit_code"
  bool operator==(const BatchTestResult&) const = default;
};

struct BatchWorker {
  std::string ID;                                 // "id"
  std::string RunID;                              // "run_id"
  std::string Title;                              // "title"
  std::string Status;                             // "status"
  std::string WorktreeID;                         // "worktree_id", omitted when empty
  std::string Branch;                             // "branch", omitted when empty
  std::string Path;                               // "path", omitted when empty
  std::string AgentSessionID;                     // "agent_session_id", omitted when empty
  std::vector<std::string> ScopePaths;            // "scope_paths", omitted when empty
  int64_t Attempt = 0;                            // "attempt", omitted when zero
  std::string Summary;                            // "summary", omitted when empty
  std::string ArtifactDir;                        // "artifact_dir", omitted when empty
  std::vector<std::string> VerificationCommands;  // "verification_commands", omitted when empty
  std::string VerificationStatus;                 // "verification_status", omitted when empty
  std::string OutputPreview;                      // "output_preview", omitted when empty
  std::vector<std::string> Permissions;           // "permissions", omitted when empty
  std::string DiffStat;                           // "diff_stat", omitted when empty
  std::vector<BatchTestResult> Tests;             // "tests", omitted when empty
  std::vector<BatchArtifact> Artifacts;           // "artifacts", omitted when empty
  std::string Error;                              // "error", omitted when empty
  int64_t StartedAt = 0;                          // "started_at", omitted when zero
  int64_t CompletedAt = 0;                        // "completed_at", omitted when zero
  bool operator==(const BatchWorker&) const = default;
};

struct BatchRun {
  std::string ID;                  // "id"
  std::string SessionID;           // "session_id", omitted when empty
  std::string Goal;                // "goal"
  std::string Status;              // "status"
  int64_t MaxWorkers = 0;          // "max_workers"
  std::string BaseBranch;          // "base_branch", omitted when empty
  std::string BaseCommit;          // "base_commit", omitted when empty
  std::string BaseCheckpointHash;  // "base_checkpoint_hash", omitted when empty
  std::vector<BatchWorker> Workers;  // "workers", omitted when empty
  BatchMergePlan MergePlan;        // "merge_plan": always written ({} when empty)
  int64_t CreatedAt = 0;           // "created_at", omitted when zero
  int64_t UpdatedAt = 0;           // "updated_at", omitted when zero
  bool operator==(const BatchRun&) const = default;
};

// Batch event words.
inline constexpr std::string_view kBatchRunStarted = "run_started";
inline constexpr std::string_view kBatchRunFinished = "run_finished";
inline constexpr std::string_view kBatchRunAborted = "run_aborted";
inline constexpr std::string_view kBatchWorkerRunning = "worker_running";
inline constexpr std::string_view kBatchWorkerCompleted = "worker_completed";
inline constexpr std::string_view kBatchWorkerFailed = "worker_failed";
inline constexpr std::string_view kBatchWorkerRetryQueued = "worker_retry_queued";

struct BatchEvent {
  std::string Event;                  // "event"
  std::string RunID;                  // "run_id"
  std::string WorkerID;               // "worker_id", omitted when empty
  std::string Status;                 // "status", omitted when empty
  std::optional<BatchRun> Run;        // "run", omitted when absent
  std::optional<BatchWorker> Worker;  // "worker", omitted when absent
  std::string Message;                // "message", omitted when empty
  int64_t Timestamp = 0;              // "timestamp"
  bool operator==(const BatchEvent&) const = default;
};

// --- workspace index --------------------------------------------------------------

struct WorkspaceFileRecord {
  std::string Path;                  // "path"
  std::string Language;              // "language", omitted when empty
  int64_t Size = 0;                  // "size", omitted when zero
  std::string Hash;                  // "hash", omitted when empty
  int64_t ModifiedAt = 0;            // "modified_at", omitted when zero
  int64_t IndexedAt = 0;             // "indexed_at", omitted when zero
  int64_t Definitions = 0;           // "definitions", omitted when zero
  std::vector<std::string> Imports;  // "imports", omitted when empty
  bool Stale = false;                // "stale", omitted when false
  bool Ignored = false;              // "ignored", omitted when false
  std::string Error;                 // "error", omitted when empty
  bool operator==(const WorkspaceFileRecord&) const = default;
};

struct WorkspaceIndexStatus {
  std::string WorkspaceRoot;                     // "workspace_root", omitted when empty
  std::string Status;                            // "status": disabled, indexing, clean, error
  bool Enabled = false;                          // "enabled"
  int64_t FilesTotal = 0;                        // "files_total", omitted when zero
  int64_t FilesIndexed = 0;                      // "files_indexed", omitted when zero
  int64_t Definitions = 0;                       // "definitions", omitted when zero
  int64_t BytesIndexed = 0;                      // "bytes_indexed", omitted when zero
  int64_t LastIndexedAt = 0;                     // "last_indexed_at", omitted when zero
  int64_t DurationMs = 0;                        // "duration_ms", omitted when zero
  std::string Error;                             // "error", omitted when empty
  std::vector<WorkspaceFileRecord> SampleFiles;  // "sample_files", omitted when empty
  bool operator==(const WorkspaceIndexStatus&) const = default;
};

// --- codecs -----------------------------------------------------------------------

base::Json ToJson(const CheckpointStatus& v);
base::Json ToJson(const CheckpointEvent& v);
base::Json ToJson(const CheckpointFileChange& v);
base::Json ToJson(const CheckpointRestoreRequest& v);
base::Json ToJson(const CheckpointRestorePreview& v);
base::Json ToJson(const CheckpointRestoreResult& v);
base::Json ToJson(const BatchMergePlan& v);
base::Json ToJson(const BatchArtifact& v);
base::Json ToJson(const BatchTestResult& v);
base::Json ToJson(const BatchWorker& v);
base::Json ToJson(const BatchRun& v);
base::Json ToJson(const BatchEvent& v);
base::Json ToJson(const WorkspaceFileRecord& v);
base::Json ToJson(const WorkspaceIndexStatus& v);

void Read(base::json::Reader& r, const base::Json& j, CheckpointStatus& v);
void Read(base::json::Reader& r, const base::Json& j, CheckpointEvent& v);
void Read(base::json::Reader& r, const base::Json& j, CheckpointFileChange& v);
void Read(base::json::Reader& r, const base::Json& j, CheckpointRestoreRequest& v);
void Read(base::json::Reader& r, const base::Json& j, CheckpointRestorePreview& v);
void Read(base::json::Reader& r, const base::Json& j, CheckpointRestoreResult& v);
void Read(base::json::Reader& r, const base::Json& j, BatchMergePlan& v);
void Read(base::json::Reader& r, const base::Json& j, BatchArtifact& v);
void Read(base::json::Reader& r, const base::Json& j, BatchTestResult& v);
void Read(base::json::Reader& r, const base::Json& j, BatchWorker& v);
void Read(base::json::Reader& r, const base::Json& j, BatchRun& v);
void Read(base::json::Reader& r, const base::Json& j, BatchEvent& v);
void Read(base::json::Reader& r, const base::Json& j, WorkspaceFileRecord& v);
void Read(base::json::Reader& r, const base::Json& j, WorkspaceIndexStatus& v);


}  // namespace quorvane::protocol
