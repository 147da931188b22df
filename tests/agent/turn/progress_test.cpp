/*
 * Checks how a progress reporter turns the status lines of a run into cards, and how a to-do list
 * gives a card its status. The first test sends a series of reports through one reporter, so
 * steps, sequence numbers and the tool count carry over from row to row and the order of the table
 * matters. It looks at the card that comes back, at the reporter's state and at the number of
 * cards emitted. The second test is a table over a free function and keeps no state between rows.
 */
#include "agent/progress.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::agent {
namespace {

TEST(ProgressReporterTest, DerivesEventsStepsAndTheEndOfARun) {
  std::vector<protocol::TaskProgress> sent;
  ProgressReporter r(ProgressInputs{.session_id = "s", .run_id = "run-1",
                                    .emit = [&](const protocol::TaskProgress& p) { sent.push_back(p); }});
  // The name is set on the state before the first report; the loop then expects it on every card.
  r.State().task_name = "Fix it";
  struct Case {
    std::string event, status, result;
    int64_t tools;
    std::string want_event;
    bool want_step;
    bool want_active;
  };
  // The event is left empty in these rows, so the reporter has to derive the kind from the wording
  // of the status.
  std::vector<Case> cases = {
      {"", "Planning the change", "", 0, "phase", true, true},
      {"", "Planning the change", "", 0, "phase", false, true},  // same status: no second step
      {"", "Waiting for approval...", "", 0, "approval", false, false},
      {"", "Running tool read_file", "", 0, "tool", false, true},
      {"", "Read file `a.txt`", "", 1, "tool_result", false, true},
      {"", "Failed to parse", "", 0, "error", false, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.status);
    size_t steps_before = r.State().steps.size();
    // Cleared before each report, so after the loop the flag can only come from the last row, the
    // error.
    r.State().finished = false;
    auto p = r.Report(c.event, c.status, {.tool_delta = c.tools, .output = c.result});
    EXPECT_EQ(p.Event, c.want_event);
    EXPECT_EQ(r.State().steps.size(), steps_before + (c.want_step ? 1 : 0));
    EXPECT_EQ(p.IsActive, c.want_active);
    EXPECT_EQ(p.Sequence, static_cast<int64_t>(i + 1));
    // Segment IDs count from 1: the first row gives "run-1-progress-1".
    EXPECT_EQ(p.SegmentID, "run-1-progress-" + std::to_string(i + 1));
    EXPECT_EQ(p.TaskName, "Fix it");
  }
  EXPECT_TRUE(r.State().finished);  // an error card ends the run
  r.State().finished = false;
  auto edited = r.Report("", "Edited a.txt", {.files = {"/w/a.txt"}});
  EXPECT_EQ(edited.Summary, "Edited 1 file(s)");
  EXPECT_EQ(edited.Files, std::vector<std::string>{"/w/a.txt"});
  EXPECT_FALSE(r.State().finished);
  auto done = r.Report("", "Mission Accomplished", {.result = ProgressResult::kCompleted});
  EXPECT_EQ(done.Event, "completed");
  EXPECT_TRUE(r.State().finished);
  EXPECT_GT(done.CompletedAt, 0);
  // A single row carried a tool delta of 1; the two reports after the loop add nothing.
  EXPECT_EQ(done.ToolCount, 1);
  // Six rows plus the edit and the completion make eight emitted cards.
  EXPECT_EQ(sent.size(), cases.size() + 2);
}

TEST(ProgressReporterTest, ATodoListGivesTheCardTheStatusOfItsCurrentItem) {
  using protocol::Todo;
  struct Case {
    const char* name;
    std::vector<Todo> todos;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty list", {}, ""},
      {"the current item", {{.Text = "Read", .Status = "completed"}, {.Text = "Fix", .Status = "in_progress"}}, "Fix"},
      {"a blank current item is passed over",
       {{.Text = "  ", .Status = "current"}, {.Text = "Later", .Status = "pending"}},
       "Later"},
      {"every item completed", {{.Text = "A", .Status = "done"}, {.Text = "B", .Status = "completed"}},
       "Task checklist completed"},
      {"no item current: the first with text", {{.Text = "", .Status = "pending"}, {.Text = " Next ", .Status = "pending"}},
       "Next"},
      {"no item has text", {{.Text = "", .Status = "pending"}}, "Updated task checklist"},
  };
  for (const auto& c : cases) EXPECT_EQ(TaskProgressStatusFromTodos(c.todos), c.want) << c.name;
}

}  // namespace
}  // namespace quorvane::agent
