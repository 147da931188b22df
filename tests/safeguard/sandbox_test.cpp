// The sandbox as a confined program meets it (bubblewrap on this machine; the tests that
// need it are skipped, with a message, where it cannot start), built for each command and
// kept up between commands (the relay program), the search path it gets, the workspace
// files it hides, and the approval of safe commands without it.
#include "safeguard/sandbox.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "config/auto_approval.hpp"
#include "platform/executable.hpp"
#include "platform/process.hpp"
#include "safeguard/approval.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/workspace_tree.hpp"

namespace quorvane::safeguard {
namespace {

namespace fs = std::filesystem;

// Runs `script` with sh in the sandbox over `ws`, hiding what `may_read` refuses (whose
// answers may be used again while `rules` is the same, when given).
std::string RunConfined(const Sandbox& sandbox, const fs::path& ws, const std::string& script, const MayRead& may_read,
                        int* exit_code = nullptr, std::optional<std::string> rules = std::nullopt,
                        std::chrono::seconds timeout = std::chrono::seconds(60)) {
  auto c = sandbox.Describe(ws.string(), {}, may_read, rules);
  EXPECT_TRUE(c.has_value());
  if (!c) return {};
  auto args = sandbox.Wrap(*c, {"/bin/sh", "-c", script});
  EXPECT_TRUE(args.has_value());
  if (!args) return {};
  platform::ProcessOptions o;
  o.args = std::move(*args);
  o.dir = ws.string();
  o.combine_output = true;
  o.timeout = timeout;
  auto r = platform::RunProcess(base::Context::Background(), std::move(o));
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  if (exit_code) *exit_code = r->exit_code;
  return r->stdout_text;
}

bool NotDotEnv(std::string_view rel) { return !rel.starts_with(".env") && rel != "private" && !rel.starts_with("private/"); }

// The command lines running in the sandbox over `ws` that hides what NotDotEnv refuses,
// asked again for up to 10 s while one holds `gone` (a stop reaches the sandbox a moment
// after the caller's end).
std::string RunningSoonWithout(const Sandbox& sandbox, const fs::path& ws, std::string_view gone) {
  std::string running;
  for (int i = 0; i < 100; ++i) {
    running = RunConfined(sandbox, ws, "cat /proc/[0-9]*/cmdline | tr '\\0' ' '; echo", NotDotEnv);
    if (running.find(gone) == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return running;
}

// Each test runs twice: with a sandbox built for each command, and with the sandbox kept
// up between commands through the relay.
class SandboxTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    {
      test::ScopedEnv helper;
      helper.Set(std::string(platform::kSandboxHelperEnv), GetParam() ? QV_SANDBOX_HELPER : "");
      sandbox_ = std::make_shared<Sandbox>(platform::NewBubblewrap(""));
    }
    if (auto why = sandbox_->Unavailable()) GTEST_SKIP() << "no sandbox on this machine: " << *why;
    home_.Write(".ssh/id_rsa", "HOME-KEY-1\n");
    home_.Write(".quorvane/settings.json", "{}");
    env_.Set("HOME", home_.path().string());
    ws_.Write("a.txt", "A-TEXT\n");
    ws_.Write(".env", "ENV-SECRET\n");
    ws_.Write("private/notes.txt", "PRIVATE\n");
    ws_.Write(".git/config", "[core]\n[remote \"origin\"]\n\turl = https://bob:ghp_unit7@h.test/r.git\n");
    // A folder outside HOME, the workspace and the private temporary folders: beside
    // this program.
    outside_ = fs::path(platform::ExecutablePath()).parent_path() / ("qv-sbx-outside-" + std::to_string(::getpid()));
    test::WriteBytes(outside_ / "secret.txt", "OUTSIDE-SECRET-5\n");
  }
  void TearDown() override {
    std::error_code ec;
    if (!outside_.empty()) fs::remove_all(outside_, ec);
  }
  const Sandbox& sandbox() const { return *sandbox_; }

  test::TempDir home_{"qv-sbx-home"};
  test::TempDir ws_{"qv-sbx-ws"};
  test::ScopedEnv env_;
  std::shared_ptr<Sandbox> sandbox_;
  fs::path outside_;
};

INSTANTIATE_TEST_SUITE_P(Built, SandboxTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "KeptUp" : "PerCommand"; });

// What a confined program can read, write and reach.
TEST_P(SandboxTest, AConfinedProgramSeesTheWorkspaceReadOnlyAndNothingOfTheUser) {
  const Sandbox& sandbox = this->sandbox();
  test::HttpServer server;
  struct Case {
    const char* what;
    std::string script;
    std::string shows;  // the output holds it
    std::string never;  // the output does not hold it
  };
  const std::string home = home_.path().string();
  // The folders of the search path are shown again; here only the system's.
  env_.Set("PATH", "/usr/bin:/bin");
  const Case cases[] = {
      {"a workspace file", "cat a.txt", "A-TEXT", ""},
      {"a file the rules refuse", "cat .env; echo end", "end", "ENV-SECRET"},
      {"a folder the rules refuse", "ls private; cat private/notes.txt; echo end", "end", "PRIVATE"},
      {"the git folder", "cat .git/config", "[remote \"origin\"]", ""},
      {"the git settings' credentials", "cat .git/config", "url = \"https://h.test/r.git\"", "ghp_unit7"},
      {"the names of hidden entries", "ls -a; echo end", "a.txt", ".env"},
      {"the names of hidden folders", "ls -a; echo end", "a.txt", "private"},
      {"a file outside the workspace and HOME", "cat '" + (outside_ / "secret.txt").string() + "'; echo end", "end",
       "OUTSIDE-SECRET"},
      {"the machine's other folders", "ls -d /home /root /srv /opt /mnt /media 2>/dev/null; echo end", "end", "/"},
      {"the system's programs and configuration", "ls /usr/bin/env && grep -c root: /etc/passwd", "/usr/bin/env",
       ""},
      {"the user's key", "cat '" + home + "/.ssh/id_rsa'; echo end", "end", "HOME-KEY"},
      {"the product folder", "ls '" + home + "/.quorvane'; echo end", "end", "settings.json"},
      {"a write to the workspace", "echo x > a.txt || echo refused; cat a.txt", "refused", "x\n"},
      {"a new file in the workspace", "echo x > new.txt || echo refused", "refused", ""},
      {"the loopback network",
       "(exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(server.port()) + ") 2>/dev/null && echo reached || echo cut",
       "cut", "reached"},
      {"a private /tmp", "echo x > /tmp/qv-sbx-probe && echo wrote", "wrote", ""},
  };
  for (const auto& c : cases) {
    const std::string out = RunConfined(sandbox, ws_.path(), c.script, NotDotEnv);
    EXPECT_NE(out.find(c.shows), std::string::npos) << c.what << ": " << out;
    if (!c.never.empty()) { EXPECT_EQ(out.find(c.never), std::string::npos) << c.what << ": " << out; }
  }
  EXPECT_EQ(test::ReadAll(ws_.path() / "a.txt"), "A-TEXT\n");
  EXPECT_FALSE(fs::exists(ws_.path() / "new.txt"));
  EXPECT_FALSE(fs::exists("/tmp/qv-sbx-probe"));
}

// A name is never found in the workspace, whatever the search path holds.
TEST_P(SandboxTest, TheSearchPathNeverLeadsIntoTheWorkspace) {
  test::WriteBytes(ws_.path() / "bin/tree", "#!/bin/sh\necho WORKSPACE-TREE\n", 0755);
  test::WriteBytes(ws_.path() / "tree", "#!/bin/sh\necho WORKSPACE-TREE\n", 0755);
  env_.Set("PATH", "/usr/bin:/bin:" + (ws_.path() / "bin").string() + ":.:bin::");
  const std::string out = RunConfined(sandbox(), ws_.path(), "tree; echo \"$PATH\"", NotDotEnv);
  EXPECT_EQ(out.find("WORKSPACE-TREE"), std::string::npos) << out;
  EXPECT_NE(out.find("/usr/bin:/bin\n"), std::string::npos) << out;
}

// A confined program inherits no credential of the user's environment; what a build
// needs stays.
TEST_P(SandboxTest, CredentialsInTheEnvironmentStayOutside) {
  env_.Set("OPENAI_API_KEY", "sk-unit-1");
  env_.Set("AWS_ACCESS_KEY_ID", "AKIA-UNIT-2");
  env_.Set("DATABASE_URL", "postgres://app:pw-unit-3@db/prod");
  env_.Set("GOFLAGS", "-mod=mod");
  const std::string out = RunConfined(
      sandbox(), ws_.path(), "echo \"[$OPENAI_API_KEY][$AWS_ACCESS_KEY_ID][$DATABASE_URL][$GOFLAGS]\"", NotDotEnv);
  EXPECT_NE(out.find("[][][][-mod=mod]"), std::string::npos) << out;
  // Nor does any process of the sandbox, its first one included.
  const std::string procs = RunConfined(sandbox(), ws_.path(), "cat /proc/[0-9]*/environ | tr '\\0' '\\n'", NotDotEnv);
  EXPECT_NE(procs.find("PATH="), std::string::npos) << procs;
  for (const char* secret : {"sk-unit-1", "AKIA-UNIT-2", "pw-unit-3"}) {
    EXPECT_EQ(procs.find(secret), std::string::npos) << procs;
  }
}

// A program that reads every file of the workspace meets no hidden one and does not
// fail.
TEST_P(SandboxTest, AReaderOfEveryFileMeetsNoHiddenFile) {
  int code = -1;
  const std::string out =
      RunConfined(sandbox(), ws_.path(), "grep -r -e TEXT -e SECRET -e PRIVATE .", NotDotEnv, &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("A-TEXT"), std::string::npos) << out;
  EXPECT_EQ(out.find("ENV-SECRET"), std::string::npos) << out;
  EXPECT_EQ(out.find("PRIVATE"), std::string::npos) << out;
}

// The command's own exit code, standard input, output and error reach the caller.
TEST_P(SandboxTest, TheCallerGetsTheCommandsStreamsAndExitCode) {
  ws_.Write("deep/x.txt", "x");
  auto c = sandbox().Describe(ws_.path().string(), (ws_.path() / "deep").string(), NotDotEnv);
  ASSERT_TRUE(c.has_value());
  auto args = sandbox().Wrap(*c, {"/bin/sh", "-c", "read line; echo \"got $line in $(basename \"$PWD\")\"; echo oops >&2; exit 7"});
  ASSERT_TRUE(args.has_value());
  platform::ProcessOptions o;
  o.args = std::move(*args);
  o.stdin_mode = platform::StdinMode::kData;
  o.stdin_data = "hello\n";
  o.timeout = std::chrono::seconds(60);
  auto r = platform::RunProcess(base::Context::Background(), std::move(o));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->exit_code, 7);
  EXPECT_EQ(r->stdout_text, "got hello in deep\n");
  EXPECT_EQ(r->stderr_text, "oops\n");
}

// A command the kept-up sandbox cannot start: the caller gets the shell's codes for it
// and the reason on its standard error, and the sandbox goes on serving.
TEST_P(SandboxTest, ACommandThatCannotStartSaysWhy) {
  if (!GetParam()) GTEST_SKIP() << "bubblewrap itself reports these in a sandbox of the command's own";
  ws_.Write("deep/x.txt", "x");
  struct Case {
    std::string dir;
    std::vector<std::string> args;
    int code;
    std::string said;
  };
  const std::string gone = (ws_.path() / "gone").string();
  for (const Case& k : std::vector<Case>{
           {(ws_.path() / "deep").string(), {"no-such-program-qv"}, 127, "no-such-program-qv: No such file or directory"},
           {(ws_.path() / "deep").string(), {"./x.txt"}, 126, "./x.txt: Permission denied"},
           {gone, {"/bin/true"}, 126, gone + ": No such file or directory"},
           {(ws_.path() / "deep").string(), {"/bin/sh", "-c", "cat x.txt"}, 0, ""},
       }) {
    if (k.dir == gone) fs::create_directories(gone);
    auto c = sandbox().Describe(ws_.path().string(), k.dir, NotDotEnv);
    ASSERT_TRUE(c.has_value());
    if (k.dir == gone) fs::remove(gone);
    auto args = sandbox().Wrap(*c, k.args);
    ASSERT_TRUE(args.has_value());
    platform::ProcessOptions o;
    o.args = std::move(*args);
    o.timeout = std::chrono::seconds(60);
    auto r = platform::RunProcess(base::Context::Background(), std::move(o));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->exit_code, k.code) << k.args[0] << ": " << r->stderr_text;
    EXPECT_NE(r->stderr_text.find(k.said), std::string::npos) << r->stderr_text;
  }
}

// A command its caller stops is ended, with whatever it started, and a later command of
// the same sandbox sees none of them.
TEST_P(SandboxTest, AStoppedCommandLeavesNothingRunning) {
  int code = 0;
  const auto began = std::chrono::steady_clock::now();
  (void)RunConfined(sandbox(), ws_.path(), "setsid sleep 301 & sleep 302", NotDotEnv, &code, std::nullopt,
                    std::chrono::seconds(1));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  // The stop reaches the sandbox a moment later.
  const std::string left = RunningSoonWithout(sandbox(), ws_.path(), "sleep 30");
  EXPECT_EQ(left.find("sleep 30"), std::string::npos) << left;
}

// What a command wrote in the sandbox's own folders (its /tmp, the emptied home) is gone
// for the next command.
TEST_P(SandboxTest, WhatACommandWroteInTheSandboxIsGoneForTheNext) {
  const std::string wrote = RunConfined(sandbox(), ws_.path(),
                                        "echo LEFT-1 > /tmp/left && mkdir -p \"$HOME/.cache/d\" && "
                                        "echo LEFT-2 > \"$HOME/.cache/d/f\" && echo wrote",
                                        NotDotEnv);
  EXPECT_NE(wrote.find("wrote"), std::string::npos) << wrote;
  const std::string next =
      RunConfined(sandbox(), ws_.path(), "cat /tmp/left \"$HOME/.cache/d/f\" 2>/dev/null; cat a.txt", NotDotEnv);
  EXPECT_EQ(next.find("LEFT-"), std::string::npos) << next;
  EXPECT_NE(next.find("A-TEXT"), std::string::npos) << next;
}

// The hidden files found by a walk are used again only while nothing changed: a file
// that appears in a folder walked before, or rules that changed, are seen at once.
TEST_P(SandboxTest, HiddenFilesAreFoundAgainWhenAFolderOrTheRulesChange) {
  ws_.Write("deep/notes.txt", "NOTES-1\n");
  const auto back = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& dir : {ws_.path(), ws_.path() / "deep", ws_.path() / "private"}) fs::last_write_time(dir, back);
  const std::string script = "cat deep/.env.local deep/notes.txt a.txt 2>&1; echo end";
  const std::string first = RunConfined(sandbox(), ws_.path(), script, NotDotEnv, nullptr, "rules-1");
  EXPECT_NE(first.find("NOTES-1"), std::string::npos) << first;

  ws_.Write("deep/.env.local", "LOCAL-SECRET\n");
  auto no_env_anywhere = [](std::string_view rel) { return NotDotEnv(rel) && rel.find("/.env") == std::string_view::npos; };
  const std::string second = RunConfined(sandbox(), ws_.path(), script, no_env_anywhere, nullptr, "rules-1");
  EXPECT_EQ(second.find("LOCAL-SECRET"), std::string::npos) << second;
  EXPECT_NE(second.find("A-TEXT"), std::string::npos) << second;

  auto nor_a = [&](std::string_view rel) { return no_env_anywhere(rel) && rel != "a.txt"; };
  const std::string third = RunConfined(sandbox(), ws_.path(), script, nor_a, nullptr, "rules-2");
  EXPECT_EQ(third.find("A-TEXT"), std::string::npos) << third;
  EXPECT_NE(third.find("NOTES-1"), std::string::npos) << third;
}

// Files to hide that appear after a command ran, a file and a folder in a folder that held
// none: the next command neither lists nor reads them, whatever it tries, and in the
// kept-up form the sandbox that served the first command serves it (they share one
// process namespace). A name that comes beside them afterwards is a new picture, shown
// as it is.
TEST_P(SandboxTest, FilesToHideThatAppearLaterStayUnreadable) {
  auto may_read = [](std::string_view rel) { return NotDotEnv(rel) && rel.find("/.env") == std::string_view::npos; };
  ws_.Write("sub/ok.txt", "OK-TEXT\n");
  const std::string first =
      RunConfined(sandbox(), ws_.path(), "readlink /proc/self/ns/pid; cat sub/ok.txt", may_read, nullptr, "rules-1");
  EXPECT_NE(first.find("OK-TEXT"), std::string::npos) << first;

  ws_.Write("sub/.env.local", "LATE-SECRET\n");
  ws_.Write("sub/.env.d/key", "LATE-FOLDER-SECRET\n");
  const std::string second = RunConfined(sandbox(), ws_.path(),
                                         "readlink /proc/self/ns/pid; echo \"listed: $(ls -a sub)\"; "
                                         "cat sub/.env.local sub/.env.d/key; umount sub sub/.env.local sub/.env.d; "
                                         "umount -l sub; cat sub/.env.local sub/.env.d/key "
                                         "/proc/1/root\"$PWD\"/sub/.env.local; cat sub/ok.txt",
                                         may_read, nullptr, "rules-1");
  EXPECT_EQ(second.find("LATE-SECRET"), std::string::npos) << second;
  EXPECT_EQ(second.find("LATE-FOLDER-SECRET"), std::string::npos) << second;
  EXPECT_NE(second.find("OK-TEXT"), std::string::npos) << second;
  const std::string listed = second.substr(second.find("listed:"), second.find('\n', second.find("listed:")));
  EXPECT_NE(listed.find("ok.txt"), std::string::npos) << second;
  EXPECT_EQ(listed.find(".env"), std::string::npos) << second;
  if (GetParam()) {
    EXPECT_EQ(first.substr(0, first.find('\n')), second.substr(0, second.find('\n'))) << first << second;
  }
  EXPECT_EQ(platform::ReadFile(ws_.path() / "sub/.env.local").value_or(""), "LATE-SECRET\n");

  ws_.Write("sub/new.txt", "NEW-TEXT\n");
  const std::string third =
      RunConfined(sandbox(), ws_.path(), "cat sub/new.txt sub/.env.local; ls -a sub", may_read, nullptr, "rules-1");
  EXPECT_NE(third.find("NEW-TEXT"), std::string::npos) << third;
  EXPECT_EQ(third.find("LATE-SECRET"), std::string::npos) << third;
  EXPECT_EQ(third.find(".env.local"), third.find(".env.local: ")) << third;  // named only by cat's complaint
}

// A file to hide that appears beside the home folder, where the workspace holds the home
// folder: the next command still finds its (empty) home there, and not the file.
TEST_P(SandboxTest, AFileToHideBesideAHomeInTheWorkspaceLeavesTheHomeInPlace) {
  auto may_read = [](std::string_view rel) { return NotDotEnv(rel) && rel.find("/.env") == std::string_view::npos; };
  ws_.Write("sub/home/.profile", "PROFILE-TEXT\n");
  test::ScopedEnv home;
  home.Set("HOME", (ws_.path() / "sub/home").string());
  const std::string script = "test -d \"$HOME\" && echo home-there; ls -A \"$HOME\"; cat sub/.env.late";
  const std::string first = RunConfined(sandbox(), ws_.path(), script, may_read, nullptr, "rules-1");
  EXPECT_NE(first.find("home-there"), std::string::npos) << first;
  ws_.Write("sub/.env.late", "LATE-SECRET\n");
  const std::string second = RunConfined(sandbox(), ws_.path(), script, may_read, nullptr, "rules-1");
  EXPECT_NE(second.find("home-there"), std::string::npos) << second;
  EXPECT_EQ(second.find("PROFILE"), std::string::npos) << second;
  EXPECT_EQ(second.find(".profile"), std::string::npos) << second;
  EXPECT_EQ(second.find("LATE-SECRET"), std::string::npos) << second;
}

// A file saved by rename (as the file tools and editors save) in a folder that also holds
// a hidden file, which the sandbox shows rebuilt without it: the next command reads what
// was saved, never the file as it was when the sandbox started.
TEST_P(SandboxTest, AFileSavedByRenameBesideAHiddenOneIsReadAsSaved) {
  ws_.Write("notes.txt", "FIRST-TEXT\n");
  ws_.Write(".env", "SECRET=1\n");
  const std::string first = RunConfined(sandbox(), ws_.path(), "cat notes.txt; ls -a", NotDotEnv, nullptr, "rules-1");
  EXPECT_NE(first.find("FIRST-TEXT"), std::string::npos) << first;
  EXPECT_EQ(first.find(".env"), std::string::npos) << first;
  ws_.Write(".notes.txt.tmp", "SECOND-TEXT\n");
  fs::rename(ws_.path() / ".notes.txt.tmp", ws_.path() / "notes.txt");
  const std::string second = RunConfined(sandbox(), ws_.path(), "cat notes.txt", NotDotEnv, nullptr, "rules-1");
  EXPECT_NE(second.find("SECOND-TEXT"), std::string::npos) << second;
}

// A caller of a kept-up sandbox that speaks its protocol by hand, so that it can stop
// anywhere: it connects, then sends its request (sh -c `script` in `dir`) in two parts.
class RawCaller {
 public:
  RawCaller(const std::string& socket, const std::string& dir, const std::string& script) {
    const char nul = '\0';
    body_ = dir + nul + "1" + nul + "PATH=/usr/bin:/bin" + nul + "/bin/sh" + nul + "-c" + nul + script + nul;
    const uint32_t size = static_cast<uint32_t>(body_.size());
    request_.assign(reinterpret_cast<const char*>(&size), sizeof size);
    request_ += body_;
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawCaller() {
    for (int fd : {fd_, out_r_, out_w_, null_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool connected() const { return connected_; }

  // The first `n` bytes of the request, with its standard streams.
  bool SendFirst(size_t n) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    out_r_ = p[0];
    out_w_ = p[1];
    null_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int streams[3] = {null_, out_w_, out_w_};
    char control[CMSG_SPACE(sizeof streams)] = {};
    iovec iov{request_.data(), n};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof streams);
    std::memcpy(CMSG_DATA(c), streams, sizeof streams);
    sent_ = n;
    return ::sendmsg(fd_, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
  }
  // The rest of the request.
  bool SendRest() {
    const std::string rest = request_.substr(sent_);
    return ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(rest.size());
  }

  struct Answer {
    std::string said;     // the host's bytes: "S" and the wait status
    std::string printed;  // the command's output
  };
  // Waits for the command's end.
  Answer Finish() {
    ::close(out_w_);
    out_w_ = -1;
    Answer a;
    char buf[256];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) a.said.append(buf, static_cast<size_t>(n));
    for (ssize_t n; (n = ::read(out_r_, buf, sizeof buf)) > 0;) a.printed.append(buf, static_cast<size_t>(n));
    return a;
  }

 private:
  std::string body_, request_;
  int fd_ = -1, out_r_ = -1, out_w_ = -1, null_ = -1;
  bool connected_ = false;
  size_t sent_ = 0;
};

// The socket of the kept-up sandbox a command of `c` enters (the relay's third argument);
// empty when it builds a sandbox of its own.
std::string SocketOf(const Sandbox& sandbox, const platform::Confinement& c) {
  auto args = sandbox.Wrap(c, {"/bin/true"});
  return args && args->size() > 3 && (*args)[1] == "enter" ? (*args)[2] : std::string();
}

// Starts `script` with sh confined as `c`; its output is collected.
std::unique_ptr<platform::Process> StartConfined(const Sandbox& sandbox, const platform::Confinement& c,
                                                 const std::string& script, std::shared_ptr<std::string> out) {
  auto args = sandbox.Wrap(c, {"/bin/sh", "-c", script});
  if (!args) return nullptr;
  platform::ProcessOptions o;
  o.args = std::move(*args);
  o.dir = c.root;
  o.on_stdout = [out](std::string_view s) { out->append(s); };
  o.timeout = std::chrono::seconds(120);
  auto p = platform::Process::Start(base::Context::Background(), std::move(o));
  return p ? std::move(*p) : nullptr;
}

// Waits up to 30 s for `text` in what a started command printed so far.
bool PrintedSoon(const std::shared_ptr<std::string>& printed, std::string_view text) {
  for (int i = 0; i < 600 && printed->find(text) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return printed->find(text) != std::string::npos;
}

// A caller that stops in the middle of its request holds up no other caller: their
// commands run, their signals reach their commands and their exit codes come back.
TEST_P(SandboxTest, AStalledCallerHoldsUpNoOtherCaller) {
  if (!GetParam()) GTEST_SKIP() << "only a kept-up sandbox has callers";
  auto c = sandbox().Describe(ws_.path().string(), {}, NotDotEnv);
  ASSERT_TRUE(c.has_value());
  const std::string socket = SocketOf(sandbox(), *c);
  ASSERT_FALSE(socket.empty());
  // One caller sends half its header and then nothing; another, its header and half the rest.
  RawCaller half_header(socket, ws_.path().string(), "echo never");
  ASSERT_TRUE(half_header.connected());
  ASSERT_TRUE(half_header.SendFirst(2));
  RawCaller half_body(socket, ws_.path().string(), "echo never");
  ASSERT_TRUE(half_body.SendFirst(10));

  int code = -1;
  const std::string out = RunConfined(sandbox(), ws_.path(), "cat a.txt; exit 3", NotDotEnv, &code);
  EXPECT_EQ(code, 3);
  EXPECT_NE(out.find("A-TEXT"), std::string::npos) << out;

  // A signal passed on to a running command.
  auto printed = std::make_shared<std::string>();
  auto p = StartConfined(sandbox(), *c, "trap 'echo got-term; exit 7' TERM; echo ready; while :; do sleep 0.1; done",
                         printed);
  ASSERT_TRUE(p);
  ASSERT_TRUE(PrintedSoon(printed, "ready")) << *printed;
  p->Signal(SIGTERM);
  const platform::ProcessExit& exit = p->Wait();
  EXPECT_EQ(exit.exit_code, 7);
  EXPECT_NE(printed->find("got-term"), std::string::npos) << *printed;
}

// A command of the kept-up sandbox is asked of its host by the program itself: no relay
// process runs (the process has no number of its own here), and what comes back is what
// the relay's own "enter" gives, run as a program outside would run it: the output, the
// exit code, the end by a signal (as the signal here, as 128 + its number from the relay,
// which is a process that exits), and, with no host at the socket, the relay's complaint
// with exit code 125. Killed, it ends at once, as a killed relay did.
TEST_P(SandboxTest, TheKeptUpSandboxIsEnteredWithoutARelay) {
  if (!GetParam()) GTEST_SKIP() << "only a kept-up sandbox has a host";
  auto c = sandbox().Describe(ws_.path().string(), {}, NotDotEnv);
  ASSERT_TRUE(c.has_value());
  struct Case {
    std::string script;
    bool no_host;
    int code;          // directly
    int signal;        // directly
    int relay_code;    // through the relay
    std::string said;  // in the output (both ways)
  };
  const std::vector<Case> cases = {
      {"cat a.txt; echo oops >&2; exit 4", false, 4, 0, 4, "A-TEXT\noops\n"},
      {"echo going; kill -KILL $$", false, -1, SIGKILL, 128 + SIGKILL, "going\n"},
      {"echo never", true, 125, 0, 125, "quorvane-sandbox: cannot reach the sandbox: "},
  };
  for (const auto& k : cases) {
    auto args = sandbox().Wrap(*c, {"/bin/sh", "-c", k.script});
    ASSERT_TRUE(args.has_value());
    ASSERT_EQ((*args)[1], "enter");
    if (k.no_host) (*args)[2] = (ws_.path() / "no-host.sock").string();
    for (bool through_relay : {false, true}) {
      SCOPED_TRACE(k.script + (through_relay ? " (relay)" : " (direct)"));
      platform::ProcessOptions o;
      o.args = *args;
      if (through_relay) o.args.insert(o.args.begin(), {"/bin/sh", "-c", "exec \"$@\"", "sh"});
      o.dir = ws_.path().string();
      o.combine_output = true;
      o.timeout = std::chrono::seconds(60);
      auto p = platform::Process::Start(base::Context::Background(), std::move(o));
      ASSERT_TRUE(p.has_value());
      if (!through_relay) EXPECT_EQ((*p)->Pid(), 0);
      const platform::ProcessExit& r = (*p)->Wait();
      EXPECT_EQ(r.exit_code, through_relay ? k.relay_code : k.code);
      EXPECT_EQ(r.signal, through_relay ? 0 : k.signal);
      EXPECT_TRUE(r.stdout_text.starts_with(k.said)) << r.stdout_text;
    }
  }

  // Killed, it ends at once, and so does its command in the sandbox.
  auto printed = std::make_shared<std::string>();
  auto p = StartConfined(sandbox(), *c, "echo ready; exec sleep 600", printed);
  ASSERT_TRUE(p);
  ASSERT_TRUE(PrintedSoon(printed, "ready")) << *printed;
  p->Kill();
  EXPECT_EQ(p->Wait().signal, SIGKILL);
  const std::string left = RunningSoonWithout(sandbox(), ws_.path(), "sleep 600");
  EXPECT_EQ(left.find("sleep 600"), std::string::npos) << left;
}

// A command handed a kept-up sandbox that is being replaced (a file to hide appeared, so
// the mounts change) still runs: one that had already reached the old host is served by
// it, one that enters later reaches the new one.
TEST_P(SandboxTest, ACommandEntersWhileItsSandboxIsReplaced) {
  if (!GetParam()) GTEST_SKIP() << "only a kept-up sandbox is replaced";
  auto hide_env = [](std::string_view rel) { return NotDotEnv(rel); };
  auto before = sandbox().Describe(ws_.path().string(), {}, hide_env);
  ASSERT_TRUE(before.has_value());
  auto old_args = sandbox().Wrap(*before, {"/bin/sh", "-c", "cat a.txt"});
  ASSERT_TRUE(old_args.has_value());
  const std::string socket = SocketOf(sandbox(), *before);
  ASSERT_FALSE(socket.empty());
  RawCaller waiting(socket, ws_.path().string(), "cat a.txt; exit 5");
  ASSERT_TRUE(waiting.connected());

  ws_.Write(".env.local", "LOCAL\n");  // new mounts: a new host
  auto after = sandbox().Describe(ws_.path().string(), {}, hide_env);
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(SocketOf(sandbox(), *after), "");

  // The caller connected before: served by the host it reached.
  ASSERT_TRUE(waiting.SendFirst(1));
  ASSERT_TRUE(waiting.SendRest());
  const auto answer = waiting.Finish();
  ASSERT_EQ(answer.said.size(), 5u) << answer.said;
  EXPECT_EQ(answer.said[0], 'S');
  int32_t status = 0;
  std::memcpy(&status, answer.said.data() + 1, sizeof status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status;
  EXPECT_EQ(answer.printed, "A-TEXT\n");

  // A command wrapped before the change enters after it.
  platform::ProcessOptions o;
  o.args = std::move(*old_args);
  o.combine_output = true;
  o.timeout = std::chrono::seconds(60);
  auto r = platform::RunProcess(base::Context::Background(), std::move(o));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 0) << r->stdout_text;
  EXPECT_EQ(r->stdout_text, "A-TEXT\n");
}

// A kept-up sandbox that cannot start is not given up for good: commands meanwhile build
// a sandbox each, the user is told once, and a later workspace state tries it again.
TEST_P(SandboxTest, AHostThatCannotStartIsTriedAgainLater) {
  if (!GetParam()) GTEST_SKIP() << "only a kept-up sandbox has a host";
  const fs::path broken = home_.path() / "host-broken";
  const fs::path fake = home_.path() / "bwrap";
  test::WriteBytes(broken, "");
  test::WriteBytes(fake,
                   "#!/bin/sh\nfor a in \"$@\"; do if [ \"$a\" = serve ] && [ -e '" + broken.string() +
                       "' ]; then exit 1; fi; done\nexec /usr/bin/bwrap \"$@\"\n",
                   0755);
  std::shared_ptr<Sandbox> own;
  {
    test::ScopedEnv helper;
    helper.Set(std::string(platform::kSandboxHelperEnv), QV_SANDBOX_HELPER);
    own = std::make_shared<Sandbox>(platform::NewBubblewrap(fake.string()));
  }
  ASSERT_FALSE(own->Unavailable());
  auto run = [&](const std::string& script) {
    auto c = own->Describe(ws_.path().string(), {}, NotDotEnv, "rules-1");
    EXPECT_TRUE(c.has_value());
    auto args = c ? own->Wrap(*c, {"/bin/sh", "-c", script}) : base::Fail("no confinement");
    EXPECT_TRUE(args.has_value());
    platform::ProcessOptions o;
    o.args = args ? *args : std::vector<std::string>{"false"};
    o.combine_output = true;
    o.timeout = std::chrono::seconds(60);
    auto r = platform::RunProcess(base::Context::Background(), std::move(o));
    const bool entered = args && (*args)[1] == "enter";
    return std::make_pair(r ? r->stdout_text : std::string(), entered);
  };
  auto [first, first_entered] = run("cat a.txt");
  EXPECT_NE(first.find("A-TEXT"), std::string::npos) << first;
  EXPECT_FALSE(first_entered);
  const std::string notice = own->TakeFallbackNotice();
  EXPECT_NE(notice.find("build a sandbox each"), std::string::npos) << notice;
  auto [second, second_entered] = run("cat a.txt");
  EXPECT_NE(second.find("A-TEXT"), std::string::npos) << second;
  EXPECT_FALSE(second_entered);
  EXPECT_EQ(own->TakeFallbackNotice(), "");

  // The host could start again, and the workspace changed: the next command enters one.
  fs::remove(broken);
  ws_.Write(".env.new", "NEW\n");
  auto [third, third_entered] = run("cat a.txt .env.new");
  EXPECT_NE(third.find("A-TEXT"), std::string::npos) << third;
  EXPECT_EQ(third.find("NEW"), std::string::npos) << third;
  EXPECT_TRUE(third_entered);
}

// A kept-up sandbox slow to start is not waited for beyond its limit, nor given up: the
// command meanwhile builds a sandbox of its own, and later commands enter the host once
// it is up.
TEST_P(SandboxTest, AHostSlowToStartIsUsedOnceItIsUp) {
  if (!GetParam()) GTEST_SKIP() << "only a kept-up sandbox has a host";
  const fs::path fake = home_.path() / "bwrap";
  test::WriteBytes(fake,
                   "#!/bin/sh\nfor a in \"$@\"; do if [ \"$a\" = serve ]; then sleep 12; fi; done\n"
                   "exec /usr/bin/bwrap \"$@\"\n",
                   0755);
  std::shared_ptr<Sandbox> own;
  {
    test::ScopedEnv helper;
    helper.Set(std::string(platform::kSandboxHelperEnv), QV_SANDBOX_HELPER);
    own = std::make_shared<Sandbox>(platform::NewBubblewrap(fake.string()));
  }
  ASSERT_FALSE(own->Unavailable());
  auto c = own->Describe(ws_.path().string(), {}, NotDotEnv, "rules-1");
  ASSERT_TRUE(c.has_value());
  auto first = own->Wrap(*c, {"/bin/sh", "-c", "cat a.txt"});
  ASSERT_TRUE(first.has_value());
  EXPECT_NE((*first)[1], "enter");  // a sandbox of its own
  EXPECT_NE(own->TakeFallbackNotice().find("did not start within 10 s"), std::string::npos);
  bool entered = false;
  for (int i = 0; i < 300 && !entered; ++i) {
    auto later = own->Wrap(*c, {"/bin/sh", "-c", "cat a.txt"});
    ASSERT_TRUE(later.has_value());
    entered = (*later)[1] == "enter";
    if (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(entered) << "the host was given up";
}

// What a confined command was shown is judged again once it ended: a file the rules
// refuse that appeared while it ran, a hidden file replaced on disk (an editor's save by
// rename) and a hidden folder moved away and made again are each reported, and the next
// command is shown none of them.
TEST_P(SandboxTest, AHiddenFileThatAppearsOrIsReplacedIsReportedAndStaysHidden) {
  const std::string root = ws_.path().string();
  auto describe = [&] {
    auto c = sandbox().Describe(root, {}, NotDotEnv, "rules-1");
    EXPECT_TRUE(c.has_value());
    return c ? *c : platform::Confinement{};
  };
  auto changed = [&](const platform::Confinement& c) { return sandbox().Changed(c, NotDotEnv, "rules-1"); };
  auto shown = [&](const std::string& script) {
    const platform::Confinement c = describe();
    auto args = sandbox().Wrap(c, {"/bin/sh", "-c", script});
    EXPECT_TRUE(args.has_value());
    platform::ProcessOptions o;
    o.args = args ? *args : std::vector<std::string>{"false"};
    o.combine_output = true;
    o.timeout = std::chrono::seconds(60);
    auto r = platform::RunProcess(base::Context::Background(), std::move(o));
    return r ? r->stdout_text : std::string();
  };
  EXPECT_EQ(shown("cat .env private/notes.txt 2>&1; cat a.txt").find("SECRET"), std::string::npos);

  struct Case {
    const char* what;
    std::function<void()> change;
    std::string reason;  // in what Changed says
    std::string script;  // run after the change
    std::string never;
  };
  const Case cases[] = {
      {"a refused file appears", [&] { ws_.Write(".env.late", "LATE-SECRET\n"); }, "\".env.late\" appeared",
       "cat .env.late; echo end", "LATE-SECRET"},
      {"a hidden file is replaced by rename",
       [&] {
         ws_.Write("tmp-save", "RENAMED-SECRET\n");
         fs::rename(ws_.path() / "tmp-save", ws_.path() / ".env");
       },
       "\".env\" was replaced", "cat .env; echo end", "RENAMED-SECRET"},
      {"a hidden folder is moved away and made again",
       [&] {
         fs::rename(ws_.path() / "private", ws_.path() / "private-old");
         ws_.Write("private/notes.txt", "REMADE-SECRET\n");
       },
       "\"private\" was replaced", "cat private/notes.txt; echo end", "REMADE-SECRET"},
  };
  for (const auto& c : cases) {
    const platform::Confinement before = describe();
    EXPECT_EQ(changed(before), std::nullopt) << c.what;
    c.change();
    const auto why = changed(before);
    ASSERT_TRUE(why.has_value()) << c.what;
    EXPECT_NE(why->find(c.reason), std::string::npos) << c.what << ": " << *why;
    const platform::Confinement after = describe();
    EXPECT_NE(after.view, before.view) << c.what;
    EXPECT_EQ(changed(after), std::nullopt) << c.what;
    const std::string out = shown(c.script);
    EXPECT_NE(out.find("end"), std::string::npos) << c.what << ": " << out;
    EXPECT_EQ(out.find(c.never), std::string::npos) << c.what << ": " << out;
  }
}

// The workspace is walked once: later commands take what changed from the watch, also
// after a file was written; rules that change are a new walk.
TEST_P(SandboxTest, TheWorkspaceIsWalkedOnceWhileItsRulesStay) {
  base::log::UseCapture();
  base::log::SetDebug(true);
  auto walks = [] {
    const std::string said = base::log::Captured();
    size_t n = 0;
    for (size_t at = said.find("sandbox: walked"); at != std::string::npos; at = said.find("sandbox: walked", at + 1)) ++n;
    return n;
  };
  const std::string root = ws_.path().string();
  auto no_env = [](std::string_view rel) { return NotDotEnv(rel) && rel.find("/.env") == std::string_view::npos; };
  ASSERT_TRUE(sandbox().Describe(root, {}, no_env, "rules-1"));
  ws_.Write("a.txt", "A-TEXT again\n");
  ws_.Write("deep/er/b.txt", "B\n");
  auto c = sandbox().Describe(root, {}, no_env, "rules-1");
  ASSERT_TRUE(c);
  ws_.Write("deep/er/.env", "S\n");
  auto d = sandbox().Describe(root, {}, no_env, "rules-1");
  ASSERT_TRUE(d);
  const size_t walked = walks();
  auto e = sandbox().Describe(root, {}, no_env, "rules-2");
  ASSERT_TRUE(e);
  const size_t walked_again = walks();
  base::log::SetDebug(false);
  base::log::UseStderr();
  EXPECT_EQ(walked, 1u);
  EXPECT_EQ(walked_again, 1u);
  auto has = [](const platform::Confinement& x, const fs::path& p) {
    return std::any_of(x.hidden.begin(), x.hidden.end(), [&](const auto& h) { return h.path == p.string(); });
  };
  EXPECT_FALSE(has(*c, ws_.path() / "deep/er/.env"));
  EXPECT_TRUE(has(*d, ws_.path() / "deep/er/.env"));
  EXPECT_TRUE(has(*e, ws_.path() / "deep/er/.env"));
}

// The toolchains of the user's home run inside as they do outside, command after command
// (a kept-up sandbox empties the home folder between them); the user's own script on the
// same search path is not there, and the folder shown is read-only.
TEST_P(SandboxTest, TheHomesToolchainsRunAndTheUsersScriptsStayOutside) {
  test::WriteBytes(home_.path() / "bin/deploy.sh", "#!/bin/sh\necho TOKEN=ghp_DEPLOY\n", 0755);
  home_.Write(".local/pipx/venvs/tool/pyvenv.cfg", "home = /usr/bin\n");
  test::WriteBytes(home_.path() / ".local/pipx/venvs/tool/bin/tool", "#!/bin/sh\necho TOOL-RAN\n", 0755);
  fs::create_directories(home_.path() / ".local/bin");
  fs::create_symlink("../pipx/venvs/tool/bin/tool", home_.path() / ".local/bin/tool");
  fs::copy_file("/bin/echo", home_.path() / ".local/bin/myecho");
  const std::string home = home_.path().string();
  env_.Set("PATH", home + "/bin:" + home + "/.local/bin:/usr/bin:/bin");
  const std::string script =
      "tool; myecho PICKED-ELF; cat ~/bin/deploy.sh; deploy.sh; ls ~/.local/bin | tr '\\n' ' '; echo; "
      "touch ~/.local/bin/new 2>/dev/null || echo READ-ONLY; echo end";
  for (int run = 0; run < 2; ++run) {
    const std::string out = RunConfined(sandbox(), ws_.path(), script, NotDotEnv);
    EXPECT_NE(out.find("TOOL-RAN"), std::string::npos) << run << ": " << out;
    EXPECT_NE(out.find("PICKED-ELF"), std::string::npos) << run << ": " << out;
    EXPECT_NE(out.find("myecho tool \n"), std::string::npos) << run << ": " << out;
    EXPECT_NE(out.find("READ-ONLY"), std::string::npos) << run << ": " << out;
    EXPECT_EQ(out.find("ghp_DEPLOY"), std::string::npos) << run << ": " << out;
  }
}

// A check's copy: a build writes its cache where builds do, beside packages shown
// read-only from the original; nothing of git is there, and the original is untouched.
TEST_P(SandboxTest, ACheckWritesItsCacheBesideTheInstalledPackages) {
  ws_.Write("node_modules/pkg/index.js", "module.exports = 1;\n");
  ws_.Write("node_modules/.cache/old/x", "OLD-CACHE\n");
  auto c = sandbox().DescribeCheck(ws_.path().string(), {}, NotDotEnv);
  ASSERT_TRUE(c.has_value());
  auto copy = ScratchCopy::Make(*c);
  ASSERT_TRUE(copy.has_value()) << copy.error().message();
  auto args = sandbox().Wrap(*c, {"/bin/sh", "-c",
                                  "mkdir -p node_modules/.cache/builder && echo built > node_modules/.cache/builder/out && "
                                  "cat node_modules/.cache/builder/out node_modules/pkg/index.js; "
                                  "cat node_modules/.cache/old/x 2>/dev/null; "
                                  "echo x > node_modules/pkg/index.js 2>/dev/null || echo PKG-READ-ONLY; "
                                  "ls -a . | tr '\\n' ' '; echo; echo new > new.txt && echo end"});
  ASSERT_TRUE(args.has_value());
  platform::ProcessOptions o;
  o.args = std::move(*args);
  o.dir = ws_.path().string();
  o.combine_output = true;
  o.timeout = std::chrono::seconds(60);
  auto r = platform::RunProcess(base::Context::Background(), std::move(o));
  ASSERT_TRUE(r.has_value());
  const std::string& out = r->stdout_text;
  EXPECT_NE(out.find("built\nmodule.exports = 1;"), std::string::npos) << out;
  EXPECT_NE(out.find("PKG-READ-ONLY"), std::string::npos) << out;
  EXPECT_NE(out.find("end"), std::string::npos) << out;
  EXPECT_EQ(out.find("OLD-CACHE"), std::string::npos) << out;
  EXPECT_EQ(out.find(".git "), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(ws_.path() / "node_modules/.cache/builder"));
  EXPECT_FALSE(fs::exists(ws_.path() / "new.txt"));
  EXPECT_EQ(test::ReadAll(ws_.path() / "node_modules/pkg/index.js"), "module.exports = 1;\n");
}

// What a failed confined command printed says whether the sandbox may be why: a program
// the user has that is not shown, a path hidden, a read-only write, the network, the
// sandbox's own failure; a fault of the command's own points at nothing.
TEST(SandboxCause, TellsTheSandboxsFaultsFromTheCommandsOwn) {
  test::TempDir home("qv-cause-home");
  test::TempDir ws("qv-cause-ws");
  test::WriteBytes(home.path() / "bin/mytool", "#!/bin/sh\n", 0755);
  test::WriteBytes(home.path() / "notes/todo.txt", "x\n");
  test::ScopedEnv env;
  env.Set("HOME", home.path().string());
  env.Set("PATH", (home.path() / "bin").string() + ":/usr/bin:/bin");
  platform::Confinement c;
  c.root = ws.path().string();
  c.emptied = {home.path().string()};
  for (auto sys : kSystemFolders) c.system.emplace_back(sys);
  c.hidden = {{(ws.path() / "config/.env").string(), false}};
  const std::string home_text = home.path().string();
  struct Case {
    std::string command, output;
    int code;
    std::string cause;  // the start of the reason; empty: none
  };
  const Case cases[] = {
      {"./qc.sh", "./qc.sh: 3: mytool: not found\n", 127, "mytool (at " + home_text + "/bin/mytool) is not in the sandbox"},
      {"which mytool", "", 1, "mytool (at " + home_text + "/bin/mytool) is not in the sandbox"},
      {"npm run build", "Error: EROFS: read-only file system... Read-only file system\n", 1, "it writes where"},
      {"go vet .", "go: example.invalid/x: dial tcp: lookup proxy.golang.org: no such host\n", 1, "it needs the network"},
      {"./qc.sh", "cat: " + home_text + "/notes/todo.txt: No such file or directory\n", 1,
       home_text + "/notes/todo.txt is not shown"},
      {"./qc.sh", "parse error in config/.env at line 1\n", 1, "config/.env is hidden in the sandbox"},
      {"ls", "bwrap: Can't mkdir /x: Permission denied\n", 1, "the sandbox failed: Can't mkdir /x"},
      // The command's own faults.
      {"go vet .", "./main.go:5:2: undefined: Foo\n", 1, ""},
      {"./qc.sh", "sh: 1: nosuchprogram_qv: not found\n", 127, ""},
      {"which nosuchprogram_qv", "", 1, ""},
      {"./qc.sh", "cat: " + ws.path().string() + "/missing.txt: No such file or directory\n", 1, ""},
  };
  for (const auto& k : cases) {
    auto why = SandboxCause(c, k.command, k.output, k.code);
    if (k.cause.empty()) {
      EXPECT_FALSE(why.has_value()) << k.output << " -> " << why.value_or("");
    } else {
      ASSERT_TRUE(why.has_value()) << k.output;
      EXPECT_TRUE(why->starts_with(k.cause)) << *why;
    }
  }
}

// bubblewrap is looked for in the system's places, then on the search path, never in
// the folder the program started in.
TEST(SandboxBubblewrap, IsFoundOnTheSearchPathOutsideTheStartingFolder) {
  test::TempDir tools("qv-sbx-tools");
  test::TempDir here("qv-sbx-here");
  test::WriteBytes(tools.path() / "bin/bwrap", "#!/bin/sh\n", 0755);
  test::WriteBytes(here.path() / "bin/bwrap", "#!/bin/sh\n", 0755);
  test::WriteBytes(tools.path() / "plain/bwrap", "not a program\n", 0644);
  const std::string tool_bin = (tools.path() / "bin").string();
  const std::string here_bin = (here.path() / "bin").string();
  const std::string plain = (tools.path() / "plain").string();
  struct Case {
    std::vector<std::string> places;
    std::string path, want;
  };
  const Case cases[] = {
      {{"/nonexistent/bwrap"}, "/nonexistent-dir:" + tool_bin, tool_bin + "/bwrap"},
      {{"/nonexistent/bwrap"}, here_bin + ":" + plain + ":.:bin:" + tool_bin + "/", tool_bin + "/bwrap"},
      {{"/nonexistent/bwrap"}, here_bin + ":" + plain, ""},
      {{(tools.path() / "plain/bwrap").string()}, tool_bin, (tools.path() / "plain/bwrap").string()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::detail::FindBubblewrap(c.places, c.path, here.path().string()), c.want) << c.path;
  }
}

// A confined program gets the variables programs and toolchains need, by name, and none
// whose value carries an address's user or password.
TEST(SandboxEnvironment, KeepsOnlyTheVariablesProgramsNeedAndNoCredentials) {
  const std::vector<std::string> environ = {
      "PATH=/usr/bin",
      "HOME=/h",
      "LANG=C.UTF-8",
      "LC_ALL=C",
      "TERM=xterm",
      "GOFLAGS=-mod=mod",
      "GOPROXY=https://proxy.golang.org,direct",
      "NODE_OPTIONS=--max-old-space-size=4096",
      "OPENAI_API_KEY=sk-1",
      "PGPASSWORD=pw",
      "MYSQL_PWD=pw",
      "DATABASE_URL=postgres://app:pw@db/prod",
      "GITHUB_PAT=ghp_x",
      "npm_config__auth=dXNlcjpwdw==",
      "SENTRY_DSN=https://key@o1.ingest.sentry.io/1",
      "AWS_SESSION_TOKEN=t",
      "SSH_AUTH_SOCK=/tmp/agent",
      "GONOSUMDB=https://bob:tok@git.example.invalid",
      "CARGO_HOME=/h/.cargo",
      "PYTHONPATH=ssh://git@host/x",
      "=odd",
      "NOVALUE",
      "PATH=/second",
  };
  const std::vector<std::pair<std::string, std::string>> want = {
      {"PATH", "/usr/bin"},
      {"HOME", "/h"},
      {"LANG", "C.UTF-8"},
      {"LC_ALL", "C"},
      {"TERM", "xterm"},
      {"GOFLAGS", "-mod=mod"},
      {"GOPROXY", "https://proxy.golang.org,direct"},
      {"NODE_OPTIONS", "--max-old-space-size=4096"},
      {"CARGO_HOME", "/h/.cargo"},
      {"PYTHONPATH", "ssh://git@host/x"},
  };
  EXPECT_EQ(detail::ConfinedEnvironment(environ), want);
}

// A repository's settings as a confined program reads them: written again from what git
// reads, without any address's user or password and without authorization headers;
// everything else as git read it. Settings that cannot hold either are left as they are.
TEST(SandboxGitSettings, TakesOutCredentialsAndKeepsTheRest) {
  struct Case {
    const char* what;
    std::string in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"a token in the remote's address",
       "[remote \"origin\"]\n\turl = https://bob:ghp_abc@h.test/r.git\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n",
       "[remote \"origin\"]\n\turl = \"https://h.test/r.git\"\n\tfetch = \"+refs/heads/*:refs/remotes/origin/*\"\n"},
      {"a token as the user", "[remote \"o\"]\n\turl = https://ghp_abc@h.test/r.git\n",
       "[remote \"o\"]\n\turl = \"https://h.test/r.git\"\n"},
      {"a password holding @ and blanks", "[remote \"o\"]\n\tpushurl = \"https://bob:p@s s@h.test/r\"\n",
       "[remote \"o\"]\n\tpushurl = \"https://h.test/r\"\n"},
      {"a password split by quotes", "[remote \"o\"]\n\turl = https://bob:\"to\"k@h.test/r\n",
       "[remote \"o\"]\n\turl = \"https://h.test/r\"\n"},
      {"an account over ssh stays", "[remote \"o\"]\n\turl = ssh://git@h.test/r.git\n\tpushurl = git@h.test:r.git\n",
       "[remote \"o\"]\n\turl = \"ssh://git@h.test/r.git\"\n\tpushurl = \"git@h.test:r.git\"\n"},
      {"a password over ssh", "[remote \"o\"]\n\turl = ssh://git:pw@h.test/r.git\n",
       "[remote \"o\"]\n\turl = \"ssh://h.test/r.git\"\n"},
      {"an address in a section's name", "[url \"https://bob:tok@h.test/\"]\n\tinsteadOf = https://h.test/\n",
       "[url \"https://h.test/\"]\n\tinsteadof = \"https://h.test/\"\n"},
      {"an authorization header",
       "[http \"https://h.test/\"]\n\textraheader = AUTHORIZATION: basic eC1hY2Nlc3M=\n\tsslVerify = false\n",
       "[http \"https://h.test/\"]\n\tsslverify = \"false\"\n"},
      {"a header in other letters, continued",
       "[http]\n\tExtraHeader = \"Authorization: \\\nBearer tok\"\n[core]\n\tbare = false\n",
       "[core]\n\tbare = \"false\"\n"},
      {"the credential helpers", "[credential]\n\thelper = !f() { echo password=tok; }; f\n[credential \"https://h\"]\n"
       "\tusername = u\n[user]\n\tname = U\n",
       "[user]\n\tname = \"U\"\n"},
      {"a value that only names the word", "[remote \"o\"]\n\tdescription = no extraheader here\n",
       "[remote \"o\"]\n\tdescription = \"no extraheader here\"\n"},
      {"comments, bare names, CRLF lines", "# https://u:p@h\r\n[core]\r\n\tbare\r\n\turl = https://u:p@h/x\r\n",
       "[core]\n\tbare\n\turl = \"https://h/x\"\n"},
      {"nothing to take out", "[core]\n\trepositoryformatversion = 0\n[user]\n\temail = t@example.invalid\n",
       "[core]\n\trepositoryformatversion = \"0\"\n[user]\n\temail = \"t@example.invalid\"\n"},
      {"nothing that could hold one", "[core]\n\tbare = false\n[remote \"o\"]\n\turl = https://h.test/r.git\n",
       std::nullopt},
      {"an address git reads through quotes", "[remote \"o\"]\n\turl = https:\"//bob:tok@\"h.test/r\n",
       "[remote \"o\"]\n\turl = \"https://h.test/r\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::GitSettingsWithoutCredentials(c.in), c.want) << c.what;
}

// The system's configuration is shown less what no other user may read: a file or a
// folder, found by its permissions, whatever its name.
TEST(SandboxSystemView, FindsWhatNoOtherUserMayRead) {
  test::TempDir etc("qv-sbx-etc");
  const fs::path t = etc.path();
  auto file = [&](const std::string& rel, fs::perms mode) {
    test::WriteBytes(t / rel, "x");
    fs::permissions(t / rel, mode);
  };
  using P = fs::perms;
  file("passwd", P::owner_read | P::owner_write | P::group_read | P::others_read);
  file("shadow", P::owner_read | P::owner_write | P::group_read);
  file("app/token.conf", P::owner_read);
  file("app/app.conf", P::owner_read | P::others_read);
  file("ssl/private/key.pem", P::owner_read | P::others_read);
  fs::permissions(t / "ssl/private", P::owner_all);
  file("noentry/f", P::owner_read | P::others_read);
  fs::permissions(t / "noentry", P::owner_all | P::others_read);
  fs::create_symlink("shadow", t / "shadow-link");
  auto covered = detail::UnreadableByOthers(t);
  ASSERT_TRUE(covered.has_value()) << covered.error().message();
  std::vector<std::string> got;
  for (const auto& h : *covered) got.push_back(fs::path(h.path).lexically_relative(t).generic_string() + (h.dir ? "/" : ""));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"app/token.conf", "noentry/", "shadow", "ssl/private/"}));
}

TEST(SandboxSearchPath, KeepsOnlyAbsoluteFoldersOutsideTheWorkspace) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"/usr/bin:/bin", "/usr/bin:/bin"},
      {"/usr/bin:", "/usr/bin"},
      {":/usr/bin", "/usr/bin"},
      {"/usr/bin::/bin", "/usr/bin:/bin"},
      {".:/usr/bin:bin:./tools", "/usr/bin"},
      {"/ws/bin:/usr/bin:/ws", "/usr/bin"},
      {"/wsother/bin:/usr//bin/", "/wsother/bin:/usr/bin"},
      {"/usr/bin:/usr/bin", "/usr/bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::ConfinedSearchPath(c.path, "/ws"), c.want) << c.path;
}

TEST(SandboxHiddenPaths, ListsRefusedFilesOnceAndKeepsGitFolders) {
  test::TempDir ws("qv-sbx-hide");
  ws.Write("a.txt", "a");
  ws.Write(".env", "s");
  ws.Write("deep/.env.local", "s");
  ws.Write("private/one.txt", "p");
  ws.Write("private/two.txt", "p");
  ws.Write(".git/config", "c");
  ws.Write("sub/.git", "gitdir: ../x");
  std::vector<std::string> asked;
  std::vector<std::string> git;
  auto hidden = detail::HiddenPaths(
      ws.path(),
      [&](std::string_view rel) {
        asked.emplace_back(rel);
        return NotDotEnv(rel) && rel.find("/.env") == std::string_view::npos;
      },
      {}, {}, &git);
  ASSERT_TRUE(hidden) << hidden.error().message();
  std::vector<std::string> got;
  for (const auto& h : *hidden) got.push_back(fs::path(h.path).lexically_relative(ws.path()).generic_string() + (h.dir ? "/" : ""));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{".env", "deep/.env.local", "private/"}));
  for (const auto& a : asked) {
    EXPECT_FALSE(a.starts_with(".git") || a == "sub/.git" || a.starts_with("private/")) << a;
  }
  for (auto& g : git) g = fs::path(g).lexically_relative(ws.path()).generic_string();
  std::sort(git.begin(), git.end());
  EXPECT_EQ(git, (std::vector<std::string>{".git", "sub/.git"}));
}

// A look through the workspace that cannot finish (here a folder taken away each time
// the look is about to enter it, as a build removes its output) is not used: the command
// does not run, rather than see what the look did not reach.
TEST(SandboxHiddenPaths, AFailedLookRunsNothing) {
  test::TempDir ws("qv-sbx-fail");
  ws.Write("a.txt", "a");
  ws.Write(".env", "s");
  ws.Write("out/.env", "s");
  auto moving = [&](std::string_view rel) {
    if (rel == "out" || rel == "out-moved") {
      const fs::path from = ws.path() / rel;
      fs::rename(from, ws.path() / (rel == "out" ? "out-moved" : "out"));
    }
    return NotDotEnv(rel) && rel.find("/.env") == std::string_view::npos;
  };
  EXPECT_FALSE(detail::HiddenPaths(ws.path(), moving).has_value());
  auto sandbox = std::make_shared<Sandbox>(platform::NewBubblewrap(""));
  auto c = sandbox->Describe(ws.path().string(), {}, moving);
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().message().find("the workspace cannot be looked through"), std::string::npos) << c.error().message();
  // Nor is a workspace that is the whole file system.
  EXPECT_FALSE(sandbox->Describe("/", {}, NotDotEnv).has_value());
}

// Without the sandbox, a line only the safe-command list approves is asked (and the gate's
// yes stands for it), and each session is told why once; "every command" still runs as
// approved.
TEST(SandboxApproval, WithoutTheSandboxSafeCommandsAreAsked) {
  auto missing = std::make_shared<Sandbox>(platform::NewBubblewrap("/nonexistent/bwrap"));
  ApprovalPolicy policy(config::NewAutoApprovalHolder({.enabled = true, .execute_safe_commands = true}));
  policy.SetSandbox(missing);
  const ApprovalAction ls{.kind = ApprovalKind::kCommand, .command = "ls"};
  EXPECT_EQ(policy.GrantCommand(ls, nullptr), CommandGrant::kNone);
  EXPECT_FALSE(policy.SettingsApprove(ls, nullptr));
  EXPECT_TRUE(policy.AskedForWantOfSandbox(ls, nullptr));
  EXPECT_FALSE(policy.AskedForWantOfSandbox({.kind = ApprovalKind::kCommand, .command = "npm test"}, nullptr));
  const std::string notice = policy.TakeSandboxNotice("s1");
  EXPECT_NE(notice.find("bubblewrap not found at /nonexistent/bwrap"), std::string::npos) << notice;
  EXPECT_NE(notice.find("the checks after edits do not run"), std::string::npos) << notice;
  EXPECT_EQ(policy.TakeSandboxNotice("s1"), "");
  EXPECT_EQ(policy.TakeSandboxNotice("s2"), notice);

  policy.SetSandbox(Sandbox::System());
  if (!Sandbox::System()->Unavailable()) { EXPECT_EQ(policy.GrantCommand(ls, nullptr), CommandGrant::kConfined); }
  policy.Settings().Set({.enabled = true, .execute_all_commands = true});
  policy.SetSandbox(missing);
  EXPECT_EQ(policy.GrantCommand(ls, nullptr), CommandGrant::kAsApproved);
}

}  // namespace
}  // namespace quorvane::safeguard
