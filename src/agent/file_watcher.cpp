/*
 * Watches a workspace for files whose names match the patterns of enabled FileChanged hooks, and
 * fires those hooks when such a file appears or gets a newer write time. Start spawns Run, which
 * asks for the patterns once per poll interval and learns of changes from system notifications
 * (Note) or, without them, from a walk of the tree (ScanWith). Both paths end in Consider, which
 * compares the file's time with times_ and calls Trigger. The hooks run in tasks of their own,
 * which share only calls_ with the watch, under calls_mu_; the other scan state has no lock.
 */
#include "agent/file_watcher.hpp"

#include <fmt/format.h>

#include <algorithm>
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
  explicit ProjectHooks(std::shared_ptr<hooks::DynamicHookManager> m) : m_(std::move(m)) {}
  // The hook files are read again when the hook folder changed, so hooks added, edited
  // or removed later take effect; an unchanged folder is not parsed (nor its broken
  // files logged) again.
  std::vector<std::string> Patterns() override {
    // Taken before the hooks are loaded, so an edit made during the load differs from the stored
    // state and causes another load at the next call.
    std::string seen = FolderState();
    if (loaded_ && seen == state_) return patterns_;
    base::log::Dropped(m_->LoadHooks(), "dynamic hooks");
    state_ = std::move(seen);
    // Needed beside state_, because a missing folder yields the same text that state_ starts with.
    // It is set even when the load failed, so a broken folder is not tried again until it changes.
    loaded_ = true;
    patterns_.clear();
    for (const auto& h : m_->ListHooks()) {
      // A disabled hook, or one without a pattern, adds nothing here and so does not keep the
      // watch running.
      if (h.Enabled && h.Event == "FileChanged" && !h.Pattern.empty()) patterns_.push_back(h.Pattern);
    }
    return patterns_;
  }
  void Fire(const base::Context& ctx, const base::Json& data) override {
    base::log::Dropped(m_->TriggerHooks(ctx, "FileChanged", data), "FileChanged hooks");
  }

 private:
  // The names, sizes and times of the hook folder's entries ("" without the folder).
  std::string FolderState() const {
    std::string out;
    std::error_code ec;
    const fs::path dir = m_->Workspace() / std::string(hooks::kHooksDir);
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      // Size and time together reveal an edit that keeps the file's length. Entries that are not
      // regular files count as size 0.
      const auto size = it->is_regular_file(e2) ? it->file_size(e2) : 0;
      const auto time = it->last_write_time(e2).time_since_epoch().count();
      out += fmt::format("{}\n{}\n{}\n", it->path().filename().string(), size, time);
    }
    return out;
  }

  std::shared_ptr<hooks::DynamicHookManager> m_;
  bool loaded_ = false;
  std::string state_;
  std::vector<std::string> patterns_;
};

}  // namespace

std::shared_ptr<ChangeHooks> ProjectChangeHooks(hooks::DynamicHookManager* manager) {
  // The empty deleter leaves ownership with the caller, so the manager must outlive the returned
  // object. The overload below shares ownership instead.
  return std::make_shared<ProjectHooks>(std::shared_ptr<hooks::DynamicHookManager>(manager, [](auto*) {}));
}

std::shared_ptr<ChangeHooks> ProjectChangeHooks(std::shared_ptr<hooks::DynamicHookManager> manager) {
  return std::make_shared<ProjectHooks>(std::move(manager));
}

FileWatcher::FileWatcher(FileWatcherOptions o) : o_(std::move(o)) {}

FileWatcher::~FileWatcher() {
  // The watch task goes first because it spawns into hook_calls_; once it is joined, no new hook
  // call can come from it while the second group is cancelled and joined.
  tasks_.Cancel();
  tasks_.Join();
  hook_calls_.Cancel();
  hook_calls_.Join();
}

// Call it once per object: a second watch task would work on times_ and making_ at the same time
// as the first, without a lock.
void FileWatcher::Start(const base::Context& ctx) {
  tasks_.Spawn("watch", ctx, [this](const base::Context& c) { Run(c); });
}

void FileWatcher::Run(const base::Context& c) {
  using Clock = std::chrono::steady_clock;
  std::unique_ptr<platform::TreeWatch> notes;
  bool active = false;
  while (!c.Done()) {
    // Fixed before the work, so the time a scan takes counts towards the interval: with a 2 s poll
    // and a 0.5 s scan, about 1.5 s of waiting remain.
    const auto next_look = Clock::now() + o_.poll_interval;
    const std::vector<std::string> patterns = o_.hooks->Patterns();
    if (patterns.empty()) {
      if (active) {
        base::log::Printf("[Watcher] Stopping workspace monitor: no FileChanged hook");
        // Everything learned is forgotten, so when a hook turns up again the first walk just
        // records the files, and changes made in between fire nothing.
        notes.reset();
        times_.clear();
        making_.clear();
        walked_ = false;
        active = false;
      }
      c.WaitFor(o_.poll_interval);
      continue;
    }
    if (!active) {
      active = true;
      base::log::Printf("[Watcher] Starting workspace monitor (poll: {})", base::FormatDuration(o_.poll_interval));
      if (o_.notifier) {
        // Opened before the first walk, so that a change made while the walk is under way can
        // still be reported. On failure notes stays null and each round walks the tree instead.
        if (auto w = o_.notifier(o_.workspace); w) {
          notes = std::move(*w);
        } else {
          base::log::Printf("[Watcher] no change notifications, polling: {}", w.error().message());
        }
      }
      ScanWith(c, patterns, {});
    } else if (!notes) {
      ScanWith(c, patterns, {});
    }
    SettleMaking(c, patterns);
    // Until the next look at the hooks: what the system reports, or only the wait.
    for (auto left = next_look - Clock::now(); !c.Done() && left > Clock::duration::zero();
         left = next_look - Clock::now()) {
      if (!notes) {
        c.WaitFor(left);
        break;
      }
      // The cast drops fractions, so the extra millisecond keeps a rest of 0.4 ms from becoming a
      // zero wait that spins. The 500 ms cap lets the loop check for cancellation during a long
      // interval.
      auto changes = notes->Wait(
          std::min(std::chrono::duration_cast<std::chrono::milliseconds>(left) + std::chrono::milliseconds(1),
                   std::chrono::milliseconds(500)));
      if (!changes) {
        base::log::Printf("[Watcher] notifications failed, polling: {}", changes.error().message());
        // With notes gone, the inner loop sleeps out the rest of this interval and the next round
        // starts with a walk.
        notes.reset();
        continue;
      }
      if (changes->overflow) {
        // After an overflow the reported paths may be incomplete, so a full walk finds the changes
        // by comparing times.
        ScanWith(c, patterns, {});
      } else if (!changes->paths.empty()) {
        Note(c, patterns, *changes);
      }
    }
  }
}

// It shares times_ and walked_ with the watch task without a lock, so the two must not overlap. An
// empty path list means a full walk; before the first walk, given paths are recorded without
// firing.
void FileWatcher::Scan(const base::Context& ctx, const std::vector<fs::path>& paths) {
  ScanWith(ctx, o_.hooks->Patterns(), paths);
}

void FileWatcher::ScanWith(const base::Context& ctx, const std::vector<std::string>& patterns,
                           const std::vector<fs::path>& paths) {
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
    if (making_.contains(rel)) continue;  // its maker is still at it
    // The old time is carried over before Consider runs; otherwise each file would look new on
    // every walk.
    if (auto known = before.find(rel); known != before.end()) times_.insert(*known);
    Consider(ctx, it->path(), patterns);
  }
  walked_ = true;
}

void FileWatcher::Note(const base::Context& ctx, const std::vector<std::string>& patterns,
                       const platform::TreeWatch::Changes& changes) {
  auto named = [](const std::vector<fs::path>& list, const fs::path& p) {
    return std::find(list.begin(), list.end(), p) != list.end();
  };
  std::set<fs::path> done;
  for (const auto& p : changes.paths) {
    // A path may be reported several times in one batch; it is handled once, with made and closed
    // looked up for the whole batch.
    if (!done.insert(p).second) continue;
    auto rel = Watched(p, patterns);
    if (!rel) continue;
    const bool closed = named(changes.closed, p);
    if (named(changes.made, p) && !closed) {
      // Made in place and still open: its maker's writes are part of its making.
      making_.try_emplace(*rel, std::chrono::steady_clock::now());
      // Without a known time, Consider will later treat the file as new. Made, written twice and
      // then closed thus gives one "created" call, not three calls.
      times_.erase(*rel);
      continue;
    }
    if (auto it = making_.find(*rel); it != making_.end()) {
      std::error_code ec;
      if (!closed && fs::exists(fs::symlink_status(p, ec))) continue;  // written, not closed yet
      making_.erase(it);
    }
    Consider(ctx, p, patterns);
  }
}

// Releases files for which no close was reported. The age counts from the first report, as
// try_emplace keeps the earliest time: with a 2 s poll, a file made at 10 s is considered at the
// first check from 12 s on.
void FileWatcher::SettleMaking(const base::Context& ctx, const std::vector<std::string>& patterns) {
  const auto before = std::chrono::steady_clock::now() - o_.poll_interval;
  for (auto it = making_.begin(); it != making_.end();) {
    if (it->second > before) {
      ++it;
      continue;
    }
    // The path is built before the erase, which destroys the key it comes from.
    const fs::path abs = o_.workspace / it->first;
    it = making_.erase(it);
    Consider(ctx, abs, patterns);
  }
}

std::optional<std::string> FileWatcher::Watched(const fs::path& abs, const std::vector<std::string>& patterns) const {
  // Patterns are matched against the file name alone, so "*.md" also covers docs/a.md. Names
  // starting with a dot are left out whatever the pattern.
  const std::string name = abs.filename().string();
  if (name.empty() || name.front() == '.') return std::nullopt;
  bool watched = false;
  for (const auto& p : patterns) watched = watched || base::GlobMatch(p, name);
  if (!watched) return std::nullopt;
  std::string rel = abs.lexically_relative(o_.workspace).generic_string();
  if (rel.empty() || rel.starts_with("..")) return std::nullopt;
  return rel;
}

void FileWatcher::Consider(const base::Context& ctx, const fs::path& abs, const std::vector<std::string>& patterns) {
  auto watched = Watched(abs, patterns);
  if (!watched) return;
  const std::string& rel = *watched;
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link gets past this test and ends
  // at the failed time read below.
  auto status = fs::symlink_status(abs, ec);
  if (ec || !fs::exists(status) || fs::is_directory(status)) {
    times_.erase(rel);  // gone: a file made again later is new
    return;
  }
  auto mtime = fs::last_write_time(abs, ec);
  if (ec) return;
  auto known = times_.find(rel);
  if (known == times_.end()) {
    // The first walk only records what is there; a file found after it is new.
    if (walked_) {
      base::log::Printf("[Watcher] Detected new file: {}", rel);
      Trigger(ctx, rel, true);
    }
  } else if (mtime > known->second) {
    base::log::Printf("[Watcher] Detected external change: {}", rel);
    Trigger(ctx, rel, false);
  }
  // Stored even when nothing fired. If the known time is 100 and the file now has 90, no hook runs
  // but 90 becomes the mark, and a later 95 fires.
  times_[rel] = mtime;
}

// One call per file at a time; changes meanwhile fold into one more call.
void FileWatcher::Trigger(const base::Context& ctx, const std::string& rel, bool created) {
  {
    std::lock_guard lock(calls_mu_);
    // An entry means a call for this file is running; its value tells whether another change came
    // in since. Three saves during one run therefore cause a single further call.
    auto [it, added] = calls_.try_emplace(rel, false);
    if (!added) {
      it->second = true;
      return;
    }
  }
  (void)ctx;
  hook_calls_.Spawn("hook " + rel, [this, rel, created](const base::Context& c) {
    for (bool first = true;; first = false) {
      // Fire runs without calls_mu_, so a slow hook does not block Trigger. Only the first pass
      // can say "created"; a repeat reports "modified".
      o_.hooks->Fire(c, base::Json{{"file_path", rel},
                                   {"abs_path", (o_.workspace / rel).string()},
                                   {"event", "FileChanged"},
                                   {"change", created && first ? "created" : "modified"}});
      // Checking the flag and erasing the entry happen under one lock, so a change arriving now
      // either sets the flag in time or finds no entry and spawns a new call. Cancellation drops a
      // pending repeat.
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
