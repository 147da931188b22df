// The task plans of a workspace: one plan per session, kept as
// <sessions folder>/<session id>/plan.json and loaded from there on first use, plus the
// choice of the plan that callers without a session see (the board requests, the
// terminal UI's plan view).
//
// A run, a tool call, a sub-agent or a swarm worker works on the plan of its own
// session (ForSession / ForRun), so runs of two sessions at once never write into each
// other's plan. SetMainSessionID only decides what Main() returns; before any main
// session is set, Main() is the workspace's own plan (<workspace>/task_plan.json, never
// read at start).
//
//   plan::PlanManager plans({.sessions_dir = home / ".quorvane/sessions",
//                            .workspace_file = cwd / "task_plan.json",
//                            .on_changed = [&] { emit plan_updated; }});
//   auto mine = plans.ForSession(session_id);          // Result<shared_ptr<TaskPlan>>
//   auto id = (*mine)->CreateTask({.Title = "Add login"});              // Result<std::string>
//   if (auto st = plans.SetMainSessionID(session_id); !st) ...        // get_tasks now lists it
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/plan/task_plan.hpp"
#include "base/error.hpp"

namespace quorvane::agent::plan {

struct PlanManagerOptions {
  // The session store's folder; empty keeps every session's plan in memory.
  std::filesystem::path sessions_dir;
  // The plan seen before a main session is set; empty keeps it in memory.
  std::filesystem::path workspace_file;
  // Runs after every successful write of any plan (under that plan's write lock).
  std::function<void()> on_changed;
};

class PlanManager {
 public:
  explicit PlanManager(PlanManagerOptions opts);
  PlanManager(const PlanManager&) = delete;
  PlanManager& operator=(const PlanManager&) = delete;

  // The session's plan, read from its file the first time it is asked for (the session's
  // folder is made then, 0755). Fails with "invalid session id %q" for an id that could
  // not name a session file, or "failed to create session dir: ...".
  [[nodiscard]] base::Result<std::shared_ptr<TaskPlan>> ForSession(const std::string& session_id);
  // The plan of a call that carries `session_id`: that session's, or Main() when it is empty.
  [[nodiscard]] base::Result<std::shared_ptr<TaskPlan>> ForRun(const std::string& session_id);
  // The plan of callers without a session: the main session's, or the workspace plan.
  std::shared_ptr<TaskPlan> Main();

  // Makes the session's plan the main one (loading it when needed). A failure leaves
  // the main plan as it was.
  [[nodiscard]] base::Status SetMainSessionID(const std::string& session_id);
  // Empty until a main session is set.
  std::string MainSessionID() const;

  // Where a session's plan file is (empty without a sessions folder).
  std::filesystem::path PlanFile(const std::string& session_id) const;

 private:
  PlanManagerOptions opts_;
  std::shared_ptr<TaskPlan> workspace_plan_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<TaskPlan>, std::less<>> sessions_;
  // One lock per session whose plan is being loaded: the disk work is done under it, not
  // under mu_, so that a session's first load never holds up the others'.
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> loading_;
  std::string main_id_;
  std::shared_ptr<TaskPlan> main_;
};

}  // namespace quorvane::agent::plan
