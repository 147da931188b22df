/*
 * Keeps the running card of one run and turns each report into a complete snapshot of it. Report
 * first folds its arguments into the accumulated state, then fills the record from that state, so
 * the newest record carries the whole step and file lists. The helpers at the top classify a
 * report partly by the wording of its status, so rewording a status elsewhere can change the event
 * or the steps. The state is plain fields without a lock, so calls on one reporter must not
 * overlap.
 */
#include "agent/progress.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "agent/session/lifecycle.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace quorvane::agent {

namespace {

// The first match wins, so the order matters: "Running tool grep failed" gives "error", not
// "tool", and a kCompleted result outranks an error word in the status. A positive tool_delta
// counts only when the text decided nothing.
std::string DeriveEvent(std::string_view status, ProgressResult result, int64_t tool_delta) {
  std::string s = base::ToLower(base::TrimSpace(status));
  if (result == ProgressResult::kCompleted) return "completed";
  if (result == ProgressResult::kError || base::Contains(s, "error") || base::Contains(s, "failed")) return "error";
  if (base::Contains(s, "waiting for approval") || base::Contains(s, "approval received")) return "approval";
  if (base::StartsWith(s, "running tool ")) return "tool";
  if (tool_delta > 0) return "tool_result";
  return "phase";
}

// Steps are the run's own phases. Tool calls, approvals and endings are kept out by event, and by
// status prefix as well, because "Read file a.cpp" can arrive with the event "phase".
bool IsStepStatus(std::string_view status, std::string_view event) {
  if (status.empty()) return false;
  for (std::string_view e : {"tool", "error", "approval", "completed", "tool_result"}) {
    if (event == e) return false;
  }
  std::string s = base::ToLower(base::TrimSpace(status));
  for (std::string_view p : {"read file ", "list directory ", "write to file ", "edit file ", "edited ",
                             "run command:", "search for ", "semantic search:", "search web:",
                             "waiting for approval", "approval received"}) {
    if (base::StartsWith(s, p)) return false;
  }
  return true;
}

std::string ModeForSlug(std::string_view slug) {
  if (slug == "test") return "verification";
  if (slug == "architect") return "planning";
  return "execution";
}

}  // namespace

std::string_view ProgressResultText(ProgressResult result) {
  switch (result) {
    case ProgressResult::kNone:
      return "";
    case ProgressResult::kRunning:
      return "RUNNING";
    case ProgressResult::kCompleted:
      return "COMPLETED";
    case ProgressResult::kError:
      return "ERROR";
    case ProgressResult::kBudgetExceeded:
      return "budget_exceeded";
    case ProgressResult::kStopped:
      return "stopped";
  }
  return "";
}

protocol::TaskProgress ProgressReporter::Report(std::string_view event, std::string_view status,
                                                const ProgressDetail& detail) {
  auto& st = state_;
  ++st.sequence;
  st.tool_count += detail.tool_delta;
  st.token_count += detail.token_delta;
  // An event given by the caller is taken as it is, whatever the status or result says.
  std::string ev = event.empty() ? DeriveEvent(status, detail.result, detail.tool_delta) : std::string(event);
  for (const auto& f : detail.files) st.files.insert(f);
  // Only a repeat of the latest step is dropped: A, A, B, A is kept as A, B, A.
  if (IsStepStatus(status, ev) && (st.steps.empty() || st.steps.back() != status)) st.steps.emplace_back(status);
  // Once a file is recorded, the count replaces phase texts for the rest of the run. The set
  // ignores repeats, so a.cpp, b.cpp, a.cpp reads "Edited 2 file(s)".
  if (!st.files.empty()) {
    st.summary = fmt::format("Edited {} file(s)", st.files.size());
  } else if (ev == "phase" && !status.empty()) {
    st.summary = std::string(status);
  } else if (st.summary.empty()) {
    st.summary = "Working";
  }
  st.mode = ModeForSlug(in_.active_mode_slug ? in_.active_mode_slug() : std::string("code"));
  const bool ends = detail.result != ProgressResult::kNone && detail.result != ProgressResult::kRunning;
  // The result alone can end the card: kStopped with the status "Halted" derives the event "phase"
  // and is still terminal.
  bool terminal = ends || ev == "completed" || ev == "error" || ev == "stopped";

  protocol::TaskProgress p;
  p.SessionID = in_.session_id;
  p.RunID = in_.run_id;
  p.TurnID = in_.run_id;
  p.Sequence = st.sequence;
  p.SegmentID = fmt::format("{}-progress-{}", in_.run_id, st.sequence);
  p.Event = ev;
  p.TaskName = st.task_name;
  p.Status = std::string(status);
  p.Summary = st.summary;
  // A client hears of an output as much as the tool's card shows, never a whole file.
  p.Result = detail.result != ProgressResult::kNone ? std::string(ProgressResultText(detail.result))
                                                    : session::CutRunes(detail.output, kProgressOutputMax);
  p.Mode = st.mode;
  p.Steps = st.steps;
  p.Files.assign(st.files.begin(), st.files.end());
  if (in_.session_todos) p.Todos = in_.session_todos();
  p.TodoView = st.todo_view;
  // The stored source is used only while the session has no to-do items.
  p.ChecklistSource = p.Todos.empty() ? st.checklist_source : "todo";
  if (terminal) {
    st.finished = true;
    p.CompletedAt = base::UnixMilli();
  }
  // Waiting for approval makes the card inactive without finishing it, so CompletedAt is not set
  // here.
  p.IsActive = !terminal && !base::Contains(base::ToLower(status), "waiting for approval");
  p.ToolCount = st.tool_count;
  p.TokenCount = st.token_count;

  // With the error_code overload, an unreadable working folder skips the debug file instead of
  // throwing out of the report.
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec)
    base::log::Dropped(PersistTaskProgressDebugFile(cwd.string(), status, st.summary, st.steps),
                       "task progress debug file");
  if (in_.emit) in_.emit(p);
  return p;
}

std::string TaskProgressStatusFromTodos(std::vector<protocol::Todo> todos) {
  todos = protocol::NormalizeTodoList(std::move(todos));
  // Must come before the all_of below, which is true for an empty list and would call it
  // completed.
  if (todos.empty()) return "";
  auto has_text = [](const protocol::Todo& t) { return !base::TrimSpace(t.Text).empty(); };
  for (const auto& t : todos) {
    if (t.Status == protocol::kTodoCurrent && has_text(t)) return t.Text;
  }
  if (std::ranges::all_of(todos, [](const protocol::Todo& t) { return t.Status == protocol::kTodoCompleted; })) {
    return "Task checklist completed";
  }
  for (const auto& t : todos) {
    if (has_text(t)) return t.Text;
  }
  return "Updated task checklist";
}

bool TaskProgressDebugFileEnabled() {
  std::string v = base::ToLower(base::TrimSpace(platform::env::Get("QUORVANE_TASK_PROGRESS_DEBUG_FILE")));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

base::Status PersistTaskProgressDebugFile(const std::string& folder, std::string_view status,
                                          std::string_view summary, const std::vector<std::string>& steps) {
  // The variable is read on each call, so without it a report costs no file write.
  if (!TaskProgressDebugFileEnabled()) return {};
  std::string text = fmt::format("# Task Progress\n\n**Status**: {}\n**Summary**: {}\n\n## Progress Log\n", status, summary);
  for (size_t i = 0; i < steps.size(); ++i) text += fmt::format("{}. {}\n", i + 1, steps[i]);
  return platform::WriteFileAtomic(std::filesystem::path(folder) / "task_progress_current.md", text, 0644);
}

}  // namespace quorvane::agent
