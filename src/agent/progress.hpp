// The progress card of a run: the turn loop calls the reporter with an event (may be
// empty), a status and the details (files, tool and token deltas, a result); the
// reporter derives the rest (event, steps, summary, mode, terminal flag) from what the
// run reported before and hands a TaskProgress record to the run's callback.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "protocol/events.hpp"
#include "protocol/todo.hpp"

namespace quorvane::agent {

struct ProgressState {
  int64_t sequence = 0;
  int64_t tool_count = 0;
  int64_t token_count = 0;
  std::string task_name;
  std::string summary;
  std::vector<std::string> steps;
  std::set<std::string> files;
  std::string mode;
  std::string checklist_source;
  std::optional<protocol::TodoView> todo_view;
  bool finished = false;
};

// How a report ends the card: not at all, or one of the results, whose text the record
// carries ("RUNNING", "COMPLETED", "ERROR", "budget_exceeded", "stopped"). All but
// kRunning end the run's card.
enum class ProgressResult { kNone, kRunning, kCompleted, kError, kBudgetExceeded, kStopped };
std::string_view ProgressResultText(ProgressResult result);

struct ProgressDetail {
  std::vector<std::string> files;
  int64_t tool_delta = 0;
  int64_t token_delta = 0;
  ProgressResult result = ProgressResult::kNone;
  // A call's output or a note, kept as the record's result when `result` is kNone: its
  // first kProgressOutputMax code points, as the tool's card shows it (the whole output
  // stays in the session's history).
  std::string_view output;
};

inline constexpr size_t kProgressOutputMax = 1000;

struct ProgressInputs {
  std::string session_id;
  std::string run_id;
  std::function<std::string()> active_mode_slug;                  // empty: "code"
  std::function<std::vector<protocol::Todo>()> session_todos;     // empty: none
  std::function<void(const protocol::TaskProgress&)> emit;
};

class ProgressReporter {
 public:
  explicit ProgressReporter(ProgressInputs in) : in_(std::move(in)) {}

  protocol::TaskProgress Report(std::string_view event, std::string_view status, const ProgressDetail& detail = {});

  ProgressState& State() { return state_; }
  const ProgressState& State() const { return state_; }

 private:
  ProgressInputs in_;
  ProgressState state_;
};

// The status a to-do list gives a progress card: the first current item with text, else
// "Task checklist completed" when every item is completed, else the first item with
// text; "" for an empty list and "Updated task checklist" when no item has text.
std::string TaskProgressStatusFromTodos(std::vector<protocol::Todo> todos);

// True when QUORVANE_TASK_PROGRESS_DEBUG_FILE is "1", "on", "yes" or "true".
bool TaskProgressDebugFileEnabled();
// Mirrors the card into <folder>/task_progress_current.md when the debug file is on.
[[nodiscard]] base::Status PersistTaskProgressDebugFile(const std::string& folder, std::string_view status,
                                                        std::string_view summary,
                                                        const std::vector<std::string>& steps);

}  // namespace quorvane::agent
