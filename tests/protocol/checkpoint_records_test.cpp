/*
 * Pins the JSON form of the checkpoint, batch and workspace index records by handing RoundTrip a
 * value together with the exact text that belongs to it. A default value shows which keys remain
 * when nothing is set, and a filled one shows the key names and their order. Bigger records reuse
 * the text of smaller ones: the worker JSON is spliced into the run JSON, and both go into the
 * event JSON. The last test calls Decode and Encode directly to cover nulls and input that is not
 * an object.
 */
#include <gtest/gtest.h>

#include "protocol/checkpoint_records.hpp"
#include "round_trip.hpp"

using namespace quorvane::protocol;
using quorvane::protocol::testing::RoundTrip;

TEST(CheckpointRecords, StatusAndEventGoldens) {
  // The three switches are written even when false. The hashes, the count, the texts and the slow
  // flag appear only once they hold something.
  RoundTrip(CheckpointStatus{}, R"({"enabled":false,"checkpoint_on_writes":false,"initialized":false})");
  // Values are given by position, so they follow the declaration order of the fields. Reordering
  // fields in the struct changes what this line means, and differing values such as "b0" and "h9"
  // make a swap visible.
  RoundTrip(CheckpointStatus{true, true, true, "b0", "h9", 1700000000123, 3, "boom", "slow disk", true},
            R"({"enabled":true,"checkpoint_on_writes":true,"initialized":true,"base_hash":"b0",)"
            R"("last_checkpoint_hash":"h9","last_checkpoint_at":1700000000123,"checkpoint_count":3,)"
            R"("error":"boom","warning":"slow disk","slow":true})");

  RoundTrip(CheckpointEvent{.Event = "checkpoint_saved"}, R"({"event":"checkpoint_saved"})");
  RoundTrip(CheckpointEvent{"s1", "r1", "checkpoint_failed", "h1", "b1", "after write", "write_file", 42, "git failed", 1700000000000},
            R"({"session_id":"s1","run_id":"r1","event":"checkpoint_failed","hash":"h1","base_hash":"b1",)"
            R"("message":"after write","tool_name":"write_file","duration_ms":42,"error":"git failed","timestamp":1700000000000})");

  // Zero line counts and false flags are left out, so a plain modification needs only two keys.
  RoundTrip(CheckpointFileChange{.Path = "a.go", .Status = "modified"}, R"({"path":"a.go","status":"modified"})");
  RoundTrip(CheckpointFileChange{"b.go", "a.go", "renamed", 3, 1, true, true, true, "package b", "too big"},
            R"({"path":"b.go","old_path":"a.go","status":"renamed","additions":3,"deletions":1,"binary":true,)"
            R"("large":true,"ignored":true,"preview":"package b","error":"too big"})");
}

TEST(CheckpointRecords, RestoreGoldens) {
  // An empty hash and mode are still written, but an empty path list is dropped.
  RoundTrip(CheckpointRestoreRequest{}, R"({"checkpoint_hash":"","mode":"","create_safety_checkpoint":false})");
  RoundTrip(CheckpointRestoreRequest{"h1", "selected_files", {"a", "b"}, true},
            R"({"checkpoint_hash":"h1","mode":"selected_files","paths":["a","b"],"create_safety_checkpoint":true})");

  // Files and restore modes are always written, as null when there are none.
  RoundTrip(CheckpointRestorePreview{},
            R"({"checkpoint_hash":"","safety_required":false,"summary":"","files":null,"restore_modes":null,"generated_at":0})");
  // The modes come from CheckpointRestoreModes(), while the text below spells them out. Adding,
  // renaming or reordering a mode there makes this golden fail. The leading space in the diff
  // summary is deliberate input and must be kept, not trimmed.
  CheckpointRestorePreview full{"h1", "h2", true, "2 files", {{.Path = "a", .Status = "added", .Additions = 1}},
                                {"dirty tree"}, CheckpointRestoreModes(), " 1 file changed", 1700000000000};
  RoundTrip(full, R"({"checkpoint_hash":"h1","current_hash":"h2","safety_required":true,"summary":"2 files",)"
                  R"("files":[{"path":"a","status":"added","additions":1}],"warnings":["dirty tree"],)"
                  R"("restore_modes":["full","selected_files","patch_only","export_snapshot"],)"
                  R"("diff_stat":" 1 file changed","generated_at":1700000000000})");

  // Only mode is written unconditionally; a result without files, paths or duration shrinks to
  // this one key.
  RoundTrip(CheckpointRestoreResult{}, R"({"mode":""})");
  RoundTrip(CheckpointRestoreResult{"h1", "h0", {"a"}, {"b"}, "/p.patch", "/x.tar", "full", 12},
            R"({"restored_hash":"h1","safety_checkpoint_hash":"h0","files_restored":["a"],"skipped_files":["b"],)"
            R"("patch_path":"/p.patch","export_path":"/x.tar","mode":"full","duration_ms":12})");
}

TEST(CheckpointRecords, BatchGoldens) {
  // The merge plan is always written, as {} when empty; an empty worker list is not.
  RoundTrip(BatchRun{}, R"({"id":"","goal":"","status":"","max_workers":0,"merge_plan":{}})");
  // No key of a merge plan is mandatory, which is why an empty one inside a run shows up as {}.
  RoundTrip(BatchMergePlan{}, "{}");
  // No size is given, so it is zero and its key is missing. The worker below has an artifact of
  // size 10 to show the key.
  RoundTrip(BatchArtifact{"log", "out.txt"}, R"({"type":"log","path":"out.txt"})");
  RoundTrip(BatchTestResult{}, "{}");
  RoundTrip(BatchTestResult{"go test", "failed", "/l.log", 2}, R"({"command":"go test","status":"failed","log_path":"/l.log","exit_code":2})");
  RoundTrip(BatchWorker{}, R"({"id":"","run_id":"","title":"","status":""})");

  // The nested test has an empty log path and exit code 0, so its JSON keeps just command and
  // status. The empty string before the two times likewise leaves no key in the expected text.
  BatchWorker w{"w1", "r1", "fix", "completed", "wt1", "batch/w1", "/wt/w1", "as1", {"src/"}, 2, "done", "/art",
                {"make test"}, "passed", "ok", {"edit"}, "+1 -0", {{"make test", "passed", "", 0}},
                {{"diff", "w1.patch", 10}}, "", 1700000000000, 1700000001000};
  // Kept in a variable because the run and event goldens embed the same worker.
  const std::string worker_json =
      R"({"id":"w1","run_id":"r1","title":"fix","status":"completed","worktree_id":"wt1","branch":"batch/w1",)"
      R"("path":"/wt/w1","agent_session_id":"as1","scope_paths":["src/"],"attempt":2,"summary":"done",)"
      R"("artifact_dir":"/art","verification_commands":["make test"],"verification_status":"passed",)"
      R"("output_preview":"ok","permissions":["edit"],"diff_stat":"+1 -0",)"
      R"("tests":[{"command":"make test","status":"passed"}],"artifacts":[{"type":"diff","path":"w1.patch","size":10}],)"
      R"("started_at":1700000000000,"completed_at":1700000001000})";
  RoundTrip(w, worker_json);

  // In the merge plan "w1" stands in both the second and the last list, which become apply_order
  // and selected. The single conflict and warning lie between them.
  BatchRun run{"r1", "s1", "goal", "running", 3, "main", "abc", "cp1", {w},
               {"ready", {"w1"}, {"c"}, {"warn"}, {"w1"}}, 1700000000000, 1700000002000};
  const std::string run_json =
      R"({"id":"r1","session_id":"s1","goal":"goal","status":"running","max_workers":3,"base_branch":"main",)"
      R"("base_commit":"abc","base_checkpoint_hash":"cp1","workers":[)" + worker_json +
      R"(],"merge_plan":{"status":"ready","apply_order":["w1"],"conflicts":["c"],"warnings":["warn"],"selected":["w1"]},)"
      R"("created_at":1700000000000,"updated_at":1700000002000})";
  RoundTrip(run, run_json);

  // event, run_id and timestamp are always written.
  RoundTrip(BatchEvent{}, R"({"event":"","run_id":"","timestamp":0})");
  // The worker is passed on its own and is also inside the run, so its JSON occurs twice in the
  // expected text.
  RoundTrip(BatchEvent{"worker_completed", "r1", "w1", "completed", run, w, "worker done", 1700000003000},
            R"({"event":"worker_completed","run_id":"r1","worker_id":"w1","status":"completed","run":)" + run_json +
                R"(,"worker":)" + worker_json + R"(,"message":"worker done","timestamp":1700000003000})");
}

TEST(CheckpointRecords, WorkspaceIndexGoldens) {
  // The status text and the enabled flag stay even when unset; the counters and the file list do
  // not.
  RoundTrip(WorkspaceIndexStatus{}, R"({"status":"","enabled":false})");
  RoundTrip(WorkspaceFileRecord{.Path = "a.go"}, R"({"path":"a.go"})");
  WorkspaceFileRecord f{"a.go", "go", 120, "sha", 1700000000000, 1700000000500, 4, {"fmt"}, true, true, "bad"};
  const std::string file_json =
      R"({"path":"a.go","language":"go","size":120,"hash":"sha","modified_at":1700000000000,"indexed_at":1700000000500,)"
      R"("definitions":4,"imports":["fmt"],"stale":true,"ignored":true,"error":"bad"})";
  RoundTrip(f, file_json);
  // The counters are not derived from the list: 9 files are indexed while the sample holds one
  // record. Different numbers for each counter reveal swapped fields.
  RoundTrip(WorkspaceIndexStatus{"/ws", "clean", true, 10, 9, 40, 4096, 1700000000000, 250, "partial", {f}},
            R"({"workspace_root":"/ws","status":"clean","enabled":true,"files_total":10,"files_indexed":9,)"
            R"("definitions":40,"bytes_indexed":4096,"last_indexed_at":1700000000000,"duration_ms":250,)"
            R"("error":"partial","sample_files":[)" + file_json + "]}");
}

TEST(CheckpointRecords, DecodingToleratesNullsAndRejectsNonObjects) {
  // Null stands in for both an object and a list here, and goal and status are missing altogether.
  // Decoding accepts all of this and leaves those fields at their defaults.
  auto run = Decode<BatchRun>(R"({"id":"r","merge_plan":null,"workers":null,"max_workers":2})");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->MergePlan, BatchMergePlan{});
  EXPECT_TRUE(run->Workers.empty());
  // Encoding does not bring the nulls back: the merge plan becomes {}, the workers key vanishes,
  // and the missing texts return as empty strings.
  EXPECT_EQ(Encode(*run), R"({"id":"r","goal":"","status":"","max_workers":2,"merge_plan":{}})");
  // Valid JSON of the wrong kind, an array, must be refused just like the cut-off text in the next
  // check. Both show up as a result that tests false.
  EXPECT_FALSE(Decode<BatchEvent>("[1]"));
  EXPECT_FALSE(Decode<CheckpointStatus>("{"));
}
