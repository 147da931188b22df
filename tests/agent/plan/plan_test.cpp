// The task plan: its operations and their texts, the plan file, the MASTER PLAN block,
// validation, and the per-session plans of the plan manager (concurrent runs, a writer
// killed mid-write).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/plan/plan_manager.hpp"
#include "agent/plan/task_plan.hpp"
#include "base/json.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/fixtures.hpp"

namespace quorvane::agent::plan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keeps list order, so one comparison checks both which tasks are present and how they are sorted.
std::vector<std::string> Ids(const std::vector<TaskItem>& tasks) {
  std::vector<std::string> out;
  for (const auto& t : tasks) out.push_back(t.ID);
  return out;
}

// Reads the plan back from the file and not from a TaskPlan, so a test sees what was written.
// EXPECT records a failure without leaving the helper: an unreadable file is decoded as empty
// text, and a text that does not decode gives an empty list. A caller that indexes the result
// relies on the file holding that many tasks.
std::vector<TaskItem> OnDisk(const fs::path& file) {
  auto text = platform::ReadFile(file);
  EXPECT_TRUE(text) << file;
  auto tasks = DecodePlanFile(text ? *text : "");
  EXPECT_TRUE(tasks) << (tasks ? "" : tasks.error().message());
  return tasks ? *tasks : std::vector<TaskItem>{};
}

// The members depend on their order. file_ needs the path of dir_, and plan_ needs file_ and a
// live changes_ for its listener. Destruction runs backwards, so the plan is gone before its
// folder.
class TaskPlanTest : public ::testing::Test {
 protected:
  test::TempDir dir_{"qv-plan"};
  fs::path file_ = dir_.path() / "plan.json";
  // Raised by the listener given to plan_. A plain int is enough here because these tests work on
  // the plan from one thread.
  int changes_ = 0;
  TaskPlan plan_{file_, [this] { ++changes_; }};

  // On a fresh plan this gives ids "1", "2" and "3" for the titles a, b and c. A failed ASSERT
  // returns from this helper and not from the test that called it.
  void Three() {
    for (const char* t : {"a", "b", "c"}) ASSERT_TRUE(plan_.CreateTask({.Title = t}));
  }
};

TEST_F(TaskPlanTest, TasksAreMadeWithTheirFieldsAndWrittenAfterEveryChange) {
  // The dependency "9" names no task and is accepted all the same: creation stores dependencies as
  // given, and ValidatePlan is what reports missing ones.
  auto first = plan_.CreateTask({.Title = "Add login",
                                 .Description = "form",
                                 .Priority = 2,
                                 .Dependencies = {"9"},
                                 .Preconditions = {"ls a"},
                                 .ExpectedOutcome = "Test pass"});
  auto second = plan_.AddTask("Write docs", "from /plan");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, "1");
  EXPECT_EQ(*second, "2");
  // A subtask id is the parent's id, a dot and the position, so the two calls give "1.1" and
  // "1.2".
  ASSERT_TRUE(plan_.AddSubtask("1", "step one"));
  ASSERT_TRUE(plan_.AddSubtask("1", "step two"));

  auto tasks = OnDisk(file_);
  ASSERT_EQ(tasks.size(), 2u);
  // Comparing the whole struct catches a field that was lost, or filled in by surprise, on the way
  // through the file.
  EXPECT_EQ(tasks[0], (TaskItem{.ID = "1",
                                .Title = "Add login",
                                .Description = "form",
                                .Status = "pending",
                                .Priority = 2,
                                .Column = "backlog",
                                .Dependencies = {"9"},
                                .Subtasks = {{"1.1", "step one", "pending"}, {"1.2", "step two", "pending"}},
                                .CreatedBy = "agent",
                                .Preconditions = {"ls a"},
                                .ExpectedOutcome = "Test pass"}));
  // AddTask differs from CreateTask: its second argument lands in Context, and Column and
  // CreatedBy stay empty instead of becoming "backlog" and "agent".
  EXPECT_EQ(tasks[1], (TaskItem{.ID = "2", .Title = "Write docs", .Status = "pending", .Context = "from /plan"}));
  // Two tasks and two subtasks make four changes, so each successful call notifies the listener
  // exactly once.
  EXPECT_EQ(changes_, 4);
  // The mask keeps the nine permission bits and drops the rest of the mode.
  EXPECT_EQ(*platform::FileMode(file_) & 0777, 0644u);
}

TEST_F(TaskPlanTest, EachWriterNamesAMissingTaskInItsOwnWords) {
  Three();
  // Taken after the three tasks exist, so the check at the end measures the refused calls alone.
  const int before = changes_;
  struct Case {
    const char* op;
    std::function<base::Status()> call;
    std::string error;
  };
  // The lambdas hold plan_ by reference and run in the loop below, all on the same three tasks.
  // Valid indexes are 0 to 2, so 3 is the first one past the end. The messages are compared word
  // for word and differ between the methods, so merging their lookups into one helper must keep
  // each wording.
  std::vector<Case> cases = {
      {"AddSubtask", [&] { return plan_.AddSubtask("9", "x"); }, "parent task 9 not found"},
      {"UpdateTaskStatus", [&] { return plan_.UpdateTaskStatus("9", "done"); }, "task ID '9' not found"},
      {"MarkTaskFailed", [&] { return plan_.MarkTaskFailed("9"); }, "task ID '9' not found"},
      {"SetDependencies", [&] { return plan_.SetDependencies("9", {"1"}); }, "task ID '9' not found"},
      {"SetTaskOutput", [&] { return plan_.SetTaskOutput("9", "o"); }, "task ID '9' not found"},
      {"RemoveTask", [&] { return plan_.RemoveTask("9"); }, "task ID '9' not found"},
      {"SetColumn", [&] { return plan_.SetColumn("9", "done"); }, "task 9 not found"},
      {"CompleteTask", [&] { return plan_.CompleteTask("9", "o"); }, "task 9 not found"},
      {"UpdateTask", [&] { return plan_.UpdateTask("9", {}); }, "task 9 not found"},
      {"DeleteTask", [&] { return plan_.DeleteTask("9"); }, "task 9 not found"},
      {"RemoveTaskByIndex", [&] { return plan_.RemoveTaskByIndex(3); }, "index out of bounds"},
      {"RemoveTaskByIndex -1", [&] { return plan_.RemoveTaskByIndex(-1); }, "index out of bounds"},
      {"IncrementRetryCount",
       [&]() -> base::Status {
         // IncrementRetryCount returns the new count and not a bare status, so its error is
         // carried over into a Status to fit the table. The two returns have different types,
         // which is why the lambda spells out its return type.
         auto r = plan_.IncrementRetryCount("9");
         if (r) return {};
         return base::Fail(r.error());
       },
       "task not found: 9"},
      // Ids match exactly: no trimming, no case folding.
      {"UpdateTaskStatus ' 1'", [&] { return plan_.UpdateTaskStatus(" 1", "done"); }, "task ID ' 1' not found"},
  };
  for (const auto& c : cases) {
    auto st = c.call();
    ASSERT_FALSE(st) << c.op;
    EXPECT_EQ(st.error().message(), c.error) << c.op;
  }
  // A refused call neither notifies nor alters the file.
  EXPECT_EQ(changes_, before);
  EXPECT_EQ(Ids(OnDisk(file_)), (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(TaskPlanTest, ColumnsStatusesAndUpdates) {
  Three();
  ASSERT_TRUE(plan_.SetColumn("1", "in_progress"));
  ASSERT_TRUE(plan_.SetColumn("2", "review"));
  ASSERT_TRUE(plan_.CompleteTask("3", "all green"));
  auto t = plan_.GetTasks();
  // Moving a task to "in_progress" also makes its status "active", while "review" has no status of
  // its own and leaves "pending" in place. CompleteTask sets status, column and output in one
  // call.
  EXPECT_EQ(std::make_pair(t[0].Column, t[0].Status), std::make_pair(std::string("in_progress"), std::string("active")));
  EXPECT_EQ(std::make_pair(t[1].Column, t[1].Status), std::make_pair(std::string("review"), std::string("pending")));
  EXPECT_EQ(t[2].Status, "done");
  EXPECT_EQ(t[2].Column, "done");
  EXPECT_EQ(t[2].Output, "all green");

  // An update names just the fields it changes. Title and Priority are replaced here, and the
  // column set earlier survives.
  ASSERT_TRUE(plan_.UpdateTask("2", {.Title = "B", .Priority = 3}));
  t = plan_.GetTasks();
  EXPECT_EQ(t[1].Title, "B");
  EXPECT_EQ(t[1].Priority, 3);
  EXPECT_EQ(t[1].Column, "review");  // untouched

  ASSERT_TRUE(plan_.UpdateTaskStatus("1", "blocked"));  // any text is kept
  EXPECT_EQ(plan_.GetTask("1")->Status, "blocked");
  EXPECT_FALSE(plan_.GetTask("7"));
}

TEST_F(TaskPlanTest, AStatusMovesATaskOnTheBoardSoTheTwoAgree) {
  struct Case {
    std::string column_before, status, column_after;
  } cases[] = {
      {"in_progress", "failed", "backlog"},  // a worker that failed leaves "in_progress"
      {"in_progress", "pending", "backlog"},
      {"done", "failed", "backlog"},
      {"backlog", "done", "done"},
      {"review", "completed", "done"},
      {"backlog", "active", "in_progress"},
      {"review", "failed", "review"},  // a column of the user's own stays
      {"", "failed", ""},              // a task never put on the board stays off it
  };
  // The cases share one plan, so each adds a further task with its own id and the earlier ones
  // stay in the list.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column_before + " + " + c.status);
    // AddTask leaves the column empty, which the last case needs; CreateTask would have put the
    // task into "backlog".
    auto id = plan_.AddTask("t", "");
    ASSERT_TRUE(id);
    if (!c.column_before.empty()) { ASSERT_TRUE(plan_.SetColumn(*id, c.column_before)); }
    ASSERT_TRUE(plan_.UpdateTaskStatus(*id, c.status));
    EXPECT_EQ(plan_.GetTask(*id)->Status, c.status);
    EXPECT_EQ(plan_.GetTask(*id)->Column, c.column_after);
    // As the file has it.
    for (const auto& t : OnDisk(file_)) {
      // The file also holds the tasks of the earlier cases, so the column is compared for this
      // case's id alone.
      if (t.ID == *id) { EXPECT_EQ(t.Column, c.column_after); }
    }
  }
}

TEST_F(TaskPlanTest, NewIdsNeverRepeatAnIdStillInUseAndRemovalRenumbersDependencies) {
  Three();
  // DeleteTask leaves the other ids as they are, unlike RemoveTask further down, which renumbers.
  ASSERT_TRUE(plan_.DeleteTask("2"));
  auto next = plan_.CreateTask({.Title = "d"});
  ASSERT_TRUE(next);
  // The next id is one above the highest number in use: 1 and 3 remain, so it is 4. Counting the
  // tasks and adding one would give 3, which is taken.
  EXPECT_EQ(*next, "4");  // not a second "3"
  EXPECT_EQ(Ids(plan_.GetTasks()), (std::vector<std::string>{"1", "3", "4"}));

  // RemoveTask renumbers by position; dependencies follow, one on the removed task goes.
  ASSERT_TRUE(plan_.SetDependencies("4", {"1", "3", "77"}));
  // With ids 1, 3 and 4, removing "1" turns 3 into 1 and 4 into 2. The old 3 depended on the
  // removed task and ends with no dependencies. The old 4 had 1, 3 and 77: the 1 is dropped, the 3
  // becomes 1, and 77, which names no task, stays as it was.
  ASSERT_TRUE(plan_.SetDependencies("3", {"1"}));
  ASSERT_TRUE(plan_.RemoveTask("1"));
  auto t = plan_.GetTasks();
  EXPECT_EQ(Ids(t), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(t[0].Title, "c");
  EXPECT_TRUE(t[0].Dependencies.empty());
  EXPECT_EQ(t[1].Dependencies, (std::vector<std::string>{"1", "77"}));
  // The renumbered ids and dependencies must reach the file as well, or a later load would bring
  // back the old ones.
  EXPECT_EQ(OnDisk(file_), t);

  // Ids that are not numbers are kept and do not count.
  ASSERT_TRUE(plan_.SetPlan({TaskItem{.ID = "x7", .Title = "odd"}, TaskItem{.ID = "5", .Title = "five"}}));
  // "x7" is skipped and 5 is the highest number, so the new id is 6.
  EXPECT_EQ(*plan_.AddTask("n", ""), "6");
  ASSERT_TRUE(plan_.SetPlan({}));
  // An empty plan starts again at 1, so ids are unique among the tasks present but not over the
  // life of the plan.
  EXPECT_EQ(*plan_.AddTask("n", ""), "1");
}

TEST_F(TaskPlanTest, RunnableTasksAndFilters) {
  // Each entry tests one rule: 4 waits on an active task, 6 on a missing one and 7 on itself, 5 is
  // not pending, and 1 and 8 tie on priority.
  ASSERT_TRUE(plan_.SetPlan({
      TaskItem{.ID = "1", .Title = "low", .Status = "pending", .Priority = 1},
      TaskItem{.ID = "2", .Title = "crit", .Status = "pending", .Priority = 3},
      TaskItem{.ID = "3", .Title = "high", .Status = "pending", .Priority = 2},
      TaskItem{.ID = "4", .Title = "waits", .Status = "pending", .Priority = 3, .Dependencies = {"5"}},
      TaskItem{.ID = "5", .Title = "dep", .Status = "active", .Column = "in_progress"},
      TaskItem{.ID = "6", .Title = "missing dep", .Status = "pending", .Priority = 3, .Dependencies = {"9"}},
      TaskItem{.ID = "7", .Title = "self", .Status = "pending", .Dependencies = {"7"}},
      TaskItem{.ID = "8", .Title = "also low", .Status = "pending", .Priority = 1},
      TaskItem{.ID = "9x", .Title = "done col", .Status = "pending", .Priority = 0, .Column = "done"},
  }));
  // A task is runnable when it is pending and its dependencies are done. Higher priority comes
  // first and ties keep list order, so 2 (3), 3 (2), then 1 and 8 (1 each), then 9x (0). 9x counts
  // although its column is "done", because readiness goes by the status.
  EXPECT_EQ(Ids(plan_.GetRunnableTasks()), (std::vector<std::string>{"2", "3", "1", "8", "9x"}));
  EXPECT_EQ(plan_.GetNextTask()->ID, "2");

  ASSERT_TRUE(plan_.CompleteTask("5", "ok"));
  // Completing 5 releases 4. It shares priority 3 with 2 and follows it, since 2 stands earlier in
  // the list.
  EXPECT_EQ(Ids(plan_.GetRunnableTasks()), (std::vector<std::string>{"2", "4", "3", "1", "8", "9x"}));

  EXPECT_EQ(Ids(*plan_.ListTasks("done")), (std::vector<std::string>{"5", "9x"}));  // status or column
  EXPECT_FALSE(plan_.ListTasks("Done"));                                            // exact
  // An empty filter matches all nine tasks.
  EXPECT_EQ(plan_.ListTasks("")->size(), 9u);

  TaskPlan empty({}, {});
  // Without a filter an empty plan gives an empty list, while a filter that matches nothing gives
  // no list at all. The difference shows in the list_tasks tool, which prints "[]" for the first
  // and "null" for the second.
  EXPECT_EQ(base::json::Dump(ToJson(*empty.ListTasks(""))), "[]");
  EXPECT_FALSE(empty.ListTasks("done"));
  auto none = empty.GetNextTask();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no runnable tasks found");
}

TEST_F(TaskPlanTest, PlanFileBytes) {
  ASSERT_TRUE(plan_.SetPlan({}));
  // An empty plan is written as an empty array and not as null or an empty file.
  EXPECT_EQ(*platform::ReadFile(file_), "[]");
  // The first task shows what is left out when empty: texts and lists. The four numbers are
  // written even when they are zero. The second task fills the optional fields, which fixes where
  // their keys stand.
  ASSERT_TRUE(plan_.SetPlan({TaskItem{.ID = "1", .Title = "t", .Status = "pending"},
                             TaskItem{.ID = "2",
                                      .Title = "all",
                                      .Description = "d",
                                      .Status = "done",
                                      .Priority = 1,
                                      .Column = "done",
                                      .Dependencies = {"1"},
                                      .Subtasks = {{"2.1", "s", "pending"}},
                                      .AssignedTo = "me",
                                      .ExternalID = "J-1",
                                      .ExternalURL = "https://x/J-1",
                                      .CreatedBy = "agent",
                                      .Context = "c",
                                      .Output = "o",
                                      .Preconditions = {"true"},
                                      .ExpectedOutcome = "e",
                                      .RetryCount = 1,
                                      .MaxRetries = 2,
                                      .TimeoutSeconds = 3}}));
  // This compares bytes, so key order, the two-space indent and the missing newline at the end are
  // part of the format. A change to any of them fails here even if the data would still decode.
  EXPECT_EQ(*platform::ReadFile(file_), R"([
  {
    "id": "1",
    "title": "t",
    "status": "pending",
    "priority": 0,
    "retry_count": 0,
    "max_retries": 0,
    "timeout_seconds": 0
  },
  {
    "id": "2",
    "title": "all",
    "description": "d",
    "status": "done",
    "priority": 1,
    "column": "done",
    "dependencies": [
      "1"
    ],
    "subtasks": [
      {
        "id": "2.1",
        "title": "s",
        "status": "pending"
      }
    ],
    "assigned_to": "me",
    "external_id": "J-1",
    "external_url": "https://x/J-1",
    "created_by": "agent",
    "context": "c",
    "output": "o",
    "preconditions": [
      "true"
    ],
    "expected_outcome": "e",
    "retry_count": 1,
    "max_retries": 2,
    "timeout_seconds": 3
  }
])");
  // Read back whole; missing keys read as empty; a wrong type is an error.
  EXPECT_EQ(OnDisk(file_), plan_.GetTasks());
  EXPECT_EQ(*DecodePlanFile(R"([{"id":"4"}])"), std::vector<TaskItem>{TaskItem{.ID = "4"}});
  auto bad = DecodePlanFile(R"([{"id":"4","priority":"high"}])");
  ASSERT_FALSE(bad);
  // The message gives the path to the bad value: element 0 of the array, key "priority".
  EXPECT_EQ(bad.error().message(), "[0].priority: expected integer");
  // The top level must be the array itself; an object wrapped around it is refused.
  EXPECT_FALSE(DecodePlanFile(R"({"tasks":[]})"));

  // Load replaces the plan; a missing file changes nothing.
  TaskPlan other(file_, {});
  ASSERT_TRUE(other.Load());
  EXPECT_EQ(other.GetTasks(), plan_.GetTasks());
  TaskPlan missing(dir_.path() / "none.json", {});
  // Loading succeeds without a file, so a plan that was never saved is simply empty. A file that
  // exists but does not decode is an error, as the last lines show.
  ASSERT_TRUE(missing.Load());
  EXPECT_TRUE(missing.GetTasks().empty());
  dir_.Write("broken.json", "[{");
  TaskPlan broken(dir_.path() / "broken.json", {});
  EXPECT_FALSE(broken.Load());
}

// A plan file that is a link out of its folder (a repository's task_plan.json leading
// to another project's plan, or to /proc) is not read: no task of it is taken up.
TEST_F(TaskPlanTest, APlanFileThatLeadsOutOfItsFolderIsNotRead) {
  // A second temporary folder, so the link's target does not lie below dir_.
  test::TempDir outside("qv-plan-outside");
  outside.Write("plan.json", R"([{"id":"1","title":"from elsewhere"}])");
  dir_.Write("inside.json", R"([{"id":"1","title":"from here"}])");
  struct Case {
    fs::path target;
    std::string title;  // "": nothing taken up
  };
  // A relative target resolves from the folder that holds the link, so "inside.json" stays within
  // it and is read. A link is therefore not refused for being a link, but for where it leads.
  const Case cases[] = {
      {outside.path() / "plan.json", ""},
      {"/proc/self/environ", ""},
      {"inside.json", "from here"},
  };
  for (const auto& c : cases) {
    const fs::path link = dir_.path() / "linked.json";
    // create_symlink fails when the name exists, so the link of the previous case goes first.
    // fs::remove takes away the link and not its target, and on the first round it finds nothing,
    // which is no error.
    fs::remove(link);
    fs::create_symlink(c.target, link);
    TaskPlan plan(link, {});
    (void)plan.Load();
    EXPECT_EQ(plan.GetTasks().empty() ? std::string() : plan.GetTasks()[0].Title, c.title) << c.target;
    // Bind is a second way to take up a plan file and has to follow the same rule as Load.
    TaskPlan bound(link, {});
    (void)bound.Bind();
    EXPECT_EQ(bound.GetTasks().empty() ? std::string() : bound.GetTasks()[0].Title, c.title) << c.target;
  }
}

TEST_F(TaskPlanTest, AFailedWriteKeepsTheChangeInMemoryAndCallsNoListener) {
  // The parent folder does not exist, so saving this plan fails.
  TaskPlan plan(dir_.path() / "no-such-dir" / "plan.json", [this] { ++changes_; });
  auto id = plan.CreateTask({.Title = "t"});
  // The call reports an error although the task is already in memory, so a caller must not read a
  // failed result as "nothing changed".
  ASSERT_FALSE(id);
  EXPECT_EQ(plan.GetTasks().size(), 1u);
  EXPECT_EQ(changes_, 0);
  // The retry count is counted all the same.
  auto n = plan.IncrementRetryCount("1");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  // Removing by index reports success although the plan cannot be saved, unlike CreateTask above.
  EXPECT_TRUE(plan.RemoveTaskByIndex(0));
  EXPECT_TRUE(plan.GetTasks().empty());
}

TEST(PlanContext, Lines) {
  const std::string sixty(60, 'd');
  // 56 letters and two two-byte ones make 60 bytes, which still fits. One more byte makes 61, and
  // the cut at 57 would fall inside the first "é", so it moves back to 56.
  const std::string two_byte = std::string(56, 'a') + "éé";  // 60 bytes, a cut at 57 splits a letter
  struct Case {
    TaskItem task;
    std::string line;
  };
  // Each line is built from marker, id, title, the first line of the description, focus note and
  // priority tag. A description of up to 60 bytes is shown whole; at 61 it becomes 57 bytes and
  // "...", which is 60 again. Priorities 2 and 3 both give [HIGH] and 1 gives no tag. An unknown
  // status such as "blocked" gets the open box of a pending task.
  std::vector<Case> cases = {
      {{.ID = "2", .Title = "Add login", .Description = "Create the form\nand more", .Status = "active", .Priority = 3},
       "[>] 2. Add login - Create the form (CURRENT FOCUS) [HIGH]"},
      {{.ID = "1", .Title = "t", .Description = sixty, .Status = "pending"}, "[ ] 1. t - " + sixty},
      {{.ID = "1", .Title = "t", .Description = sixty + "e", .Status = "done"}, "[x] 1. t - " + std::string(57, 'd') + "..."},
      {{.ID = "1", .Title = "t", .Description = two_byte + "x", .Status = "completed"},
       "[x] 1. t - " + std::string(56, 'a') + "..."},
      {{.ID = "3", .Title = "t", .Status = "in_progress", .Priority = 1}, "[>] 3. t (CURRENT FOCUS)"},
      {{.ID = "3", .Title = "t", .Status = "failed", .Priority = 2}, "[!] 3. t [HIGH]"},
      {{.ID = "3", .Title = "t", .Status = "blocked"}, "[ ] 3. t"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RenderPlanContext({c.task}),
              "\n=== 🧭 MASTER PLAN (AUTONOMOUS MODE) ===\n" + c.line + "\n" + std::string(40, '=') + "\n")
        << c.line;
  }
  // An empty plan gives no block at all, not even the heading.
  EXPECT_EQ(RenderPlanContext({}), "");
}

TEST(PlanValidation, DependenciesAndCycles) {
  struct Case {
    std::vector<TaskItem> tasks;
    std::string error;  // empty: valid
  };
  // For 1 -> 2 -> 3 -> 1 the walk starts at 1 and names the edge that closes the loop, "3 -> 1".
  // In the fourth case a missing task and a self-reference compete, and the missing task is the
  // one reported.
  std::vector<Case> cases = {
      {{}, ""},
      {{{.ID = "1"}, {.ID = "2", .Dependencies = {"1"}}}, ""},
      {{{.ID = "1", .Dependencies = {"1"}}}, "cycle detected: 1 -> 1"},
      {{{.ID = "1", .Dependencies = {"7", "1"}}}, "task 1 depends on non-existent task 7"},
      {{{.ID = "1", .Dependencies = {"2"}}, {.ID = "2", .Dependencies = {"3"}}, {.ID = "3", .Dependencies = {"1"}}},
       "cycle detected: 3 -> 1"},
  };
  for (const auto& c : cases) {
    TaskPlan p({}, {});
    // SetPlan accepts a plan with broken dependencies; the problem comes up when ValidatePlan is
    // called.
    ASSERT_TRUE(p.SetPlan(c.tasks));
    auto st = p.ValidatePlan();
    EXPECT_EQ(st ? std::string() : st.error().message(), c.error);
  }
  // Two tasks that wait on each other: one of the two edges is named.
  TaskPlan p({}, {});
  ASSERT_TRUE(p.SetPlan({{.ID = "1", .Dependencies = {"2"}}, {.ID = "2", .Dependencies = {"1"}}}));
  auto st = p.ValidatePlan();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message() == "cycle detected: 2 -> 1" || st.error().message() == "cycle detected: 1 -> 2");
}

// ------------------------------------------------------------------ the manager

class PlanManagerTest : public ::testing::Test {
 protected:
  test::TempDir home_{"qv-plans"};
  fs::path sessions_ = home_.path() / "sessions";
  // Atomic because the plans of two sessions change on two threads in the concurrent test, and
  // both call the listener.
  std::atomic<int> changes_{0};
  // Declared last, so it is destroyed first, while the counter its listener uses still exists.
  PlanManager plans_{{.sessions_dir = sessions_,
                      .workspace_file = home_.path() / "task_plan.json",
                      .on_changed = [this] { ++changes_; }}};
};

TEST_F(PlanManagerTest, EachSessionHasItsOwnPlanLoadedOnFirstUse) {
  // Before any main session, callers without one see the workspace plan.
  ASSERT_TRUE(plans_.Main()->AddTask("ws", ""));
  EXPECT_EQ(OnDisk(home_.path() / "task_plan.json").size(), 1u);

  auto a = plans_.ForSession("s_a");
  ASSERT_TRUE(a);
  EXPECT_TRUE((*a)->GetTasks().empty());
  EXPECT_TRUE(fs::is_directory(sessions_ / "s_a"));
  EXPECT_FALSE(fs::exists(sessions_ / "s_a" / "plan.json"));  // nothing until the first change
  ASSERT_TRUE((*a)->CreateTask({.Title = "for a"}));
  EXPECT_EQ(OnDisk(sessions_ / "s_a" / "plan.json")[0].Title, "for a");
  // The same object, not an equal one: two plans over one file would overwrite each other's
  // changes.
  EXPECT_EQ(*plans_.ForRun("s_a"), *a);

  // A plan file written by an earlier process is read on first use.
  home_.Write("sessions/s_b/plan.json", R"([{"id":"3","title":"old","status":"done"}])");
  ASSERT_TRUE(plans_.SetMainSessionID("s_b"));
  EXPECT_EQ(plans_.MainSessionID(), "s_b");
  EXPECT_EQ(plans_.Main()->GetTasks()[0].Title, "old");
  // The highest id read from the file is 3, so numbering goes on at 4 across processes.
  EXPECT_EQ(*plans_.Main()->AddTask("new", ""), "4");
  EXPECT_EQ((*plans_.ForSession("s_a"))->GetTasks().size(), 1u);  // a's plan untouched

  // A plan file that does not decode binds an empty plan without an error.
  home_.Write("sessions/s_c/plan.json", "[{\"id\": ");
  auto c = plans_.ForSession("s_c");
  ASSERT_TRUE(c);
  // Load on its own reports such a file as an error; through the manager the session still gets a
  // usable plan.
  EXPECT_TRUE((*c)->GetTasks().empty());
  EXPECT_GT(changes_.load(), 0);
}

TEST_F(PlanManagerTest, AnIdThatCouldNotNameASessionFileBindsNothing) {
  // A valid main session comes first, so the loop can show that a refused id leaves it in place.
  ASSERT_TRUE(plans_.SetMainSessionID("s_1"));
  for (const char* bad : {"", ".", "..", "../etc", "a/b", "a\\b"}) {
    SCOPED_TRACE(bad);
    auto st = plans_.SetMainSessionID(bad);
    ASSERT_FALSE(st);
    EXPECT_FALSE(plans_.ForSession(bad));
    EXPECT_EQ(plans_.MainSessionID(), "s_1");
  }
  // "../etc" would resolve from the sessions folder to this path.
  EXPECT_FALSE(fs::exists(home_.path() / "etc"));
  // The empty id of a call without a session is the main plan.
  EXPECT_EQ(*plans_.ForRun(""), plans_.Main());
  // A sessions folder that cannot be made fails with the folder's error.
  home_.Write("blocker", "x");
  // "blocker" is a regular file, so no session folder can be made under it.
  PlanManager blocked({.sessions_dir = home_.path() / "blocker"});
  auto st = blocked.SetMainSessionID("s_1");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("failed to create session dir: ")) << st.error().message();
  EXPECT_EQ(blocked.MainSessionID(), "");
}

TEST_F(PlanManagerTest, RunsOfTwoSessionsAtOnceKeepTheirPlans) {
  constexpr int kTasks = 40;
  // Each thread asks for its plan once and keeps the pointer, which has to stay valid while both
  // threads keep switching the main session.
  auto work = [&](const std::string& session) {
    auto plan = plans_.ForSession(session);
    ASSERT_TRUE(plan);
    for (int i = 0; i < kTasks; ++i) {
      ASSERT_TRUE((*plan)->CreateTask({.Title = session + "-" + std::to_string(i)}));
      // The other session becoming the main one changes nothing here.
      ASSERT_TRUE(plans_.SetMainSessionID(session));
    }
  };
  std::thread a(work, "s_one"), b(work, "s_two");
  a.join();
  b.join();
  for (const std::string s : {"s_one", "s_two"}) {
    auto tasks = OnDisk(sessions_ / s / "plan.json");
    // The size is checked before indexing. A task that was lost or went to the other session shows
    // up as a wrong count, id or title; for i = 0 the file must hold id "1" and title "s_one-0" or
    // "s_two-0".
    ASSERT_EQ(tasks.size(), static_cast<size_t>(kTasks)) << s;
    for (int i = 0; i < kTasks; ++i) {
      EXPECT_EQ(tasks[i].ID, std::to_string(i + 1));
      EXPECT_EQ(tasks[i].Title, s + "-" + std::to_string(i));
    }
  }
}

TEST(PlanCrash, AWriterKilledTwentyTimesLeavesAPlanThatParses) {
  test::TempDir dir("qv-plan-crash");
  const fs::path file = dir.path() / "plan.json";
  // The fixed seed repeats the same delays on each run; where in a write the kill lands still
  // depends on the machine.
  std::mt19937 rng(7);
  // The file is kept between rounds, so a later writer starts on what the killed one left behind.
  for (int round = 0; round < 20; ++round) {
    platform::ProcessOptions o;
    o.args = {QV_PLAN_WRITER, file.string()};
    std::atomic<bool> ready{false};
    o.on_stdout = [&](std::string_view) { ready = true; };
    o.on_stderr = [](std::string_view) {};
    auto p = platform::Process::Start(base::Context::Background(), std::move(o));
    ASSERT_TRUE(p) << p.error().message();
    // The writer says when its first plan is on disk; a sanitized start on a loaded
    // machine takes a while.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!ready && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(ready) << "round " << round << ": the writer never finished its first plan";
    // Waits 0 to 39 ms, so the kills land at different points of the writer's endless rewriting.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
    (*p)->Kill();
    (*p)->Wait();
    // Read after Wait, when the writer is gone. A half-written file would fail to decode inside
    // OnDisk, so the size check below just has to rule out an empty plan.
    auto tasks = OnDisk(file);
    EXPECT_GE(tasks.size(), 1u) << "round " << round;
  }
}

}  // namespace
}  // namespace quorvane::agent::plan
