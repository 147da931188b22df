/*
 * Keeps a registry of running agents' cancel functions behind one mutex, seen three ways: the run
 * registered last, one run per session, and one per session and run id. Register files the same
 * token and cancel function under each view that applies, and Unregister compares tokens before it
 * removes anything. The abort methods copy cancel functions out and erase entries under the lock,
 * then call them unlocked, and the swarm's listener comes last. WaitSessionFree sleeps on the
 * condition variable that Unregister signals.
 */
#include "agent/aborts.hpp"

#include <chrono>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"

namespace quorvane::agent {

namespace {

const base::ContextKey& AbortableNoticeKey() {
  static const char tag = 0;
  static const base::ContextKey key{&tag, "abortable_notice"};
  return key;
}
}  // namespace

base::Context WithAbortableNotice(const base::Context& ctx, std::function<void()> notice) {
  return ctx.WithValue(AbortableNoticeKey(), std::move(notice));
}

void NoticeAbortable(const base::Context& ctx) {
  // Calling an empty std::function throws, so a stored but empty notice is skipped like a missing
  // one.
  if (const auto* notice = ctx.ValueAs<std::function<void()>>(AbortableNoticeKey()); notice && *notice) (*notice)();
}

std::string RunAborts::RunKey(std::string_view session_id, std::string_view run_id) {
  return std::string(base::TrimSpace(session_id)) + "|" + std::string(base::TrimSpace(run_id));
}

void RunAborts::OnAbortAll(std::function<void()> listener) {
  std::lock_guard lock(mu_);
  on_abort_all_ = std::move(listener);
}

void RunAborts::AbortAll() {
  std::function<void()> listener;
  {
    std::lock_guard lock(mu_);
    // The copy lets the listener run without the lock. The mutex is not recursive, so a listener
    // that called back into the registry would otherwise deadlock.
    listener = on_abort_all_;
  }
  if (listener) listener();
}

uint64_t RunAborts::Register(const std::string& session_id, const std::string& run_id, base::CancelFunc cancel) {
  std::lock_guard lock(mu_);
  Entry e{++next_token_, std::move(cancel)};
  current_ = e;
  auto sid = std::string(base::TrimSpace(session_id));
  // A newer run of the session replaces the older one here, while runs_ keeps both under their run
  // ids. With a blank session id the run is held in current_ alone, where only AbortCurrentSession
  // reaches it.
  if (!sid.empty()) sessions_[sid] = e;
  if (!sid.empty() && !base::IsBlank(run_id)) runs_[RunKey(session_id, run_id)] = e;
  return e.token;
}

void RunAborts::Unregister(const std::string& session_id, const std::string& run_id, uint64_t token) {
  std::lock_guard lock(mu_);
  // Suppose run A has token 1 and run B of the same session has token 2. When A ends, current_ and
  // the session entry hold 2 and stay, and only A's own key leaves runs_.
  if (current_ && current_->token == token) current_.reset();
  auto sid = std::string(base::TrimSpace(session_id));
  if (auto it = sessions_.find(sid); it != sessions_.end() && it->second.token == token) sessions_.erase(it);
  if (auto it = runs_.find(RunKey(session_id, run_id)); it != runs_.end() && it->second.token == token) {
    runs_.erase(it);
  }
  unregistered_.notify_all();
}

// The caller holds mu_. Both maps are asked because a newer run's end removes the session entry
// while an older run may still be in runs_. The keys are sorted, so the first one not below "s_1|"
// decides for them all, and the bar keeps "s_10|x" from matching.
bool RunAborts::SessionRunsLocked(const std::string& sid) const {
  if (sessions_.contains(sid)) return true;
  const std::string prefix = sid + "|";
  auto it = runs_.lower_bound(prefix);
  return it != runs_.end() && it->first.starts_with(prefix);
}

bool RunAborts::SessionRuns(const std::string& session_id) {
  std::lock_guard lock(mu_);
  return SessionRunsLocked(std::string(base::TrimSpace(session_id)));
}

bool RunAborts::WaitSessionFree(const base::Context& ctx, const std::string& session_id) {
  const std::string sid(base::TrimSpace(session_id));
  std::unique_lock lock(mu_);
  while (SessionRunsLocked(sid)) {
    if (ctx.Done()) return false;
    // The context's end is seen within the pause; an unregistration at once.
    unregistered_.wait_for(lock, std::chrono::milliseconds(100));
  }
  // A context that ended gives false even when the session is free by now.
  return !ctx.Done();
}

void RunAborts::AbortCurrentSession() {
  std::vector<base::CancelFunc> fns;
  {
    std::lock_guard lock(mu_);
    if (current_) fns.push_back(current_->cancel);
    current_.reset();
    for (auto& [_, e] : sessions_) fns.push_back(e.cancel);
    sessions_.clear();
    runs_.clear();
  }
  if (!fns.empty()) {
    base::log::Printf("[Controller] Aborting {} active run(s)...", fns.size());
    for (auto& f : fns) f();
  }
  AbortAll();
}

bool RunAborts::AbortSession(const std::string& session_id) {
  // The swarm's workers end even when the run that spawned them is over.
  struct AbortWorkers {
    RunAborts* r;
    // The destructor covers each return, the early false ones included, and on success it runs
    // after fn(). The inner block has released mu_ by then, which AbortAll needs to lock.
    ~AbortWorkers() { r->AbortAll(); }
  } workers{this};
  auto sid = std::string(base::TrimSpace(session_id));
  if (sid.empty()) return false;
  base::CancelFunc fn;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(sid);
    if (it == sessions_.end()) return false;
    fn = it->second.cancel;
    sessions_.erase(it);
    std::string prefix = sid + "|";
    for (auto r = runs_.begin(); r != runs_.end();) {
      // erase returns the following iterator, because the erased one may no longer be advanced.
      r = r->first.starts_with(prefix) ? runs_.erase(r) : std::next(r);
    }
    current_.reset();
  }
  base::log::Printf("[Controller] Aborting session {}...", sid);
  fn();
  return true;
}

bool RunAborts::AbortRun(const std::string& session_id, const std::string& run_id) {
  auto sid = std::string(base::TrimSpace(session_id));
  auto rid = std::string(base::TrimSpace(run_id));
  // This returns before the guard below exists. AbortSession has its own, and with both the
  // listener would be called twice.
  if (rid.empty() || sid.empty()) return AbortSession(sid);
  struct AbortWorkers {
    RunAborts* r;
    ~AbortWorkers() { r->AbortAll(); }
  } workers{this};
  base::CancelFunc fn;
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(RunKey(sid, rid));
    if (it == runs_.end()) return false;
    fn = it->second.cancel;
    runs_.erase(it);
    sessions_.erase(sid);
    current_.reset();
  }
  base::log::Printf("[Controller] Aborting run {} for session {}...", rid, sid);
  fn();
  return true;
}

}  // namespace quorvane::agent
