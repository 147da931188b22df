// The run-abort registry: every run registers its cancel function under its session and
// run id for as long as it runs, and the clients' cancel requests (a daemon request, Esc
// in the terminal UI, "/cancel" from a messenger) abort one run, one session or
// everything.
//
//   agent::RunAborts aborts;
//   auto token = aborts.Register("s_1", "run-9", cancel);   // at the start of a run
//   ...
//   aborts.Unregister("s_1", "run-9", token);                // on every way out of it
//   aborts.AbortRun("s_1", "run-9");                         // from another task
//
// The run key is the session id and the run id, each trimmed, joined by "|". Cancel
// functions, the log line and the swarm's abort run after the registry's lock is let
// go, so a cancel function may take other locks.
//
// Whoever starts a run can learn when it may be aborted: a run whose context carries an
// abortable notice (WithAbortableNotice) calls it right after it registered, before it
// builds its prompt (command snippets, attachment converters) or asks anything.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"

namespace quorvane::agent {

// A context whose runs call `notice` (on the run's task) once they are registered here.
base::Context WithAbortableNotice(const base::Context& ctx, std::function<void()> notice);
// Calls the notice `ctx` carries, if any.
void NoticeAbortable(const base::Context& ctx);

class RunAborts {
 public:
  // Registers a run's cancel function; the token unregisters exactly this run.
  uint64_t Register(const std::string& session_id, const std::string& run_id, base::CancelFunc cancel);
  // Removes only the entries that still hold this run's registration.
  void Unregister(const std::string& session_id, const std::string& run_id, uint64_t token);

  static std::string RunKey(std::string_view session_id, std::string_view run_id);
  // Cancels the run registered last and every session's run, and forgets them all.
  void AbortCurrentSession();
  // Cancels the run registered last for the session; true when there was one.
  bool AbortSession(const std::string& session_id);
  // Cancels one run (a blank run id: the session's); true when there was one.
  bool AbortRun(const std::string& session_id, const std::string& run_id);

  // Whether a run of the session is registered (whichever front end started it).
  bool SessionRuns(const std::string& session_id);
  // Waits until no run of the session is registered; false when the context ended first.
  bool WaitSessionFree(const base::Context& ctx, const std::string& session_id);

  // Called after every abort, whether it found a run or not: where the swarm of worker
  // agents aborts its workers (they may outlive the run that spawned them).
  void OnAbortAll(std::function<void()> listener);

 private:
  struct Entry {
    uint64_t token = 0;
    base::CancelFunc cancel;
  };
  void AbortAll();

  bool SessionRunsLocked(const std::string& sid) const;

  std::mutex mu_;
  std::condition_variable unregistered_;
  uint64_t next_token_ = 0;
  std::optional<Entry> current_;
  std::map<std::string, Entry> sessions_;
  std::map<std::string, Entry> runs_;
  std::function<void()> on_abort_all_;
};

}  // namespace quorvane::agent
