/*
 * Holds a task list behind one lock and turns it into JSON, prompt text and answers about what can
 * run next. An edit takes mu_ exclusively, changes tasks_ in memory and ends in SaveLocked, which
 * encodes the whole list, replaces the file and then fires the callback. Loading runs the other
 * way through DecodeTasks, which Load uses strictly and Bind leniently. Queries take the shared
 * lock and hand out copies, so a later edit does not reach a result already returned. ToJson, Read
 * and RenderPlanContext work on plain values and take no lock.
 */
#include "agent/plan/task_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <set>

#include "base/json.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/beneath.hpp"
#include "platform/fs.hpp"

namespace quorvane::agent::plan {

namespace {

namespace fs = std::filesystem;
using base::Json;

constexpr std::string_view kHeader = "\n=== 🧭 MASTER PLAN (AUTONOMOUS MODE) ===\n";
// Both limits count bytes. 57 bytes plus the three dots make 60, so a cut description is no longer
// than the longest one shown whole.
constexpr size_t kDescriptionShown = 60;
constexpr size_t kDescriptionCut = 57;

// Statuses are free strings, so both spellings count. The methods here write "done" and "active";
// "completed" and "in_progress" can arrive from a file or a caller.
bool IsDone(std::string_view status) { return status == "done" || status == "completed"; }
bool IsFocused(std::string_view status) { return status == "active" || status == "in_progress"; }

// The id as a number, or nullopt for an id that is not a plain decimal number.
std::optional<uint64_t> NumericID(std::string_view id) {
  if (id.empty()) return std::nullopt;
  uint64_t v = 0;
  // from_chars accepts no sign or leading space for an unsigned type and stops at the first
  // non-digit, so "2.1" ends early and is refused by the end check. A number beyond 64 bits sets
  // ec and is refused too.
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
  if (ec != std::errc() || end != id.data() + id.size()) return std::nullopt;
  return v;
}

// Two wordings of one failure, picked by the calling method: "quoted" gives the form with quotes,
// any other kind the plain one.
base::Error NotFound(std::string_view format_kind, const std::string& id) {
  if (format_kind == "quoted") return base::Error(fmt::format("task ID '{}' not found", id));
  return base::Error(fmt::format("task {} not found", id));
}

}  // namespace

// ---------------------------------------------------------------- JSON

QV_JSON_RECORD(SubTask, [](auto& f, auto& v) {
  f.Always("id", v.ID);
  f.Always("title", v.Title);
  f.Always("status", v.Status);
})

Json ToJson(const TaskItem& v) {
  namespace js = base::json;
  Json j = Json::object();
  j["id"] = v.ID;
  j["title"] = v.Title;
  js::PutNonEmpty(j, "description", v.Description);
  j["status"] = v.Status;
  j["priority"] = v.Priority;
  js::PutNonEmpty(j, "column", v.Column);
  js::PutNonEmpty(j, "dependencies", v.Dependencies);
  // Built only when there are subtasks, so an empty list leaves the key out like the other
  // optional fields.
  if (!v.Subtasks.empty()) {
    Json subs = Json::array();
    for (const auto& s : v.Subtasks) subs.push_back(ToJson(s));
    j["subtasks"] = std::move(subs);
  }
  js::PutNonEmpty(j, "assigned_to", v.AssignedTo);
  js::PutNonEmpty(j, "external_id", v.ExternalID);
  js::PutNonEmpty(j, "external_url", v.ExternalURL);
  js::PutNonEmpty(j, "created_by", v.CreatedBy);
  js::PutNonEmpty(j, "context", v.Context);
  js::PutNonEmpty(j, "output", v.Output);
  js::PutNonEmpty(j, "preconditions", v.Preconditions);
  js::PutNonEmpty(j, "expected_outcome", v.ExpectedOutcome);
  j["retry_count"] = v.RetryCount;
  j["max_retries"] = v.MaxRetries;
  j["timeout_seconds"] = v.TimeoutSeconds;
  return j;
}

Json ToJson(const std::vector<TaskItem>& tasks) {
  // Starting from an explicit array makes an empty plan print as "[]". A null here would be
  // refused by DecodeTasks, which insists on an array.
  Json out = Json::array();
  for (const auto& t : tasks) out.push_back(ToJson(t));
  return out;
}

std::string EncodePlanFile(const std::vector<TaskItem>& tasks) { return base::json::Dump(ToJson(tasks), 2); }

// The mirror of ToJson for TaskItem. A key added to one has to be added to the other, or its value
// is lost when a plan is loaded and saved again.
static void Read(base::json::Reader& r, const Json& j, TaskItem& v) {
  r.Field(j, "id", v.ID);
  r.Field(j, "title", v.Title);
  r.Field(j, "description", v.Description);
  r.Field(j, "status", v.Status);
  r.Field(j, "priority", v.Priority);
  r.Field(j, "column", v.Column);
  r.Field(j, "dependencies", v.Dependencies);
  r.Field(j, "subtasks", v.Subtasks);
  r.Field(j, "assigned_to", v.AssignedTo);
  r.Field(j, "external_id", v.ExternalID);
  r.Field(j, "external_url", v.ExternalURL);
  r.Field(j, "created_by", v.CreatedBy);
  r.Field(j, "context", v.Context);
  r.Field(j, "output", v.Output);
  r.Field(j, "preconditions", v.Preconditions);
  r.Field(j, "expected_outcome", v.ExpectedOutcome);
  r.Field(j, "retry_count", v.RetryCount);
  r.Field(j, "max_retries", v.MaxRetries);
  r.Field(j, "timeout_seconds", v.TimeoutSeconds);
}

namespace {

// The tasks of the plan file's array, as many as decode before the first bad one, and
// the first failure.
std::pair<std::vector<TaskItem>, std::optional<base::Error>> DecodeTasks(std::string_view text) {
  std::vector<TaskItem> tasks;
  auto parsed = base::json::Parse(text);
  if (!parsed) return {std::move(tasks), parsed.error()};
  if (!parsed->is_array()) return {std::move(tasks), base::Error("plan file is not a JSON array")};
  for (size_t i = 0; i < parsed->size(); ++i) {
    // A fresh reader per element ties a failure to that element alone. With four elements and a
    // bad third, the result is the first two tasks and the third one's error.
    base::json::Reader r;
    // Has to stay a named variable: an unnamed guard would be destroyed at the end of this
    // statement, before Document runs.
    auto scope = r.At(i);
    TaskItem t;
    r.Document((*parsed)[i], t);
    if (!r.ok()) return {std::move(tasks), r.status().error()};
    tasks.push_back(std::move(t));
  }
  return {std::move(tasks), std::nullopt};
}

}  // namespace

// All or nothing: one bad element discards the tasks decoded before it, which is what lets Load
// leave the current plan alone.
base::Result<std::vector<TaskItem>> DecodePlanFile(std::string_view text) {
  auto [tasks, err] = DecodeTasks(text);
  if (err) return base::Fail(*err);
  // The move is needed because tasks is a structured binding, which a return statement would
  // otherwise copy.
  return std::move(tasks);
}

// ---------------------------------------------------------------- the plan

TaskPlan::TaskPlan(fs::path file, std::function<void()> on_changed)
    : file_(std::move(file)), on_changed_(std::move(on_changed)) {}

// Takes no lock itself, so the caller must hold mu_ exclusively. A failed write returns before the
// callback, and the edit already made to tasks_ is not rolled back.
base::Status TaskPlan::SaveLocked() {
  if (!file_.empty()) {
    // Through its folder held open: a link standing at the file's name is replaced.
    auto folder = platform::OpenFolder::Open(file_.has_parent_path() ? file_.parent_path() : fs::path("."));
    base::Status st = base::Ok();
    if (!folder) {
      st = base::Fail(folder.error());
    } else {
      const std::string text = EncodePlanFile(tasks_);
      st = folder->WriteAtomic(
          file_.filename().string(), [&text](const platform::PieceWriter& put) { return put(text); }, 0644, nullptr);
    }
    if (!st) {
      base::log::Printf("[Plan] Failed to save plan to {}: {}", file_.string(), st.error().message());
      return st;
    }
    base::log::Printf("[Plan] Saved plan to {} ({} tasks)", file_.string(), tasks_.size());
  }
  // Reached for a plan without a file as well, so in-memory plans announce their changes too. mu_
  // is still held and is not recursive, hence a callback that queries this plan would block on its
  // own thread.
  if (on_changed_) on_changed_();
  return {};
}

// The pointer leads into tasks_ and dies when the vector grows or loses an element, so use it
// under the same lock and before any such change.
TaskItem* TaskPlan::Find(const std::string& id) {
  for (auto& t : tasks_) {
    if (t.ID == id) return &t;
  }
  return nullptr;
}

// Ids that are not numbers are passed over: "1", "7" and "abc" give "8", and an empty plan gives
// "1". The caller holds the lock, so the id cannot be taken by another writer before the task is
// added.
std::string TaskPlan::NextID() const {
  uint64_t largest = 0;
  for (const auto& t : tasks_) {
    if (auto n = NumericID(t.ID)) largest = std::max(largest, *n);
  }
  return std::to_string(largest + 1);
}

base::Status TaskPlan::Load() {
  std::unique_lock lock(mu_);
  if (file_.empty()) return {};
  auto text = platform::ReadFileBeneath(file_.parent_path(), file_.filename());
  if (!text) {
    // A plan has no file until its first save, so absence is kept apart from real read errors.
    if (text.error().IsNotFound()) {
      base::log::Printf("[Plan] No existing plan found at {}", file_.string());
      return {};
    }
    return base::Fail(text.error());
  }
  // Decoded into a local first; tasks_ is assigned only once the whole text has proved good.
  auto tasks = DecodePlanFile(*text);
  if (!tasks) return base::Fail(tasks.error());
  tasks_ = std::move(*tasks);
  base::log::Printf("[Plan] Loaded plan from {} ({} bytes)", file_.string(), text->size());
  return {};
}

bool TaskPlan::Bind() {
  std::unique_lock lock(mu_);
  // Cleared before anything can fail, so tasks from an earlier plan never survive a failed read.
  tasks_.clear();
  if (file_.empty()) return false;
  auto text = platform::ReadFileBeneath(file_.parent_path(), file_.filename());
  if (!text) return false;
  // Keeps the tasks ahead of the first bad one and drops the error. The method still returns true
  // when nothing decoded, since the file itself was read.
  tasks_ = DecodeTasks(*text).first;
  return true;
}

base::Status TaskPlan::Save() {
  std::unique_lock lock(mu_);
  return SaveLocked();
}

// The list is taken as given, with no check of ids or dependencies; ValidatePlan is the separate
// call for dependencies.
base::Status TaskPlan::SetPlan(std::vector<TaskItem> tasks) {
  std::unique_lock lock(mu_);
  tasks_ = std::move(tasks);
  return SaveLocked();
}

// Leaves Column empty, so later status updates do not place the task on the board. CreateTask
// starts its tasks in "backlog" instead.
base::Result<std::string> TaskPlan::AddTask(const std::string& title, const std::string& context) {
  std::unique_lock lock(mu_);
  TaskItem t{.ID = NextID(), .Title = title, .Status = "pending", .Context = context};
  // Copied out before t is moved into the list, because the moved-from id can no longer be relied
  // on.
  std::string id = t.ID;
  tasks_.push_back(std::move(t));
  if (auto st = SaveLocked(); !st) return base::Fail(st.error());
  return id;
}

base::Result<std::string> TaskPlan::CreateTask(const NewTask& n) {
  std::unique_lock lock(mu_);
  TaskItem t{.ID = NextID(),
             .Title = n.Title,
             .Description = n.Description,
             .Status = "pending",
             .Priority = n.Priority,
             .Column = "backlog",
             .Dependencies = n.Dependencies,
             .CreatedBy = "agent",
             .Preconditions = n.Preconditions,
             .ExpectedOutcome = n.ExpectedOutcome};
  std::string id = t.ID;
  tasks_.push_back(std::move(t));
  if (auto st = SaveLocked(); !st) return base::Fail(st.error());
  return id;
}

base::Status TaskPlan::AddSubtask(const std::string& parent_id, const std::string& title) {
  std::unique_lock lock(mu_);
  TaskItem* t = Find(parent_id);
  if (!t) return base::Fail(fmt::format("parent task {} not found", parent_id));
  // The number is the current count plus one: a parent "3" with two subtasks gets "3.3".
  t->Subtasks.push_back(
      SubTask{.ID = fmt::format("{}.{}", parent_id, t->Subtasks.size() + 1), .Title = title, .Status = "pending"});
  return SaveLocked();
}

base::Status TaskPlan::UpdateTaskStatus(const std::string& id, const std::string& status) {
  std::unique_lock lock(mu_);
  TaskItem* t = Find(id);
  if (!t) return base::Fail(NotFound("quoted", id));
  t->Status = status;
  // A task on the board moves with its status, so the two never disagree: done is in
  // "done", focused in "in_progress", and a task that failed or waits again leaves
  // those for "backlog".
  if (!t->Column.empty()) {
    if (IsDone(status)) {
      t->Column = "done";
    } else if (IsFocused(status)) {
      t->Column = "in_progress";
    } else if (t->Column == "done" || t->Column == "in_progress") {
      t->Column = "backlog";
    }
  }
  return SaveLocked();
}

// These three go through UpdateTaskStatus and so move the board column as well.
base::Status TaskPlan::MarkTaskComplete(const std::string& id) { return UpdateTaskStatus(id, "done"); }
base::Status TaskPlan::MarkTaskFailed(const std::string& id) { return UpdateTaskStatus(id, "failed"); }
base::Status TaskPlan::MarkTaskActive(const std::string& id) { return UpdateTaskStatus(id, "active"); }

base::Status TaskPlan::SetDependencies(const std::string& id, std::vector<std::string> deps) {
  std::unique_lock lock(mu_);
  TaskItem* t = Find(id);
  if (!t) return base::Fail(NotFound("quoted", id));
  // Replaces the whole list, and an empty one clears it. The ids are not checked against the plan
  // here.
  t->Dependencies = std::move(deps);
  return SaveLocked();
}

base::Status TaskPlan::UpdateTaskDependencies(const std::string& id, std::vector<std::string> deps) {
  // Must not lock mu_ itself: SetDependencies does, and a second lock on the same thread would
  // hang.
  return SetDependencies(id, std::move(deps));
}

base::Status TaskPlan::SetTaskOutput(const std::string& id, const std::string& output) {
  std::unique_lock lock(mu_);
  TaskItem* t = Find(id);
  if (!t) return base::Fail(NotFound("quoted", id));
  t->Output = output;
  return SaveLocked();
}

base::Status TaskPlan::SetColumn(const std::string& id, const std::string& column) {
  std::unique_lock lock(mu_);
  TaskItem* t = Find(id);
  if (!t) return base::Fail(NotFound("plain", id));
  t->Column = column;
  if (column == "done") t->Status = "done";
  // Stores "active" rather than the column's own name; IsFocused accepts either. A column other
  // than these two leaves the status alone.
  if (column == "in_progress") t->Status = "active";
  return SaveLocked();
}

base::Status TaskPlan::CompleteTask(const std::string& id, const std::string& output) {
  std::unique_lock lock(mu_);
  TaskItem* t = Find(id);
  if (!t) return base::Fail(NotFound("plain", id));
  // All three fields change under one lock and one save, so no query sees a finished task without
  // its output. Unlike UpdateTaskStatus, this sets the column even when it was empty.
  t->Status = "done";
  t->Column = "done";
  t->Output = output;
  return SaveLocked();
}

base::Status TaskPlan::UpdateTask(const std::string& id, const TaskUpdate& u) {
  std::unique_lock lock(mu_);
  TaskItem* t = Find(id);
  if (!t) return base::Fail(NotFound("plain", id));
  // Plain overwrite: a caller that wants to keep a field must pass its current value. Status,
  // column, dependencies and output are untouched.
  t->Title = u.Title;
  t->Description = u.Description;
  t->Priority = u.Priority;
  t->Preconditions = u.Preconditions;
  t->ExpectedOutcome = u.ExpectedOutcome;
  return SaveLocked();
}

base::Result<int64_t> TaskPlan::IncrementRetryCount(const std::string& id) {
  std::unique_lock lock(mu_);
  TaskItem* t = Find(id);
  if (!t) return base::Fail(fmt::format("task not found: {}", id));
  // Counts in memory and stays valid when the save fails, which is why the result does not depend
  // on the save. The count is not compared with MaxRetries here.
  int64_t count = ++t->RetryCount;
  base::log::Dropped(SaveLocked(), "plan save");  // logged there too
  return count;
}

base::Status TaskPlan::RemoveTask(const std::string& id) {
  std::unique_lock lock(mu_);
  if (!Find(id)) return base::Fail(NotFound("quoted", id));
  std::erase_if(tasks_, [&](const TaskItem& t) { return t.ID == id; });
  // Old id -> new id; the first task holding an id names it.
  std::map<std::string, std::string> renamed;
  // Removing "2" from 1, 2, 3, 4 leaves 1, 3, 4 and the map 1->1, 3->2, 4->3. The old id must be
  // recorded before the next line overwrites it, and the map must be complete before dependencies
  // are rewritten, since a task may depend on a later one.
  for (size_t i = 0; i < tasks_.size(); ++i) {
    renamed.try_emplace(tasks_[i].ID, std::to_string(i + 1));
    tasks_[i].ID = std::to_string(i + 1);
  }
  for (auto& t : tasks_) {
    std::vector<std::string> deps;
    for (auto& d : t.Dependencies) {
      if (d == id) continue;
      auto it = renamed.find(d);
      // Each dependency is looked up once by its old id, so "4" becomes "3" and is not carried on
      // to "2". An id outside the map is kept as it stands.
      deps.push_back(it == renamed.end() ? d : it->second);
    }
    t.Dependencies = std::move(deps);
  }
  return SaveLocked();
}

base::Status TaskPlan::DeleteTask(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](const TaskItem& t) { return t.ID == id; });
  if (it == tasks_.end()) return base::Fail(NotFound("plain", id));
  // No renumbering, unlike RemoveTask, so ids handed out earlier still name the same tasks.
  tasks_.erase(it);
  return SaveLocked();
}

base::Status TaskPlan::RemoveTaskByIndex(int64_t index) {
  std::unique_lock lock(mu_);
  // A zero-based position, not an id: with three tasks 0 to 2 are accepted, and an empty plan
  // refuses every index.
  if (index < 0 || index >= static_cast<int64_t>(tasks_.size())) return base::Fail("index out of bounds");
  tasks_.erase(tasks_.begin() + index);
  base::log::Dropped(SaveLocked(), "plan save");  // logged there too
  return {};
}

std::vector<TaskItem> TaskPlan::GetTasks() const {
  std::shared_lock lock(mu_);
  return tasks_;
}

std::optional<TaskItem> TaskPlan::GetTask(const std::string& id) const {
  std::shared_lock lock(mu_);
  for (const auto& t : tasks_) {
    if (t.ID == id) return t;
  }
  return std::nullopt;
}

std::optional<std::vector<TaskItem>> TaskPlan::ListTasks(const std::string& filter) const {
  std::shared_lock lock(mu_);
  // An empty plan with no filter gives an empty list, not nullopt, so callers can tell it from a
  // filter that matched nothing.
  if (filter.empty()) return tasks_;
  std::vector<TaskItem> out;
  for (const auto& t : tasks_) {
    if (t.Status == filter || t.Column == filter) out.push_back(t);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::vector<TaskItem> TaskPlan::GetRunnableTasks() const {
  std::shared_lock lock(mu_);
  // Collected in a pass of its own because a dependency may stand later in the plan than the task
  // that needs it.
  std::set<std::string> done;
  for (const auto& t : tasks_) {
    if (IsDone(t.Status)) done.insert(t.ID);
  }
  std::vector<TaskItem> out;
  for (const auto& t : tasks_) {
    if (t.Status != "pending") continue;
    // True for a task without dependencies. A dependency that failed or is not in the plan is not
    // in the set, so it holds the task back.
    bool ready = std::all_of(t.Dependencies.begin(), t.Dependencies.end(),
                             [&](const std::string& d) { return done.contains(d); });
    if (ready) out.push_back(t);
  }
  // Priorities 1, 3, 1 come out as the second task, then the first, then the third; a plain sort
  // could swap the equal ones.
  std::stable_sort(out.begin(), out.end(), [](const TaskItem& a, const TaskItem& b) { return a.Priority > b.Priority; });
  return out;
}

base::Result<TaskItem> TaskPlan::GetNextTask() const {
  // No lock here, since GetRunnableTasks takes it. The task is not marked, so asking again gives
  // the same answer until the plan changes.
  auto runnable = GetRunnableTasks();
  if (runnable.empty()) return base::Fail("no runnable tasks found");
  return runnable.front();
}

std::string RenderPlanContext(const std::vector<TaskItem>& tasks) {
  if (tasks.empty()) return {};
  std::string out(kHeader);
  for (const auto& t : tasks) {
    // Pending and any unknown status fall through to the empty box.
    std::string_view box = IsDone(t.Status) ? "[x]" : IsFocused(t.Status) ? "[>]" : t.Status == "failed" ? "[!]" : "[ ]";
    std::string desc;
    if (!t.Description.empty()) {
      std::string_view first = t.Description;
      // Keeps one line per task: without a newline find returns npos and substr takes the whole
      // text.
      first = first.substr(0, first.find('\n'));
      desc = " - ";
      if (first.size() > kDescriptionShown) {
        desc += std::string(base::TruncateUTF8(first, kDescriptionCut)) + "...";
      } else {
        desc += first;
      }
    }
    // An active task 2 of priority 2 renders as "[>] 2. Add login - Use sessions (CURRENT FOCUS)
    // [HIGH]".
    out += fmt::format("{} {}. {}{}{}{}\n", box, t.ID, t.Title, desc, IsFocused(t.Status) ? " (CURRENT FOCUS)" : "",
                       t.Priority >= 2 ? " [HIGH]" : "");
  }
  out += std::string(40, '=') + "\n";
  return out;
}

std::string TaskPlan::GenerateContext() const {
  std::shared_lock lock(mu_);
  return RenderPlanContext(tasks_);
}

base::Status TaskPlan::ValidatePlan() const {
  std::shared_lock lock(mu_);
  std::map<std::string, std::vector<std::string>> deps;
  // Plan order is kept apart from the map, which sorts ids as text and would start at "10" before
  // "2". It decides which cycle is reported first.
  std::vector<std::string> order;
  for (const auto& t : tasks_) {
    if (!deps.contains(t.ID)) order.push_back(t.ID);
    deps[t.ID] = t.Dependencies;
  }
  // Runs before the cycle search, so every dependency followed there is a known id.
  for (const auto& t : tasks_) {
    for (const auto& d : t.Dependencies) {
      if (!deps.contains(d)) return base::Fail(fmt::format("task {} depends on non-existent task {}", t.ID, d));
    }
  }
  // kUnvisited has to stay first: marks[...] creates a missing entry with value zero, which must
  // mean not yet visited.
  enum class Mark { kUnvisited, kInProgress, kDone };
  std::map<std::string, Mark> marks;
  // A depth-first walk, held in a std::function so the lambda can call itself. Recursion goes as
  // deep as the longest dependency chain.
  std::function<base::Status(const std::string&)> visit = [&](const std::string& id) -> base::Status {
    marks[id] = Mark::kInProgress;
    for (const auto& d : deps[id]) {
      Mark m = marks[d];
      // In progress means the id is on the current path. If 1 needs 2 and 2 needs 1, visiting 2
      // from 1 reports "cycle detected: 2 -> 1". An id marked done, such as one shared by two
      // tasks, is no cycle.
      if (m == Mark::kInProgress) return base::Fail(fmt::format("cycle detected: {} -> {}", id, d));
      if (m == Mark::kUnvisited) {
        if (auto st = visit(d); !st) return st;
      }
    }
    marks[id] = Mark::kDone;
    return {};
  };
  // Every id is tried as a start, because one walk reaches only the tasks its start depends on.
  for (const auto& id : order) {
    if (marks[id] != Mark::kUnvisited) continue;
    if (auto st = visit(id); !st) return st;
  }
  return {};
}

}  // namespace quorvane::agent::plan
