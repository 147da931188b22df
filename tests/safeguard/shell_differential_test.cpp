// Checks the command decisions against real shells: random lines built from shell
// fragments are judged, and every line that is approved (or called safe) is run by bash
// and dash in a scratch folder. A marker program that no allow entry names, and that a
// deny entry names, must never be what the shell tries to start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "safeguard/command_safety.hpp"
#include "support/fixtures.hpp"

using namespace quorvane;

namespace {

// Harmless pieces only: no slashes, so no line can name a file outside the scratch folder.
const std::vector<std::string> kFragments = {
    "echo",   "a",          "x",
    "mkfoo",  "'",          "\"",
    "\\",     ";",          "&",
    "|",      "#",          "\n",
    "$'",     "\\'",        " ",
    " ",      " ",          "&&",
    "||",     ">",          "2>&1",
    ">&",     "(",          ")",
    "{",      "}",          "$x",
    "${x}",   "\\\n",       "\r",
    "\t",     "$\"",        "=",
    "true",   "<",          "*",
    "-",      "\\;",        "';'",
    "\";\"",  "$'\\''",     "\"\\\"\"",
    "<<<",    "!",          "function ",
    "eval ",  "exec ",      "{ ",
    " }",     "case x in ", ";;",
    "esac",   "|&",         "$((1))",
    "?",      "'mk'foo",    "mk\\foo",
    "env ",   "command ",   "sh -c ",
    "nohup ", "time ",      "if ",
    "then ",  "echo ",      "a ",
    "x ",     "mkfoo",      "$'\\x6dkfoo'",
    "MKFOO",  "{mkfoo,}",
};

// The shell's full path, or empty when it is not installed.
std::string FindShell(const char* name) {
  for (const char* dir : {"/bin/", "/usr/bin/"}) {
    std::string path = std::string(dir) + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// Runs `line` with `shell -c` in `dir`; returns its standard error. Killed after 3 s.
std::string RunShell(const std::string& path, const std::string& line, const std::string& dir) {
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::string script = line + "\nwait";
  std::string name = path.substr(path.rfind('/') + 1);
  char* const argv[] = {name.data(), const_cast<char*>("-c"), script.data(), nullptr};
  char* const envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    ::close(err[0]);
    ::close(err[1]);
    return "";
  }
  ::close(err[1]);
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{err[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ::kill(-pid, SIGKILL);
      break;
    }
    char buf[4096];
    ssize_t n = ::read(err[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(err[0]);
  ::kill(-pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

}  // namespace

TEST(ShellDifferential, ApprovedLinesNeverStartTheMarkerProgram) {
  std::vector<std::string> shells;
  for (const char* s : {"bash", "dash"}) {
    if (auto path = FindShell(s); !path.empty()) shells.push_back(path);
  }
  if (shells.empty()) GTEST_SKIP() << "no shell to compare with";
  test::TempDir scratch("qv-shdiff");
  const std::regex started(R"((^|: )mkfoo: (command )?not found)", std::regex::multiline);
  const std::vector<std::string> allow_list = {"echo", "a", "x", "true"};

  std::mt19937 rng(20240611);
  std::uniform_int_distribution<size_t> pick(0, kFragments.size() - 1);
  std::uniform_int_distribution<int> length(1, 12);
  int ran = 0;
  for (int i = 0; i < 700; ++i) {
    std::string line;
    for (int n = length(rng); n > 0; --n) line += kFragments[pick(rng)];
    const bool approved = safeguard::GetCommandDecision(line, allow_list, {}) == protocol::kAutoApprove;
    const bool approved_star = safeguard::GetCommandDecision(line, {"*"}, {"mkfoo"}) == protocol::kAutoApprove;
    const bool safe = safeguard::IsSafeCommand(line);
    if (!approved && !approved_star && !safe) continue;
    for (const auto& shell : shells) {
      ++ran;
      std::string err = RunShell(shell, line, scratch.path().string());
      EXPECT_FALSE(std::regex_search(err, started))
          << shell << " started the marker for an approved line: " << testing::PrintToString(line) << " (allow-list "
          << approved << ", star " << approved_star << ", safe " << safe << ")";
    }
  }
  EXPECT_GT(ran, 100);
}
