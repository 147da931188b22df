/*
 * Compares two snapshots of a checklist and works out what a client should draw, then maps items
 * and views to and from JSON. Items are matched by position, not by identity: entry i of the new
 * list is held against entry i of the old one. Both lists are normalised before anything is
 * compared, so spelling variants of a status or stray blanks never count as a change. Wherever a
 * window could not be matched to the old list or would hide nothing, the whole list goes out
 * instead.
 */
#include "protocol/todo.hpp"

#include <algorithm>

#include "base/json_strict.hpp"
#include "base/text.hpp"

namespace quorvane::protocol {

namespace json = base::json;

TodoStatus NormalizeTodoStatus(std::string_view status) {
  const std::string s = base::ToLower(base::TrimSpace(status));
  if (s == "done" || s == "completed") return TodoStatus(kTodoCompleted);
  if (s == "current" || s == "running" || s == "in-progress" || s == "in_progress") return TodoStatus(kTodoCurrent);
  if (s == "skipped" || s == "canceled" || s == "cancelled") return TodoStatus(kTodoCancelled);
  return TodoStatus(kTodoPending);
}

namespace {

std::string NormalizePriority(std::string_view p) {
  std::string s = base::ToLower(base::TrimSpace(p));
  if (s == "low" || s == "medium" || s == "high") return s;
  return "";
}

bool IsTerminal(const Todo& t) {
  const TodoStatus s = NormalizeTodoStatus(t.Status);
  return s == kTodoCompleted || s == kTodoCancelled;
}

// The Changed flag is left out on purpose of the comparison's result: a flag carried over from an
// earlier view does not make an item differ.
bool sameTodo(const Todo& a, const Todo& b) {
  return base::TrimSpace(a.Text) == base::TrimSpace(b.Text) &&
         NormalizeTodoStatus(a.Status) == NormalizeTodoStatus(b.Status) &&
         base::EqualFold(base::TrimSpace(a.Priority), base::TrimSpace(b.Priority));
}

// Only for lists of equal length: an item's text differs at some position.
bool structurallyChanged(const std::vector<Todo>& prev, const std::vector<Todo>& cur) {
  for (size_t i = 0; i < cur.size() && i < prev.size(); ++i) {
    if (base::TrimSpace(prev[i].Text) != base::TrimSpace(cur[i].Text)) return true;
  }
  return false;
}

// An empty list counts as all terminal.
bool terminalTodos(const std::vector<Todo>& todos) { return std::all_of(todos.begin(), todos.end(), IsTerminal); }

}  // namespace

std::vector<Todo> NormalizeTodoList(std::vector<Todo> todos) {
  for (auto& t : todos) {
    t.Text = std::string(base::TrimSpace(t.Text));
    t.Status = NormalizeTodoStatus(t.Status);
    t.Priority = NormalizePriority(t.Priority);
  }
  return todos;
}

// With ten items of which only index 4 changed status, lo and hi are both 4, the window is 3 to 5,
// HiddenBefore is 3 and HiddenAfter is 9 - 5 = 4.
TodoView CalculateTodoView(std::vector<Todo> previous, std::vector<Todo> current) {
  previous = NormalizeTodoList(std::move(previous));
  current = NormalizeTodoList(std::move(current));
  if (current.empty()) return TodoView{.Mode = "full"};

  std::vector<bool> changed(current.size(), false);
  int64_t k = 0;
  // lo starts past the end and hi at 0, so the first change sets both; when nothing changes, k ==
  // 0 returns before either is used.
  size_t lo = current.size(), hi = 0;
  for (size_t i = 0; i < current.size(); ++i) {
    if (i >= previous.size() || !sameTodo(previous[i], current[i])) {
      changed[i] = true;
      ++k;
      lo = std::min(lo, i);
      hi = std::max(hi, i);
    }
  }

  auto full = [&] { return TodoView{.Mode = "full", .Todos = current, .Changed = k}; };
  // The size test must stay ahead of structurallyChanged, which compares only the positions both
  // lists have.
  if (previous.empty() || previous.size() != current.size() || structurallyChanged(previous, current) ||
      terminalTodos(current) || k == 0) {
    return full();
  }

  const size_t last = current.size() - 1;
  // The index is unsigned, so lo - 1 at lo == 0 would wrap round to a huge value.
  const size_t start = lo == 0 ? 0 : lo - 1;
  const size_t end = std::min(last, hi + 1);
  // In a list of three with the middle item changed, the window 0 to 2 already covers everything.
  if (start == 0 && end == last) return full();

  TodoView view{.Mode = "compact"};
  for (size_t i = start; i <= end; ++i) {
    Todo t = current[i];
    t.Changed = changed[i];
    view.Todos.push_back(std::move(t));
  }
  view.HiddenBefore = static_cast<int64_t>(start);
  view.HiddenAfter = static_cast<int64_t>(last - end);
  view.Changed = k;
  return view;
}

// --- JSON -------------------------------------------------------------------------

QV_JSON_RECORD(Todo, [](auto& f, auto& v) {
  f.Always("text", v.Text);
  f.Always("status", v.Status);
  f.IfSet("priority", v.Priority);
  f.IfSet("changed", v.Changed);
})

QV_JSON_RECORD(TodoView, [](auto& f, auto& v) {
  f.Always("mode", v.Mode);
  f.OrNull("todos", v.Todos);
  f.IfSet("hidden_before", v.HiddenBefore);
  f.IfSet("hidden_after", v.HiddenAfter);
  f.IfSet("changed", v.Changed);
})

}  // namespace quorvane::protocol
