// Golden grids of the timeline and the task views: a command at two widths, collapsed
// and expanded output, every mark and label, a failed tool, task trees with their
// working line, tool rows with badges, the plan editor and the task board.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "harness.hpp"
#include "support/golden.hpp"
#include "tui/kit/block.hpp"
#include "tui/style.hpp"
#include "tui/task_tree.hpp"
#include "tui/timeline_view.hpp"

namespace quorvane::tui {
namespace {

using test::UiHarness;

std::filesystem::path Golden(const std::string& name) { return std::filesystem::path(QV_GOLDEN_DIR) / name; }

// The grids are drawn in the dark theme, whatever the environment asks for.
class TimelineGolden : public ::testing::Test {
 protected:
  // The fixture's members are constructed before SetUp runs, so both variables are already out of
  // the way when the theme is chosen; otherwise a set NO_COLOR would turn the grids mono.
  void SetUp() override { style::SetTheme("dark"); }
  // Held as members so that the change lasts for the whole test body, including drawing done after
  // SetUp.
  test::ScopedEnv no_color_{"NO_COLOR", std::nullopt};
  test::ScopedEnv qv_no_color_{"QUORVANE_NO_COLOR", std::nullopt};
  // Collects the titled dumps in the order of the Add calls. Each test compares it once at its
  // end, so reordering the calls changes the golden file. gtest builds a new fixture for each
  // test, so it starts empty.
  std::string out_;
  void Add(const std::string& title, const kit::Block& b) { out_ += "== " + title + "\n" + kit::Dump(b); }
};

std::string Lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

// A baseline item with only the fields every command row needs; tests set the rest on the copy
// they get back.
TimelineItem Command(std::string status, std::string output = "") {
  TimelineItem it;
  it.Kind = "command";
  it.Title = "Command";
  it.Status = std::move(status);
  it.Command = "go test ./...";
  it.Output = std::move(output);
  return it;
}

TEST_F(TimelineGolden, CommandAtTwoWidths) {
  TimelineItem it = Command("failed", "FAIL pkg/a\n");
  // Longer than both widths below, so the command has to be fitted in each of the two grids.
  it.Command = std::string(100, 'x');
  it.Cwd = "/work/project";
  it.Shell = "bash";
  it.Source = "execute_command";
  it.Stream = "stderr";
  it.ProcessID = 4242;
  // Fifteen characters, past the twelve that the next item shows are kept whole.
  it.TerminalID = "term-abcdefghij";
  it.DurationMs = 1500;
  it.CompletedAt = 1700;
  it.ExitCode = 2;
  it.ExitSignal = "SIGTERM";
  it.LogFile = "/tmp/cmd.log";
  it.Error = "exit status 2";
  for (int w : {40, 76}) Add("width " + std::to_string(w), RenderCommandTimelineItem(it, w));
  // A succeeded command with exit code 0 shows no exit piece; a 12-character terminal
  // id stays whole; stdout is not named.
  TimelineItem ok = Command("succeeded");
  ok.Stream = "stdout";
  ok.TerminalID = "term-1234567";
  ok.CompletedAt = 1700;
  Add("succeeded, no output", RenderCommandTimelineItem(ok, 76));
  TimelineItem cjk = Command("running");
  // Wide characters take two cells each. This text has 37 characters but fills 69 cells, so at
  // width 48 a count by characters would leave it whole while a count by cells cuts it.
  cjk.Command = "echo 日本語のコマンド日本語のコマンド日本語のコマンド日本語のコマンド";
  Add("running CJK command cut by cells", RenderCommandTimelineItem(cjk, 30 + 18));
  test::ExpectGolden(Golden("timeline_command.txt"), out_);
}

TEST_F(TimelineGolden, OutputCollapsedAndExpanded) {
  for (int n : {5, 6, 11}) {
    // The two added newlines leave blank lines at the end of the output, while the titles count
    // only lines of text.
    TimelineItem it = Command("succeeded", Lines(n) + "\n\n");
    Add(std::to_string(n) + " lines", RenderTimelineOutput(it));
    // The same item is drawn again with just this flag changed, so any difference within a pair
    // comes from expanding.
    it.Expanded = true;
    Add(std::to_string(n) + " lines expanded", RenderTimelineOutput(it));
  }
  TimelineItem cut = Command("timeout", Lines(2));
  // Set by hand on a two-line output, so the truncation mark has to come from the flag and not
  // from lines being hidden.
  cut.Truncated = true;
  Add("truncated, nothing hidden, timed out", RenderTimelineOutput(cut));
  // RenderTimelineOutput is given no width, so this grid records what becomes of one very long
  // line without a window to fit it to.
  TimelineItem wide = Command("running", std::string(600, 'w') + "\n");
  Add("a line of 600 characters", RenderTimelineOutput(wide));
  Add("running without output", RenderTimelineOutput(Command("running")));
  test::ExpectGolden(Golden("timeline_output.txt"), out_);
}

TEST_F(TimelineGolden, EveryMarkAndLabel) {
  // The empty status at the end covers an item that has no known state yet. Events get their own
  // list below, as their set of states differs, with "waiting" in place of "waiting_input".
  for (const char* st : {"failed", "killed", "aborted", "running", "timeout", "completed", "succeeded",
                         "waiting_input", "queued", ""}) {
    Add(std::string("command ") + st, RenderCommandTimelineItem(Command(st), 60));
  }
  for (const char* st : {"failed", "aborted", "completed", "succeeded", "running", "waiting", ""}) {
    TimelineItem ev;
    ev.Kind = "event";
    // Only the section is filled in and the title stays empty, so the row has to find its label
    // without one.
    ev.Section = "Checkpoint";
    ev.Status = st;
    Add(std::string("event ") + st, RenderEventTimelineItem(ev, 0));
  }
  TimelineItem read;
  read.Kind = "event";
  read.Title = read.Section = "Explored";
  read.Detail = "Read";
  read.Status = "completed";
  read.Path = "a.go";
  read.LineRange = "L1-L9";
  // Repeats the path and range on purpose: if the command were drawn as well, the same text would
  // appear twice in the grid.
  read.Command = "path=a.go L1-L9";
  // 61000 ms is one minute and one second, which takes the duration past a full minute.
  read.DurationMs = 61000;
  read.AffectedFiles = {"a.go"};
  Add("path and range, not the command; figures", RenderEventTimelineItem(read, 0));
  // A copy with the path, files and duration removed. The command is now raw JSON, and it must
  // stay hidden even though no path is left to show in its place.
  TimelineItem range = read;
  range.Path.clear();
  range.AffectedFiles.clear();
  range.DurationMs = 0;
  range.Command = "{\"path\": \"a.go\"}";
  Add("range alone; raw command hidden", RenderEventTimelineItem(range, 0));
  TimelineItem err;
  err.Kind = "event";
  err.Title = "Errors";
  err.Status = "failed";
  // Sent raw, this sequence would set the terminal's window title. The space after \x07 also ends
  // the hex escape, which would otherwise take in the "f" of "failed".
  err.Error = "queue \x1b]0;pwned\x07 failed";
  Add("error, neutralised", RenderEventTimelineItem(err, 0));
  test::ExpectGolden(Golden("timeline_marks.txt"), out_);
}

TEST_F(TimelineGolden, FailedToolShowsItsOutput) {
  TimelineItem it;
  it.Kind = "event";
  it.Title = it.Section = "Edited";
  it.Detail = "Changed";
  it.Path = "main.go";
  it.Status = "failed";
  it.Error = "old_string not found";
  it.Output = Lines(8);
  Add("failed", RenderEventTimelineItem(it, 0));
  it.Expanded = true;
  Add("failed, expanded", RenderEventTimelineItem(it, 0));
  // The output and the Expanded flag are still set from above, so the output vanishes because of
  // the status alone.
  it.Status = "succeeded";
  it.Error.clear();
  Add("succeeded: no output", RenderEventTimelineItem(it, 0));
  test::ExpectGolden(Golden("timeline_failed_tool.txt"), out_);
}

// ID and name are the same text, and nodes start expanded, so a test has to collapse a node
// explicitly.
std::shared_ptr<TaskNode> Node(std::string name, std::string status, std::string agent = "", std::string color = "") {
  auto n = std::make_shared<TaskNode>();
  n->ID = n->Name = std::move(name);
  n->Status = std::move(status);
  n->Expanded = true;
  n->AgentName = std::move(agent);
  n->AgentColor = std::move(color);
  return n;
}

TEST_F(TimelineGolden, TaskTreesAndToolRows) {
  // A fixed set of frames that nothing in this test advances, which keeps the drawn frame the same
  // on every run.
  kit::Spinner spinner({"⠋", "⠙"}, std::chrono::milliseconds(80), style::Styles().SpinnerStyle.Look());
  auto plan = Node("Plan the change", "done");
  for (const char* s : {"read the code", "write the test"}) {
    auto c = Node(s, "done");
    // Depth is stored on the node and not worked out from its parent, so it is set together with
    // adding the child.
    c->Depth = 1;
    c->Expanded = false;
    plan->Children.push_back(c);
  }
  auto build = Node("run_command", "done", "worker-1", "#FF9D00");
  auto tests = Node("read_file", "done", "worker-2");
  std::vector<std::shared_ptr<TaskNode>> tree = {plan, build, tests};
  Add("active: the last node done, a working line follows", RenderTaskTree(tree, "", true, spinner));
  Add("inactive: no working line", RenderTaskTree(tree, "", false, spinner));
  // The tree holds shared pointers to these same nodes, so changing them here alters the next
  // drawing without rebuilding the vector.
  plan->Expanded = false;
  tests->Status = "running";
  Add("collapsed node, running last node", RenderTaskTree(tree, "", true, spinner));
  // The two failed nodes differ only in their name, so it is the tool name that decides between
  // the block and the inline form.
  auto failed = Node("view_file", "failed");
  auto failed_inline = Node("grep", "failed");
  Add("failed rows: block and inline", RenderTaskTree({failed, failed_inline}, "", false, spinner));
  test::ExpectGolden(Golden("task_tree.txt"), out_);
}

TEST_F(TimelineGolden, PlanEditor) {
  UiHarness h(true, 80, 30);
  Add("no plan manager", h.model->RenderPlan());
  // Installed only after the first drawing, which needs the agent to have no plan at all; an empty
  // plan is a separate case.
  h.agent->plan = std::make_unique<test::FakePlan>();
  Add("empty plan", h.model->RenderPlan());
  h.agent->plan->tasks = {
      {"1", "Read the code", "done"},
      {"2", "Write the test", "active", {"1"}, 1, 3},
      {"3", "Fix the bug", "failed", {"1", "2"}, 3, 3},
      {"4", "Ship it", "blocked"},
  };
  // The cursor counts from zero, so 1 selects task "2", the one with 1 and 3 in its retry fields.
  h.model->PlanCursor = 1;
  Add("tasks, retries, the cursor on a retried task", h.model->RenderPlan());
  // RenderPlan can be called directly, but keys go through the model: ctrl+p, bound to
  // app:togglePlan, has to come before "a" starts the entry that the typed text fills.
  h.Key("ctrl+p");
  h.Key("a");
  h.Type("Document it");
  Add("adding a task", h.model->RenderPlan());
  test::ExpectGolden(Golden("plan_editor.txt"), out_);
}

TEST_F(TimelineGolden, TaskBoardAtItsSmallestWidths) {
  UiHarness h(true, 13, 30);
  h.agent->plan = std::make_unique<test::FakePlan>();
  h.agent->plan->tasks = {{"1", "Map", "done"}, {"2", "Scan", "in_progress"}};
  // 13 and 14 are the two sides of the limit: one cell less and the board is not drawn.
  Add("width 13: nothing", h.model->RenderTaskDashboard());
  // Resized by a message to the same model, so the width is the only thing that changes between
  // the two grids.
  h.Send(kit::WindowSize{14, 30});
  Add("width 14", h.model->RenderTaskDashboard());
  test::ExpectGolden(Golden("task_board_narrow.txt"), out_);
}

TEST_F(TimelineGolden, TaskBoardRows) {
  UiHarness h(true, 72, 30);
  h.agent->plan = std::make_unique<test::FakePlan>();
  // Covers synonyms, such as done and completed or running and active, and pending both with and
  // without dependencies. Task 4 waits on task 1, which is done, and on task 3, which failed.
  h.agent->plan->tasks = {
      {"1", "Map the repo", "done"},      {"2", "Index symbols", "completed"},
      {"3", "Refactor", "failed"},        {"4", "Write docs", "pending", {"1", "3"}},
      {"5", "Release notes", "pending"},  {"6", "Scan tests", "running"},
      {"7", "Fix lint", "active"},        {"8", "Other", "blocked"},
  };
  protocol::TaskProgress rec;
  rec.TaskName = "Scan tests";
  rec.AgentIdentifier = "worker-3";
  rec.AgentColor = "#FF9D00";
  // Filed under the same text as the title of task 6, the only link between this record with its
  // agent and that row of the plan.
  h.model->Tasks[rec.TaskName] = rec;
  Add("idle", h.model->RenderTaskDashboard());
  // Set directly, without starting a run, so the loading state is all that separates this grid
  // from the idle one.
  h.model->IsLoading = true;
  Add("loading: the spinner's frame", h.model->RenderTaskDashboard());
  test::ExpectGolden(Golden("task_board.txt"), out_);
}

TEST_F(TimelineGolden, WholeScreenWithTimelineTreeAndBoard) {
  // The screen keeps the terminal's size with the board under the scrollback; a long
  // CJK command is cut to the width with an ellipsis, never wrapped.
  UiHarness h(true, 60, 30);
  h.agent->plan = std::make_unique<test::FakePlan>();
  h.agent->plan->tasks = {{"1", "Map", "done"}, {"2", "Scan", "active"}};
  protocol::TaskProgress p;
  p.TaskName = "Scan";
  p.Status = "Scanning files";
  p.Steps = {"list the tree"};
  // Unlike the item tests above, this one sends events through the model's own message handling,
  // so the timeline and task entries on the screen are built by the model.
  h.Send(Pumped{p});
  protocol::CommandEvent started;
  started.Event = "command_started";
  started.ToolUseID = "call-1";
  // 45 characters but 85 cells, so it would seem to fit into 60 columns if characters were
  // counted.
  started.Command = "echo 日本語のコマンド日本語のコマンド日本語のコマンド日本語のコマンド日本語のコマンド";
  h.Send(Pumped{CommandEventMsg{started}});
  protocol::ToolLifecycleEvent read;
  read.ToolUseID = "call-2";
  read.ToolName = "read_file";
  read.Status = "completed";
  // Path and range arrive as one string here, not as the separate fields the item tests fill in.
  read.ArgsSummary = "path=src/main.rs L1-L150";
  read.DurationMs = 120;
  h.Send(Pumped{ToolLifecycleMsg{read}});
  h.Send(Pumped{TimelineNoticeMsg{.Kind = "Context", .Title = "Context", .Status = "completed",
                                  .Detail = "12.5% (16000/128000 tokens)", .Timestamp = 1700}});
  kit::Screen s = h.model->View();
  // The height must be exact, while rows may be narrower than the screen, so the width is only an
  // upper bound. It is measured in cells, row by row, which catches an overlong CJK row.
  EXPECT_EQ(s.body.Height(), 30);
  for (const auto& row : s.body.rows) EXPECT_LE(kit::RowWidth(row), 60);
  Add("screen", s.body);
  test::ExpectGolden(Golden("screen_timeline.txt"), out_);
}

}  // namespace
}  // namespace quorvane::tui
