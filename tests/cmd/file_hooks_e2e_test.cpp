// The FileChanged hooks of a workspace as a user meets them in every run mode of the
// real program (the daemon, the editor's sidecar and the terminal UI in tmux): no
// watch while no such hook exists, a hook added while the program runs starts the
// watcher, an edit made outside the agent runs the hook's script, and the hook switched
// off stops it again.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/websocket.hpp"
#include "safeguard/workspace_trust.hpp"
#include "support/fixtures.hpp"
#include "support/program.hpp"
#include "tmux_ui.hpp"

namespace quorvane::cmd {
namespace {

namespace fs = std::filesystem;
using test::Eventually;
using namespace std::chrono_literals;

// The inotify descriptors a process holds: the file watcher's, and nothing else of
// the program uses them.
int InotifyDescriptors(int pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    std::error_code e2;
    if (fs::read_symlink(e.path(), e2).string() == "anon_inode:inotify") ++n;
  }
  return n;
}

// One run mode of the program, started in `ws` with HOME `home`: its process id and
// its log (standard error, or the UI's log file).
class Running {
 public:
  virtual ~Running() = default;
  virtual int Pid() = 0;
  virtual std::string Log() = 0;
};

class Daemon : public Running {
 public:
  Daemon(const fs::path& home, const fs::path& ws, const std::vector<std::string>& env) {
    uint16_t port = 0;
    p_ = test::StartListeningDaemon(QV_BINARY, home, ws, env, port);
  }
  ~Daemon() override {
    p_->proc().Signal(SIGINT);
    p_->proc().Wait();
  }
  int Pid() override { return p_->proc().Pid(); }
  std::string Log() override { return p_->Err(); }

 private:
  std::unique_ptr<test::Program> p_;
};

class Sidecar : public Running {
 public:
  Sidecar(const fs::path& home, const fs::path& ws, const std::vector<std::string>& env) {
    p_ = std::make_unique<test::Program>(QV_BINARY, std::vector<std::string>{"--stdio"}, home, ws, env,
                                         /*pipe_stdin=*/true);
    EXPECT_TRUE(p_->WaitFor(R"("type":"ready")", /*on_stdout=*/true)) << p_->Err();
  }
  ~Sidecar() override {
    p_->proc().CloseStdin();
    p_->proc().Wait();
  }
  int Pid() override { return p_->proc().Pid(); }
  std::string Log() override { return p_->Err(); }

 private:
  std::unique_ptr<test::Program> p_;
};

// The full-screen UI in a tmux server of its own.
class Terminal : public Running {
 public:
  Terminal(const fs::path& home, const fs::path& ws, const std::vector<std::string>& env)
      : ui_(home, ws, env, "qv-file-hooks") {}
  int Pid() override { return ui_.Pid(); }
  std::string Log() override { return ui_.Log(); }

 private:
  TmuxUI ui_;
};

struct Mode {
  const char* name;
  std::function<std::unique_ptr<Running>(const fs::path&, const fs::path&, const std::vector<std::string>&)> start;
};

const char kHook[] = "- {name: seen, enabled: %s, event: FileChanged, pattern: '*.txt', script: hooks/seen.sh}\n";

std::string HookFile(bool enabled) { return base::ReplaceAll(kHook, "%s", enabled ? "true" : "false"); }

TEST(FileChangedHooks, WatchOnlyWhileAHookExistsAndFireForOutsideEditsInEveryRunMode) {
  const std::vector<Mode> modes = {
      {"daemon", [](auto& h, auto& w, auto& e) { return std::make_unique<Daemon>(h, w, e); }},
      {"sidecar", [](auto& h, auto& w, auto& e) { return std::make_unique<Sidecar>(h, w, e); }},
      {"terminal UI", [](auto& h, auto& w, auto& e) { return std::make_unique<Terminal>(h, w, e); }},
  };
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    test::TempDir home("qv-hooks-home"), ws("qv-hooks-ws");
    // A model that is never asked: the UI makes its agent at start.
    home.Write(".quorvane/settings.json", R"({"provider":{"provider":"openai","model":"mock-model"}})");
    home.Write(".quorvane/providers.yaml",
               "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n"
               "    base_url: http://127.0.0.1:1/v1\n    models:\n      - {id: mock-model, supports_tools: true}\n");
    ws.Write("notes.txt", "first\n");
    // One write per call, so two calls at once never mix their lines.
    ws.Write("hooks/seen.sh", "#!/bin/sh\nline=$(cat)\nprintf '%s\\n' \"$line\" >> \"$0.out\"\n");
    fs::permissions(ws / "hooks/seen.sh", fs::perms::owner_all);
    ASSERT_TRUE(
        safeguard::WorkspaceTrust::ForWorkspace(ws.path(), home.path() / ".quorvane").Trust({ws / "hooks/seen.sh"}));
    const fs::path out = ws / "hooks/seen.sh.out";
    auto fired = [&] {
      size_t n = 0;
      for (const auto& line : base::Split(platform::ReadFile(out).value_or(""), "\n")) n += !line.empty();
      return n;
    };

    auto program =
        mode.start(home.path(), ws.path(), {"OPENAI_API_KEY=sk-hooks", "QUORVANE_DISABLE_OPENROUTER_MODEL_SYNC=1"});
    ASSERT_GT(program->Pid(), 0);

    // Without a FileChanged hook nothing is watched, and an edit runs nothing.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(InotifyDescriptors(program->Pid()), 0);
    ws.Write("notes.txt", "second\n");

    // A hook added while the program runs starts the watcher.
    ws.Write(".quorvane/hooks/watch.yaml", HookFile(true));
    ASSERT_TRUE(Eventually([&] { return base::Contains(program->Log(), "[Watcher] Starting workspace monitor"); }))
        << program->Log();
    EXPECT_TRUE(Eventually([&] { return InotifyDescriptors(program->Pid()) == 1; }));
    // The first look only records the times: the file is edited until the hook runs.
    for (int i = 1; i <= 300 && fired() == 0; ++i) {
      ws.Write("notes.txt", "edit " + std::to_string(i) + "\n");
      std::this_thread::sleep_for(200ms);
    }
    ASSERT_GT(fired(), 0u) << program->Log();
    auto payload = base::json::Parse(base::Split(platform::ReadFile(out).value_or(""), "\n")[0]);
    ASSERT_TRUE(payload) << platform::ReadFile(out).value_or("");
    EXPECT_EQ((*payload)["event"], "FileChanged");
    EXPECT_EQ((*payload)["input"]["file_path"], "notes.txt");
    EXPECT_EQ((*payload)["input"]["abs_path"], (ws / "notes.txt").string());
    EXPECT_TRUE(base::Contains(program->Log(), "[Watcher] Detected external change: notes.txt")) << program->Log();

    // One more edit, once, runs the hook again; the time it took is recorded.
    ASSERT_TRUE(Eventually([&] {
      const size_t n = fired();
      std::this_thread::sleep_for(500ms);
      return fired() == n;
    }));
    const size_t before = fired();
    const auto edited = std::chrono::steady_clock::now();
    ws.Write("notes.txt", "one more\n");
    ASSERT_TRUE(Eventually([&] { return fired() > before; }, 30s)) << program->Log();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - edited);
    RecordProperty(std::string(mode.name) + " hook after edit (ms)", static_cast<int>(ms.count()));

    auto reports = [&](const std::string& file) {
      std::vector<std::string> changes;
      for (const auto& line : base::Split(platform::ReadFile(out).value_or(""), "\n")) {
        auto p = base::json::Parse(line);
        if (p && (*p)["input"].is_object() && (*p)["input"].value("file_path", "") == file) {
          changes.push_back((*p)["input"].value("change", ""));
        }
      }
      return changes;
    };
    const size_t notes_before = reports("notes.txt").size();
    // A file made while the program runs, written in pieces, is reported once, as
    // created; the edit of another file after it shows that nothing more came of it.
    {
      std::ofstream made(ws / "made.txt");
      made << "first" << std::flush;
      std::this_thread::sleep_for(50ms);
      made << " second" << std::flush;
    }
    ASSERT_TRUE(Eventually([&] { return !reports("made.txt").empty(); }, 30s)) << program->Log();
    ws.Write("notes.txt", "after the new file\n");
    ASSERT_TRUE(Eventually([&] { return reports("notes.txt").size() > notes_before; }, 30s)) << program->Log();
    ASSERT_TRUE(Eventually([&] {
      const size_t n = fired();
      std::this_thread::sleep_for(500ms);
      return fired() == n;
    }));
    EXPECT_EQ(reports("made.txt"), std::vector<std::string>{"created"}) << program->Log();

    // Switched off, the hook no longer holds the watcher.
    ws.Write(".quorvane/hooks/watch.yaml", HookFile(false));
    ASSERT_TRUE(Eventually([&] { return base::Contains(program->Log(), "[Watcher] Stopping workspace monitor"); }))
        << program->Log();
    EXPECT_TRUE(Eventually([&] { return InotifyDescriptors(program->Pid()) == 0; }));
  }
}

}  // namespace
}  // namespace quorvane::cmd
