// The file watcher: notices files of the workspace that change outside the agent and
// fires the project's "FileChanged" hooks for them.
//
// The files it watches are those whose name (not path) matches the shell pattern of an
// enabled "FileChanged" hook; names that begin with "." are never watched. The files
// there are when the watcher starts are only recorded (their modification times); a
// later, newer time fires the hooks with {"file_path": relative path, "abs_path":
// workspace/relative path, "event": "FileChanged", "change": "modified"}. A file that
// appears later fires them once with "change": "created": where the system tells that
// a file is being made, its maker's writes up to its close belong to the creation (a
// maker that keeps it open longer than a poll interval has it reported then). Without
// such a hook nothing is read from the disk.
//
// A started watcher is idle while no enabled "FileChanged" hook names a pattern: it
// neither watches nor walks the workspace, and only looks at the hooks again every poll
// interval (ProjectChangeHooks lists the hook folder and reads its files only when they
// changed). The first such hook starts the monitor, the last one gone stops it
// (its notifications closed, the recorded times forgotten), so hooks added or removed
// while the process runs take effect within one interval.
//
// Where the system tells of changes (TreeWatch), the workspace is walked when the
// monitor starts and after the change queue overflowed, and otherwise only the changed
// paths are looked at; without notifications it walks on every tick of the poll
// interval. A deleted file's time is dropped. One hook call per file runs at a time:
// changes that come meanwhile are folded into one more call when it ends.
//
//   agent::FileWatcher w({.workspace = cwd, .hooks = agent::ProjectChangeHooks(manager)});
//   w.Start(ctx);      // on its own tasks; destruction (or ctx) stops and joins them
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "base/task_group.hpp"
#include "platform/tree_watch.hpp"

namespace quorvane::agent {

namespace hooks {
class DynamicHookManager;
}

// What the watcher reads of the project's hooks, and where it fires them.
class ChangeHooks {
 public:
  virtual ~ChangeHooks() = default;
  // The patterns of the enabled "FileChanged" hooks, in the hooks' order.
  virtual std::vector<std::string> Patterns() = 0;
  virtual void Fire(const base::Context& ctx, const base::Json& data) = 0;
};

// The project's dynamic hooks as the watcher's: the enabled "FileChanged" hooks'
// patterns (the hook files read again only when the hook folder changed); a fired
// change runs TriggerHooks, whose answer is ignored. The first form leaves the manager
// to the caller, who keeps it alive as long as the watcher.
std::shared_ptr<ChangeHooks> ProjectChangeHooks(hooks::DynamicHookManager* manager);
std::shared_ptr<ChangeHooks> ProjectChangeHooks(std::shared_ptr<hooks::DynamicHookManager> manager);

struct FileWatcherOptions {
  std::filesystem::path workspace;
  std::shared_ptr<ChangeHooks> hooks;  // required
  std::chrono::milliseconds poll_interval{2000};
  // The change notifications; empty, or failing: polling only.
  std::function<base::Result<std::unique_ptr<platform::TreeWatch>>(const std::filesystem::path&)> notifier =
      platform::WatchTree;
};

class FileWatcher {
 public:
  explicit FileWatcher(FileWatcherOptions o);
  // Stops the scans and waits for the hook calls still running.
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Looks at the hooks at once and then every poll interval; while some hook watches,
  // scans on every change (or every poll interval), until `ctx` ends or the watcher is
  // destroyed.
  void Start(const base::Context& ctx);

  // One pass: the whole workspace (`paths` empty) or the given absolute paths.
  void Scan(const base::Context& ctx, const std::vector<std::filesystem::path>& paths = {});

 private:
  void Run(const base::Context& ctx);
  void ScanWith(const base::Context& ctx, const std::vector<std::string>& patterns,
                const std::vector<std::filesystem::path>& paths);
  // The paths of one batch of notifications.
  void Note(const base::Context& ctx, const std::vector<std::string>& patterns,
            const platform::TreeWatch::Changes& changes);
  // Files still being made for longer than a poll interval are taken as made.
  void SettleMaking(const base::Context& ctx, const std::vector<std::string>& patterns);
  void Consider(const base::Context& ctx, const std::filesystem::path& abs, const std::vector<std::string>& patterns);
  void Trigger(const base::Context& ctx, const std::string& rel, bool created);
  // Whether the path is a file some pattern watches; its workspace-relative name.
  std::optional<std::string> Watched(const std::filesystem::path& abs, const std::vector<std::string>& patterns) const;

  FileWatcherOptions o_;
  // The scan task's alone: the times seen, whether the first walk (which only records)
  // is done, and the files their makers are still writing, since when.
  std::map<std::string, std::filesystem::file_time_type> times_;
  bool walked_ = false;
  std::map<std::string, std::chrono::steady_clock::time_point> making_;
  std::mutex calls_mu_;
  std::map<std::string, bool> calls_;  // file in a hook call -> another change came meanwhile
  base::TaskGroup hook_calls_{"watcher hooks"};
  base::TaskGroup tasks_{"watcher"};  // last: stopped first
};

}  // namespace quorvane::agent
