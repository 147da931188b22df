/*
 * Pins the JSON form of the progress, tool, command, queue and context records by giving RoundTrip
 * a value and its exact text. Default values show which keys are mandatory, and filled ones fix
 * names and order. The context records are built from the inside out, from fragment to compression
 * report to build report to status, and each step splices the earlier JSON into its own text, so
 * the order of the declarations matters. Two direct Decode calls check that keys with the wrong
 * spelling or name are ignored without an error.
 */
#include <gtest/gtest.h>

#include "protocol/events.hpp"
#include "round_trip.hpp"

using namespace quorvane::protocol;
using quorvane::protocol::testing::RoundTrip;

TEST(EventRecords, TaskProgressGoldens) {
  // Designated fields leave the rest at their defaults, and none of those reach the JSON, not even
  // the sequence number or the active flag.
  RoundTrip(TaskProgress{.TaskName = "Fix bug", .Status = "running"}, R"({"task_name":"Fix bug","status":"running"})");
  TaskProgress full{"s1", "r1", "t1", 7, "seg1", "seg0", "worker_spawned", "Fix bug", "running", "reading", "ok",
                    "execution", {"read a.go"}, {"a.go"}, {{"read", "completed"}}, TodoView{.Mode = "full", .Todos = {{"read", "completed"}}, .Changed = 1},
                    "provisional", true, 1700000000000, "p1", 3, 1500, "worker-1", "#FF9D00", 2, 1};
  RoundTrip(full,
            R"({"session_id":"s1","run_id":"r1","turn_id":"t1","sequence":7,"segment_id":"seg1","parent_segment_id":"seg0",)"
            R"("event":"worker_spawned","task_name":"Fix bug","status":"running","summary":"reading","result":"ok",)"
            R"("mode":"execution","steps":["read a.go"],"files":["a.go"],"todos":[{"text":"read","status":"completed"}],)"
            R"("todo_view":{"mode":"full","todos":[{"text":"read","status":"completed"}],"changed":1},)"
            R"("checklist_source":"provisional","is_active":true,"completed_at":1700000000000,"parent_task_id":"p1",)"
            R"("tool_count":3,"token_count":1500,"agent_identifier":"worker-1","agent_color":"#FF9D00",)"
            R"("worker_queued":2,"worker_running":1})");
  // An empty view that is present is still written.
  RoundTrip(TaskProgress{.TaskName = "t", .Status = "s", .TodoView = TodoView{}},
            R"({"task_name":"t","status":"s","todo_view":{"mode":"","todos":null}})");
}

TEST(EventRecords, ToolLifecycleGoldens) {
  // Tool name, status and event are written even when empty; the identifiers and times are not.
  RoundTrip(ToolLifecycleEvent{}, R"({"tool_name":"","status":"","event":""})");
  // The duration of 250 is the difference between 1250 and 1000. The preview holds a character
  // outside ASCII, which must appear as itself and not as an escape sequence.
  RoundTrip(ToolLifecycleEvent{"s1", "r1", "t1", "call_1", "read_file", "assistant", "failed", "tool_failed", 1000, 1250,
                               250, "path=a.go", {"a.go"}, "not found", "…", 1250},
            R"({"session_id":"s1","run_id":"r1","turn_id":"t1","tool_use_id":"call_1","tool_name":"read_file",)"
            R"("source":"assistant","status":"failed","event":"tool_failed","started_at":1000,"completed_at":1250,)"
            R"("duration_ms":250,"args_summary":"path=a.go","affected_files":["a.go"],"error":"not found",)"
            R"("output_preview":"…","timestamp":1250})");
}

TEST(EventRecords, CommandEventMixesKeyStyles) {
  RoundTrip(CommandEvent{.Event = "command_started"}, R"({"event":"command_started"})");
  // An exit code of 0 is left out and reads back as 0.
  RoundTrip(CommandEvent{.Event = "command_succeeded", .Status = "completed", .ExitCode = 0},
            R"({"event":"command_succeeded","status":"completed"})");
  // The same kind of start, end and duration as in the tool event, here 1000, 1900 and 900, but
  // under camel-case keys. The identifiers at the front keep their snake-case keys, so the key
  // style has to be checked field by field.
  CommandEvent full{"s1", "r1", "t1", "call_1", "cmd-1", "command_failed", "make", "/ws", "bash", "failed", "stderr", 4,
                    "execute_command", true, 4242, "term-1", "/logs/cmd-1.log", "err\n", "res", "out", "err", "exit 2",
                    2, "SIGTERM", 900, 1000, 1900, true, true, 1900};
  // The expected text is a raw string, so the \n in outputChunk is a backslash and a letter, the
  // JSON escape for the real line break in the value.
  RoundTrip(full,
            R"({"session_id":"s1","run_id":"r1","turn_id":"t1","tool_use_id":"call_1","command_id":"cmd-1",)"
            R"("event":"command_failed","command":"make","cwd":"/ws","shell":"bash","status":"failed","stream":"stderr",)"
            R"("sequence":4,"source":"execute_command","background":true,"processId":4242,"terminalId":"term-1",)"
            R"("logFile":"/logs/cmd-1.log","outputChunk":"err\n","resultPreview":"res","stdoutPreview":"out",)"
            R"("stderrPreview":"err","error":"exit 2","exitCode":2,"exitSignal":"SIGTERM","durationMs":900,)"
            R"("startedAt":1000,"completedAt":1900,"truncated":true,"sandboxed":true,"timestamp":1900})");
  // A reader that used one key style for all would lose these: snake-case spellings of
  // the camel-case keys are not read.
  auto wrong = Decode<CommandEvent>(R"({"event":"x","exit_code":3,"process_id":5,"log_file":"l"})");
  // Decoding succeeds because unknown keys are no error. The fields simply stay at zero or empty,
  // so a misspelled key goes unnoticed unless it is tested like this.
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->ExitCode, 0);
  EXPECT_EQ(wrong->ProcessID, 0);
  EXPECT_EQ(wrong->LogFile, "");
}

TEST(EventRecords, QueuedMessageGoldens) {
  // The timestamp is written even as 0, whereas updated_at is left out until it is set.
  RoundTrip(QueuedMessage{}, R"({"id":"","text":"","timestamp":0})");
  // The attached file uses the camel-case key stagedPath although the message around it uses snake
  // case.
  RoundTrip(QueuedMessage{"q1", "s1", "r1", "also fix tests", "telegram", {"img.png"}, {{.Path = "a.txt", .StagedPath = "/st/a"}},
                          "steer", 1700000000000, 1700000000500},
            R"({"id":"q1","session_id":"s1","run_id":"r1","text":"also fix tests","via":"telegram","images":["img.png"],)"
            R"("context_files":[{"path":"a.txt","stagedPath":"/st/a"}],"delivery":"steer","timestamp":1700000000000,)"
            R"("updated_at":1700000000500})");
}

TEST(EventRecords, ContextRecordGoldens) {
  // None of the policy's five fields is optional, so a reader can tell a switch that is off from
  // one that was not sent.
  RoundTrip(ContextEffectivePolicy{},
            R"({"auto_condense":false,"condense_threshold":0,"sliding_window_size":0,"show_context_indicator":false,"show_contributor_panel":false})");
  RoundTrip(ContextEffectivePolicy{true, 80, 20, true, true},
            R"({"auto_condense":true,"condense_threshold":80,"sliding_window_size":20,"show_context_indicator":true,"show_contributor_panel":true})");
  RoundTrip(ContextContributor{}, R"({"id":"","type":"","tokens":0})");
  // 12.5 has an exact binary form, so the comparison does not depend on rounding. The other
  // fractions in this test are chosen the same way.
  RoundTrip(ContextContributor{"sys", "system_prompt", "builder", 1200, 12.5},
            R"({"id":"sys","type":"system_prompt","source":"builder","tokens":1200,"percent":12.5})");
  // The three token counts of a fragment stay at zero, unlike those of the report below, which
  // drops them.
  RoundTrip(ContextCompressionFragment{},
            R"({"id":"","type":"","hash":"","original_tokens":0,"compressed_tokens":0,"saved_tokens":0})");
  // The numbers agree with each other: 900 tokens less 300 after compression gives 600 saved. The
  // report reuses them as totals because this is its only fragment.
  ContextCompressionFragment frag{"f1", "tool_result", "read_file", "abc", 900, 300, 600, "k1"};
  const std::string frag_json =
      R"({"id":"f1","type":"tool_result","source":"read_file","hash":"abc","original_tokens":900,)"
      R"("compressed_tokens":300,"saved_tokens":600,"store_key":"k1"})";
  RoundTrip(frag, frag_json);
  RoundTrip(ContextCompressionReport{}, R"({"enabled":false})");
  ContextCompressionReport comp{true, 900, 300, 600, {frag}, 1700000000000};
  const std::string comp_json = R"({"enabled":true,"original_tokens":900,"compressed_tokens":300,"saved_tokens":600,"fragments":[)" +
                                frag_json + R"(],"generated_at":1700000000000})";
  RoundTrip(comp, comp_json);

  RoundTrip(ContextBuildReport{}, R"({"tokens_used":0,"tokens_max":0,"percentage":0})");
  // 5000 of 128000 tokens is 3.90625 percent. Both contributors have an empty source and a
  // percentage of 0, so those two keys are absent from their JSON.
  ContextBuildReport report{"s1", "r1", 5000, 128000, 3.90625, {{"sys", "system_prompt", "", 1200, 0}},
                            {{"sys", "system_prompt", "", 1200, 0}}, {"w"}, {"s"}, comp, 1700000000000};
  const std::string report_json =
      R"({"session_id":"s1","run_id":"r1","tokens_used":5000,"tokens_max":128000,"percentage":3.90625,)"
      R"("fragments":[{"id":"sys","type":"system_prompt","tokens":1200}],)"
      R"("top_contributors":[{"id":"sys","type":"system_prompt","tokens":1200}],"warnings":["w"],"suggestions":["s"],)"
      R"("compression":)" + comp_json + R"(,"generated_at":1700000000000})";
  RoundTrip(report, report_json);

  RoundTrip(ContextCompactionEvent{.Event = "context_truncated"}, R"({"event":"context_truncated"})");
  // 20000 of 128000 is 15.625, so the percentage describes the state after compaction. The empty
  // string before the time produces no key.
  ContextCompactionEvent compaction{"s1", "r1", "context_condensed", 100000, 20000, 128000, 15.625, "summary",
                                    {"a.go"}, {"npm run dev"}, "", 1700000000000};
  const std::string compaction_json =
      R"({"session_id":"s1","run_id":"r1","event":"context_condensed","tokens_before":100000,"tokens_after":20000,)"
      R"("tokens_max":128000,"percentage":15.625,"summary":"summary","preserved_items":["a.go"],)"
      R"("active_commands":["npm run dev"],"timestamp":1700000000000})";
  RoundTrip(compaction, compaction_json);

  // tokens_used, tokens_max and percentage are always written; the checkpoint state
  // travels under checkpoint_status.
  RoundTrip(ContextStatus{}, R"({"tokens_used":0,"tokens_max":0,"percentage":0})");
  // 64000 of 128000 gives 50, written without a decimal point. The values 80 and 20 occur twice:
  // inside the policy as condense_threshold and sliding_window_size, and again at the top level as
  // condense_threshold and fallback_window.
  ContextStatus full{"s1", "r1", 64000, 128000, 50, true, true, "sum", 0.25, report, {"near limit"}, {"compact"},
                     ContextEffectivePolicy{true, 80, 20, true, false}, 80, 20, 600, true, compaction,
                     CheckpointStatus{.Enabled = true, .Initialized = true}};
  // Once the checkpoint state is present, its own rules apply, so the unset checkpoint_on_writes
  // is written as false.
  RoundTrip(full,
            R"({"session_id":"s1","run_id":"r1","tokens_used":64000,"tokens_max":128000,"percentage":50,)"
            R"("was_condensed":true,"was_truncated":true,"summary":"sum","cumulative_cost":0.25,"report":)" + report_json +
                R"(,"warnings":["near limit"],"suggestions":["compact"],"effective_policy":{"auto_condense":true,)"
                R"("condense_threshold":80,"sliding_window_size":20,"show_context_indicator":true,"show_contributor_panel":false},)"
                R"("condense_threshold":80,"fallback_window":20,"compression_saved_tokens":600,"can_manual_compact":true,)"
                R"("last_compaction":)" + compaction_json +
                R"(,"checkpoint_status":{"enabled":true,"checkpoint_on_writes":false,"initialized":true}})");
  // Only checkpoint_status carries the checkpoint state.
  auto st = Decode<ContextStatus>(R"({"checkpoint":{"enabled":true}})");
  ASSERT_TRUE(st);
  // The field must stay without a value. A default-constructed state would look like checkpoints
  // that are switched off, which differs from having no information.
  EXPECT_FALSE(st->Checkpoint.has_value());
}
