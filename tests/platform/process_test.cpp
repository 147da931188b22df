#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.hpp"
#include "base/task_group.hpp"
#include "platform/executable.hpp"
#include "platform/pipe_child.hpp"
#include "platform/process.hpp"
#include "platform/process_stats.hpp"
#include "platform/pty.hpp"
#include "support/processes.hpp"
#include "support/fixtures.hpp"

using namespace quorvane;
using namespace std::chrono_literals;
using platform::ProcessOptions;
using platform::RunProcess;
using platform::StopReason;
using ::testing::HasSubstr;

namespace {
using test::Alive;
using test::GoneWithin;


ProcessOptions Sh(std::string line) {
  ProcessOptions o;
  o.args = platform::ShellArgs(line);
  return o;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

TEST(Process, CollectsOutputExitCodeAndRunsWithFolderEnvironmentAndInput) {
  test::TempDir dir;
  auto o = Sh("pwd; echo \"v=$QV_PROC_VAR\"; cat; echo oops >&2; exit 3");
  o.dir = dir.path().string();
  o.extra_env = {"QV_PROC_VAR=first", "QV_PROC_VAR=second"};
  o.stdin_mode = platform::StdinMode::kData;
  o.stdin_data = "from stdin\n";
  auto r = RunProcess(base::Context::Background(), std::move(o));
  ASSERT_TRUE(r) << r.error().message();
  auto real = std::filesystem::canonical(dir.path()).string();
  EXPECT_EQ(r->stdout_text, real + "\nv=second\nfrom stdin\n");
  EXPECT_EQ(r->stderr_text, "oops\n");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->signal, 0);
  EXPECT_FALSE(r->Success());
  ASSERT_TRUE(r->ExitError());
  EXPECT_EQ(r->ExitError()->message(), "exit status 3");
  EXPECT_EQ(r->Check().error().message(), "exit status 3");

  // An explicit environment replaces the inherited one.
  ProcessOptions clean;
  clean.args = {"/usr/bin/env"};
  clean.env = std::vector<std::string>{"ONLY=1"};
  auto e = RunProcess(base::Context::Background(), std::move(clean));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->stdout_text, "ONLY=1\n");
  EXPECT_TRUE(e->Check());
}

TEST(Process, StartFailuresAreErrors) {
  ProcessOptions missing;
  missing.args = {"qv-no-such-program-anywhere"};
  auto r = RunProcess(base::Context::Background(), std::move(missing));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsNotFound());
  EXPECT_THAT(r.error().message(), HasSubstr("executable file not found"));

  auto bad_dir = Sh("true");
  bad_dir.dir = "/qv/no/such/folder";
  r = RunProcess(base::Context::Background(), std::move(bad_dir));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "chdir /qv/no/such/folder: no such file or directory");

  test::TempDir dir;
  auto plain = dir.Write("plain.txt", "not a program\n");
  ProcessOptions not_exec;
  not_exec.args = {plain.string()};
  r = RunProcess(base::Context::Background(), std::move(not_exec));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exec " + plain.string() + ": permission denied");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  r = RunProcess(ctx, Sh("true"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsCanceled());
}

// The child starts clean whatever the caller's state: no blocked signal, the
// terminating ones at their default action, a process group of its own and none of the
// caller's descriptors but the three it was given, also one left open across exec.
TEST(Process, ChildStartsWithoutTheCallersSignalsGroupOrDescriptors) {
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  test::TempDir dir;
  FILE* held = std::fopen(dir.Write("held.txt", "x").c_str(), "r");  // not close-on-exec
  ASSERT_NE(held, nullptr);

  ProcessOptions status;
  status.args = {"/bin/cat", "/proc/self/status", "/proc/self/stat"};
  status.dir = dir.path().string();
  auto r = RunProcess(base::Context::Background(), std::move(status));
  auto fds = RunProcess(base::Context::Background(), Sh("ls /proc/$$/fd"));

  std::fclose(held);
  ::signal(SIGPIPE, old_pipe);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  ASSERT_TRUE(r && r->Success()) << (r ? r->stderr_text : r.error().message());
  EXPECT_THAT(r->stdout_text, HasSubstr("SigBlk:\t0000000000000000\n"));
  auto ign_at = r->stdout_text.find("SigIgn:\t");
  ASSERT_NE(ign_at, std::string::npos);
  unsigned long long ignored = std::stoull(r->stdout_text.substr(ign_at + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << "SIGPIPE still ignored";
  // /proc/self/stat: "pid (comm) state ppid pgrp ..." — the group is the child's own.
  auto stat_at = r->stdout_text.rfind(std::to_string(r->pid) + " (cat) ");
  ASSERT_NE(stat_at, std::string::npos) << r->stdout_text;
  int pid = 0, ppid = 0, pgrp = 0;
  char state = 0;
  ASSERT_EQ(std::sscanf(r->stdout_text.c_str() + stat_at, "%d (cat) %c %d %d", &pid, &state, &ppid, &pgrp), 4);
  EXPECT_EQ(pgrp, r->pid);

  ASSERT_TRUE(fds && fds->Success()) << (fds ? fds->stderr_text : fds.error().message());
  EXPECT_EQ(fds->stdout_text, "0\n1\n2\n");
}

TEST(Process, OutputLargerThanPipeBuffersDoesNotDeadlock) {
  // Both streams far beyond a pipe's capacity, written at the same time, while the
  // child also reads a large standard input.
  std::string input(3 << 20, 'i');
  auto o = Sh("head -c 4000000 /dev/zero & head -c 3000000 /dev/zero >&2 & cat | wc -c >&2; wait");
  o.stdin_mode = platform::StdinMode::kData;
  o.stdin_data = input;
  auto r = RunProcess(base::Context::Background(), std::move(o));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text.size(), 4000000u);
  std::string count = std::to_string(input.size()) + "\n";
  EXPECT_EQ(r->stderr_text.size(), 3000000u + count.size());
  EXPECT_TRUE(r->stderr_text.find(count) != std::string::npos);
  EXPECT_TRUE(r->Success());

  // Collection stops at the limit and counts the rest.
  auto capped = Sh("head -c 100000 /dev/zero");
  capped.collect_limit = 1000;
  r = RunProcess(base::Context::Background(), std::move(capped));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text.size(), 1000u);
  EXPECT_EQ(r->stdout_dropped, 99000u);
}

TEST(Process, StreamsChunksToCallbacksAndCombinesStreamsInOrder) {
  std::string out, err;
  size_t chunks = 0;
  auto o = Sh("seq 1 50000; echo done >&2");
  o.on_stdout = [&](std::string_view c) {
    out.append(c);
    ++chunks;
  };
  o.on_stderr = [&](std::string_view c) { err.append(c); };
  auto r = RunProcess(base::Context::Background(), std::move(o));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->stdout_text.empty());
  EXPECT_EQ(err, "done\n");
  EXPECT_GT(chunks, 0u);
  EXPECT_TRUE(out.starts_with("1\n2\n3\n"));
  EXPECT_TRUE(out.ends_with("49999\n50000\n"));

  auto c = Sh("echo a; echo b >&2; echo c");
  c.combine_output = true;
  r = RunProcess(base::Context::Background(), std::move(c));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text, "a\nb\nc\n");
  EXPECT_EQ(r->stderr_text, "");
}

TEST(Process, TimeoutStopAndCancellationEndTheWholeTree) {
  enum class How { kTimeout, kStop, kCancel };
  for (How how : {How::kTimeout, How::kStop, How::kCancel}) {
    SCOPED_TRACE(static_cast<int>(how));
    // On a loaded machine the time-out may end the tree before the shell has reported
    // its background child, or before the test has seen that child alive; such a run
    // shows nothing, so it runs again with twice the time-out.
    for (std::chrono::seconds timeout = 2s;; timeout *= 2) {
      ASSERT_LE(timeout, 16s) << "the time-out kept ending the tree before its grandchild was seen";
      std::mutex mu;
      std::string out;
      // The sleeps outlast the test's time limit: only ending the whole tree returns
      // Wait with the grandchild gone.
      auto o = Sh("sleep 600 & echo $!; sleep 600");
      o.on_stdout = [&](std::string_view c) {
        std::lock_guard lk(mu);
        out.append(c);
      };
      if (how == How::kTimeout) o.timeout = timeout;
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      auto p = platform::Process::Start(ctx, std::move(o));
      ASSERT_TRUE(p);
      // Wait until the shell reported its background child, or the tree ended.
      auto reported = [&] {
        std::lock_guard lk(mu);
        return out.find('\n') != std::string::npos;
      };
      while (!reported() && !(*p)->WaitFor(10ms)) {
      }
      int grandchild = 0;
      if (reported()) {
        std::lock_guard lk(mu);
        grandchild = std::stoi(out);
      }
      if (grandchild <= 0 || !Alive(grandchild)) {
        ASSERT_EQ(how, How::kTimeout) << "the tree ended by itself; it wrote: " << out;
        (*p)->Wait();
        cancel();
        continue;
      }
      if (how == How::kStop) (*p)->Stop();
      if (how == How::kCancel) cancel();
      const auto& exit = (*p)->Wait();
      EXPECT_EQ(exit.signal, SIGTERM);
      EXPECT_EQ(exit.exit_code, -1);
      EXPECT_EQ(exit.ExitError()->message(), "signal: terminated");
      switch (how) {
        case How::kTimeout:
          EXPECT_EQ(exit.stop_reason, StopReason::kTimeout);
          EXPECT_TRUE(exit.Check().error().IsDeadline());
          EXPECT_EQ(exit.Check().error().message(), fmt::format("timed out after {}s", timeout.count()));
          break;
        case How::kStop:
          EXPECT_EQ(exit.stop_reason, StopReason::kStopped);
          break;
        case How::kCancel:
          EXPECT_EQ(exit.stop_reason, StopReason::kCanceled);
          EXPECT_TRUE(exit.Check().error().IsCanceled());
          break;
      }
      EXPECT_TRUE(GoneWithin(grandchild, 10s)) << "background sleep survived";
      cancel();
      break;
    }
  }
}

TEST(Process, ChildIgnoringTerminationIsKilledAfterTheGrace) {
  auto o = Sh("trap '' TERM; sleep 30 & echo $!; wait");
  std::string out;
  std::mutex mu;
  o.on_stdout = [&](std::string_view c) {
    std::lock_guard lk(mu);
    out.append(c);
  };
  o.timeout = 200ms;
  o.kill_grace = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  auto r = RunProcess(base::Context::Background(), std::move(o));
  ASSERT_TRUE(r);
  double took = Seconds(std::chrono::steady_clock::now() - t0);
  EXPECT_GE(took, 0.45);
  EXPECT_LT(took, 3.0);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(r->stop_reason, StopReason::kTimeout);
  EXPECT_TRUE(GoneWithin(std::stoi(out), 2000ms));
}

TEST(Process, DescendantHoldingThePipeDoesNotHoldTheCaller) {
  // The shell exits at once; its detached child keeps standard output open.
  auto o = Sh("(sleep 3 &); echo done");
  o.pipe_grace = 200ms;
  auto t0 = std::chrono::steady_clock::now();
  auto r = RunProcess(base::Context::Background(), std::move(o));
  ASSERT_TRUE(r);
  EXPECT_LT(Seconds(std::chrono::steady_clock::now() - t0), 2.0);
  EXPECT_EQ(r->stdout_text, "done\n");
  EXPECT_TRUE(r->pipes_abandoned);
  EXPECT_TRUE(r->Success());
}

TEST(Process, InteractiveStandardInput) {
  std::mutex mu;
  std::string out;
  ProcessOptions o;
  o.args = {"cat"};
  o.stdin_mode = platform::StdinMode::kPipe;
  o.on_stdout = [&](std::string_view c) {
    std::lock_guard lk(mu);
    out.append(c);
  };
  auto p = platform::Process::Start(base::Context::Background(), std::move(o));
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->WriteStdin("line one\n"));
  ASSERT_TRUE((*p)->WriteStdin("line two\n"));
  (*p)->CloseStdin();
  EXPECT_FALSE((*p)->WriteStdin("late"));
  const auto& exit = (*p)->Wait();
  EXPECT_TRUE(exit.Success());
  EXPECT_EQ(out, "line one\nline two\n");

  // Destroying a running process ends it.
  int pid = 0;
  {
    auto q = platform::Process::Start(base::Context::Background(), Sh("sleep 30"));
    ASSERT_TRUE(q);
    pid = (*q)->Pid();
    EXPECT_FALSE((*q)->WaitFor(50ms));
  }
  EXPECT_TRUE(GoneWithin(pid, 2000ms));
}

TEST(Pty, RunsAProgramOnATerminal) {
  platform::PtyOptions o;
  o.args = {"sh", "-c", "test -t 0 && printf tty; printf ' ready'; read x; echo got:$x"};
  auto pty = platform::Pty::Start(o);
  ASSERT_TRUE(pty) << pty.error().message();
  std::string out;
  while (out.find("ready") == std::string::npos) {
    auto chunk = (*pty)->Read();
    ASSERT_TRUE(chunk);
    ASSERT_FALSE(chunk->empty());
    out += *chunk;
  }
  ASSERT_TRUE((*pty)->Write("abc\n"));
  for (;;) {
    auto chunk = (*pty)->Read();
    ASSERT_TRUE(chunk);
    if (chunk->empty()) break;  // end of output, not an error
    out += *chunk;
  }
  EXPECT_THAT(out, HasSubstr("tty ready"));
  EXPECT_THAT(out, HasSubstr("got:abc"));
  EXPECT_TRUE((*pty)->Wait().Success());

  platform::PtyOptions bad;
  bad.args = {"qv-no-such-program-anywhere"};
  EXPECT_FALSE(platform::Pty::Start(bad));
}

TEST(Pty, CloseReleasesABlockedReader) {
  platform::PtyOptions o;
  o.args = {"sleep", "30"};
  auto pty = platform::Pty::Start(o);
  ASSERT_TRUE(pty);
  std::thread reader([&] {
    auto r = (*pty)->Read();
    EXPECT_TRUE(r);
    EXPECT_TRUE(r->empty());
  });
  std::this_thread::sleep_for(50ms);
  (*pty)->Kill();
  (*pty)->Close();
  reader.join();
  EXPECT_EQ((*pty)->Wait().signal, SIGKILL);
  EXPECT_FALSE((*pty)->Write("x"));
}

namespace {

// Reads from the child until `want` lines have come (or the stream ends).
std::string ReadLines(platform::PipeChild& child, int want) {
  std::string got;
  char buf[256];
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  while (std::count(got.begin(), got.end(), '\n') < want) {
    auto n = child.Read(ctx, buf, sizeof buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  return got;
}

}  // namespace

TEST(PipeChild, TalksOnDescriptorsThreeAndFourAndStopEndsItsGroup) {
  // The child echoes what comes on 3 to 4 and leaves a grandchild in its group.
  auto child = platform::PipeChild::Start({.args = platform::ShellArgs(
                                               "sleep 60 & echo \"pid $!\" >&4; "
                                               "while read -r line <&3; do echo \"got:$line\" >&4; done")});
  ASSERT_TRUE(child) << child.error().message();
  std::string first = ReadLines(**child, 1);
  int grandchild = 0;
  ASSERT_EQ(std::sscanf(first.c_str(), "pid %d", &grandchild), 1) << first;
  ASSERT_TRUE((*child)->Write(base::Context::Background(), "hello\nwörld\n"));
  EXPECT_EQ(ReadLines(**child, 2), "got:hello\ngot:wörld\n");
  EXPECT_FALSE((*child)->Exited());

  // A read that finds nothing ends with its context.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  }).join();
  char buf[8];
  auto none = (*child)->Read(ctx, buf, sizeof buf);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().IsCanceled());

  (*child)->Stop(100ms);  // the loop never exits by itself: the grace runs out
  EXPECT_TRUE((*child)->Exited());
  EXPECT_TRUE(GoneWithin(grandchild, 5000ms));
  EXPECT_EQ(ReadLines(**child, 1), "");  // end of stream
  auto late = (*child)->Write(base::Context::Background(), "anyone?\n");
  ASSERT_FALSE(late);  // the pipe's reader is gone: an error, not SIGPIPE
  EXPECT_THAT(late.error().message(), HasSubstr("broken pipe"));
}

TEST(PipeChild, ProgramsThatCannotStartAreErrors) {
  auto missing = platform::PipeChild::Start({.args = {"/nonexistent/qv-browser"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound()) << missing.error().message();
  EXPECT_FALSE(platform::PipeChild::Start({}));
}

TEST(ProcessStats, CpuTimeAndStatusFieldsOfThisProcessAndOfAChildWithAnAwkwardName) {
  // This process: CPU time grows with work done (however little of the CPU a loaded
  // machine gives it; the wall-clock bound only keeps a broken reader from hanging).
  const double before = platform::ProcessCpuSeconds(0).value_or(-1);
  ASSERT_GE(before, 0);
  volatile uint64_t sink = 0;
  const auto until = std::chrono::steady_clock::now() + 60s;
  double grown = 0;
  while (grown < 0.15 && std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 1'000'000; ++i) sink = sink + 1;
    grown = platform::ProcessCpuSeconds(::getpid()).value_or(-1) - before;
  }
  EXPECT_GE(grown, 0.15);
  EXPECT_GT(platform::ProcessStatusField(0, "VmRSS").value_or(0), 0);
  EXPECT_GE(platform::ProcessStatusField(0, "Threads").value_or(0), 1);
  EXPECT_FALSE(platform::ProcessStatusField(0, "NoSuchField"));
  EXPECT_FALSE(platform::ProcessStatusField(0, "VmRS"));  // a prefix of a field is not the field

  // A child whose command name holds blanks and a parenthesis.
  test::TempDir dir{"qv-stats"};
  const auto odd = dir.path() / "sl) eep x";
  std::filesystem::copy_file("/bin/sleep", odd);
  ProcessOptions o;
  o.args = {odd.string(), "5"};
  auto child = platform::Process::Start(base::Context::Background(), o);
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_GE((*child)->Pid(), 1);
  EXPECT_GE(platform::ProcessCpuSeconds((*child)->Pid()).value_or(-1), 0);
  EXPECT_EQ(platform::ProcessStatusField((*child)->Pid(), "Threads"), 1);
  (*child)->Stop();
  (*child)->Wait();
}

namespace {
// What the program holds besides its code: a global it wrote, and a table of its
// functions whose addresses the loader filled in at start.
int g_written = 0;
int Twice(int v) { return 2 * v; }
int Thrice(int v) { return 3 * v; }
using Step = int (*)(int);
const Step kSteps[] = {Twice, Thrice};
}  // namespace

TEST(ReleaseProgramCode, TheProgramRunsOnWithWhatItWroteAndWhatTheLoaderSetUp) {
  g_written = 41;
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  base::TaskGroup group("release-test");
  // Code runs on another thread while its pages go.
  group.Spawn("busy", [&](const base::Context&) {
    while (!stop.load()) {
      std::vector<int> v{5, 3, 9, 1, 4};
      std::sort(v.begin(), v.end());
      if (v.front() == 1 && v.back() == 9) rounds.fetch_add(1);
    }
  });
  for (int i = 0; i < 3; ++i) platform::ReleaseProgramCode();
  const int seen = rounds.load();
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (rounds.load() <= seen && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  stop = true;
  group.Join();
  EXPECT_GT(rounds.load(), seen);
  EXPECT_EQ(g_written, 41);
  volatile size_t which = 1;  // read at run time, through the loader's table
  EXPECT_EQ(kSteps[which](5), 15);
  EXPECT_EQ(kSteps[which - 1](5), 10);
}
