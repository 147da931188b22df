#include "agent/file_watcher.hpp"

#include <nlohmann/json.hpp>
#include <system_error>

#include "agent/hooks/hooks.hpp"
#include "base/glob.hpp"
#include "base/log.hpp"
#include "base/time.hpp"

namespace quorvane::agent {

namespace fs = std::filesystem;

namespace {

class ProjectHooks : public ChangeHooks {
 public:
  explicit ProjectHooks(hooks::DynamicHookManager* m) : m_(m) {}
  // The hook files are read again at every scan, so hooks added later take effect.
  std::vector<std::string> Patterns() override {
    base::log::Dropped(m_->LoadHooks(), "dynamic hooks");
    std::vector<std::string> out;
    for (const auto& h : m_->ListHooks()) {
      if (h.Enabled && h.Event == "FileChanged" && !h.Pattern.empty()) out.push_back(h.Pattern);
    }
    return out;
  }
  void Fire(const base::Context& ctx, const base::Json& data) override {
    base::log::Dropped(m_->TriggerHooks(ctx, "FileChanged", data), "FileChanged hooks");
  }

 private:
  hooks::DynamicHookManager* m_;
};

}  // namespace

std::shared_ptr<ChangeHooks> ProjectChangeHooks(hooks::DynamicHookManager* manager) {
  return std::make_shared<ProjectHooks>(manager);
}

FileWatcher::FileWatcher(FileWatcherOptions o) : o_(std::move(o)) {}

FileWatcher::~FileWatcher() {
  tasks_.Cancel();
  tasks_.Join();
  hook_calls_.Cancel();
  hook_calls_.Join();
}

void FileWatcher::Start(const base::Context& ctx) {
  base::log::Printf("[Watcher] Starting workspace monitor (poll: {})", base::FormatDuration(o_.poll_interval));
  tasks_.Spawn("watch", ctx, [this](const base::Context& c) {
    std::unique_ptr<platform::TreeWatch> notes;
    if (o_.notifier) {
      if (auto w = o_.notifier(o_.workspace); w) {
        notes = std::move(*w);
      } else {
        base::log::Printf("[Watcher] no change notifications, polling: {}", w.error().message());
      }
    }
    Scan(c);
    while (!c.Done()) {
      if (!notes) {
        if (c.WaitFor(o_.poll_interval)) break;
        Scan(c);
        continue;
      }
      // Notifications: only what changed is looked at; a lost queue means a walk.
      auto changes = notes->Wait(std::min(o_.poll_interval, std::chrono::milliseconds(500)));
      if (!changes) {
        base::log::Printf("[Watcher] notifications failed, polling: {}", changes.error().message());
        notes.reset();
        continue;
      }
      if (changes->overflow) {
        Scan(c);
      } else if (!changes->paths.empty()) {
        Scan(c, changes->paths);
      }
    }
  });
}

void FileWatcher::Scan(const base::Context& ctx, const std::vector<fs::path>& paths) {
  const std::vector<std::string> patterns = o_.hooks->Patterns();
  if (patterns.empty()) return;
  if (!paths.empty()) {
    for (const auto& p : paths) Consider(ctx, p, patterns);
    return;
  }
  // A walk sees every file there is: the times of files it did not see are dropped.
  auto before = std::move(times_);
  times_.clear();
  std::error_code ec;
  for (fs::recursive_directory_iterator it(o_.workspace, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2)) continue;
    const std::string rel = it->path().lexically_relative(o_.workspace).generic_string();
    if (auto known = before.find(rel); known != before.end()) times_.insert(*known);
    Consider(ctx, it->path(), patterns);
  }
}

void FileWatcher::Consider(const base::Context& ctx, const fs::path& abs, const std::vector<std::string>& patterns) {
  const std::string name = abs.filename().string();
  if (name.empty() || name.front() == '.') return;
  bool watched = false;
  for (const auto& p : patterns) watched = watched || base::GlobMatch(p, name);
  if (!watched) return;
  std::error_code ec;
  const std::string rel = abs.lexically_relative(o_.workspace).generic_string();
  if (rel.empty() || rel.starts_with("..")) return;
  auto status = fs::symlink_status(abs, ec);
  if (ec || !fs::exists(status) || fs::is_directory(status)) {
    times_.erase(rel);  // gone: a file made again later is new
    return;
  }
  auto mtime = fs::last_write_time(abs, ec);
  if (ec) return;
  auto known = times_.find(rel);
  if (known != times_.end() && mtime > known->second) {
    base::log::Printf("[Watcher] Detected external change: {}", rel);
    Trigger(ctx, rel);
  }
  times_[rel] = mtime;
}

// One call per file at a time; changes meanwhile fold into one more call.
void FileWatcher::Trigger(const base::Context& ctx, const std::string& rel) {
  {
    std::lock_guard lock(calls_mu_);
    auto [it, added] = calls_.try_emplace(rel, false);
    if (!added) {
      it->second = true;
      return;
    }
  }
  (void)ctx;
  hook_calls_.Spawn("hook " + rel, [this, rel](const base::Context& c) {
    for (;;) {
      o_.hooks->Fire(c, base::Json{{"file_path", rel},
                                   {"abs_path", (o_.workspace / rel).string()},
                                   {"event", "FileChanged"}});
      std::lock_guard lock(calls_mu_);
      auto it = calls_.find(rel);
      if (it == calls_.end() || !it->second || c.Done()) {
        calls_.erase(rel);
        return;
      }
      it->second = false;
    }
  });
}

}  // namespace quorvane::agent
