// The texts of a plan hand-over: the summary the model is asked for (what a planning
// session found, the files that matter, the approach, the risks), the prompt that asks
// for it, the summary built without the model, and the first message of the new
// implementation session. Planning::ImplementPlan (planning.hpp) puts them together.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/plan/task_plan.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "protocol/records.hpp"
#include "protocol/todo.hpp"

namespace quorvane::agent {

struct HandoverSummary {
  std::vector<std::string> Discoveries;     // "discoveries"
  std::vector<std::string> RelevantFiles;   // "relevant_files"
  std::string Implementation;               // "implementation"
  std::vector<std::string> Risks;           // "risks", omitted when empty
  std::vector<protocol::Todo> MigratedTodos;  // "migrated_todos": always the carry-over list
  bool operator==(const HandoverSummary&) const = default;
};

base::Json ToJson(const HandoverSummary& s);

inline constexpr std::string_view kFallbackImplementation = "Continue with pending tasks from the planning phase.";

// "=== PLANNING SESSION TRANSCRIPT ===\n\n" and "**<Role>**: <content>\n\n" per message
// that is neither system nor tool and has content, each cut to 2000 bytes (on a
// character boundary) plus "... (truncated)"; empty when no message qualifies.
std::string HandoverTranscript(const std::vector<protocol::Message>& messages);
// "(no tasks)", or "<box> <id>: <title>\n" per task.
std::string FormatPlanTasks(const std::vector<plan::TaskItem>& tasks);
// "(no todos)", or "<box> <text>\n" per to-do.
std::string FormatTodos(const std::vector<protocol::Todo>& todos);
// The to-dos a hand-over carries: every to-do that is not completed, then one pending
// to-do per pending or active task.
std::vector<protocol::Todo> CarryOverTodos(const std::vector<protocol::Todo>& todos,
                                           const std::vector<plan::TaskItem>& tasks);
// The request to the model.
std::string HandoverPrompt(const std::string& transcript, const std::vector<plan::TaskItem>& tasks,
                           const std::vector<protocol::Todo>& todos);
// The model's reply, fences stripped, as a summary (its migrated_todos not read).
[[nodiscard]] base::Result<HandoverSummary> ParseHandoverReply(std::string_view reply);
// The summary without the model: the done tasks, the files the session read.
HandoverSummary FallbackHandover(const std::vector<std::string>& read_files, const std::vector<plan::TaskItem>& tasks,
                                 const std::vector<protocol::Todo>& todos);
// The first message of the implementation session.
std::string HandoverText(const HandoverSummary& s);

}  // namespace quorvane::agent
