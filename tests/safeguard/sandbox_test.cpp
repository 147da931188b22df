// The sandbox as a confined program meets it (bubblewrap on this machine; the tests that
// need it are skipped, with a message, where it cannot start), built for each command and
// kept up between commands (the relay program), the search path it gets, the workspace
// files it hides, and the approval of safe commands without it.
#include "safeguard/sandbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/auto_approval.hpp"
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
    ws_.Write(".git/config", "[core]\n");
  }
  const Sandbox& sandbox() const { return *sandbox_; }

  test::TempDir home_{"qv-sbx-home"};
  test::TempDir ws_{"qv-sbx-ws"};
  test::ScopedEnv env_;
  std::shared_ptr<Sandbox> sandbox_;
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
  const Case cases[] = {
      {"a workspace file", "cat a.txt", "A-TEXT", ""},
      {"a file the rules refuse", "cat .env; echo end", "end", "ENV-SECRET"},
      {"a folder the rules refuse", "ls private; cat private/notes.txt; echo end", "end", "PRIVATE"},
      {"the git folder", "cat .git/config", "[core]", ""},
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
  env_.Set("GOFLAGS", "-mod=mod");
  const std::string out =
      RunConfined(sandbox(), ws_.path(), "echo \"[$OPENAI_API_KEY][$AWS_ACCESS_KEY_ID][$GOFLAGS]\"", NotDotEnv);
  EXPECT_NE(out.find("[][][-mod=mod]"), std::string::npos) << out;
}

// A program that reads every file of the workspace reads nothing of a hidden one and
// does not fail on it.
TEST_P(SandboxTest, AReaderOfEveryFileSeesHiddenFilesEmpty) {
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
  auto c = sandbox().Describe(ws_.path().string(), (ws_.path() / "private").string(), NotDotEnv);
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
  EXPECT_EQ(r->stdout_text, "got hello in private\n");
  EXPECT_EQ(r->stderr_text, "oops\n");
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
  std::string left;
  for (int i = 0; i < 100; ++i) {
    left = RunConfined(sandbox(), ws_.path(), "cat /proc/[0-9]*/cmdline | tr '\\0' ' '; echo", NotDotEnv);
    if (left.find("sleep 30") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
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

TEST(SandboxEnvironment, NamesTheVariablesThatHoldCredentials) {
  const std::vector<std::string> environ = {
      "OPENAI_API_KEY=a",        "GITHUB_TOKEN=b",  "AWS_SECRET_ACCESS_KEY=c", "AWS_ACCESS_KEY_ID=d",
      "DB_PASSWORD=e",           "stripeKey=f",     "GOOGLE_CREDENTIALS=g",    "MYSQL_PASSWD=h",
      "PATH=/usr/bin",           "HOME=/h",         "max_tokens=1",            "KEYBOARD_LAYOUT=us",
      "TOKENIZERS_PARALLELISM=0", "GOFLAGS=-mod=mod", "=odd",                   "NOVALUE"};
  EXPECT_EQ(detail::SecretVariables(environ),
            (std::vector<std::string>{"OPENAI_API_KEY", "GITHUB_TOKEN", "AWS_SECRET_ACCESS_KEY", "AWS_ACCESS_KEY_ID",
                                      "DB_PASSWORD", "stripeKey", "GOOGLE_CREDENTIALS", "MYSQL_PASSWD"}));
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
  auto hidden = detail::HiddenPaths(ws.path(), [&](std::string_view rel) {
    asked.emplace_back(rel);
    return NotDotEnv(rel) && rel.find("/.env") == std::string_view::npos;
  });
  std::vector<std::string> got;
  for (const auto& h : hidden) got.push_back(fs::path(h.path).lexically_relative(ws.path()).generic_string() + (h.dir ? "/" : ""));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{".env", "deep/.env.local", "private/"}));
  for (const auto& a : asked) {
    EXPECT_FALSE(a.starts_with(".git") || a == "sub/.git" || a.starts_with("private/")) << a;
  }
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
