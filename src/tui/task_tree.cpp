// Task trees from progress records, their rows, the plan editor and the task board.
#include "tui/task_tree.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "tui/lines.hpp"
#include "tui/model.hpp"
#include "tui/style.hpp"

namespace quorvane::tui {

namespace {

// Shared by the tool rows and the "Working..." row, so their spinners look alike.
kit::CellStyle SpinnerLook(const kit::Spinner& spinner) {
  return spinner.Look().Under(style::Styles().ToolNameStyle.Look());
}

// Builds one row: prefix, branch, mark, an optional agent badge and the name. The block form
// differs in two ways: its done mark is "■", and the name of an ended tool keeps the normal text
// style instead of turning muted.
kit::Block ToolRow(const TaskNode& node, std::string_view prefix, std::string_view branch, const kit::Spinner& spinner,
                   bool block_form) {
  const auto& S = style::Styles();
  const auto& P = style::Colors();
  std::string mark;
  kit::CellStyle mark_look;
  const kit::Style* name_style = &S.UserStyle;
  if (node.Status == "done") {
    mark = block_form ? "■" : "✓";
    mark_look = kit::CellStyle{.fg = P.ColorPositive};
    if (!block_form) name_style = &S.MutedStyle;
  } else if (node.Status == "failed") {
    mark = "x";
    mark_look = S.ErrorStyle.Look();
    if (!block_form) name_style = &S.MutedStyle;
  } else {
    // Any status but "done" and "failed", an empty one included, counts as still running.
    mark = spinner.Frame();
    mark_look = SpinnerLook(spinner);
  }
  Lines out;
  out.Add(prefix, S.MutedStyle).Add(branch, S.MutedStyle).Add(mark, mark_look).Add(" ");
  if (!node.AgentName.empty()) {
    // An agent that brings no colour of its own gets the theme's accent.
    kit::Color bg = node.AgentColor.empty() ? P.ColorAccent : kit::Color::Parse(node.AgentColor);
    out.Add(" " + node.AgentName + " ", kit::CellStyle{.fg = kit::Color::Parse("#FFFFFF"), .bg = bg, .attrs = kit::kBold});
    out.Add(" ");
  }
  out.Add(node.Name, *name_style).Add("\n");
  return out.Take();
}

}  // namespace

kit::Block RenderChecklist(const std::vector<protocol::Todo>& todos, std::string_view prefix) {
  const auto& S = style::Styles();
  Lines out;
  for (const auto& t : todos) {
    // Normalised first, since the comparisons below know only the protocol's own constants. A
    // status that matches none of them gets the empty box.
    const std::string status = protocol::NormalizeTodoStatus(t.Status);
    const bool done = status == protocol::kTodoCompleted;
    const bool current = status == protocol::kTodoCurrent;
    const char* box = done ? "[x] " : current ? "[>] " : status == protocol::kTodoCancelled ? "[-] " : "[ ] ";
    out.Add(prefix, S.MutedStyle)
        .Add(box, done ? S.SuccessStyle : current ? S.PlanAccentStyle : S.MutedStyle)
        .Add(t.Text, done ? S.MutedStyle : S.UserStyle)
        .Add("\n");
  }
  return out.Take();
}

// Tells whether a record ends its task, and how. The three end events are enough by themselves;
// any other event needs a completion time above 0 and IsActive off. CompletedAt 50 with Result
// "ERROR" gives "failed" when inactive but nullopt while active, and a "completed" event with
// "budget_exceeded" is "failed". The returned view points at a literal, so it outlives the record.
std::optional<std::string_view> ClosingStatus(const protocol::TaskProgress& p) {
  if (p.Event != "completed" && p.Event != "error" && p.Event != "stopped" && (p.CompletedAt <= 0 || p.IsActive)) {
    return std::nullopt;
  }
  // The task's end record says how it ended, whatever its free-text status reads.
  const bool failed = p.Event == "error" || p.Event == "stopped" || p.Result == "ERROR" || p.Result == "stopped" ||
                      p.Result == "budget_exceeded";
  return failed ? "failed" : "done";
}

// Goes by the event alone and needs an agent name; unlike ClosingStatus it ignores times and
// results.
std::optional<std::string_view> WorkerEnd(const protocol::TaskProgress& p) {
  if (p.AgentIdentifier.empty()) return std::nullopt;
  if (p.Event == "worker_completed") return "done";
  if (p.Event == "worker_failed" || p.Event == "mission_timed_out") return "failed";
  return std::nullopt;
}

// Exact names only; a tool not listed here is drawn inline.
std::string DetectToolType(std::string_view name) {
  for (std::string_view n : {"view_file", "run_command", "write_to_file", "view_code_item", "replace_file_content"}) {
    if (name == n) return "block";
  }
  return "inline";
}

kit::Block RenderInlineTool(const TaskNode& node, std::string_view prefix, std::string_view branch,
                            const kit::Spinner& spinner) {
  return ToolRow(node, prefix, branch, spinner, false);
}

kit::Block RenderBlockTool(const TaskNode& node, std::string_view prefix, std::string_view branch,
                           const kit::Spinner& spinner) {
  return ToolRow(node, prefix, branch, spinner, true);
}

// Draws each node, then its checklist, then its children by recursion with a longer prefix.
kit::Block RenderTaskTree(const std::vector<std::shared_ptr<TaskNode>>& nodes, std::string_view prefix, bool active,
                          const kit::Spinner& spinner) {
  const auto& S = style::Styles();
  kit::Block out;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const TaskNode& node = *nodes[i];
    const bool last = i + 1 == nodes.size();
    // The last node gets a "Working..." row below it when the run is active but the node neither
    // spins nor has children. One "done" node in an active run is drawn as "├─ ✓ name" followed by
    // "└─ ⠋ Working...", which is why `open` then gives the node the branch of a row with a
    // follower.
    const bool working = last && active && node.Status != "running" && node.Children.empty();
    const bool open = !last || working;
    std::string_view branch = open ? "├─ " : "└─ ";
    // As wide as the branch, three columns, so children line up below the node's mark and the bar
    // runs on to the next sibling.
    std::string_view child_prefix = open ? "│  " : "   ";
    kit::AppendBelow(out, DetectToolType(node.Name) == "inline" ? RenderInlineTool(node, prefix, branch, spinner)
                                                                : RenderBlockTool(node, prefix, branch, spinner));
    if (!node.Todos.empty()) kit::AppendBelow(out, RenderChecklist(node.Todos, std::string(prefix) + std::string(child_prefix)));
    if (!node.Children.empty()) {
      // A collapsed node hides its children and gets no "Working..." row either, because `working`
      // asks for a node without children.
      if (node.Expanded) {
        kit::AppendBelow(
            out, RenderTaskTree(node.Children, std::string(prefix) + std::string(child_prefix), active, spinner));
      }
    } else if (working) {
      Lines line;
      // Uses the node's own prefix, not the child prefix: the row stands beside the node as the
      // new last sibling.
      line.Add(prefix, S.MutedStyle)
          .Add("└─ ", S.MutedStyle)
          .Add(spinner.Frame(), SpinnerLook(spinner))
          .Add(" ")
          .Add("Working...", S.BusyStyle)
          .Add("\n");
      kit::AppendBelow(out, line.Take());
    }
  }
  return out;
}

// --- the model's trees

std::shared_ptr<HistoryBlock> Model::EnsureActiveTreeBlock() {
  // A run has one tree: the one under its prompt, even when the answer's text already
  // stands below it.
  auto it = Blocks.rbegin();
  // Searches backwards and stops at the latest prompt, so the tree of an earlier run is never
  // reopened.
  for (; it != Blocks.rend() && (*it)->Type != BlockType::kUser; ++it) {
    if ((*it)->Type == BlockType::kTaskTree) {
      (*it)->IsActive = true;
      return *it;
    }
  }
  auto b = std::make_shared<HistoryBlock>();
  b->Type = BlockType::kTaskTree;
  b->IsActive = true;
  // Made for a record that comes after the answer (a run whose first record is its
  // end): it still goes right under the prompt.
  if (it == Blocks.rend()) {
    // With no prompt at all, `it.base()` would be the beginning and put the tree on top, so it is
    // appended instead.
    Blocks.push_back(b);
  } else {
    // `base()` of a reverse iterator points one element further on, here just past the prompt:
    // [user, text] becomes [user, tree, text].
    Blocks.insert(it.base(), b);
  }
  return b;
}

// Merges one progress record into the run's tree: the task is a top-level row found by name, and
// its steps become that row's children.
void Model::UpdateBlockTaskTree(const protocol::TaskProgress& p) {
  std::shared_ptr<HistoryBlock> block = EnsureActiveTreeBlock();
  std::shared_ptr<TaskNode> node;
  for (const auto& n : block->TaskTree) {
    if (n->Name == p.TaskName) {
      node = n;
      break;
    }
  }
  if (!node) {
    node = std::make_shared<TaskNode>();
    node->ID = node->Name = p.TaskName;
    node->Status = "running";
    node->Expanded = true;
    node->Depth = 0;
    node->AgentName = p.AgentIdentifier;
    node->AgentColor = p.AgentColor;
    block->TaskTree.push_back(node);
  }
  // A record without an agent leaves the agent already on the row.
  if (!p.AgentIdentifier.empty()) {
    node->AgentName = p.AgentIdentifier;
    node->AgentColor = p.AgentColor;
  }
  // An empty list means no news, so the last checklist stays.
  if (!p.Todos.empty()) node->Todos = p.Todos;
  // The first match wins: the explicit status, then the task's end, then the worker's end. With no
  // match the row keeps its status, so a late progress record does not set a finished row back to
  // "running".
  if (p.Status == "done" || p.Status == "failed") {
    node->Status = p.Status;
  } else if (auto closed = ClosingStatus(p)) {
    node->Status = std::string(*closed);
  } else if (auto ended = WorkerEnd(p)) {
    node->Status = std::string(*ended);
  }
  // A background worker's records (queued, running, ended) keep its row apart from the
  // run that started it.
  if (p.Event == "worker_spawned" || p.Event == "worker_running") BackgroundWorkers.insert(p.AgentIdentifier);
  // EndWorker does not remove the worker itself; its WorkerAtWork check counts on the ended one
  // being out of this set.
  if (WorkerEnd(p)) BackgroundWorkers.erase(p.AgentIdentifier);
  const std::string key(base::TrimSpace(p.TaskName));
  // A task seen for the first time starts at 0. This is a reference, so the assignment below
  // updates the map.
  int& shown = RenderedSteps[key];
  // Records carry the whole list of steps so far. With 2 already handled and 5 in the record, only
  // indexes 2 to 4 are read; a shorter list changes nothing.
  if (static_cast<int>(p.Steps.size()) > shown) {
    for (size_t i = static_cast<size_t>(shown); i < p.Steps.size(); ++i) {
      const std::string& step = p.Steps[i];
      // A step that repeats an earlier name is not given a second row.
      bool known = std::any_of(node->Children.begin(), node->Children.end(),
                               [&](const std::shared_ptr<TaskNode>& c) { return c->Name == step; });
      if (known) continue;
      auto child = std::make_shared<TaskNode>();
      child->ID = child->Name = step;
      child->Status = "done";
      child->Depth = 1;
      node->Children.push_back(std::move(child));
    }
    // Counts the steps read, not the rows added, so skipped repeats are not looked at again.
    shown = static_cast<int>(p.Steps.size());
  }
}

bool Model::WorkerAtWork() const { return !BackgroundWorkers.empty(); }

// Puts a worker's end on its timeline row, or stores it under the worker's name when there is no
// row, then closes the active blocks if nothing else is going on.
void Model::EndWorker(const protocol::TaskProgress& p, std::string_view ended) {
  // What the worker came to, in a few words: its summary or error, else its result.
  std::string outcome;
  // A result that is a JSON object gives its summary or its error: a finished worker with
  // {"summary": "Fixed 3 tests\nDetails"} ends up as "Fixed 3 tests".
  if (auto parsed = base::json::Parse(p.Result); parsed && parsed->is_object()) {
    outcome = base::json::GetString(*parsed, ended == "done" ? "summary" : "error");
  }
  // Covers both a plain-text result and an object whose wanted key is missing or empty; the latter
  // shows its raw JSON.
  if (outcome.empty()) outcome = p.Result;
  // Only the first line is kept; without a line break `find` gives npos and `substr` takes the
  // whole text.
  outcome = std::string(base::TrimSpace(outcome.substr(0, outcome.find('\n'))));
  // `size()` counts bytes, not characters, and the ellipsis comes on top of the 120.
  if (outcome.size() > 120) outcome = std::string(base::TruncateUTF8(outcome, 120)) + "…";
  const std::string status = ended == "done" ? "completed" : "failed";
  const std::string detail = outcome.empty() ? std::string() : " → " + outcome;
  if (auto it = WorkerItems.find(p.AgentIdentifier); it != WorkerItems.end()) {
    TimelineItem& row = *it->second;
    row.Status = status;
    row.Detail += detail;
    if (ended != "done") row.Error = outcome;
    ++row.Revision;
    // Removed last, because `row` is reached through this entry.
    WorkerItems.erase(it);
  } else {
    EndedWorkers[p.AgentIdentifier] = {status, detail};
  }
  // Closing the blocks while a run or another worker is still going would end their display too
  // early, so all three must be idle.
  if (runs_in_flight_ == 0 && !IsLoading && !WorkerAtWork()) {
    FinishActiveBlocks();
    CurrentAction.clear();
  }
}

// Looks at top-level rows only: the steps added by UpdateBlockTaskTree are "done" from the start.
// Rows that already ended keep their status.
void Model::EndRunTrees(std::string_view status) {
  for (const auto& b : Blocks) {
    if (b->Type != BlockType::kTaskTree) continue;
    for (const auto& n : b->TaskTree) {
      // A background worker outlives the run that started it: its row ends with it.
      if (!n->AgentName.empty() && BackgroundWorkers.contains(n->AgentName)) continue;
      if (n->Status == "running") n->Status = std::string(status);
    }
  }
}

// --- the plan editor and the task board

kit::Block Model::RenderPlan() const {
  // Draws from one copy of the task list, so the rows and the cursor position refer to the same
  // tasks throughout.
  const auto& S = style::Styles();
  PlanPort* plans = Controller ? Controller->Plans() : nullptr;
  Lines out;
  if (plans == nullptr) return out.Add("Plan Manager not initialized.").Take();
  const std::vector<PlanTask> tasks = plans->GetTasks();
  out.AddBlock(S.PanelStyle.Render(" PLAN EDITOR (Ctrl+P to Exit) ")).Add("\n");
  if (tasks.empty()) out.Add("  No tasks in plan. Press 'a' to add one.", S.PlanMutedStyle).Add("\n");
  for (size_t i = 0; i < tasks.size(); ++i) {
    const PlanTask& t = tasks[i];
    std::string marker = "[ ]";
    // Any status besides the three tested below keeps the empty box and the muted look.
    const kit::Style* row = &S.PlanMutedStyle;
    if (t.Status == "done") {
      marker = "[x]";
      row = &S.SuccessStyle;
    } else if (t.Status == "active") {
      marker = "[>]";
      row = &S.PlanAccentStyle;
    } else if (t.Status == "failed") {
      marker = "[!]";
      row = &S.ErrorStyle;
    }
    const bool here = static_cast<int>(i) == PlanCursor;
    // The cursor's look replaces the status colour, so on that row only the marker tells the
    // status.
    const kit::CellStyle line = here ? S.PlanCursorStyle.Look() : row->Look();
    out.Add(here ? "> " : "  ", line).Add(marker, line).Add(" ", line).Add(t.Title, line);
    if (!t.Dependencies.empty()) {
      out.Add(fmt::format(" (Deps: {})", base::Join(t.Dependencies, ", ")), S.PlanMutedStyle.Look().Under(line));
    }
    if (t.RetryCount >= 1) {
      // With a limit of 3, "↺ 1/3" is a warning and "↺ 3/3" an error; a task never retried shows
      // no counter.
      const kit::Style& retry = t.RetryCount >= t.MaxRetries ? S.ErrorStyle : S.WarningStyle;
      out.Add(fmt::format(" ↺ {}/{}", t.RetryCount, t.MaxRetries), retry.Look().Under(line));
    }
    out.Add("\n");
  }
  out.Add("\n").Add("  [a] Add  [d] Delete  [enter] Toggle Status  [up/down] Navigate", S.PlanMutedStyle);
  if (PlanAddingTask) {
    out.Add("\n\n").Add("  New Task: > ", S.PlanAccentStyle).AddBlock(Textarea.View());
  }
  return out.Take();
}

kit::Block Model::RenderTaskDashboard() const {
  const auto& S = style::Styles();
  const auto& P = style::Colors();
  // The box takes the width less 4 and needs at least 10 columns: a terminal of 13 draws nothing,
  // one of 14 a box of width 10.
  if (TerminalWidth - 4 < 10 || !Controller) return {};
  PlanPort* plans = Controller->Plans();
  if (plans == nullptr) return {};
  const std::vector<PlanTask> tasks = plans->GetTasks();
  if (tasks.empty()) return {};
  Lines out;
  out.Add("🧭 SWARM MISSION CONTROL", S.TitleStyle).Add("\n\n");
  for (const PlanTask& t : tasks) {
    // Progress records are looked up by the task's title, not its ID, so a task whose title has no
    // record gets a null `r`.
    auto rec = Tasks.find(t.Title);
    const protocol::TaskProgress* r = rec == Tasks.end() ? nullptr : &rec->second;
    const std::string& st = t.Status;
    std::string box = "[ ]";
    kit::CellStyle row = S.MutedStyle.Look();
    std::string suffix;
    kit::CellStyle suffix_look;
    if (st == "done" || st == "completed") {
      box = "[✓]";
      row = kit::CellStyle{.fg = P.ColorPositive};
      suffix = "(Completed)";
      suffix_look = row;
    } else if (st == "failed") {
      box = "[x]";
      row = S.ErrorStyle.Look();
      suffix = "(Failed)";
      suffix_look = row;
    } else if (st == "pending" && !t.Dependencies.empty()) {
      // A pending task without dependencies matches no branch and keeps the muted "[ ]" with no
      // suffix.
      box = "[🔒]";
      row = kit::CellStyle{.fg = kit::Color::Parse("#555555")};
      // The sign stands once before the whole list: dependencies "1" and "2" read "(waits for #1,
      // 2)".
      suffix = fmt::format("(waits for #{})", base::Join(t.Dependencies, ", "));
      suffix_look = row;
    } else if ((st == "active" || st == "running" || st == "in_progress") && !IsLoading &&
               (r == nullptr || ClosingStatus(*r))) {
      // Marked in progress (by the user in the plan editor, or left so by a run that
      // ended), with nothing working on it now: no spinner, and not "Running".
      box = "[•]";
      row = S.ActBadgeStyle.Look();
      suffix = "(In progress)";
      suffix_look = row;
    } else if (st == "active" || st == "running" || st == "in_progress") {
      // Without loading, this branch is reached only when the task has a record that is still
      // open, as with a background worker; the box then shows a fixed frame instead of the
      // spinner's.
      box = fmt::format("[{}]", IsLoading ? Spinner.Frame() : "⠋");
      row = S.ActBadgeStyle.Look();
      // A known agent is named in its own colour in place of "(Running)".
      if (r != nullptr && !r->AgentIdentifier.empty()) {
        suffix = " " + r->AgentIdentifier + " ";
        suffix_look = kit::CellStyle{
            .fg = kit::Color::Parse("#000000"), .bg = kit::Color::Parse(r->AgentColor), .attrs = kit::kBold};
      } else {
        suffix = "(Running)";
        suffix_look = row;
      }
    }
    out.Add(box, row).Add(" ").Add(t.ID).Add(". ").Add(t.Title, row);
    if (!suffix.empty()) out.Add(" ").Add(suffix, suffix_look);
    out.Add("\n");
  }
  // The box ends with the last task's row: the layout keeps the plan's tasks and four
  // rows for the board.
  return kit::Style(S.BoxStyle).Width(TerminalWidth - 4).Render(out.Take());
}

}  // namespace quorvane::tui
