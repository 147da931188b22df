/*
 * Lets a model work on the task plan through named tools, and applies plan updates that arrive as
 * a separate argument object. A tool call decodes its JSON arguments where it uses them, looks up
 * the plan for the session in the call's context, runs the plan's own methods and answers with a
 * short text. The tools keep no plan between calls, so one set can serve several sessions.
 * Creating and completing a task also emit an event, after the plan has accepted the change.
 * Locking and saving are left to TaskPlan.
 */
#include "agent/plan/task_tools.hpp"

#include <fmt/format.h>

#include <functional>
#include <optional>

#include "agent/session/emitter.hpp"
#include "base/json.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "protocol/context_values.hpp"
#include "tools/categories.hpp"

namespace quorvane::agent::plan {

namespace {

using base::Json;

// In bytes: an output of exactly 500 is passed on as it is, one of 501 is summarized.
constexpr size_t kSummarizeAbove = 500;
constexpr std::string_view kSummaryInstruction =
    "Summarize the technical output of the completed task into 2-3 concise sentences for a Telegram notification. "
    "Focus on what was achieved.";
// Returned as a normal answer, so the model gets a hint on how to go on instead of a failed call.
constexpr std::string_view kNoRunnable =
    "No runnable tasks found in the plan. Consider creating one or updating dependencies.";

// The arguments as a JSON object read by `read`; "invalid arguments: ..." otherwise.
base::Status Decode(const base::RawJson& args, const std::function<void(base::json::Reader&, const Json&)>& read) {
  auto parsed = base::json::Parse(args.text);
  if (!parsed) return base::Fail(base::Error::Wrap("invalid arguments", parsed.error()));
  base::json::Reader r;
  // Checked before the callback runs, so the callbacks can read fields without testing the JSON
  // type themselves.
  if (!r.ExpectObject(*parsed)) return base::Fail(base::Error::Wrap("invalid arguments", r.status().error()));
  read(r, *parsed);
  // The callback returns nothing, so a field of the wrong type shows up only here. Whatever it has
  // filled in by then must not be used when this fails, which is why callers return at once.
  if (!r.ok()) return base::Fail(base::Error::Wrap("invalid arguments", r.status().error()));
  return {};
}

// One tool: its fixed definition and the plan of the call's session.
class TaskTool : public tools::DynamicTool {
 public:
  TaskTool(std::string_view name, const TaskToolDeps& deps) : name_(name), deps_(deps) {}

  // The lookup result is dereferenced unchecked, so a new tool's name must have an entry among the
  // task tool definitions before this is called.
  tools::ToolDefinition Definition() const override { return *tools::FindTaskToolDefinition(name_); }

 protected:
  // Looked up on each call, because the session is known only from the context.
  base::Result<std::shared_ptr<TaskPlan>> PlanOf(const base::Context& ctx) const {
    return deps_.plans->ForRun(protocol::SessionIDFrom(ctx));
  }
  void Emit(session::EventType type, Json payload) const {
    // Events are optional: without an emitter the payload is dropped and the tool works as usual.
    if (deps_.events) deps_.events->Emit(session::MakeEvent(type, "", std::move(payload)));
  }

  std::string name_;
  TaskToolDeps deps_;
};

// Decodes straight into NewTask; the id, status and column are chosen by the plan, not by the
// arguments.
class CreateTaskTool : public TaskTool {
 public:
  explicit CreateTaskTool(const TaskToolDeps& d) : TaskTool("create_task", d) {}
  base::Result<std::string> Execute(const base::Context& ctx, const base::RawJson& args) override {
    NewTask t;
    if (auto st = Decode(args, [&](base::json::Reader& r, const Json& j) {
          r.Field(j, "title", t.Title);
          r.Field(j, "description", t.Description);
          r.Field(j, "priority", t.Priority);
          r.Field(j, "dependencies", t.Dependencies);
          r.Field(j, "preconditions", t.Preconditions);
          r.Field(j, "expected_outcome", t.ExpectedOutcome);
        });
        !st) {
      return base::Fail(st.error());
    }
    auto plan = PlanOf(ctx);
    if (!plan) return base::Fail(plan.error());
    auto id = (*plan)->CreateTask(t);
    if (!id) return base::Fail(id.error());
    // Sent only once the plan has saved the task. At this moment its status is still "pending".
    Emit(session::EventType::kTaskStarted, Json{{"id", *id}, {"title", t.Title}});
    return fmt::format("✅ Task created with ID: {}", *id);
  }
};

// Takes no arguments and changes nothing: the recommended task stays pending until another call
// moves it.
class NextTaskTool : public TaskTool {
 public:
  explicit NextTaskTool(const TaskToolDeps& d) : TaskTool("next_task", d) {}
  base::Result<std::string> Execute(const base::Context& ctx, const base::RawJson&) override {
    auto plan = PlanOf(ctx);
    if (!plan) return base::Fail(plan.error());
    auto next = (*plan)->GetNextTask();
    // GetNextTask fails for one reason only, an empty runnable list, so its error can be replaced
    // by the fixed hint.
    if (!next) return std::string(kNoRunnable);
    return "Next recommended task:\n" + base::json::Dump(ToJson(*next), 2);
  }
};

class CompleteTaskTool : public TaskTool {
 public:
  explicit CompleteTaskTool(const TaskToolDeps& d) : TaskTool("complete_task", d) {}
  base::Result<std::string> Execute(const base::Context& ctx, const base::RawJson& args) override {
    std::string id, output;
    if (auto st = Decode(args, [&](base::json::Reader& r, const Json& j) {
          r.Field(j, "task_id", id);
          r.Field(j, "output", output);
        });
        !st) {
      return base::Fail(st.error());
    }
    auto plan = PlanOf(ctx);
    if (!plan) return base::Fail(plan.error());
    std::string title;
    // The title is wanted only for the event. An unknown id leaves it empty here, and CompleteTask
    // on the next line reports the error.
    if (auto t = (*plan)->GetTask(id)) title = t->Title;
    if (auto st = (*plan)->CompleteTask(id, output); !st) return base::Fail(st.error());
    // The plan already holds the full output; only the event carries the shortened text.
    // CompleteTask has released the plan's lock by now, so a slow chat request does not hold up
    // other users of the plan.
    Emit(session::EventType::kTaskFinished, Json{{"id", id}, {"title", title}, {"summary", Summary(ctx, output)}});
    return fmt::format("✅ Task {} marked as complete.", id);
  }

 private:
  std::string Summary(const base::Context& ctx, const std::string& output) const {
    // Without a provider the output goes out whole, whatever its length.
    if (output.size() <= kSummarizeAbove || !deps_.provider) return output;
    provider::ChatRequest req;
    req.Model = deps_.model;
    req.Messages.push_back({.Role = "system", .Content = std::string(kSummaryInstruction)});
    req.Messages.push_back({.Role = "user", .Content = output});
    auto r = deps_.provider->Chat(ctx, req);
    if (!r) {
      base::log::Printf("Warning: Failed to summarize task output: {}", r.error().message());
      // The task is already stored as done, so a failed summary falls back to the full text
      // instead of failing the call.
      return output;
    }
    return r->Content;
  }
};

// Lenient where the other tools are strict: arguments that cannot be read do not fail the call.
class ListTasksTool : public TaskTool {
 public:
  explicit ListTasksTool(const TaskToolDeps& d) : TaskTool("list_tasks", d) {}
  base::Result<std::string> Execute(const base::Context& ctx, const base::RawJson& args) override {
    std::string filter;
    // A filter that does not decode lists every task.
    if (auto parsed = base::json::Parse(args.text); parsed && parsed->is_object()) {
      base::json::Reader r;
      r.Field(*parsed, "filter", filter);
      if (!r.ok()) filter.clear();
    }
    auto plan = PlanOf(ctx);
    if (!plan) return base::Fail(plan.error());
    auto tasks = (*plan)->ListTasks(filter);
    // "null" means the filter matched nothing, while an empty plan listed without a filter prints
    // "[]".
    std::string list = tasks ? base::json::Dump(ToJson(*tasks), 2) : "null";
    return fmt::format("Current tasks (Filter: {}):\n{}", filter, list);
  }
};

// The new subtask starts as pending; its id is formed by the plan and is not part of the answer.
class AddSubtaskTool : public TaskTool {
 public:
  explicit AddSubtaskTool(const TaskToolDeps& d) : TaskTool("add_subtask", d) {}
  base::Result<std::string> Execute(const base::Context& ctx, const base::RawJson& args) override {
    std::string id, title;
    if (auto st = Decode(args, [&](base::json::Reader& r, const Json& j) {
          r.Field(j, "task_id", id);
          r.Field(j, "title", title);
        });
        !st) {
      return base::Fail(st.error());
    }
    auto plan = PlanOf(ctx);
    if (!plan) return base::Fail(plan.error());
    if (auto st = (*plan)->AddSubtask(id, title); !st) return base::Fail(st.error());
    return fmt::format("✅ Subtask '{}' added to parent task {}.", title, id);
  }
};

// Uses DeleteTask and not RemoveTask, so the ids the model has already seen keep their meaning.
class DeleteTaskTool : public TaskTool {
 public:
  explicit DeleteTaskTool(const TaskToolDeps& d) : TaskTool("delete_task", d) {}
  base::Result<std::string> Execute(const base::Context& ctx, const base::RawJson& args) override {
    std::string id;
    if (auto st = Decode(args, [&](base::json::Reader& r, const Json& j) { r.Field(j, "task_id", id); }); !st) {
      return base::Fail(st.error());
    }
    auto plan = PlanOf(ctx);
    if (!plan) return base::Fail(plan.error());
    if (auto st = (*plan)->DeleteTask(id); !st) return base::Fail(st.error());
    return fmt::format("✅ Task {} deleted.", id);
  }
};

// Offers a partial update on top of TaskPlan::UpdateTask, which overwrites all its fields:
// whatever the arguments leave out is filled in from the current task.
class UpdateTaskTool : public TaskTool {
 public:
  explicit UpdateTaskTool(const TaskToolDeps& d) : TaskTool("update_task", d) {}
  base::Result<std::string> Execute(const base::Context& ctx, const base::RawJson& args) override {
    std::string id, title, description, outcome;
    // Optional because 0 is a real priority and an empty list a real value; the text fields use
    // the empty string for "not given" instead.
    std::optional<int64_t> priority;
    std::optional<std::vector<std::string>> preconditions;
    if (auto st = Decode(args, [&](base::json::Reader& r, const Json& j) {
          r.Field(j, "task_id", id);
          r.Field(j, "title", title);
          r.Field(j, "description", description);
          r.Field(j, "expected_outcome", outcome);
          // Absent (missing or null) stays apart from 0 and from an empty list.
          if (base::json::Reader::Member(j, "priority")) {
            int64_t p = 0;
            r.Field(j, "priority", p);
            priority = p;
          }
          if (base::json::Reader::Member(j, "preconditions")) {
            std::vector<std::string> pre;
            r.Field(j, "preconditions", pre);
            preconditions = std::move(pre);
          }
        });
        !st) {
      return base::Fail(st.error());
    }
    auto plan = PlanOf(ctx);
    if (!plan) return base::Fail(plan.error());
    // A copy, read before the update to supply the fields that were not given.
    auto current = (*plan)->GetTask(id);
    if (!current) return base::Fail(fmt::format("task {} not found", id));
    // With only task_id and priority 0 given, the priority becomes 0 and the rest stays. An empty
    // title keeps the old title, whereas an empty preconditions list clears the old one.
    TaskUpdate u{.Title = title.empty() ? current->Title : title,
                 .Description = description.empty() ? current->Description : description,
                 .Priority = priority.value_or(current->Priority),
                 .Preconditions = preconditions.value_or(current->Preconditions),
                 .ExpectedOutcome = outcome.empty() ? current->ExpectedOutcome : outcome};
    if (auto st = (*plan)->UpdateTask(id, u); !st) return base::Fail(st.error());
    return fmt::format("✅ Task {} updated.", id);
  }
};

}  // namespace

// Each tool gets its own copy of deps, and all of them reach their plans through the same plan
// manager.
std::vector<std::shared_ptr<tools::DynamicTool>> NewTaskTools(const TaskToolDeps& deps) {
  return {std::make_shared<CreateTaskTool>(deps), std::make_shared<NextTaskTool>(deps),
          std::make_shared<CompleteTaskTool>(deps), std::make_shared<ListTasksTool>(deps),
          std::make_shared<AddSubtaskTool>(deps),   std::make_shared<DeleteTaskTool>(deps),
          std::make_shared<UpdateTaskTool>(deps)};
}

base::Result<PlanUpdate> DecodePlanUpdate(const base::RawJson& args) {
  auto parsed = base::json::Parse(args.text);
  if (!parsed) return base::Fail(base::Error::Wrap("failed to decode update_plan arguments", parsed.error()));
  // Tested by hand rather than through the reader, which gives this case a fixed message under the
  // same prefix as the other failures.
  if (!parsed->is_object()) {
    return base::Fail("failed to decode update_plan arguments: arguments are not a JSON object");
  }
  base::json::Reader r;
  PlanUpdate u;
  r.Field(*parsed, "task_id", u.task_id);
  r.Field(*parsed, "status", u.status);
  r.Field(*parsed, "dependencies", u.dependencies);
  if (!r.ok()) return base::Fail(base::Error::Wrap("failed to decode update_plan arguments", r.status().error()));
  return u;
}

// Returns text in every case, failures included, so the caller has no error to handle. The status
// and the dependencies are two separate changes, each saved on its own, and a failure of the first
// does not stop the second.
std::string ApplyPlanUpdate(PlanManager& plans, const std::string& session_id, const PlanUpdate& update) {
  auto plan = plans.ForRun(session_id);
  if (!plan) return fmt::format("Failed to update plan status: {}", plan.error().message());
  std::string out;
  if (auto st = (*plan)->UpdateTaskStatus(update.task_id, update.status); st) {
    out = fmt::format("Updated task {} -> {}.", update.task_id, update.status);
  } else {
    out = fmt::format("Failed to update plan status: {}", st.error().message());
  }
  // An empty list means the dependencies are left as they are, not cleared.
  if (!update.dependencies.empty()) {
    if (auto st = (*plan)->UpdateTaskDependencies(update.task_id, update.dependencies); st) {
      // Appended to the status part, giving for example "Updated task 3 -> done. Set dependencies:
      // [1 2]."
      out += fmt::format(" Set dependencies: [{}].", base::Join(update.dependencies, " "));
    } else {
      out += fmt::format(" (Failed to set deps: {})", st.error().message());
    }
  }
  return out;
}

}  // namespace quorvane::agent::plan
