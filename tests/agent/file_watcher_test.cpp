// The file watcher: which files it watches, what a change fires, notifications instead
// of walks, one hook call per file at a time, and the real notifications of the system.
#include "agent/file_watcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/controller.hpp"
#include "agent/hooks/hooks.hpp"
#include "base/json.hpp"
#include "host/native_host.hpp"
#include "platform/fs.hpp"
#include "safeguard/workspace_trust.hpp"
#include "support/fixtures.hpp"

namespace quorvane::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Hooks with fixed patterns that record what fired; a call can be held until released.
class RecordingHooks : public ChangeHooks {
 public:
  explicit RecordingHooks(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {}
  std::vector<std::string> Patterns() override {
    std::lock_guard lock(mu_);
    ++looks_;
    cv_.notify_all();
    return patterns_;
  }
  void SetPatterns(std::vector<std::string> p) {
    std::lock_guard lock(mu_);
    patterns_ = std::move(p);
  }
  // Waits until the watcher looked at the hooks `n` more times.
  bool WaitLooks(int n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    const int want = looks_ + n;
    return cv_.wait_for(lock, limit, [&] { return looks_ >= want; });
  }
  void Fire(const base::Context&, const base::Json& data) override {
    std::unique_lock lock(mu_);
    fired_.push_back(data);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
  }
  std::vector<std::string> Fired() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& d : fired_) out.push_back(d["file_path"].get<std::string>());
    return out;
  }
  // "path change" of every call for the path, in order.
  std::vector<std::string> Reports(const std::string& path) {
    std::lock_guard lock(mu_);
    return ReportsLocked(path);
  }
  bool WaitReports(const std::string& path, size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ReportsLocked(path).size() >= n; });
  }
  base::Json Last() {
    std::lock_guard lock(mu_);
    return fired_.back();
  }
  bool WaitFired(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return fired_.size() >= n; });
  }
  void Hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
    cv_.notify_all();
  }

 private:
  std::vector<std::string> ReportsLocked(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& d : fired_) {
      if (d["file_path"] == path) out.push_back(path + " " + d.value("change", ""));
    }
    return out;
  }

  std::vector<std::string> patterns_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::Json> fired_;
  bool hold_ = false;
  int looks_ = 0;
};

// Notifications the test hands out.
class FakeWatch : public platform::TreeWatch {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Changes> queue;
    int waits = 0;  // the watcher waits only after its first walk
    int made = 0, closed = 0;
  };
  explicit FakeWatch(std::shared_ptr<Shared> s) : s_(std::move(s)) {
    std::lock_guard lock(s_->mu);
    ++s_->made;
  }
  ~FakeWatch() override {
    std::lock_guard lock(s_->mu);
    ++s_->closed;
    s_->cv.notify_all();
  }
  base::Result<Changes> Wait(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(s_->mu);
    ++s_->waits;
    s_->cv.notify_all();
    if (!s_->cv.wait_for(lock, timeout, [&] { return !s_->queue.empty(); })) return Changes{};
    Changes c = std::move(s_->queue.front());
    s_->queue.pop_front();
    s_->cv.notify_all();
    return c;
  }

 private:
  std::shared_ptr<Shared> s_;
};

void Touch(const fs::path& p, int seconds_later) {
  fs::last_write_time(p, fs::file_time_type::clock::now() + std::chrono::seconds(seconds_later));
}

TEST(FileWatcher, AScanRecordsFirstAndFiresForALaterTimeOfAWatchedName) {
  test::TempDir ws("qv-watch");
  for (const char* f : {"src/a.go", "src/b.txt", ".env", ".git/hooks.go", "src/.hidden.go"}) ws.Write(f, "x");
  auto hooks = std::make_shared<RecordingHooks>(std::vector<std::string>{"*.go", "[", ".env"});
  FileWatcher w({.workspace = ws.path(), .hooks = hooks, .notifier = {}});
  auto ctx = base::Context::Background();
  w.Scan(ctx);
  for (const char* f : {"src/a.go", "src/b.txt", ".env", ".git/hooks.go", "src/.hidden.go"}) Touch(ws / f, 10);
  w.Scan(ctx);
  ASSERT_TRUE(hooks->WaitFired(2));
  std::this_thread::sleep_for(100ms);  // nothing else comes
  auto fired = hooks->Fired();
  std::sort(fired.begin(), fired.end());
  EXPECT_EQ(fired, (std::vector<std::string>{".git/hooks.go", "src/a.go"}));

  // A time that moves back fires nothing; a deleted file made again is new, reported
  // once, as created.
  Touch(ws / "src/a.go", -100);
  w.Scan(ctx);
  fs::remove(ws / ".git/hooks.go");
  w.Scan(ctx);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(hooks->Fired().size(), 2u);
  ws.Write(".git/hooks.go", "again");
  Touch(ws / ".git/hooks.go", 20);
  w.Scan(ctx);
  ASSERT_TRUE(hooks->WaitFired(3));
  EXPECT_EQ(hooks->Last()["file_path"], ".git/hooks.go");
  EXPECT_EQ(hooks->Last()["change"], "created");
  w.Scan(ctx);
  Touch(ws / "src/a.go", 30);
  w.Scan(ctx);
  ASSERT_TRUE(hooks->WaitFired(4));
  base::Json last = hooks->Last();
  EXPECT_EQ(last["file_path"], "src/a.go");
  EXPECT_EQ(last["abs_path"], (ws.path() / "src/a.go").string());
  EXPECT_EQ(last["event"], "FileChanged");
  EXPECT_EQ(last["change"], "modified");
  EXPECT_EQ(hooks->Fired().size(), 4u);
}

// A file made in place while the watcher runs is reported once, as created, when its
// maker closes it: the maker's writes before that are part of its making. A file made
// and closed at once, or moved in, is reported at once; one its maker keeps open past
// a poll interval is reported then; one removed while made is not reported at all.
TEST(FileWatcher, ANewFileIsReportedOnceAsCreated) {
  test::TempDir ws("qv-watch-new");
  ws.Write("a.txt", "a");
  auto hooks = std::make_shared<RecordingHooks>(std::vector<std::string>{"*.txt"});
  auto shared = std::make_shared<FakeWatch::Shared>();
  const fs::path a = ws.path() / "a.txt", n = ws.path() / "n.txt", m = ws.path() / "m.txt",
                 moved = ws.path() / "moved.txt", open = ws.path() / "open.txt", gone = ws.path() / "gone.txt";
  {
    FileWatcher w({.workspace = ws.path(),
                   .hooks = hooks,
                   .poll_interval = 300ms,
                   .notifier = [shared](const fs::path&) -> base::Result<std::unique_ptr<platform::TreeWatch>> {
                     return std::unique_ptr<platform::TreeWatch>(std::make_unique<FakeWatch>(shared));
                   }});
    w.Start(base::Context::Background());
    {
      std::unique_lock lock(shared->mu);
      ASSERT_TRUE(shared->cv.wait_for(lock, 10s, [&] { return shared->waits > 0; }));
    }
    auto push = [&](platform::TreeWatch::Changes c) {
      std::unique_lock lock(shared->mu);
      shared->queue.push_back(std::move(c));
      shared->cv.notify_all();
      shared->cv.wait_for(lock, 5s, [&] { return shared->queue.empty(); });
    };
    ws.Write("n.txt", "");
    push({.paths = {n}, .made = {n}});
    Touch(n, 5);
    push({.paths = {n}});
    Touch(n, 6);
    push({.paths = {n}, .closed = {n}});
    ASSERT_TRUE(hooks->WaitFired(1));
    Touch(n, 20);
    push({.paths = {n}, .closed = {n}});
    ASSERT_TRUE(hooks->WaitFired(2));

    ws.Write("m.txt", "m");
    push({.paths = {m, m}, .made = {m}, .closed = {m}});
    ws.Write("moved.txt", "v");
    push({.paths = {moved}});
    ws.Write("gone.txt", "");
    push({.paths = {gone}, .made = {gone}});
    fs::remove(gone);
    push({.paths = {gone}});
    ASSERT_TRUE(hooks->WaitFired(4));

    ws.Write("open.txt", "o");
    push({.paths = {open}, .made = {open}});
    Touch(open, 5);
    push({.paths = {open}});
    ASSERT_TRUE(hooks->WaitFired(5, 30s));  // at the next look after a poll interval
    Touch(a, 10);
    push({.paths = {a}});
    ASSERT_TRUE(hooks->WaitFired(6));
  }
  using V = std::vector<std::string>;
  EXPECT_EQ(hooks->Reports("n.txt"), (V{"n.txt created", "n.txt modified"}));
  EXPECT_EQ(hooks->Reports("m.txt"), V{"m.txt created"});
  EXPECT_EQ(hooks->Reports("moved.txt"), V{"moved.txt created"});
  EXPECT_EQ(hooks->Reports("open.txt"), V{"open.txt created"});
  EXPECT_EQ(hooks->Reports("gone.txt"), V{});
  EXPECT_EQ(hooks->Reports("a.txt"), V{"a.txt modified"});
  EXPECT_EQ(hooks->Fired().size(), 6u);
}

TEST(FileWatcher, WithNotificationsOnlyTheNamedPathsAreLookedAtUntilAnOverflow) {
  test::TempDir ws("qv-watch-notes");
  ws.Write("a.txt", "a");
  ws.Write("b.txt", "b");
  auto hooks = std::make_shared<RecordingHooks>(std::vector<std::string>{"*.txt"});
  auto shared = std::make_shared<FakeWatch::Shared>();
  {
    FileWatcher w({.workspace = ws.path(),
                   .hooks = hooks,
                   .poll_interval = 50ms,
                   .notifier = [shared](const fs::path&) -> base::Result<std::unique_ptr<platform::TreeWatch>> {
                     return std::unique_ptr<platform::TreeWatch>(std::make_unique<FakeWatch>(shared));
                   }});
    w.Start(base::Context::Background());
    {
      std::unique_lock lock(shared->mu);
      ASSERT_TRUE(shared->cv.wait_for(lock, 10s, [&] { return shared->waits > 0; }));  // the first walk is done
    }
    Touch(ws / "a.txt", 10);
    Touch(ws / "b.txt", 10);
    auto push = [&](platform::TreeWatch::Changes c) {
      std::unique_lock lock(shared->mu);
      shared->queue.push_back(std::move(c));
      shared->cv.notify_all();
      shared->cv.wait_for(lock, 5s, [&] { return shared->queue.empty(); });
    };
    push({.paths = {ws.path() / "a.txt"}});
    ASSERT_TRUE(hooks->WaitFired(1));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(hooks->Fired(), std::vector<std::string>{"a.txt"});  // b.txt was not named
    push({.overflow = true});
    ASSERT_TRUE(hooks->WaitFired(2));
    EXPECT_EQ(hooks->Fired().back(), "b.txt");
  }
}

TEST(FileWatcher, ChangesDuringAHookCallFoldIntoOneMoreCall) {
  test::TempDir ws("qv-watch-fold");
  ws.Write("a.txt", "a");
  auto hooks = std::make_shared<RecordingHooks>(std::vector<std::string>{"*.txt"});
  FileWatcher w({.workspace = ws.path(), .hooks = hooks, .notifier = {}});
  auto ctx = base::Context::Background();
  w.Scan(ctx);
  hooks->Hold(true);
  for (int i = 1; i <= 4; ++i) {
    Touch(ws / "a.txt", 10 * i);
    w.Scan(ctx);
  }
  ASSERT_TRUE(hooks->WaitFired(1));
  hooks->Hold(false);
  ASSERT_TRUE(hooks->WaitFired(2));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(hooks->Fired().size(), 2u);
}

// No hook, no watch: the watcher only looks at the hooks until one watches, then asks
// for notifications and walks; the last hook gone closes them and forgets the times.
TEST(FileWatcher, WatchesOnlyWhileAHookWatches) {
  test::TempDir ws("qv-watch-idle");
  ws.Write("a.txt", "a");
  auto hooks = std::make_shared<RecordingHooks>(std::vector<std::string>{});
  auto shared = std::make_shared<FakeWatch::Shared>();
  FileWatcher w({.workspace = ws.path(),
                 .hooks = hooks,
                 .poll_interval = 20ms,
                 .notifier = [shared](const fs::path&) -> base::Result<std::unique_ptr<platform::TreeWatch>> {
                   return std::unique_ptr<platform::TreeWatch>(std::make_unique<FakeWatch>(shared));
                 }});
  w.Start(base::Context::Background());
  ASSERT_TRUE(hooks->WaitLooks(5));
  {
    std::lock_guard lock(shared->mu);
    EXPECT_EQ(shared->made, 0);
  }
  auto wait_shared = [&](const std::function<bool()>& done) {
    std::unique_lock lock(shared->mu);
    return shared->cv.wait_for(lock, 10s, done);
  };
  auto push = [&](platform::TreeWatch::Changes c) {
    std::lock_guard lock(shared->mu);
    shared->queue.push_back(std::move(c));
    shared->cv.notify_all();
  };

  hooks->SetPatterns({"*.txt"});
  ASSERT_TRUE(wait_shared([&] { return shared->made == 1 && shared->waits > 0; }));
  Touch(ws / "a.txt", 10);
  push({.paths = {ws.path() / "a.txt"}});
  ASSERT_TRUE(hooks->WaitFired(1));

  hooks->SetPatterns({});
  ASSERT_TRUE(wait_shared([&] { return shared->closed == 1; }));
  // Started again, the first walk only records: the change made meanwhile fires nothing,
  // the next one does.
  Touch(ws / "a.txt", 20);
  hooks->SetPatterns({"*.txt"});
  ASSERT_TRUE(wait_shared([&] { return shared->made == 2; }));
  const int waits = [&] {
    std::lock_guard lock(shared->mu);
    return shared->waits;
  }();
  ASSERT_TRUE(wait_shared([&] { return shared->waits > waits; }));  // past the new walk
  push({.paths = {ws.path() / "a.txt"}});
  ASSERT_TRUE(wait_shared([&] { return shared->queue.empty(); }));
  Touch(ws / "a.txt", 30);
  push({.paths = {ws.path() / "a.txt"}});
  ASSERT_TRUE(hooks->WaitFired(2));
  EXPECT_EQ(hooks->Fired().size(), 2u);
}

// The project's hooks as the watcher reads them: the patterns of the enabled
// FileChanged hooks as the hook files stand, read again after each change of the folder.
TEST(FileWatcher, TheProjectHooksPatternsFollowTheHookFiles) {
  test::TempDir ws("qv-watch-patterns");
  auto hooks = ProjectChangeHooks(std::make_shared<hooks::DynamicHookManager>(ws.path()));
  using P = std::vector<std::string>;
  EXPECT_EQ(hooks->Patterns(), P{});  // no hook folder
  struct Step {
    const char* name;
    const char* file;
    const char* text;  // nullptr: the file is removed
    P want;
  };
  const Step steps[] = {
      {"a hook added", "a.yaml", "- {name: go, enabled: true, event: FileChanged, pattern: '*.go'}\n", {"*.go"}},
      {"a second file, in name order",
       "b.yaml",
       "- {name: md, enabled: true, event: FileChanged, pattern: '*.md'}\n"
       "- {name: off, enabled: false, event: FileChanged, pattern: '*.txt'}\n"
       "- {name: other, enabled: true, event: PreToolUse, pattern: 'rm'}\n"
       "- {name: blank, enabled: true, event: FileChanged}\n",
       {"*.go", "*.md"}},
      {"the first switched off",
       "a.yaml",
       "- {name: go, enabled: false, event: FileChanged, pattern: '*.go'}\n",
       {"*.md"}},
      {"the second removed", "b.yaml", nullptr, {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const fs::path file = ws / (".quorvane/hooks/" + std::string(step.file));
    if (step.text) {
      ws.Write(".quorvane/hooks/" + std::string(step.file), step.text);
      Touch(file, 0);
    } else {
      fs::remove(file);
    }
    EXPECT_EQ(hooks->Patterns(), step.want);
  }
  // Without the folder the hooks of the last load stay in force, as for every trigger.
  ws.Write(".quorvane/hooks/a.yaml", "- {name: go, enabled: true, event: FileChanged, pattern: '*.go'}\n");
  EXPECT_EQ(hooks->Patterns(), P{"*.go"});
  fs::remove_all(ws / ".quorvane/hooks");
  EXPECT_EQ(hooks->Patterns(), P{"*.go"});
}

// The inotify descriptors the process holds.
int InotifyDescriptors() {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code e2;
    if (fs::read_symlink(e.path(), e2).string() == "anon_inode:inotify") ++n;
  }
  return n;
}

TEST(FileWatcher, TheSystemsNotificationsReachTheHookAndNothingOutlivesTheWatcher) {
  test::TempDir ws("qv-watch-inotify");
  ws.Write("src/deep/a.txt", "a");
  auto hooks = std::make_shared<RecordingHooks>(std::vector<std::string>{"*.txt"});
  const int before = InotifyDescriptors();
  {
    FileWatcher w({.workspace = ws.path(), .hooks = hooks, .poll_interval = 60s});
    w.Start(base::Context::Background());
    // Touched until the watcher, past its first walk, reports the change.
    auto touch_until_fired = [&](const char* rel, size_t n) {
      for (int i = 1; i <= 100 && !hooks->WaitFired(n, 100ms); ++i) Touch(ws / rel, i);
      return hooks->WaitFired(n, 0ms);
    };
    ASSERT_TRUE(touch_until_fired("src/deep/a.txt", 1));
    EXPECT_EQ(hooks->Fired()[0], "src/deep/a.txt");
    EXPECT_EQ(InotifyDescriptors(), before + 1);
    // A folder made after the start is watched too.
    ws.Write("src/new/b.txt", "b");
    ASSERT_TRUE(touch_until_fired("src/new/b.txt", 2));
    EXPECT_EQ(hooks->Fired().back(), "src/new/b.txt");
    // A file written in pieces is reported once, as created, when its maker closes it;
    // the change after that as a change.
    {
      std::ofstream out(ws / "src/c.txt");
      out << "first" << std::flush;
      Touch(ws / "src/c.txt", 5);
      out << "second" << std::flush;
    }
    ASSERT_TRUE(hooks->WaitReports("src/c.txt", 1));
    Touch(ws / "src/c.txt", 10);
    ASSERT_TRUE(hooks->WaitReports("src/c.txt", 2));
  }
  EXPECT_EQ(hooks->Reports("src/c.txt"), (std::vector<std::string>{"src/c.txt created", "src/c.txt modified"}));
  EXPECT_EQ(InotifyDescriptors(), before);
}

// A controller given a watcher runs it over its dynamic hooks: in a trusted workspace a
// FileChanged hook's script gets the changed file; the controller's end ends the watcher.
TEST(FileWatcher, AControllersWatcherRunsTheTrustedHookScriptWithTheChangedFile) {
  test::TempHome home;
  test::TempDir ws("qv-watch-ctl");
  ws.Write(".quorvane/hooks/watch.yaml",
           "- {name: seen, enabled: true, event: FileChanged, pattern: '*.txt', script: hooks/seen.sh}\n");
  fs::create_directories(ws / "hooks");
  ASSERT_TRUE(platform::WriteFileAtomic(ws / "hooks/seen.sh", "#!/bin/sh\ncat > \"$0.out\"\n", 0755));
  ASSERT_TRUE(safeguard::WorkspaceTrust::ForWorkspace(ws.path(), home.ProductDir()).Trust({ws / "hooks/seen.sh"}));
  ws.Write("notes.txt", "n");
  const int before = InotifyDescriptors();
  {
    auto cfg = std::make_shared<Config>();
    cfg->Provider = {.Provider = "openai", .APIKey = "sk-test", .Model = "m", .BaseURL = "http://127.0.0.1:1/v1"};
    ControllerDeps deps{.Host = host::NewNativeHost(ws.path().string()), .GlobalDir = home.ProductDir().string()};
    deps.Watcher = FileWatcherOptions{.poll_interval = std::chrono::milliseconds(100)};
    auto built = NewController(cfg, deps);
    ASSERT_TRUE(built) << built.error().message();
    const fs::path out = ws / "hooks/seen.sh.out";
    for (int i = 1; i <= 100 && !fs::exists(out); ++i) {
      Touch(ws / "notes.txt", i);
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(fs::exists(out));
    for (int i = 0; i < 50 && platform::ReadFile(out).value_or("").empty(); ++i) std::this_thread::sleep_for(100ms);
    auto payload = base::json::Parse(platform::ReadFile(out).value_or(""));
    ASSERT_TRUE(payload) << platform::ReadFile(out).value_or("");
    EXPECT_NE(payload->dump().find("\"file_path\":\"notes.txt\""), std::string::npos) << payload->dump();
  }
  EXPECT_EQ(InotifyDescriptors(), before);
}

}  // namespace
}  // namespace quorvane::agent
