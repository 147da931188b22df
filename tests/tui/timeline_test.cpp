// The timeline's folding of command, tool and notice events, its helpers, the task
// tree's growth from progress records, the bound on a command's output, and the
// scrollback's pieces that keep renderings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.hpp"
#include "harness.hpp"
#include "tui/kit/block.hpp"
#include "tui/kit/text.hpp"
#include "tui/model.hpp"
#include "tui/pieces.hpp"
#include "tui/timeline.hpp"
#include "tui/timeline_view.hpp"

namespace quorvane::tui {
namespace {

using protocol::CommandEvent;
using protocol::ToolLifecycleEvent;
using test::UiHarness;

// The default id makes successive events of one test address the same entry. A test that needs a
// second entry passes its own id, and one that needs the key fallbacks passes an empty string.
CommandEvent Cmd(std::string event, std::string id = "call-1") {
  CommandEvent e;
  e.Event = std::move(event);
  e.ToolUseID = std::move(id);
  return e;
}

// With the id left empty, events are keyed by the tool's name, so two calls of the same tool fold
// into one entry. Pass an id wherever calls must stay apart.
ToolLifecycleEvent Tool(std::string name, std::string args = "", std::string id = "") {
  ToolLifecycleEvent e;
  e.ToolName = std::move(name);
  e.ArgsSummary = std::move(args);
  e.ToolUseID = std::move(id);
  return e;
}

// The key is the first usable one of the tool use id, the command id, the command text and the
// timestamp, in that order, and command-0 when none is left. Each event here has exactly one of
// these or none, so each expected ID shows one step of the fallback.
TEST(TimelineMergeTest, CommandKeysFallBackToCommandZero) {
  Model m;
  // by_text, by_time and blank copy by_id here, before its CommandID is set, so they start with no
  // key at all. Setting c1 ahead of these copies would give all four events the same key and fold
  // them into one entry.
  CommandEvent by_tool = Cmd("command_started", "t1"), by_id = Cmd("command_started", ""), by_text = by_id,
               by_time = by_id, blank = by_id;
  by_id.CommandID = "c1";
  by_text.Command = "ls -la";
  by_time.Timestamp = 42;
  blank.Command = "   ";  // blank: not a key
  // blank is sent twice: six events make five entries, because the second one also falls back to
  // command-0 and merges with the first.
  for (const auto& e : {by_tool, by_id, by_text, by_time, blank, blank}) m.ApplyCommandEvent({e});
  std::vector<std::string> ids;
  for (const auto& it : m.Timeline) ids.push_back(it->ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"t1", "c1", "ls -la", "command-42", "command-0"}));
  EXPECT_EQ(m.CommandItems.size(), 5u);
}

// One command's life is folded event by event: started, two output chunks, failed, then an unknown
// event. Each later event leaves most fields unset, so the checks show which fields survive an
// unset value and which are overwritten by it.
TEST(TimelineMergeTest, CommandFieldsKeepTheMostUsefulValue) {
  Model m;
  CommandEvent s = Cmd("command_started");
  s.Command = "make test";
  s.Cwd = "/w";
  s.Background = true;
  s.ProcessID = 7;
  s.StartedAt = 100;
  m.ApplyCommandEvent({s});
  // A reference to the entry the model holds, so the checks below read what later events folded
  // into it without looking it up again. It relies on the model updating this entry in place and
  // not replacing it.
  const TimelineItem& it = *m.CommandItems.at("call-1");
  EXPECT_EQ(it.Status, "running");
  EXPECT_TRUE(m.IsLoading);
  EXPECT_EQ(m.CurrentAction, "Running command");

  CommandEvent out = Cmd("command_output");
  out.Stream = "stdout";
  out.OutputChunk = "a\n";
  out.Truncated = true;
  m.ApplyCommandEvent({out});
  out.OutputChunk = "b\n";
  // Cleared for the second chunk so that the check below proves the entry remembers the flag from
  // the first one. Background works the same way: only the start event set it.
  out.Truncated = false;
  m.ApplyCommandEvent({out});
  EXPECT_EQ(it.Output, "a\nb\n");
  EXPECT_EQ(it.Command, "make test") << "a blank command never erases the one kept";
  EXPECT_EQ(it.Cwd, "/w");
  EXPECT_TRUE(it.Truncated && it.Background) << "sticky flags stay set";
  EXPECT_EQ(m.CurrentAction, "Streaming command output");

  CommandEvent fail = Cmd("command_failed");
  // A status given in the event wins over the one its name implies: the entry ends as timeout, not
  // failed. CurrentAction still follows the event's name and reads "Command failed".
  fail.Status = "timeout";
  fail.ExitCode = 2;
  fail.CompletedAt = 200;
  // A preview fills the output only while it is empty. Two chunks have arrived by now, so the
  // entry keeps "a\nb\n" and this text must not show up.
  fail.ResultPreview = "not used: output came before";
  m.ApplyCommandEvent({fail});
  EXPECT_EQ(it.Status, "timeout");
  EXPECT_EQ(it.ExitCode, 2);
  EXPECT_EQ(it.Output, "a\nb\n");
  EXPECT_EQ(it.ProcessID, 7);
  EXPECT_EQ(it.StartedAt, 100);
  EXPECT_EQ(m.CurrentAction, "Command failed");

  CommandEvent late = Cmd("command_status");  // an event name the rules do not know
  m.ApplyCommandEvent({late});
  EXPECT_EQ(it.ExitCode, 0) << "the exit code always comes from the newest event";
  EXPECT_EQ(it.Status, "timeout");
  EXPECT_EQ(m.Timeline.size(), 1u);
}

// The output is taken from the first preview that is not blank: result, then stdout, then stderr.
// In the third row the result is a single space, so it is passed over, stdout is empty, and stderr
// is used. An empty status falls back to the end of the event's name, so command_succeeded gives
// succeeded, while completed or killed is kept as sent.
TEST(TimelineMergeTest, FinishedCommandStatusesAndPreviewFill) {
  struct Case {
    const char* event;
    const char* status;
    const char* result;
    const char* out;
    const char* err;
    const char* want_status;
    const char* want_output;
  } cases[] = {
      {"command_succeeded", "", "result", "stdout", "stderr", "succeeded", "result"},
      {"command_succeeded", "completed", "", "stdout", "stderr", "completed", "stdout"},
      {"command_succeeded", "", " ", "", "stderr", "succeeded", "stderr"},
      {"command_failed", "", "", "", "", "failed", ""},
      {"command_failed", "killed", "", "x", "", "killed", "x"},
  };
  for (const auto& c : cases) {
    Model m;
    CommandEvent e = Cmd(c.event);
    e.Status = c.status;
    e.ResultPreview = c.result;
    e.StdoutPreview = c.out;
    e.StderrPreview = c.err;
    m.ApplyCommandEvent({e});
    const TimelineItem& it = *m.Timeline.back();
    EXPECT_EQ(it.Status, c.want_status) << c.event << " " << c.status;
    EXPECT_EQ(it.Output, c.want_output) << c.event << " " << c.status;
  }
}

// The prefix goes on each line that holds more than blanks. "x\n\ny\n" gets two prefixes: its
// empty middle line stays empty, and the final newline starts no new prefixed line. Stdout chunks
// pass through unchanged.
TEST(TimelineMergeTest, StderrChunksArePrefixedLineByLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"x\n\ny\n", "[stderr] x\n\n[stderr] y\n"},
      {"  \nz", "  \n[stderr] z"},
      {"", ""},
  };
  for (auto [chunk, want] : cases) {
    CommandEvent e = Cmd("command_output");
    e.Stream = "stderr";
    e.OutputChunk = chunk;
    EXPECT_EQ(FormatCommandOutputChunk(e), want) << chunk;
    e.Stream = "stdout";
    EXPECT_EQ(FormatCommandOutputChunk(e), chunk);
  }
}

// Folding differs by field. Path and line range stay with the first call, the argument summary,
// status and output follow the newest, and the affected files are joined from both. A change that
// treats all fields alike breaks one of these checks.
TEST(TimelineMergeTest, ToolEntriesMergeAndKeepTheirFirstPath) {
  Model m;
  ToolLifecycleEvent a = Tool("read_file", "path=src/a.go L1-L9");
  a.Status = "running";
  // The empty name must be dropped when the files are joined. The joined list keeps the order of
  // first sight without duplicates, so src/a.go stays ahead of src/b.go although the second call
  // lists them the other way round.
  a.AffectedFiles = {"", "src/a.go"};
  m.ApplyToolLifecycleEvent({a});
  EXPECT_TRUE(m.IsLoading);
  EXPECT_EQ(m.CurrentAction, "Running Explored");
  ToolLifecycleEvent b = Tool("read_file", "path=src/b.go L20-L30");
  b.Status = "completed";
  b.AffectedFiles = {"src/b.go", "src/a.go"};
  b.OutputPreview = "contents";
  b.DurationMs = 5;
  m.ApplyToolLifecycleEvent({b});
  ASSERT_EQ(m.Timeline.size(), 1u) << "calls without ids merge by tool name";
  const TimelineItem& it = *m.Timeline[0];
  EXPECT_EQ(it.ID, "read_file");
  EXPECT_EQ(it.Path, "src/a.go");
  EXPECT_EQ(it.LineRange, "L1-L9");
  EXPECT_EQ(it.Command, "path=src/b.go L20-L30");
  EXPECT_EQ(it.AffectedFiles, (std::vector<std::string>{"src/a.go", "src/b.go"}));
  EXPECT_EQ(it.Status, "completed");
  EXPECT_EQ(it.Output, "contents");
  EXPECT_EQ(it.Section, "Explored");
  EXPECT_EQ(it.Detail, "Read");

  ToolLifecycleEvent other = Tool("write_file", "", "call-9");
  other.Timestamp = 3;
  m.ApplyToolLifecycleEvent({other});
  // With neither an id nor a name, the timestamp makes the key, tool-8, and the title falls back
  // to "Tool".
  ToolLifecycleEvent anon = Tool("", "");
  anon.Timestamp = 8;
  m.ApplyToolLifecycleEvent({anon});
  EXPECT_EQ(m.Timeline[1]->ID, "call-9");
  EXPECT_EQ(m.Timeline[2]->ID, "tool-8");
  EXPECT_EQ(m.Timeline[2]->Title, "Tool");
}

// Rules look for substrings in the name and in the argument summary, so the summary alone can
// decide: run with "grep -n foo" is a search, and shell with "cat notes.md" is a read. The order
// of the rules matters too, since read_dir would also match "read". When no rule matches, the name
// becomes the heading as given and the summary becomes the detail.
TEST(TimelineMergeTest, ToolClassificationByNameAndSummary) {
  struct Case {
    const char* tool;
    const char* args;
    const char* prior_detail;
    const char* section;
    const char* detail;
  } cases[] = {
      {"list_dir", "", "", "Explored", "Analyzed"},
      {"read_dir", "", "", "Explored", "Analyzed"},  // before "read"
      {"rg", "", "", "Explored", "Searched"},        // the probe is "rg "
      {"run", "grep -n foo", "", "Explored", "Searched"},
      {"View_File", "", "", "View_File", ""},  // no rule: the name as given
      {"shell", "cat notes.md", "", "Explored", "Read"},
      {"apply_patch", "", "", "Edited", ""},  // the heading is the verb; the row goes on with the file
      {"replace_file_content", "", "Edited earlier", "Edited", "Edited earlier"},
      {"audit", "", "", "Review", "Verification"},
      {"request_permission", "", "", "Approvals", "Permission"},
      {"save", "plan artifact", "", "Artifacts", "Created"},
      {"tasks_updated", "", "", "Created Hub Tasks", ""},
      {"Browser_Click", "button#ok", "", "Browser_Click", "button#ok"},
      {"  ", "", "", "Tool", ""},
      {"web_fetch", "thread", "", "Explored", "Read"},  // "thread" holds "read"
  };
  for (const auto& c : cases) {
    TimelineItem prior;
    // Set only in the replace_file_content row: the edit rule finds no detail of its own and keeps
    // the one the entry already had. The apply_patch row has none to keep, so its detail stays
    // empty.
    prior.Detail = c.prior_detail;
    ToolHeading h = ClassifyToolLifecycleEvent(prior, Tool(c.tool, c.args));
    EXPECT_EQ(h.Section, c.section) << c.tool << " " << c.args;
    EXPECT_EQ(h.Title, c.section) << c.tool << " " << c.args;
    EXPECT_EQ(h.Detail, c.detail) << c.tool << " " << c.args;
  }
  // For a name no rule knows, a title the entry already has wins over the tool's name, so a later
  // event cannot rename the row.
  TimelineItem named;
  named.Title = "Kept Title";
  EXPECT_EQ(ClassifyToolLifecycleEvent(named, Tool("mystery")).Title, "Kept Title");
}

TEST(TimelineHelpersTest, LineRangesPathsAndRawText) {
  const std::pair<const char*, const char*> ranges[] = {
      {"lines 10-20", ""}, {"L10:L20", "L10-L20"}, {"l3 - 7", "L3-L7"}, {"xL3-4", ""},
      {"see L1-L9 then L20-L30", "L1-L9"}, {"", ""},
  };
  for (auto [text, want] : ranges) EXPECT_EQ(NormalizeLineRange(text), want) << text;

  // A value after a key such as path= or target= is taken without its quotes, even when it has no
  // slash or dot, as in "profile=x". Otherwise a word has to look like a file. Text that opens
  // like JSON, and a task planning line, give no path although they may hold a file name.
  const std::pair<const char*, const char*> paths[] = {
      {"path=src/app.go", "src/app.go"},
      {"open README.md, then", "README.md"},
      {"target=\"dist/app.js\"", "dist/app.js"},
      {"profile=x", "x"},
      {"FILE='notes.txt'", "notes.txt"},
      {"look at {x}.y and `lib/z`", "lib/z"},
      {"{\"path\": \"a.go\"}", ""},
      {"  [1, 2]", ""},
      {"Planning task 3: src/a.go", ""},
      {"plain words only", ""},
      {"Task list updated successfully.", ""},  // a sentence's full stop makes no file
      {"wrote notes.md.", "notes.md"},
      {"   ", ""},
  };
  for (auto [text, want] : paths) EXPECT_EQ(ExtractPath(text), want) << text;

  EXPECT_TRUE(ContainsAny("grep -n", {"rg ", "grep"}));
  // Probes are matched with regard to case, so a caller that wants "GREP" to count must lower the
  // text before asking.
  EXPECT_FALSE(ContainsAny("GREP", {"grep"}));

  protocol::TaskProgress p;
  p.TaskName = "Build";
  EXPECT_FALSE(ShouldHideTaskProgress(p));
  // Each pass spoils one field of a fresh copy while the other three stay harmless, which proves
  // that every one of these four fields is looked at by itself. The leading blanks in the first
  // value must not hide the brace from the check.
  for (std::string protocol::TaskProgress::*field : {&protocol::TaskProgress::Event, &protocol::TaskProgress::TaskName,
                                                     &protocol::TaskProgress::Status, &protocol::TaskProgress::Summary}) {
    protocol::TaskProgress raw = p;
    raw.*field = "  {\"task_boundary\": 1}";
    EXPECT_TRUE(ShouldHideTaskProgress(raw));
    raw.*field = "Running Task 2";
    EXPECT_TRUE(ShouldHideTaskProgress(raw));
  }
}

// The limit counts code points and includes the ellipsis. For "a", the family and "b" with a limit
// of 4, the text has seven code points, so it is cut: the ellipsis takes one, "a" another, and the
// two left cannot hold a cluster of five, which is dropped whole. A limit of 0 still gives the
// ellipsis, unlike CutToWidth.
TEST(TimelineHelpersTest, TruncateRunesCountsCodePointsAndKeepsClusters) {
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // five code points, one cluster
  struct Case {
    std::string text;
    size_t n;
    std::string want;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "ab…"},
      {"term-1234567", 12, "term-1234567"},
      {"term-12345678", 12, "term-123456…"},
      {"日本語テキスト", 5, "日本語テ…"},
      {"e\u0301e\u0301e\u0301", 6, "e\u0301e\u0301e\u0301"},
      {"e\u0301e\u0301e\u0301", 4, "e\u0301…"},  // the second é would need code points 3 and 4
      {"a" + family + "b", 4, "a…"},
      {"abc", 0, "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncateRunes(c.text, c.n), c.want) << c.text << " " << c.n;
}

// Here the limit counts terminal cells, ellipsis included. "日本語" fills six, so at 5 it is cut to
// two characters of two cells each plus the ellipsis. Cleaning comes before measuring: line breaks
// become one space, control characters become visible signs, and a tab becomes four spaces that
// can be cut apart. So "go\ttest" at 6 keeps "go", three of the spaces and the ellipsis.
TEST(TimelineHelpersTest, CutToWidthCountsCellsAndKeepsClusters) {
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one cluster, two cells
  struct Case {
    std::string text;
    int cells;
    std::string want;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "ab…"},
      {"日本語", 6, "日本語"},
      {"日本語", 5, "日本…"},
      {"日本語", 4, "日…"},  // the second wide character and the ellipsis would need five
      {"a日", 2, "a…"},
      {"a" + family + "b", 4, "a" + family + "b"},
      {"a" + family + "b", 3, "a…"},
      {"e\u0301e\u0301e\u0301", 3, "e\u0301e\u0301e\u0301"},  // combining marks fill no cell
      {"e\u0301e\u0301e\u0301", 2, "e\u0301…"},
      {"ab", 1, "…"},
      {"ab", 0, ""},
      {"", 0, ""},
      {"one\ntwo\r\nthree", 20, "one two three"},  // one row
      {"go\ttest", 6, "go   …"},                   // a tab fills four cells
      {"\x1b]0;t\x07", 10, "␛]0;t␇"},
  };
  for (const auto& c : cases) {
    const std::string got = CutToWidth(c.text, c.cells);
    EXPECT_EQ(got, c.want) << c.text << " in " << c.cells;
    EXPECT_LE(kit::StringWidth(got), std::max(c.cells, 0)) << c.text << " in " << c.cells;
  }
}

// Tool rows as the model folds a call's events and the scrollback draws them: the target
// named once, one verb, cut by cells with an ellipsis before the figures, which stay whole.
TEST(TimelineRowsTest, ARowNamesItsTargetOnceAndFitsItsWidth) {
  // The cut follows from the cells around the detail. At 31, the mark, the heading and their
  // spaces take 18, "echo " takes 5 and " 23ms" takes 5, which leaves three: one wide character
  // and the ellipsis. At 30 only two are left, so the wide character goes too and the row ends up
  // one cell short of its width.
  struct Case {
    const char* tool;
    std::string args;
    std::vector<std::string> files;
    int width;
    std::string want;
  } cases[] = {
      {"execute_command", "ls /x/y", {}, 76, "✓ execute_command ls /x/y 23ms"},
      {"execute_command", "wc -l notes/hello.md", {}, 76, "✓ execute_command wc -l notes/hello.md 23ms"},
      {"execute_command", "exit 3", {}, 76, "✓ execute_command exit 3 23ms"},
      {"execute_command", "printf 'a\nb' > out.txt", {}, 76, "✓ execute_command printf 'a b' > out.txt 23ms"},
      {"write_file", "path=notes/hello.md", {"notes/hello.md"}, 76, "✓ Edited notes/hello.md 23ms • 1 files"},
      {"read_file", "path=a.go L1-L9", {}, 76, "✓ Explored Read a.go L1-L9 23ms"},
      {"grep", "path=arch", {}, 76, "✓ Explored Searched arch 23ms"},  // "Searched" holds it, not whole
      // Called without arguments, the summary is the tool's name: named once.
      {"list_tasks", "list_tasks", {}, 76, "✓ list_tasks 23ms"},
      {"list_tasks", "list_tasks_done", {}, 76, "✓ list_tasks list_tasks_done 23ms"},
      // Cut: the detail gives way first, then the heading; the duration stays whole.
      {"execute_command", "head -n 5 notes/a-long-chapter-name.md", {}, 36, "✓ execute_command head -n 5 no… 23ms"},
      {"execute_command", "echo 日本語日本語", {}, 31, "✓ execute_command echo 日… 23ms"},
      {"execute_command", "echo 日本語日本語", {}, 30, "✓ execute_command echo … 23ms"},
      {"execute_command", "ls", {}, 12, "✓ exec… 23ms"},
      {"execute_command", "ls", {}, 6, "✓ … 23ms"},  // narrower than the figures: they still stay whole
  };
  for (const auto& c : cases) {
    Model m;
    // Both events carry the same id, so they fold into one entry. The summary arrives twice but
    // may be shown only once, and the duration and files come with the second event alone.
    ToolLifecycleEvent started = Tool(c.tool, c.args, "call-1");
    started.Status = "running";
    m.ApplyToolLifecycleEvent({started});
    ToolLifecycleEvent done = Tool(c.tool, c.args, "call-1");
    done.Status = "completed";
    done.DurationMs = 23;
    done.AffectedFiles = c.files;
    m.ApplyToolLifecycleEvent({done});
    ASSERT_EQ(m.Timeline.size(), 1u);
    kit::Block b = RenderTimelineItem(*m.Timeline[0], c.width);
    ASSERT_EQ(b.Height(), 1) << c.args;
    EXPECT_EQ(kit::PlainText(b), c.want) << c.args << " at " << c.width;
    // The row asked for at width 6 is left out of this check: its mark, ellipsis and duration need
    // eight cells and are kept whole, so it is wider than asked.
    if (c.width >= 12) { EXPECT_LE(b.width, c.width) << c.args; }
  }
}

// The verb and mark come from the status, and the command takes what is left. In the running row
// "• Running echo " fills 15 cells, twelve wide characters fill 24 and the ellipsis the last one,
// 40 in all.
TEST(TimelineRowsTest, ACommandRowFitsItsWidth) {
  struct Case {
    std::string command;
    const char* status;
    int width;
    std::string want;
  } cases[] = {
      {"go test ./...", "succeeded", 40, "✓ Ran go test ./..."},
      {"go test ./... -run TestAVeryLongNameIndeed", "failed", 40, "x Failed go test ./... -run TestAVeryLo…"},
      {"echo 漢漢漢漢漢漢漢漢漢漢漢漢漢漢漢漢漢漢漢漢", "running", 40, "• Running echo 漢漢漢漢漢漢漢漢漢漢漢漢…"},
      {"cat <<EOF\nline\nEOF", "succeeded", 40, "✓ Ran cat <<EOF line EOF"},
  };
  for (const auto& c : cases) {
    TimelineItem it;
    it.Kind = "command";
    it.Status = c.status;
    it.Command = c.command;
    kit::Block b = RenderCommandTimelineItem(it, c.width);
    ASSERT_GE(b.Height(), 1);
    // Only the first row is compared, so it is copied into a block of its own. The row is pushed
    // straight into rows, which is why FitWidth has to run before the block's width is read.
    kit::Block first;
    first.rows.push_back(b.rows[0]);
    first.FitWidth();
    EXPECT_EQ(kit::PlainText(first), c.want) << c.command;
    EXPECT_LE(first.width, c.width) << c.command;
  }
}

// The ID is the kind, or else the title, with the last argument as a suffix unless that is 0:
// Context-1700, but plain Indexing. With neither kind nor title the time stands in for the name as
// well, hence notice-5-5. Only the running notice sets the loading state and the current action.
TEST(TimelineNoticeTest, IdsAndRunningNotices) {
  Model m;
  m.ApplyTimelineNotice("Context", "Context", "completed", "12.5%", "", "lines 10-20", "", "", 0, 1700);
  m.ApplyTimelineNotice("", "", "", "", "", "l3 - 7", "", "", 0, 5);
  m.ApplyTimelineNotice("", "Indexing", "running", "", "", "", "", "", 0, 0);
  m.ApplyTimelineNotice("Context", "Context", "completed", "", "", "", "", "", 0, 1700);  // never merged
  ASSERT_EQ(m.Timeline.size(), 4u);
  EXPECT_EQ(m.Timeline[0]->ID, "Context-1700");
  EXPECT_EQ(m.Timeline[0]->LineRange, "");
  EXPECT_EQ(m.Timeline[1]->ID, "notice-5-5");
  EXPECT_EQ(m.Timeline[1]->LineRange, "L3-L7");
  EXPECT_EQ(m.Timeline[2]->ID, "Indexing");
  EXPECT_EQ(m.Timeline[2]->Section, "Indexing");
  EXPECT_TRUE(m.IsLoading);
  EXPECT_EQ(m.CurrentAction, "Indexing");
}

TEST(TimelineOutputTest, ALongOutputKeepsItsFirstLinesAndItsNewest) {
  Model m;
  CommandEvent out = Cmd("command_output");
  out.Stream = "stdout";
  int n = 0;
  // 4 MiB of numbered lines, in chunks that split lines anywhere.
  std::string pending;
  while (n < 200000) {
    while (pending.size() < 7000) pending += "line " + std::to_string(n++) + "\n";
    // The buffer is topped up to at least 7000 bytes before each cut, so every chunk here is a
    // full 4093 bytes and usually ends inside a line. The entry has to put such lines together
    // again across chunks.
    out.OutputChunk = pending.substr(0, 4093);
    pending.erase(0, 4093);
    m.ApplyCommandEvent({out});
    // Checked after every chunk, so the output must be trimmed while it streams and not just once
    // at the end.
    ASSERT_LE(m.Timeline[0]->Output.size(), kOutputKeep);
  }
  // What the loop left over has to be sent as well: it holds the newest lines, and without it the
  // output would not end with line n - 1.
  out.OutputChunk = pending;
  m.ApplyCommandEvent({out});
  const TimelineItem& it = *m.Timeline[0];
  EXPECT_TRUE(it.Truncated);
  EXPECT_TRUE(base::StartsWith(it.Output, "line 0\nline 1\n"));
  EXPECT_TRUE(base::EndsWith(it.Output, "line " + std::to_string(n - 1) + "\n"));
  // Every line kept is whole, and the lines run on in order but for one gap.
  int gaps = 0, prev = -1;
  for (const auto& line : base::SplitLines(it.Output)) {
    ASSERT_TRUE(base::StartsWith(line, "line ")) << line;
    int k = std::stoi(std::string(line.substr(5)));
    if (k != prev + 1) ++gaps;
    prev = k;
  }
  EXPECT_EQ(gaps, 1);
  EXPECT_NE(kit::PlainText(RenderTimelineOutput(it)).find(", truncated"), std::string::npos);

  // A single line of wide characters is cut at code points.
  Model wide;
  out.OutputChunk.clear();
  // Each pass adds nine bytes, three per character, so one chunk is 360,000 bytes without a line
  // break to cut at. A cut at an arbitrary byte could leave part of a character and fail the UTF-8
  // check.
  for (int i = 0; i < 40000; ++i) out.OutputChunk += "日本語";
  wide.ApplyCommandEvent({out});
  wide.ApplyCommandEvent({out});
  EXPECT_LE(wide.Timeline[0]->Output.size(), kOutputKeep);
  EXPECT_TRUE(base::ValidUTF8(wide.Timeline[0]->Output));
}

TEST(TimelineExpandTest, CtrlRExpandsTheNewestEntryWithAnOutputBlock) {
  UiHarness h(true, 80, 40);
  // A completed read keeps its preview but does not show it as a block, so neither this entry nor
  // the notice after it gives the toggle anything to act on.
  ToolLifecycleEvent ok = Tool("read_file", "path=a.go", "c1");
  ok.Status = "completed";
  ok.OutputPreview = "1\n2\n3\n4\n5\n6\n7\n";
  h.Send(Pumped{ToolLifecycleMsg{ok}});
  h.Send(Pumped{TimelineNoticeMsg{.Kind = "Queue", .Status = "waiting"}});
  EXPECT_FALSE(h.model->ToggleLastTimelineExpansion()) << "no entry shows an output block";

  ToolLifecycleEvent bad = Tool("edit_file", "path=b.go", "c2");
  bad.Status = "failed";
  bad.OutputPreview = "1\n2\n3\n4\n5\n6\n7\n";
  h.Send(Pumped{ToolLifecycleMsg{bad}});
  // Reads the viewport anew at each call, so the same helper serves before and after a key press.
  // Of the seven preview lines five are shown, which is where "+2 lines hidden" comes from.
  auto screen = [&] { return kit::PlainText(h.model->Viewport.Content()); };
  EXPECT_NE(screen().find("+2 lines hidden"), std::string::npos);
  h.Key("ctrl+r");
  EXPECT_TRUE(h.model->ToolItems.at("c2")->Expanded);
  EXPECT_EQ(screen().find("+2 lines hidden"), std::string::npos);
  EXPECT_NE(screen().find("│ 7"), std::string::npos);

  // Added after c2, so it is now the newest entry with a block. Ctrl+r has to act on it alone: c2
  // stays expanded through both presses, and c1 is never touched.
  CommandEvent c = Cmd("command_output", "c3");
  c.OutputChunk = "a\nb\nc\nd\ne\nf\ng\n";
  h.Send(Pumped{CommandEventMsg{c}});
  h.Key("ctrl+r");
  EXPECT_TRUE(h.model->CommandItems.at("c3")->Expanded) << "the newest entry with output is toggled";
  EXPECT_TRUE(h.model->ToolItems.at("c2")->Expanded);
  h.Key("ctrl+r");
  EXPECT_FALSE(h.model->CommandItems.at("c3")->Expanded);
  EXPECT_FALSE(h.model->ToolItems.at("c1")->Expanded);
}

TEST(TaskTreeTest, ProgressGrowsTheActiveTree) {
  UiHarness h(true, 80, 40);
  auto progress = [&](std::string name, std::string status, std::vector<std::string> steps, std::string agent = "") {
    protocol::TaskProgress p;
    p.TaskName = std::move(name);
    p.Status = std::move(status);
    p.Steps = std::move(steps);
    p.AgentIdentifier = std::move(agent);
    h.Send(Pumped{p});
  };
  auto children = [](const std::shared_ptr<TaskNode>& n) {
    std::vector<std::string> out;
    for (const auto& c : n->Children) out.push_back(c->Name);
    return out;
  };
  // After the welcome text block, the first record makes an active tree.
  progress("Build", "working", {"a", "b"}, "worker-1");
  ASSERT_EQ(h.model->Blocks.back()->Type, BlockType::kTaskTree);
  auto tree = h.model->Blocks.back();
  EXPECT_TRUE(tree->IsActive);
  // Copies the shared pointer and not a reference into the vector, so node stays usable while
  // later records add roots to the tree.
  auto node = tree->TaskTree.at(0);
  EXPECT_EQ(node->Status, "running");
  EXPECT_EQ(node->AgentName, "worker-1");
  EXPECT_EQ(h.model->CurrentAction, "working");
  progress("Build", "completed", {"a", "b", "c"});
  EXPECT_EQ(node->Status, "running") << "only done and failed are taken";
  EXPECT_EQ(children(node), (std::vector<std::string>{"a", "b", "c"}));
  // A shorter list takes nothing away. Three steps were already counted, so the next record, with
  // four, adds only d.
  progress("Build", "", {"a", "b"});
  EXPECT_EQ(children(node).size(), 3u);
  progress("Build", "done", {"a", "b", "c", "d"});
  EXPECT_EQ(children(node), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(node->Status, "done");
  EXPECT_EQ(node->AgentName, "worker-1") << "a record without an agent keeps the badge";

  // Names that differ by blanks are two nodes sharing one step count.
  progress(" Build", "", {"a", "b", "c", "d", "e"});
  // The padded name makes a new root, but its steps are counted under the trimmed name. That count
  // stood at 4, so of the five steps sent only e is new, and the count becomes 5.
  ASSERT_EQ(tree->TaskTree.size(), 2u);
  EXPECT_EQ(children(tree->TaskTree[1]), (std::vector<std::string>{"e"}));
  EXPECT_EQ(h.model->RenderedSteps.at("Build"), 5);

  // An inactive tree that is still the last block takes the next record.
  tree->IsActive = false;
  progress("Test", "failed", {});
  EXPECT_EQ(h.model->Blocks.back(), tree);
  EXPECT_TRUE(tree->IsActive);
  EXPECT_EQ(tree->TaskTree.back()->Status, "failed");

  // Raw records are not shown.
  progress("{\"task_boundary\":1}", "", {});
  EXPECT_EQ(tree->TaskTree.size(), 3u);
  // A hidden record must leave no trace in the model's task map either, not just stay out of the
  // tree.
  EXPECT_EQ(h.model->Tasks.count("{\"task_boundary\":1}"), 0u);

  // A text block after the tree: the run keeps its one tree, which takes the record
  // where it stands.
  h.Send(Pumped{StreamMsg{"answer", false}});
  progress("Deploy", "", {});
  EXPECT_NE(h.model->Blocks.back(), tree);
  EXPECT_EQ(tree->TaskTree.size(), 4u);
  EXPECT_TRUE(tree->IsActive);
  // After the next prompt, a record goes to the new run's tree.
  h.model->AppendUserBlock("next");
  progress("Deploy", "", {});
  EXPECT_EQ(tree->TaskTree.size(), 4u);
  EXPECT_EQ(h.model->Blocks.back()->TaskTree.size(), 1u);
}

// A sub-agent's end that arrives after its turn ended leaves the tree ended: no
// working row whose spinner nothing moves any more.
TEST(TaskTreeTest, ASubAgentsLateEndLeavesNoWorkingRow) {
  UiHarness h(true, 80, 40);
  // The turn ends with the helper still marked as working: the script sends no record of its end
  // before it returns. That leaves the open node which the late record has to close.
  h.agent->script = [](const ChatPrompt&, const ChatSink& sink) {
    protocol::TaskProgress p{.TaskName = "helper", .Status = "working", .AgentIdentifier = "worker-1"};
    sink(p);
    sink(ChatMessageUpdate{"assistant", "Handed it over."});
    return base::Ok();
  };
  h.Type("do it");
  h.Key("enter");
  h.Settle();
  // Makes sure the turn is over before the late record is sent. If it were still running, the
  // checks below would say nothing about a late end.
  ASSERT_FALSE(h.model->IsLoading);
  protocol::TaskProgress end{.Event = "completed", .TaskName = "helper", .Status = "done", .AgentIdentifier = "worker-1"};
  h.Send(Pumped{end});
  const std::string shown = kit::PlainText(h.model->Viewport.Content());
  EXPECT_NE(shown.find("helper"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Working..."), std::string::npos) << shown;
  // In the test above, a record for a new task made an inactive tree active again. This one ends a
  // task the tree already knows, and must not do that.
  for (const auto& b : h.model->Blocks) EXPECT_FALSE(b->IsActive);
}

TEST(TaskTreeTest, CtrlRTogglesTheLastNodeWhenTheTimelineHasNothingToExpand) {
  UiHarness h(true, 80, 40);
  protocol::TaskProgress p;
  p.TaskName = "Build";
  p.Steps = {"compile"};
  h.Send(Pumped{p});
  // A completed notice without output gives the timeline nothing to expand, so ctrl+r falls
  // through to the task tree. The notice adds no block either, so the tree is still the last one.
  h.Send(Pumped{TimelineNoticeMsg{.Kind = "Usage", .Status = "completed"}});
  auto node = h.model->Blocks.back()->TaskTree.at(0);
  ASSERT_TRUE(node->Expanded);
  EXPECT_NE(kit::PlainText(h.model->Viewport.Content()).find("compile"), std::string::npos);
  h.Key("ctrl+r");
  EXPECT_FALSE(node->Expanded);
  EXPECT_EQ(kit::PlainText(h.model->Viewport.Content()).find("compile"), std::string::npos);
}

// Blocks of `rows` rows of `width` cells, counted as they are drawn.
struct Drawn {
  int count = 0;
  // The function holds a pointer to this object, and a piece may call it long after Get returned,
  // when its rows were forgotten. The Drawn object must therefore outlive every use of the pieces
  // made from it.
  std::function<kit::Block()> Of(int rows, int width) {
    return [this, rows, width] {
      ++count;
      kit::Block b;
      b.width = width;
      for (int i = 0; i < rows; ++i) b.AddRow(kit::TextRow(std::string(static_cast<size_t>(width), 'x')));
      return b;
    };
  }
};

TEST(PieceCacheTest, RendersOncePerStampAndForgetsRowsOutOfBudget) {
  auto cache = std::make_shared<PieceCache>(100);  // cells
  Drawn a, b;
  std::shared_ptr<PieceSlot> sa, sb;
  auto pa = cache->Get(sa, {1, 10, 0, ""}, a.Of(5, 10));  // 50 cells
  EXPECT_EQ(pa->Height(), 5);
  pa = cache->Get(sa, {1, 10, 0, ""}, a.Of(5, 10));
  EXPECT_EQ(a.count, 1) << "the same stamp keeps the rows";
  auto pb = cache->Get(sb, {1, 10, 0, ""}, b.Of(8, 10));  // 80 more: a's rows go
  // 50 and 80 cells exceed the budget of 100, so the older rows are dropped and 80 remain. Drawing
  // a again below makes it the newest, and b's 80 go in the same way.
  EXPECT_EQ(cache->CellsKept(), 80u);
  EXPECT_EQ(pa->Height(), 5) << "a forgotten piece keeps its height";
  EXPECT_EQ(pa->Rows()->Height(), 5);
  EXPECT_EQ(a.count, 2) << "and draws again when shown";
  EXPECT_EQ(cache->CellsKept(), 50u) << "b's rows went in turn";
  (void)cache->Get(sa, {2, 10, 0, ""}, a.Of(2, 10));
  EXPECT_EQ(a.count, 3) << "a new stamp draws again";
  // pa was not assigned again after the new stamp, yet it reports the new height: a piece handed
  // out earlier follows its slot.
  EXPECT_EQ(pa->Height(), 2);
  // One piece larger than the budget is still kept while it is the newest.
  std::shared_ptr<PieceSlot> big;
  Drawn c;
  // 30 rows of 10 cells are 300, three times the budget. If such a piece were dropped at once,
  // each call of Rows would draw it again and the count would pass 1.
  auto pc = cache->Get(big, {1, 10, 0, ""}, c.Of(30, 10));
  (void)pc->Rows();
  EXPECT_EQ(c.count, 1);
}

TEST(PieceCacheTest, AFrameCostsTheEntriesThatChanged) {
  // 300 entries in the scrollback: a new output chunk draws one entry again, not all.
  UiHarness h(true, 100, 30);
  for (int i = 0; i < 300; ++i) {
    ToolLifecycleEvent e = Tool("read_file", "path=f" + std::to_string(i) + ".go", "c" + std::to_string(i));
    e.Status = "completed";
    h.Send(Pumped{ToolLifecycleMsg{e}});
  }
  // The stamp is copied while the slot is shared, so comparing the two later tells whether the
  // first entry was drawn again in between.
  auto slot0 = h.model->Timeline[0]->Slot;
  auto stamp0 = slot0->stamp;
  CommandEvent c = Cmd("command_output", "run");
  c.OutputChunk = "hello\n";
  h.Send(Pumped{CommandEventMsg{c}});
  EXPECT_EQ(slot0->stamp, stamp0);
  // The content below the offset fills the viewport exactly, which means the view has followed the
  // new output to the bottom.
  EXPECT_EQ(h.model->Viewport.ContentHeight() - h.model->Viewport.Offset(), h.model->Viewport.Height());
  EXPECT_NE(kit::PlainText(h.model->View().body).find("hello"), std::string::npos);
  // A new width draws every entry again.
  h.Send(kit::WindowSize{90, 30});
  // The width is part of the stamp, since rows are laid out for one width. The height stays at 30
  // here, so only the width can have changed it.
  EXPECT_NE(slot0->stamp, stamp0);
}

}  // namespace
}  // namespace quorvane::tui
