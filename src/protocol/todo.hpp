// The session's to-do checklist: status and priority normalisation, and the compact
// view that shows only the neighbourhood of what changed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"

namespace quorvane::protocol {

// A to-do item's status after normalisation: "pending", "current", "completed" or
// "cancelled".
using TodoStatus = std::string;
inline constexpr std::string_view kTodoPending = "pending";
inline constexpr std::string_view kTodoCurrent = "current";
inline constexpr std::string_view kTodoCompleted = "completed";
inline constexpr std::string_view kTodoCancelled = "cancelled";

struct Todo {
  std::string Text;      // "text"
  TodoStatus Status;     // "status"
  std::string Priority;  // "priority", omitted when empty ("low", "medium", "high")
  bool Changed = false;  // "changed", omitted when false: one of the changed items
  bool operator==(const Todo&) const = default;
};

struct TodoView {
  std::string Mode;          // "mode": "full" or "compact"
  std::vector<Todo> Todos;   // "todos": the items shown; null when there are none
  int64_t HiddenBefore = 0;  // "hidden_before", omitted when zero
  int64_t HiddenAfter = 0;   // "hidden_after", omitted when zero
  int64_t Changed = 0;       // "changed", omitted when zero: changed items in the list
  bool operator==(const TodoView&) const = default;
};

// Trimmed and lower-cased, then: "done"/"completed" -> "completed";
// "current"/"running"/"in-progress"/"in_progress" -> "current";
// "skipped"/"canceled"/"cancelled" -> "cancelled"; anything else -> "pending".
TodoStatus NormalizeTodoStatus(std::string_view status);

// Same length and order; texts trimmed, statuses normalised, priorities trimmed and
// lower-cased and kept only when "low", "medium" or "high"; changed flags kept.
std::vector<Todo> NormalizeTodoList(std::vector<Todo> todos);

// What a client shows of `current` after `previous`: the whole list, or when only a
// few items changed status or priority, the window from one before the first change to
// one after the last with counts of the hidden items.
TodoView CalculateTodoView(std::vector<Todo> previous, std::vector<Todo> current);

base::Json ToJson(const Todo& v);
base::Json ToJson(const TodoView& v);
void Read(base::json::Reader& r, const base::Json& j, Todo& v);
void Read(base::json::Reader& r, const base::Json& j, TodoView& v);

}  // namespace quorvane::protocol
