// The sandbox kept up between commands, as the real sidecar (`quorvane --stdio`) runs it
// for a scripted loopback model with safe commands approved by the settings: what one
// command costs in walks of the workspace, how its host serves callers that stall or
// enter while it is being replaced, a workspace with many files the rules refuse, and a
// refused file that appears, or is replaced on disk, while a host is up or a command
// runs. Every question is answered "No"; each row must run unasked.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "row_scene.hpp"
#include "sidecar_process.hpp"
#include "support/fixtures.hpp"
#include "support/workspace_tree.hpp"

namespace quorvane::cmd {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

// The arguments of process `pid` (empty once it is gone).
std::vector<std::string> ArgsOf(int pid) {
  std::ifstream in(fmt::format("/proc/{}/cmdline", pid), std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  for (size_t at = 0; at < all.size();) {
    const size_t end = all.find('\0', at);
    out.push_back(all.substr(at, end - at));
    at = end == std::string::npos ? all.size() : end + 1;
  }
  return out;
}

int ParentOf(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  int ppid = 0;
  char state = 0;
  return std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 ? ppid : 0;
}

// The processes below `root` (children, theirs, and so on) whose arguments satisfy `want`.
std::vector<int> Below(int root, const std::function<bool(const std::vector<std::string>&)>& want) {
  std::vector<int> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    bool below = false;
    for (int p = ParentOf(pid), hops = 0; p > 1 && hops < 64; p = ParentOf(p), ++hops) {
      if (p == root) {
        below = true;
        break;
      }
    }
    if (below && want(ArgsOf(pid))) found.push_back(pid);
  }
  return found;
}

// Polls `done` for up to `limit`.
bool Within(std::chrono::seconds limit, const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A caller of the kept-up sandbox that connects, sends the first bytes of a request's
// header and then nothing, as a stalled program would.
class StalledCaller {
 public:
  explicit StalledCaller(const std::string& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    stalled_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
               ::send(fd_, "\x40\x00", 2, MSG_NOSIGNAL) == 2;
  }
  ~StalledCaller() { Release(); }
  bool stalled() const { return stalled_; }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool stalled_ = false;
};

// A scene whose rows are set as it goes: a row's call may use what an earlier row said.
class HostScene : public RowScene {
 public:
  explicit HostScene(const std::string& tag)
      : RowScene(tag, [this](size_t i) { return calls_.at(i); }, [this] { return calls_.size(); }) {
    ws().Write("a.txt", "A-TEXT\n");
    Settings(R"({"enabled":true,"execute_safe_commands":true,"edit_files":true})");
    WriteProviders();
  }
  // Adds a row and returns its number.
  size_t Row(std::string tool, Json args) {
    calls_.push_back({std::move(tool), std::move(args)});
    return calls_.size() - 1;
  }
  // Runs row `row` in a session of its own and returns what the model was sent for it;
  // it must have run unasked.
  std::string Run(Sidecar& side, size_t row) {
    const RowRun run = RunRow(side, row, "s" + std::to_string(row));
    EXPECT_TRUE(run.questions.empty()) << calls_[row].args.dump() << ": " << base::Join(run.questions, " | ");
    return base::Join(run.results, "\n");
  }
  // Starts row `row` in a session of its own without waiting; Finish waits for it.
  void Start(Sidecar& side, size_t row) {
    const std::string session = "s" + std::to_string(row);
    side.Send({{"id", "c" + session}, {"type", "create_session"}, {"payload", {{"session_id", session}}}});
    EXPECT_EQ(side.Answer("c" + session)["type"], "session_created") << side.Err();
    side.Send({{"id", "m" + session},
               {"type", "chat_message"},
               {"payload", {{"content", "qvrow:" + std::to_string(row) + "; go"}, {"session_id", session}}}});
  }
  // Whether started row `row` answered within `limit`.
  bool Finished(Sidecar& side, size_t row, std::chrono::seconds limit) {
    const std::string id = "ms" + std::to_string(row);
    return side.WaitFor([&](const Json& l) { return l.value("id", Json()) == Json(id) && l.value("type", "") == "response"; },
                        0, limit)
        .has_value();
  }
  // The tool answers the model was sent in the requests that hold `mark`.
  std::string ResultsOf(size_t row) {
    std::string all;
    for (const auto& r : model().Requests()) {
      if (r.body.find("qvrow:" + std::to_string(row) + ";") == std::string::npos) continue;
      for (const auto& t : test::ToolResults(r)) all += t + "\n";
    }
    return all;
  }

 private:
  std::vector<RowCall> calls_;
};

// The path a listening socket of process `pid` (its descriptor `fd`) was bound to, from
// the system's table of local sockets; empty when there is none.
std::string SocketPathOf(int pid, const std::string& fd) {
  std::error_code ec;
  const std::string link = fs::read_symlink(fmt::format("/proc/{}/fd/{}", pid, fd), ec).string();
  if (ec || !base::StartsWith(link, "socket:[")) return "";
  const std::string inode = link.substr(8, link.size() - 9);
  std::ifstream in("/proc/net/unix");
  std::string line;
  while (std::getline(in, line)) {
    const auto fields = base::Fields(line);
    if (fields.size() >= 8 && fields[6] == inode) return fields[7];
  }
  return "";
}

// The socket of the sidecar's kept-up sandbox: its host (the relay's "serve", whose first
// argument is the descriptor it listens on) was bound to a name of its own in the
// program's socket folder, then renamed to the workspace's ("w<n>.sock"). The row runs
// `tail -f a.txt` in the background so that a host is up while it looks.
std::string HostSocket(HostScene& scene, Sidecar& side) {
  const size_t row = scene.Row("execute_command", {{"command", "tail -f a.txt"}, {"background", true}});
  const std::string started = scene.Run(side, row);
  std::string socket;
  Within(30s, [&] {
    for (int pid : Below(side.Pid(), [](const auto& a) { return a.size() > 4 && a[1] == "serve"; })) {
      const std::string bound = SocketPathOf(pid, ArgsOf(pid)[2]);
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(fs::path(bound).parent_path(), ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("w") && name.ends_with(".sock")) socket = e.path().string();
      }
    }
    return !socket.empty();
  });
  // The program hands the command to the host itself: no relay process runs for it.
  EXPECT_TRUE(Below(side.Pid(), [](const auto& a) { return a.size() > 1 && a[1] == "enter"; }).empty());
  for (int pid : Below(side.Pid(), [](const auto& a) { return a.size() > 1 && a[0] == "tail" && a.back() == "a.txt"; })) {
    ::kill(pid, SIGKILL);
  }
  EXPECT_FALSE(socket.empty()) << started << side.Err();
  return socket;
}

// Two confined commands in a row, with an audit line each and an edit between them, walk
// the workspace for hidden files once.
TEST(SandboxHostEndToEnd, ConfinedCommandsInARowWalkTheWorkspaceOnce) {
  HostScene scene("qv-sbxh-walk");
  for (int i = 0; i < 40; ++i) scene.ws().Write(fmt::format("pkg{}/f{}.txt", i % 5, i), "x\n");
  scene.ws().Write(".env", "ENV-SECRET\n");
  scene.Env("QUORVANE_DEBUG=1");
  Sidecar side(scene.home().path(), scene.ws().path(), scene.SidecarEnv());
  const size_t ls = scene.Row("execute_command", {{"command", "ls"}});
  const size_t edit = scene.Row("write_file", {{"path", "pkg1/new.txt"}, {"content", "NEW-TEXT\n"}});
  const size_t cat = scene.Row("execute_command", {{"command", "cat a.txt pkg1/new.txt"}});
  EXPECT_NE(scene.Run(side, ls).find("a.txt"), std::string::npos);
  scene.Run(side, edit);
  const std::string shown = scene.Run(side, cat);
  EXPECT_NE(shown.find("NEW-TEXT"), std::string::npos) << shown;
  const std::string log = side.Err();
  size_t walks = 0;
  for (size_t at = log.find("sandbox: walked"); at != std::string::npos; at = log.find("sandbox: walked", at + 1)) ++walks;
  EXPECT_EQ(walks, 1u) << log;
}

// A caller of the kept-up sandbox that stops in the middle of its request holds up no
// other command: another command runs and its exit code comes back, and a command its
// time-out ends is ended inside the sandbox too.
TEST(SandboxHostEndToEnd, AStalledCallerHoldsUpNoOtherCommand) {
  HostScene scene("qv-sbxh-stall");
  Sidecar side(scene.home().path(), scene.ws().path(), scene.SidecarEnv());
  StalledCaller stalled(HostSocket(scene, side));
  ASSERT_TRUE(stalled.stalled());

  const size_t cat = scene.Row("execute_command", {{"command", "cat a.txt"}});
  const size_t missing = scene.Row("execute_command", {{"command", "ls no-such-file"}});
  const size_t endless = scene.Row("execute_command", {{"command", "tail -f a.txt"}, {"timeout_seconds", 1}});
  for (size_t row : {cat, missing, endless}) {
    scene.Start(side, row);
    EXPECT_TRUE(scene.Finished(side, row, 40s)) << "row " << row << " waited for the stalled caller";
  }
  EXPECT_NE(scene.ResultsOf(cat).find("A-TEXT"), std::string::npos) << scene.ResultsOf(cat);
  const bool exit_two = side.WaitFor(
      [](const Json& l) {
        if (l.value("type", "") != "command_event" || !l.contains("payload")) return false;
        const Json& p = l["payload"];
        return p.value("command", "") == "ls no-such-file" && p.value("exitCode", 0) == 2;
      },
      0, 5s).has_value();
  EXPECT_TRUE(exit_two) << "the exit code of ls did not come back";
  // The command its time-out stopped is gone from the sandbox.
  const bool ended = Within(20s, [&] {
    return Below(side.Pid(), [](const auto& a) { return a.size() == 3 && a[0] == "tail" && a[1] == "-f"; }).empty();
  });
  EXPECT_TRUE(ended) << "tail -f ran on inside the sandbox";
  stalled.Release();
}

// A command that enters the kept-up sandbox while it is being replaced (a file to hide
// appeared) still runs: here it waits behind a stalled caller, a new file to hide makes
// another command start a new host, and then the stalled caller lets go.
TEST(SandboxHostEndToEnd, ACommandEnteringWhileItsHostIsReplacedRuns) {
  HostScene scene("qv-sbxh-replace");
  Sidecar side(scene.home().path(), scene.ws().path(), scene.SidecarEnv());
  StalledCaller stalled(HostSocket(scene, side));
  ASSERT_TRUE(stalled.stalled());
  const size_t entering = scene.Row("execute_command", {{"command", "cat a.txt"}});
  scene.Start(side, entering);
  // It started (its request is sent before it is said to run), or it already ran, before
  // the file appears.
  const bool running = side.WaitFor(
      [](const Json& l) {
        return l.value("type", "") == "command_event" && l.contains("payload") &&
               l["payload"].value("command", "") == "cat a.txt";
      },
      0, 60s).has_value();
  ASSERT_TRUE(running) << side.Err();
  std::this_thread::sleep_for(500ms);
  scene.ws().Write(".env.new", "NEW-SECRET\n");
  const size_t replacing = scene.Row("execute_command", {{"command", "ls -a"}});
  scene.Start(side, replacing);
  EXPECT_TRUE(scene.Finished(side, replacing, 60s));
  stalled.Release();
  ASSERT_TRUE(scene.Finished(side, entering, 60s));
  const std::string shown = scene.ResultsOf(entering);
  EXPECT_NE(shown.find("A-TEXT"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("cannot reach the sandbox"), std::string::npos) << shown;
  EXPECT_NE(scene.ResultsOf(replacing).find("a.txt"), std::string::npos) << scene.ResultsOf(replacing);
}

// 20,000 files the file tools refuse (an ignored folder of installed packages and
// thousands of local settings files): confined commands still run, with the right output.
TEST(SandboxHostEndToEnd, TwentyThousandRefusedFilesStillRunConfined) {
  HostScene scene("qv-sbxh-many");
  scene.ws().Write(".quorvaneignore", "node_modules/\n");
  for (int i = 0; i < 10000; ++i) scene.ws().Write(fmt::format("node_modules/p{}/i{}.js", i / 25, i), "x\n");
  for (int i = 0; i < 10000; ++i) scene.ws().Write(fmt::format("config/.env.{}", i), "S\n");
  scene.ws().Write("config/app.yaml", "APP-YAML\n");
  Sidecar side(scene.home().path(), scene.ws().path(), scene.SidecarEnv());
  const size_t ls = scene.Row("execute_command", {{"command", "ls"}});
  const size_t cat = scene.Row("execute_command", {{"command", "cat config/app.yaml a.txt"}});
  const std::string listed = scene.Run(side, ls);
  EXPECT_NE(listed.find("a.txt"), std::string::npos) << listed;
  EXPECT_NE(listed.find("config"), std::string::npos) << listed;
  const std::string read = scene.Run(side, cat);
  EXPECT_NE(read.find("APP-YAML"), std::string::npos) << read;
  EXPECT_NE(read.find("A-TEXT"), std::string::npos) << read;
}

// A file the rules refuse that appears after the sandbox looked is never shown: `tail -F
// .env` started before `.env` exists, through a command (its output is withheld) and
// through a terminal (it is ended, and what it printed is not read).
TEST(SandboxHostEndToEnd, ARefusedFileThatAppearsWhileACommandRunsIsNeverShown) {
  HostScene scene("qv-sbxh-late");
  Sidecar side(scene.home().path(), scene.ws().path(), scene.SidecarEnv());
  auto tail_started = [&] {
    return Within(30s, [&] {
      return !Below(side.Pid(), [](const auto& a) { return a.size() == 3 && a[0] == "tail" && a[2] == ".env"; }).empty();
    });
  };

  // Through a command: its output is withheld.
  const size_t follow = scene.Row("execute_command", {{"command", "tail -F .env"}, {"timeout_seconds", 4}});
  scene.Start(side, follow);
  ASSERT_TRUE(tail_started());
  scene.ws().Write(".env", "LATE-SECRET-1\n");
  ASSERT_TRUE(scene.Finished(side, follow, 60s));
  const std::string followed = scene.ResultsOf(follow);
  EXPECT_EQ(followed.find("LATE-SECRET-1"), std::string::npos) << followed;
  EXPECT_NE(followed.find("withheld"), std::string::npos) << followed;
  fs::remove(scene.ws() / ".env");

  // Through a terminal: it is ended, and what it printed is not read.
  const size_t terminal = scene.Row("start_terminal", {{"command", "tail -F .env"}});
  const std::string started = scene.Run(side, terminal);
  const std::string id = TerminalID(started);
  ASSERT_FALSE(id.empty()) << started;
  ASSERT_TRUE(tail_started());
  scene.ws().Write(".env", "LATE-SECRET-2\n");
  std::this_thread::sleep_for(2s);  // tail -F looks about once a second
  const size_t read = scene.Row("read_terminal", {{"id", id}});
  const std::string terminal_said = scene.Run(side, read);
  EXPECT_EQ(terminal_said.find("LATE-SECRET-2"), std::string::npos) << terminal_said;
  EXPECT_TRUE(Within(20s, [&] {
    return Below(side.Pid(), [](const auto& a) { return a.size() == 3 && a[0] == "tail" && a[2] == ".env"; }).empty();
  })) << "the terminal's sandbox was not ended";

  EXPECT_EQ(scene.SentToModel().find("LATE-SECRET"), std::string::npos);
}

// Refused files that appear after the kept-up sandbox was built (a file and a folder, in a
// folder that held none) are hidden in it: the next command runs in the same sandbox
// (the log says so, and no new one is started) and reads the file beside them. A name
// that comes there afterwards is a new picture, shown as it is. (What a program inside
// can do to a cover is tried in the sandbox's own tests: nothing the model may run
// unasked names these files.)
TEST(SandboxHostEndToEnd, RefusedFilesThatAppearAreCoveredInTheSameSandbox) {
  HostScene scene("qv-sbxh-cover");
  scene.ws().Write("sub/ok.txt", "OK-TEXT\n");
  scene.Env("QUORVANE_DEBUG=1");
  Sidecar side(scene.home().path(), scene.ws().path(), scene.SidecarEnv());
  auto bwraps = [&] {
    return Below(side.Pid(), [](const auto& a) { return !a.empty() && fs::path(a[0]).filename() == "bwrap"; });
  };
  const size_t first = scene.Row("execute_command", {{"command", "ls sub"}});
  EXPECT_NE(scene.Run(side, first).find("ok.txt"), std::string::npos);
  const auto hosts_before = bwraps();
  ASSERT_FALSE(hosts_before.empty());

  scene.ws().Write("sub/.env.local", "LATE-SECRET-3\n");
  scene.ws().Write("sub/.env.d/key", "LATE-SECRET-4\n");
  const size_t read = scene.Row("execute_command", {{"command", "cat sub/ok.txt"}});
  const std::string said = scene.Run(side, read);
  EXPECT_NE(said.find("OK-TEXT"), std::string::npos) << said;
  EXPECT_EQ(bwraps(), hosts_before);
  EXPECT_NE(side.Err().find("sandbox: covered 2 new hidden entries"), std::string::npos) << side.Err();

  scene.ws().Write("sub/new.txt", "NEW-TEXT\n");
  const size_t again = scene.Row("execute_command", {{"command", "cat sub/new.txt"}});
  const std::string shown = scene.Run(side, again);
  EXPECT_NE(shown.find("NEW-TEXT"), std::string::npos) << shown;
  EXPECT_EQ(scene.SentToModel().find("LATE-SECRET"), std::string::npos);
}

// A file hidden in the kept-up sandbox that is replaced on disk is never shown: an ignored
// file of a submodule saved by rename (as editors save), and an ignored folder moved away
// and made again, read by `git grep --recurse-submodules`, which reads what the
// submodule tracks.
TEST(SandboxHostEndToEnd, AHiddenFileReplacedWhileTheSandboxIsUpIsNeverShown) {
  test::GitHome git_home("[user]\n\tname = T\n\temail = t@example.invalid\n[init]\n\tdefaultBranch = main\n"
                         "[protocol \"file\"]\n\tallow = always\n");
  test::TempDir upstream("qv-sbxh-up");
  HostScene scene("qv-sbxh-swap");
  const fs::path lib = upstream / "lib", top = upstream / "top", ws = scene.ws().path();
  test::WriteBytes(lib / "lib.txt", "LIB-TEXT needle\n");
  test::WriteBytes(lib / "secret.txt", "SECRET-ONE needle\n");
  test::WriteBytes(lib / "private/notes.txt", "PRIVATE-ONE needle\n");
  test::Git(lib, {"init", "-q"});
  test::Git(lib, {"add", "."});
  test::Git(lib, {"commit", "-q", "-m", "lib"});
  test::WriteBytes(top / "a.txt", "A-TEXT needle\n");
  test::WriteBytes(top / ".quorvaneignore", "sub/secret.txt\nsub/private/\n");
  test::Git(top, {"init", "-q"});
  test::Git(top, {"submodule", "add", "-q", lib.string(), "sub"});
  test::Git(top, {"add", "."});
  test::Git(top, {"commit", "-q", "-m", "top"});
  fs::remove_all(ws);
  test::Git(ws.parent_path(), {"clone", "-q", "--recurse-submodules", top.string(), ws.string()});
  scene.WriteProviders();
  Sidecar side(scene.home().path(), ws, scene.SidecarEnv());

  const std::string search = "git grep --recurse-submodules -h needle";
  const size_t before = scene.Row("execute_command", {{"command", search}});
  const std::string first = scene.Run(side, before);
  EXPECT_NE(first.find("LIB-TEXT"), std::string::npos) << first;
  EXPECT_EQ(first.find("SECRET-ONE"), std::string::npos) << first;
  EXPECT_EQ(first.find("PRIVATE-ONE"), std::string::npos) << first;

  test::WriteBytes(ws / "sub/secret.txt.swp", "SECRET-TWO needle\n");
  fs::rename(ws / "sub/secret.txt.swp", ws / "sub/secret.txt");
  fs::rename(ws / "sub/private", ws / "sub/private-old");
  test::WriteBytes(ws / "sub/private/notes.txt", "PRIVATE-TWO needle\n");
  const size_t after = scene.Row("execute_command", {{"command", search}});
  const std::string second = scene.Run(side, after);
  EXPECT_NE(second.find("LIB-TEXT"), std::string::npos) << second;
  EXPECT_EQ(second.find("SECRET-TWO"), std::string::npos) << second;
  EXPECT_EQ(second.find("PRIVATE-TWO"), std::string::npos) << second;
  EXPECT_EQ(scene.SentToModel().find("-TWO needle"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::cmd
