/*
 * Checks how daemon events become timeline text. The first test feeds tables to the helpers that
 * format durations and pick line ranges, paths and group names out of loose text. The others pass
 * JSON envelopes, built by Env and Assistant, to RenderTimelineEvent and compare the returned
 * string exactly. That function also takes a RenderState that remembers assistant text between
 * calls, so some tests use a fresh state per event and others carry one through a sequence.
 */
#include "tui/render.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "tui/timeline.hpp"

namespace quorvane::tui {
namespace {

using json = nlohmann::ordered_json;

TEST(RenderHelpersTest, DurationsLineRangesPathsAndGroups) {
  // Negative input is clamped to zero, trailing zeros of a fraction are dropped, and smaller units
  // stay once a larger one appears. For example, 3723004 ms is 3600000 + 120000 + 3004, giving
  // "1h2m3.004s".
  const std::pair<int64_t, const char*> durations[] = {
      {-5, "0ms"}, {0, "0ms"}, {120, "120ms"}, {1240, "1.24s"}, {1000, "1s"}, {60000, "1m0s"},
      {3600000, "1h0m0s"}, {3723004, "1h2m3.004s"}};
  for (auto [ms, want] : durations) EXPECT_EQ(base::FormatTimelineDuration(ms), want) << ms;

  // Case, spaces, the colon form and a missing second L are all normalized. "xL3-4" gives nothing
  // because the L sits inside a word. With two ranges the first wins, and its ends are not
  // swapped: "L10:L2" becomes "L10-L2".
  const std::pair<const char*, const char*> ranges[] = {
      {"path=a.go L1-L150", "L1-L150"}, {"l3 : 9", "L3-L9"}, {"xL3-4", ""}, {"nothing", ""}, {"L10:L2 L5-L6", "L10-L2"}};
  for (auto [text, want] : ranges) EXPECT_EQ(NormalizeLineRange(text), want) << text;

  // A "path=" or "file=" key, surrounding quotes and a trailing comma are stripped. JSON text
  // yields no path even though it contains a slash, and neither does a key with an empty value.
  const std::pair<const char*, const char*> paths[] = {
      {"path=src/main.rs L1-L150", "src/main.rs"},
      {"'file=notes.md',", "notes.md"},
      {"query foo in `lib/x`", "lib/x"},
      {"plain words only", ""},
      {"{\"path\":\"a/b\"}", ""},
      {"path=", ""},
      // Prose: the punctuation ending a sentence or closing a bracket is no path.
      {"Worker agent-1a2b spawned (Task: ). It will report back when finished.", ""},
      {"wrote it (see src/a.cpp).", "src/a.cpp"},
  };
  for (auto [text, want] : paths) EXPECT_EQ(ExtractCLIPath(text), want) << text;

  struct Case {
    const char* tool;
    const char* args;
    const char* group;
    const char* verb;
  };
  // Matching ignores case and looks at the arguments as well as the tool name. Without a match the
  // tool name becomes the group and the arguments the verb, and a blank name becomes "Tool".
  const Case groups[] = {
      {"list_dir", "", "Explored", "Analyzed"},
      {"grep", "x", "Explored", "Searched"},
      {"read_file", "", "Explored", "Read"},
      {"run", "thread dump", "Explored", "Read"},  // "thread" holds "read"
      {"WRITE_FILE", "", "Edited", "Changed"},
      {"request_approval", "", "Approvals", "Permission"},
      {"create_task", "", "Created Hub Tasks", ""},
      {"fetch", "http://x", "fetch", "http://x"},
      {"  ", "zzz", "Tool", "zzz"},
  };
  for (const auto& c : groups) {
    auto [g, v] = ClassifyCLIToolEvent(c.tool, c.args);
    EXPECT_EQ(g, c.group) << c.tool;
    EXPECT_EQ(v, c.verb) << c.tool;
  }
  // Leading spaces do not hide a match, and blank text does not count as raw.
  EXPECT_TRUE(LooksRawSystemText("  Planning Task 2"));
  EXPECT_TRUE(LooksRawSystemText("[1,2]"));
  EXPECT_FALSE(LooksRawSystemText("   "));
}

// The payload can be any JSON value, so tests can also pass null or a bare string where an object
// is expected.
json Env(const std::string& type, json payload) { return json{{"id", 7}, {"type", type}, {"payload", payload}}; }

// `content` is the full message text so far, not an addition. Updates that share an id describe
// the same growing message.
json Assistant(const std::string& id, const std::string& content, const std::string& role = "assistant") {
  return Env("chat_update", {{"message", {{"id", id}, {"role", role}, {"content", content}}}});
}

TEST(RenderTimelineTest, EveryEventKind) {
  struct Case {
    // Holds the whole envelope, since the queued_message_error row has a top-level error and no
    // payload.
    json env;
    // The exact output, including the leading newline that separates most rows. An empty string
    // means the event prints nothing.
    std::string want;
  };
  // Some rows pin down fallbacks. A command_succeeded event with exit code 2 and an error prints
  // as failed, so the event name alone does not decide. A tool row without a status shows its
  // event, "started". A percentage of 12.34 is rounded to 12.3, and a tokens_max of 0 suppresses
  // the context line.
  const std::vector<Case> cases = {
      {Env("command_event", {{"event", "command_started"}, {"command", "ls -la"}, {"cwd", "/w"}, {"shell", "bash"}}),
       "\n[command] ls -la\n          cwd=/w shell=bash\n"},
      {Env("command_event", {{"event", "command_output"}, {"outputChunk", "a\nb"}}), "a\nb"},
      {Env("command_event", {{"event", "command_succeeded"}, {"exitCode", 0}, {"durationMs", 1240}, {"resultPreview", "done"}}),
       "done\n[command:ok] exit=0 duration=1.24s\n"},
      {Env("command_event", {{"event", "command_succeeded"}, {"exitCode", 2}, {"durationMs", 0}, {"error", "boom"}}),
       "[command:failed] exit=2 duration=0ms\n[command:error] boom\n"},
      {Env("tool_lifecycle", {{"tool_name", "read_file"}, {"args_summary", "path=src/main.rs L1-L150"},
                              {"affected_files", {"src/main.rs"}}, {"duration_ms", 120}, {"status", "completed"}}),
       "\n[Explored] Read \u2022 src/main.rs L1-L150 \u2022 120ms \u2022 completed\n"},
      // A worker's row names its work and the worker, not the raw arguments or the prose.
      {Env("tool_lifecycle", {{"tool_name", "subagent"},
                              {"args_summary", R"({"description":"write sub","prompt":"write sub.txt"})"},
                              {"output_preview", "🚀 Worker agent-1a2b3c4d spawned (Task: ). It will report back."},
                              {"duration_ms", 1}, {"status", "completed"}}),
       "\n[subagent] write sub \u2022 agent-1a2b3c4d \u2022 1ms \u2022 completed\n"},
      {Env("tool_lifecycle", {{"tool_name", "subagent"}, {"args_summary", R"({"description":"write sub"})"},
                              {"status", "running"}}),
       "\n[subagent] write sub \u2022 running\n"},
      {Env("tool_lifecycle", {{"tool_name", ""}, {"event", "started"}, {"duration_ms", 3600000}, {"error", "no"}}),
       "\n[Tool] 1h0m0s \u2022 started\n[error] no\n"},
      {Env("task_progress", {{"task_name", "Build"}, {"status", "running"}}), "\n[progress] Build - running\n"},
      {Env("task_progress", {{"task_name", " "}, {"summary", ""}}), "\n[progress] task\n"},
      {Env("task_progress", {{"task_name", "Planning task"}, {"status", "x"}}), ""},
      {Env("context_status", {{"percentage", 12.34}, {"tokens_used", 1234}, {"tokens_max", 10000}}),
       "\n[context] 12.3% (1234/10000 tokens)\n"},
      {Env("context_status", {{"tokens_max", 0}}), ""},
      {Env("message_queued", nullptr), "\n[queue] Message queued for the active run.\n"},
      {Env("checkpoint_event", {{"event", "created"}, {"hash", "abc123"}}), "\n[checkpoint] created abc123\n"},
      {Env("checkpoint_event", {{"event", ""}}), "\n[checkpoint] checkpoint\n"},
      {json{{"id", 1}, {"type", "queued_message_error"}, {"error", "queue full"}}, "\n[queue] queue full\n"},
      {Env("session_created", {{"a", 1}}), ""},
      {Env("command_event", "not an object"), ""},
      {Assistant("u1", "hi", "user"), ""},
  };
  for (const auto& c : cases) {
    // A new state for each row keeps text remembered from one case out of the next.
    RenderState st;
    EXPECT_EQ(RenderTimelineEvent(st, c.env), c.want) << c.env.dump();
  }
}

TEST(RenderTimelineTest, EachAssistantMessagePrintsWholeOnce) {
  // One state must serve the whole loop, because it is what lets a later update print just the
  // part not yet shown.
  RenderState st;
  std::string out;
  // If the first update prints "Let me look", the second may add only " at the files." and the
  // identical third adds nothing. The change of id to m2 brings in the blank line, and " All good"
  // then extends that message.
  for (const auto& env : {Assistant("m1", "Let me look"), Assistant("m1", "Let me look at the files."),
                          Assistant("m1", "Let me look at the files."), Assistant("m2", "Done."),
                          Assistant("m2", "Done. All good")}) {
    out += RenderTimelineEvent(st, env);
  }
  EXPECT_EQ(out, "Let me look at the files.\n\nDone. All good");
  // The state collects the same text that was returned, including the blank line between messages.
  EXPECT_EQ(st.text, out);
}

TEST(RenderTimelineTest, ControlSequencesAreShownNotObeyedOnATerminal) {
  // The literal is split before "31m" because a hex escape swallows every hex digit after it, so
  // "\x9b31" would be read as one oversized value. The bytes c2 9b are the UTF-8 form of U+009B, a
  // single-character control sequence introducer.
  const std::string evil = "ok\x1b]0;pwned\x07 \x1b[2J\r\t\xc2\x9b" "31m\x7f\n";
  RenderState tty{.terminal = true};
  std::string out = RenderTimelineEvent(tty, Assistant("m", evil));
  // Control characters become their visible symbols at U+2400 plus the code, so 0x1b turns into
  // U+241B; 0x7f maps to U+2421. U+009B has no such symbol and is spelled out. Tab and newline
  // pass through, but carriage return does not, as it could overwrite the line.
  EXPECT_EQ(out, "ok\u241b]0;pwned\u2407 \u241b[2J\u240d\t<U+009B>31m\u2421\n");
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  // Tool and command text too.
  std::string cmd = RenderTimelineEvent(tty, Env("command_event", {{"event", "command_output"}, {"outputChunk", "\x1b[31mred"}}));
  // This event went through the same state as the message above, and the next check still expects
  // just the message in `text`, so command output must not be added there.
  EXPECT_EQ(cmd, "\u241b[31mred");
  // The Markdown keeps the raw text; piped output is left as it came.
  EXPECT_EQ(tty.text, evil);
  // `terminal` is left at its default, which has to mean that output is not going to a terminal.
  RenderState pipe;
  EXPECT_EQ(RenderTimelineEvent(pipe, Assistant("m", evil)), evil);
}

}  // namespace
}  // namespace quorvane::tui
