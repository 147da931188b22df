/*
 * Hands out shared TaskPlan objects by session id and remembers which one Main() returns. ForRun
 * leads to Main() for an empty id and to ForSession otherwise. ForSession looks in the map under
 * mu_ and loads a missing plan under that session's own lock.
 */
#include "agent/plan/plan_manager.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/fs.hpp"

namespace quorvane::agent::plan {

namespace {

// The rule of the session store: not empty, no path separator, not "." or "..".
bool NamesASessionFile(std::string_view id) {
  // The id becomes one folder name below sessions_dir, so "a/b" or ".." would lead to another
  // folder.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

// A process killed while it wrote the plan left its temporary file beside it: gone
// before the plan is used again.
void SweepAbandonedWrites(const std::filesystem::path& file) {
  if (size_t n = platform::RemoveAbandonedWrites(file); n > 0) {
    base::log::Printf("[Plan] Removed {} unfinished write(s) of {}", n, file.string());
  }
}

}  // namespace

PlanManager::PlanManager(PlanManagerOptions opts)
    : opts_(std::move(opts)), workspace_plan_(std::make_shared<TaskPlan>(opts_.workspace_file, opts_.on_changed)) {
  if (!opts_.workspace_file.empty()) SweepAbandonedWrites(opts_.workspace_file);
  main_ = workspace_plan_;
}

std::filesystem::path PlanManager::PlanFile(const std::string& session_id) const {
  if (opts_.sessions_dir.empty()) return {};
  return opts_.sessions_dir / session_id / "plan.json";
}

base::Result<std::shared_ptr<TaskPlan>> PlanManager::ForSession(const std::string& session_id) {
  if (!NamesASessionFile(session_id)) return base::Fail(fmt::format("invalid session id {}", base::Quote(session_id)));
  std::shared_ptr<std::mutex> loading;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(session_id); it != sessions_.end()) return it->second;
    // The first caller creates the lock and others share it; the shared_ptr keeps it alive for
    // waiters after `loaded` erases the entry.
    auto& l = loading_[session_id];
    if (!l) l = std::make_shared<std::mutex>();
    loading = l;
  }
  std::lock_guard load_lock(*loading);
  {
    // Another caller may have finished loading while this one waited; without the second look the
    // session would get two plans over one file.
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(session_id); it != sessions_.end()) return it->second;
  }
  // Every way out below goes through here: a plan is stored, a failure is not, so a later call
  // tries again.
  auto loaded = [&](base::Result<std::shared_ptr<TaskPlan>> r) {
    std::lock_guard lock(mu_);
    if (r) sessions_.emplace(session_id, *r);
    loading_.erase(session_id);
    return r;
  };
  std::filesystem::path file = PlanFile(session_id);
  if (!file.empty()) {
    if (auto st = platform::MakeDirs(file.parent_path(), 0755); !st) {
      return loaded(base::Fail(base::Error::Wrap("failed to create session dir", st.error())));
    }
  }
  if (!file.empty()) SweepAbandonedWrites(file);
  auto plan = std::make_shared<TaskPlan>(file, opts_.on_changed);
  if (plan->Bind()) {
    base::log::Printf("[Plan] Loaded existing session plan: {}", file.string());
  } else {
    base::log::Printf("[Plan] Initialized fresh plan for session: {}", session_id);
  }
  return loaded(plan);
}

base::Result<std::shared_ptr<TaskPlan>> PlanManager::ForRun(const std::string& session_id) {
  if (session_id.empty()) return Main();
  return ForSession(session_id);
}

std::shared_ptr<TaskPlan> PlanManager::Main() {
  std::lock_guard lock(mu_);
  return main_;
}

base::Status PlanManager::SetMainSessionID(const std::string& session_id) {
  // ForSession locks mu_ itself, so it has to finish before the lock below; one thread must not
  // lock a std::mutex twice.
  auto plan = ForSession(session_id);
  if (!plan) return base::Fail(plan.error());
  std::lock_guard lock(mu_);
  main_id_ = session_id;
  main_ = *plan;
  return {};
}

std::string PlanManager::MainSessionID() const {
  std::lock_guard lock(mu_);
  return main_id_;
}

}  // namespace quorvane::agent::plan
