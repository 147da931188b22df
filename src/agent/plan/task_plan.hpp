// One task plan (the "Master Plan" of a session): an ordered list of tasks with status,
// priority, board column, dependencies, subtasks, preconditions, expected outcome and
// result, kept in memory behind one read/write lock and written whole to its plan file
// after every change.
//
// The plan file is the bare JSON array of the tasks in plan order, two-space indented,
// mode 0644, replaced atomically, so a crash leaves the old plan or the new one and
// never a cut file. A plan without a file keeps its tasks in memory only.
//
// Ids are decimal numbers: a new task gets the largest numeric id + 1, so a deleted
// id is never given again while a later one exists. A task is found by its id exactly
// (the first with that id). Every writer changes the list, writes the file and calls
// the change callback after a successful write, all under the write lock; the callback
// must not call back into the plan.
//
//   plan::TaskPlan plan(dir / "plan.json", [&] { events.Emit(...); });
//   auto id = plan.CreateTask({.Title = "Add login", .Priority = 2});   // "1"
//   if (auto st = plan.SetColumn(*id, "in_progress"); !st) ...           // status "active"
//   std::string block = plan.GenerateContext();                         // the MASTER PLAN block
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"

namespace quorvane::agent::plan {

struct SubTask {
  std::string ID;      // "id": "<parent id>.<n>"
  std::string Title;   // "title"
  std::string Status;  // "status": "pending" at creation
  bool operator==(const SubTask&) const = default;
};

struct TaskItem {
  std::string ID;                          // "id"
  std::string Title;                       // "title"
  std::string Description;                 // "description", omitted when empty
  std::string Status;                      // "status": pending, active, done, failed (others kept)
  int64_t Priority = 0;                    // "priority": 0 low, 1 medium, 2 high, 3 critical
  std::string Column;                      // "column", omitted when empty
  std::vector<std::string> Dependencies;   // "dependencies", omitted when empty
  std::vector<SubTask> Subtasks;           // "subtasks", omitted when empty
  std::string AssignedTo;                  // "assigned_to", omitted when empty
  std::string ExternalID;                  // "external_id", omitted when empty
  std::string ExternalURL;                 // "external_url", omitted when empty
  std::string CreatedBy;                   // "created_by", omitted when empty
  std::string Context;                     // "context", omitted when empty
  std::string Output;                      // "output", omitted when empty
  std::vector<std::string> Preconditions;  // "preconditions", omitted when empty
  std::string ExpectedOutcome;             // "expected_outcome", omitted when empty
  int64_t RetryCount = 0;                  // "retry_count"
  int64_t MaxRetries = 0;                  // "max_retries"
  int64_t TimeoutSeconds = 0;              // "timeout_seconds"
  bool operator==(const TaskItem&) const = default;
};

base::Json ToJson(const SubTask& v);
base::Json ToJson(const TaskItem& v);
// The task list as a JSON array (an empty array for no tasks).
base::Json ToJson(const std::vector<TaskItem>& tasks);
// The plan file's text: the array, two-space indented; "[]" for no tasks.
std::string EncodePlanFile(const std::vector<TaskItem>& tasks);
// Reads the plan file's array; missing keys read as empty or zero. Fails on text that is
// no JSON array or a field of the wrong type.
[[nodiscard]] base::Result<std::vector<TaskItem>> DecodePlanFile(std::string_view text);

// The fields of a task the model creates.
struct NewTask {
  std::string Title;
  std::string Description;
  int64_t Priority = 0;
  std::vector<std::string> Dependencies;
  std::vector<std::string> Preconditions;
  std::string ExpectedOutcome;
};

// The fields UpdateTask overwrites, empty ones included.
struct TaskUpdate {
  std::string Title;
  std::string Description;
  int64_t Priority = 0;
  std::vector<std::string> Preconditions;
  std::string ExpectedOutcome;
};

class TaskPlan {
 public:
  // `file` empty: the plan lives in memory only. `on_changed` (may be empty) runs after
  // every successful write, under the write lock.
  TaskPlan(std::filesystem::path file, std::function<void()> on_changed);
  TaskPlan(const TaskPlan&) = delete;
  TaskPlan& operator=(const TaskPlan&) = delete;

  const std::filesystem::path& FilePath() const { return file_; }

  // --- storage
  // Replaces the plan with the file's tasks. A missing file changes nothing and is no
  // error; another read failure or a file that does not decode is returned, the plan
  // unchanged.
  [[nodiscard]] base::Status Load();
  // Replaces the plan with whatever of the file decodes; a missing, unreadable or
  // undecodable file gives an empty plan. Writes nothing. Returns whether a file was read.
  bool Bind();
  [[nodiscard]] base::Status Save();

  // --- writers: each writes the file and returns that write's failure (the change stays
  // in memory); a task that is not found changes nothing and names the id.
  [[nodiscard]] base::Status SetPlan(std::vector<TaskItem> tasks);
  [[nodiscard]] base::Result<std::string> AddTask(const std::string& title, const std::string& context);
  [[nodiscard]] base::Result<std::string> CreateTask(const NewTask& task);
  // "parent task %s not found"
  [[nodiscard]] base::Status AddSubtask(const std::string& parent_id, const std::string& title);
  // "task ID '%s' not found"
  [[nodiscard]] base::Status UpdateTaskStatus(const std::string& id, const std::string& status);
  [[nodiscard]] base::Status MarkTaskComplete(const std::string& id);
  [[nodiscard]] base::Status MarkTaskFailed(const std::string& id);
  [[nodiscard]] base::Status MarkTaskActive(const std::string& id);
  [[nodiscard]] base::Status SetDependencies(const std::string& id, std::vector<std::string> deps);
  [[nodiscard]] base::Status UpdateTaskDependencies(const std::string& id, std::vector<std::string> deps);
  [[nodiscard]] base::Status SetTaskOutput(const std::string& id, const std::string& output);
  // "task %s not found". Column "done" also sets status "done", "in_progress" status "active".
  [[nodiscard]] base::Status SetColumn(const std::string& id, const std::string& column);
  // "task %s not found". Status and column "done", the output kept whole.
  [[nodiscard]] base::Status CompleteTask(const std::string& id, const std::string& output);
  // "task %s not found"
  [[nodiscard]] base::Status UpdateTask(const std::string& id, const TaskUpdate& update);
  // The new count ("task not found: %s" with 0); a failed write is logged, not returned.
  [[nodiscard]] base::Result<int64_t> IncrementRetryCount(const std::string& id);
  // Removes every task with the id and renumbers the rest by position ("1", "2", ...);
  // dependencies follow the renumbering, one on a removed task is dropped.
  // "task ID '%s' not found"
  [[nodiscard]] base::Status RemoveTask(const std::string& id);
  // Removes the first task with the id; other ids stay. "task %s not found"
  [[nodiscard]] base::Status DeleteTask(const std::string& id);
  // "index out of bounds"; a failed write is logged, not returned.
  [[nodiscard]] base::Status RemoveTaskByIndex(int64_t index);

  // --- readers: copies
  std::vector<TaskItem> GetTasks() const;
  std::optional<TaskItem> GetTask(const std::string& id) const;
  // Empty filter: every task. Otherwise the tasks whose status or column equals the
  // filter exactly; nullopt when none does (it prints as JSON null).
  std::optional<std::vector<TaskItem>> ListTasks(const std::string& filter) const;
  // Pending tasks whose every dependency is done, highest priority first; equal
  // priorities keep plan order.
  std::vector<TaskItem> GetRunnableTasks() const;
  // The first runnable task, or "no runnable tasks found".
  [[nodiscard]] base::Result<TaskItem> GetNextTask() const;
  // The "MASTER PLAN" block for the system prompt; empty for a plan without tasks.
  std::string GenerateContext() const;
  // "task %s depends on non-existent task %s", else "cycle detected: %s -> %s".
  [[nodiscard]] base::Status ValidatePlan() const;

 private:
  // Under the write lock: writes the file and calls on_changed_ on success.
  base::Status SaveLocked();
  // Under the write lock: the task with the id, or nullptr.
  TaskItem* Find(const std::string& id);
  std::string NextID() const;

  const std::filesystem::path file_;
  const std::function<void()> on_changed_;
  mutable std::shared_mutex mu_;
  std::vector<TaskItem> tasks_;
};

// The plan context of a task list (what GenerateContext renders).
std::string RenderPlanContext(const std::vector<TaskItem>& tasks);

}  // namespace quorvane::agent::plan
