// The real full-screen UI (`quorvane --tui`) in a tmux server of its own, 100x30, for
// end-to-end tests: started in a workspace with a HOME of the test's, typed into, and
// read from its screen. It logs to the workspace's quorvane.log.
//
//   TmuxUI ui(home, ws, {"OPENAI_API_KEY=k"}, "qv-my-test");
//   ui.Send("/resume s1");
//   ASSERT_TRUE(ui.Shows("Resumed session")) << ui.Screen();
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace quorvane::cmd {

class TmuxUI {
 public:
  // Waits until the UI shows its input; `name` names the tmux server (with the
  // workspace's folder name after it); `args` follow --tui.
  TmuxUI(const std::filesystem::path& home, const std::filesystem::path& ws, const std::vector<std::string>& env,
         const std::string& name, const std::vector<std::string>& args = {})
      : TmuxUI(home, ws, env, name, Command{.args = WithTui(args), .ready = "Ask Quorvane"}) {}
  // Another command of the program in the terminal (`quorvane chat`, ...): `args` follow
  // the binary; `ready` is what the screen shows once it waits for input.
  struct Command {
    std::vector<std::string> args;
    std::string ready;
  };
  TmuxUI(const std::filesystem::path& home, const std::filesystem::path& ws, const std::vector<std::string>& env,
         const std::string& name, const Command& command)
      : ws_(ws), socket_(name + "-" + ws.filename().string()) {
    const std::filesystem::path script = home / "ui.sh";
    std::string line = "cd '" + ws.string() + "' && echo $$ > '" + (home / "ui.pid").string() + "' && exec env HOME='" +
                       home.string() + "' ASAN_OPTIONS=detect_leaks=0";
    for (const auto& e : env) line += " '" + e + "'";
    line += " '" + std::string(QV_BINARY) + "'";
    for (const auto& a : command.args) line += " '" + a + "'";
    line += "\n";
    EXPECT_TRUE(platform::WriteFileAtomic(script, line, 0755));
    Tmux({"new-session", "-d", "-s", "qv", "-x", "100", "-y", "30", "bash " + script.string()});
    EXPECT_TRUE(Shows(command.ready)) << Screen();
    pid_ = std::stoi(platform::ReadFile(home / "ui.pid").value_or("0"));
  }
  ~TmuxUI() { Tmux({"kill-server"}); }
  TmuxUI(const TmuxUI&) = delete;
  TmuxUI& operator=(const TmuxUI&) = delete;

  int Pid() const { return pid_; }
  std::string Log() const { return platform::ReadFile(ws_ / "quorvane.log").value_or(""); }
  // Types the line and sends it.
  void Send(const std::string& line) {
    Tmux({"send-keys", "-t", "qv", "-l", line});
    Tmux({"send-keys", "-t", "qv", "Enter"});
  }
  // Types the text without sending it.
  void Type(const std::string& text) { Tmux({"send-keys", "-t", "qv", "-l", text}); }
  // Presses one key by tmux's name for it ("C-c", "y", "Escape").
  void Key(const std::string& key) { Tmux({"send-keys", "-t", "qv", key}); }
  std::string Screen() { return Tmux({"capture-pane", "-p", "-t", "qv"}); }
  // Waits until the screen shows `text`; false after `limit`.
  bool Shows(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (Screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return Screen().find(text) != std::string::npos;
  }
  // Waits until the status bar says no run is active, so that a command the UI refuses
  // during a run (most slash commands) is taken. Call it after the run has shown its answer.
  bool Idle(std::chrono::seconds limit = std::chrono::seconds(60)) { return Shows(" Ready ", limit); }
  // Shows for a text the UI may wrap: the screen is read as one line, each run of blanks
  // and line breaks as one blank.
  bool ShowsWrapped(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto flat = [](const std::string& screen) {
      std::string out;
      for (char c : screen) {
        const bool blank = c == ' ' || c == '\n';
        if (!blank || (!out.empty() && out.back() != ' ')) out += blank ? ' ' : c;
      }
      return out;
    };
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (flat(Screen()).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return flat(Screen()).find(text) != std::string::npos;
  }

 private:
  static std::vector<std::string> WithTui(std::vector<std::string> args) {
    args.insert(args.begin(), "--tui");
    return args;
  }
  std::string Tmux(std::vector<std::string> args) {
    platform::ProcessOptions o;
    o.args = {"tmux", "-L", socket_, "-f", "/dev/null"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.timeout = std::chrono::seconds(20);
    auto r = platform::RunProcess(base::Context::Background(), std::move(o));
    return r ? r->stdout_text : std::string();
  }

  std::filesystem::path ws_;
  std::string socket_;
  int pid_ = 0;
};

}  // namespace quorvane::cmd
