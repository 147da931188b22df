#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/task_group.hpp"
#include "base/time.hpp"
#include "platform/confinement.hpp"
#include "platform/env.hpp"
#include "platform/posix_util.hpp"
#include "platform/process.hpp"
#include "platform/sandbox/host_protocol.hpp"

namespace quorvane::platform {

using base::Clock;
using base::Error;

namespace {

constexpr size_t kReadChunk = 256 * 1024;

// Stages the child reports through the error pipe when it cannot exec.
enum ChildStage : int { kStageChdir = 1, kStageExec = 2, kStageSetup = 3 };
struct ChildFailure {
  int stage;
  int err;
};

std::string EnvName(std::string_view entry) {
  auto eq = entry.find('=');
  return std::string(eq == std::string_view::npos ? entry : entry.substr(0, eq));
}

std::vector<std::string> BuildEnv(const ProcessOptions& o) {
  std::vector<std::string> env = o.env ? *o.env : env::Environ();
  for (const auto& extra : o.extra_env) {
    auto name = EnvName(extra);
    std::erase_if(env, [&](const std::string& e) { return EnvName(e) == name; });
    env.push_back(extra);
  }
  return env;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

base::Result<std::string> SearchPath(std::string_view name, std::string_view path_var) {
  if (name.empty()) return base::Fail(Error("exec: no program given"));
  if (name.find('/') != std::string_view::npos) return std::string(name);
  size_t start = 0;
  while (start <= path_var.size()) {
    size_t end = path_var.find(':', start);
    if (end == std::string_view::npos) end = path_var.size();
    std::string_view dir = path_var.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + std::string(name);
      if (IsExecutableFile(candidate)) return candidate;
    }
    start = end + 1;
  }
  return base::Fail(Error(fmt::format("exec: \"{}\": executable file not found in $PATH", name),
                          base::ErrorKind::kNotFound));
}

// Closes every descriptor from `from` on except `keep`.
void CloseFrom(int from, int keep) {
#if defined(SYS_close_range)
  bool ok = true;
  if (keep >= from) {
    if (keep > from && ::syscall(SYS_close_range, from, keep - 1, 0) != 0) ok = false;
    if (ok && ::syscall(SYS_close_range, keep + 1, ~0U, 0) != 0) ok = false;
  } else if (::syscall(SYS_close_range, from, ~0U, 0) != 0) {
    ok = false;
  }
  if (ok) return;
#endif
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = from; fd < max; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

struct CArgs {
  std::vector<std::string> store;
  std::vector<char*> ptrs;
  explicit CArgs(std::vector<std::string> v) : store(std::move(v)) {
    for (auto& s : store) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  char* const* data() { return ptrs.data(); }
};

std::string SignalName(int sig) {
  const char* s = ::strsignal(sig);
  std::string name = s ? s : fmt::format("signal {}", sig);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

// The signals a child starts with at their default action, whatever this process does
// with them.
sigset_t DefaultedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU}) sigaddset(&set, sig);
  return set;
}

// The error of a failed start, by the stage that failed.
Error StartError(int stage, int err, const std::string& dir, const std::string& path) {
  std::string text;
  if (stage == kStageChdir) {
    text = fmt::format("chdir {}: {}", dir, ErrnoText(err));
  } else if (stage == kStageExec) {
    text = fmt::format("exec {}: {}", path, ErrnoText(err));
  } else {
    text = fmt::format("start {}: {}", path, ErrnoText(err));
  }
  return Error(text, err == ENOENT ? base::ErrorKind::kNotFound : base::ErrorKind::kGeneric);
}

// The child side after fork: only async-signal-safe calls from here on.
[[noreturn]] void ChildExec(int stdin_fd, int stdout_fd, int stderr_fd, const int* extra_fds, int extra_count,
                            int err_fd, bool new_session, const sigset_t& defaults, const char* dir,
                            const char* path, char* const* argv, char* const* envp) {
  auto fail = [&err_fd](int stage) {
    ChildFailure f{stage, errno};
    ssize_t unused = ::write(err_fd, &f, sizeof f);
    (void)unused;
    ::_exit(127);
  };
  // The extra descriptors go to 3, 4, ...: first everything that must survive moves
  // above that range, so no dup2 below clobbers a descriptor still to be placed.
  const int first_free = 3 + extra_count;
  int moved[8];
  if (extra_count > 8) ::_exit(127);
  if (err_fd < first_free) {
    err_fd = ::fcntl(err_fd, F_DUPFD_CLOEXEC, first_free);
    if (err_fd < 0) ::_exit(127);
  }
  for (int i = 0; i < extra_count; ++i) {
    moved[i] = ::fcntl(extra_fds[i], F_DUPFD_CLOEXEC, first_free);
    if (moved[i] < 0) fail(kStageSetup);
  }
  if (new_session) {
    if (::setsid() < 0) fail(kStageSetup);
#ifdef TIOCSCTTY
    if (::ioctl(stdin_fd, TIOCSCTTY, 0) < 0) fail(kStageSetup);
#endif
  } else {
    ::setpgid(0, 0);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&defaults, sig) == 1) ::signal(sig, SIG_DFL);
  }
  if (::dup2(stdin_fd, 0) < 0 || ::dup2(stdout_fd, 1) < 0 || ::dup2(stderr_fd, 2) < 0) fail(kStageSetup);
  for (int i = 0; i < extra_count; ++i) {
    if (::dup2(moved[i], 3 + i) < 0) fail(kStageSetup);  // the copy is not close-on-exec
  }
  CloseFrom(first_free, err_fd);
  if (dir && *dir && ::chdir(dir) != 0) fail(kStageChdir);
  ::execve(path, argv, envp);
  fail(kStageExec);
  ::_exit(127);
}

#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
#define QV_SPAWN_WITHOUT_FORK 1

// The child started without copying this process's address space: posix_spawn, which
// glibc runs as a vfork-style clone that shares the memory until the exec. A process
// with a large heap and many threads pays for page tables copied on every fork and for
// the copy-on-write faults after it; this path pays neither. Every set-up of the fork
// path has a spawn action: the group, the signal mask and dispositions, the standard
// and extra descriptors, closing all others, the folder. A new session with a
// controlling terminal has none (the terminal is taken with an ioctl), so it forks.
//
// The spawn reports only an errno; which step failed is told apart afterwards: a folder
// that cannot be entered now is the chdir that failed.
base::Result<pid_t> SpawnWithoutFork(const SpawnSpec& spec, const std::string& path, char* const* argv,
                                     char* const* envp) {
  const int extra_count = static_cast<int>(spec.extra_fds.size());
  const int first_free = 3 + extra_count;
  // Every descriptor handed on sits above the range it is placed in, so no placement
  // overwrites one still to be placed; the copies made for that close after the spawn.
  std::vector<Fd> lifted;
  auto above = [&](int fd) -> int {
    if (fd >= first_free) return fd;
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, first_free);
    if (copy >= 0) lifted.emplace_back(copy);
    return copy;
  };
  int sources[3 + 8];
  const int wanted[3] = {spec.stdin_fd, spec.stdout_fd, spec.stderr_fd};
  for (int i = 0; i < 3; ++i) sources[i] = above(wanted[i]);
  for (int i = 0; i < extra_count; ++i) sources[3 + i] = above(spec.extra_fds[i]);
  for (int i = 0; i < first_free; ++i) {
    if (sources[i] < 0) return base::Fail(StartError(kStageSetup, errno, spec.dir, path));
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* b;
    ~Cleanup() {
      ::posix_spawn_file_actions_destroy(a);
      ::posix_spawnattr_destroy(b);
    }
  } cleanup{&actions, &attr};
  int rc = 0;
  for (int i = 0; i < first_free && rc == 0; ++i) rc = ::posix_spawn_file_actions_adddup2(&actions, sources[i], i);
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, first_free);
  if (rc == 0 && !spec.dir.empty()) rc = ::posix_spawn_file_actions_addchdir_np(&actions, spec.dir.c_str());
  sigset_t none;
  sigemptyset(&none);
  const sigset_t defaults = DefaultedSignals();
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) {
    rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  if (rc != 0) return base::Fail(StartError(kStageSetup, rc, spec.dir, path));
  pid_t pid = -1;
  rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, envp);
  if (rc == 0) return pid;
  if (!spec.dir.empty()) {
    struct stat st {};
    int err = 0;
    if (::stat(spec.dir.c_str(), &st) != 0) {
      err = errno;
    } else if (!S_ISDIR(st.st_mode)) {
      err = ENOTDIR;
    } else if (::access(spec.dir.c_str(), X_OK) != 0) {
      err = errno;
    }
    if (err != 0) return base::Fail(StartError(kStageChdir, err, spec.dir, path));
  }
  return base::Fail(StartError(kStageExec, rc, spec.dir, path));
}
#endif

}  // namespace

base::Result<SpawnResult> Spawn(const SpawnSpec& spec) {
  if (spec.args.empty()) return base::Fail(Error("exec: no program given"));
  if (spec.extra_fds.size() > 8) return base::Fail(Error("exec: too many extra descriptors"));
  ProcessOptions o;
  o.env = spec.env;
  o.extra_env = spec.extra_env;
  std::vector<std::string> envv = BuildEnv(o);
  std::string path_var;
  for (const auto& e : envv) {
    if (EnvName(e) == "PATH") path_var = e.substr(5);
  }
  auto path = SearchPath(spec.args[0], path_var);
  if (!path) return base::Fail(path.error());
  CArgs argv(spec.args);
  CArgs envp(std::move(envv));
#ifdef QV_SPAWN_WITHOUT_FORK
  if (!spec.new_session) {
    auto pid = SpawnWithoutFork(spec, *path, argv.data(), envp.data());
    if (!pid) return base::Fail(pid.error());
    return SpawnResult{*pid, *path};
  }
#endif
  Fd err_r, err_w;
  if (!MakePipe(err_r, err_w)) return base::Fail(Error(fmt::format("pipe: {}", ErrnoText(errno))));
  const char* dir = spec.dir.empty() ? nullptr : spec.dir.c_str();
  const sigset_t defaults = DefaultedSignals();

  pid_t pid = ::fork();
  if (pid < 0) return base::Fail(Error(fmt::format("fork: {}", ErrnoText(errno))));
  if (pid == 0) {
    ChildExec(spec.stdin_fd, spec.stdout_fd, spec.stderr_fd, spec.extra_fds.data(),
              static_cast<int>(spec.extra_fds.size()), err_w.get(), spec.new_session, defaults, dir, path->c_str(),
              argv.data(), envp.data());
  }
  if (!spec.new_session) ::setpgid(pid, pid);  // the child does it too; whichever runs first wins
  err_w.Reset();
  ChildFailure failure{};
  ssize_t got = ReadFull(err_r.get(), &failure, sizeof failure);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return base::Fail(StartError(failure.stage, failure.err, spec.dir, *path));
  }
  return SpawnResult{pid, *path};
}

// ---------------------------------------------------------------------------------------

std::optional<Error> ProcessExit::ExitError() const {
  if (signal != 0) return Error(fmt::format("signal: {}", SignalName(signal)));
  if (exit_code != 0) return Error(fmt::format("exit status {}", exit_code));
  return std::nullopt;
}

base::Status ProcessExit::Check() const {
  if (stop_reason == StopReason::kCanceled) return base::Fail(context_error.value_or(base::CanceledError()));
  if (stop_reason == StopReason::kTimeout) {
    return base::Fail(Error(fmt::format("timed out after {}", base::FormatDuration(timeout)),
                            base::ErrorKind::kDeadline));
  }
  if (auto e = ExitError()) return base::Fail(*e);
  return {};
}

namespace {

namespace hp = host_protocol;

// A program the sandbox kept up between commands starts: the relay's "enter" line,
// spoken here instead of by a relay process, which would cost a process start of its
// own. It behaves as the relay does: the host is asked once more when it let the
// request go before starting the command (its program was replacing it), signals go
// to the command's process group in the sandbox, and what goes wrong is said on the
// command's standard error as the relay says it, with exit code 125.
struct HostRun {
  hp::Enter request;
  int conn = -1;
  int streams[hp::kStreams] = {-1, -1, -1};  // the command's, held until it started
  bool started = false;
  bool retried = false;
  bool killed = false;  // SIGKILL sent: the connection is let go
  std::vector<int32_t> early;  // signals sent before it started
  std::string answer;
  bool failed = false;    // it could not run (exit code 125)
  std::string complaint;  // then, what the relay would say (may be empty)

  ~HostRun() {
    CloseStreams();
    if (conn >= 0) ::close(conn);
  }
  void CloseStreams() {
    for (int& fd : streams) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  void Fail(std::string_view what, std::string_view detail) {
    failed = true;
    if (!what.empty()) complaint = fmt::format("quorvane-sandbox: {}{}{}\n", what, detail.empty() ? "" : ": ", detail);
    CloseStreams();
    if (conn >= 0) ::close(conn);
    conn = -1;
  }
  // Sends the request (twice at most); false when the host cannot be reached.
  bool Send() {
    for (int attempt = 0; attempt < 2; ++attempt) {
      conn = hp::SendRequest(request.socket, streams, request.body);
      if (conn >= 0) break;
    }
    if (conn < 0) {
      Fail("cannot reach the sandbox", ErrnoText(errno));
      return false;
    }
    for (int32_t sig : early) (void)::send(conn, &sig, sizeof sig, MSG_NOSIGNAL | MSG_DONTWAIT);
    return true;
  }
  void Signal(int sig) {
    if (conn < 0 || sig <= 0 || killed) return;
    const int32_t s = sig;
    if (!started) early.push_back(s);
    (void)::send(conn, &s, sizeof s, MSG_NOSIGNAL | MSG_DONTWAIT);
    // Killed, it ends at once, as a relay killed would, whatever the host is doing: the
    // host kills the command of a caller that left, and its end is known here now.
    if (sig == SIGKILL) {
      killed = true;
      ::shutdown(conn, SHUT_RDWR);
    }
  }
  // Takes what the host answered, without waiting; true once the command's end is
  // known (its wait status came, or it cannot run).
  bool Take() {
    while (conn >= 0) {
      char buf[hp::kAnswerSize];
      const ssize_t n = ::recv(conn, buf, hp::kAnswerSize - answer.size(), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      if (n > 0) {
        answer.append(buf, static_cast<size_t>(n));
        if (!started && answer[0] == 'S') {
          started = true;  // from here on the command is the host's, with its streams
          CloseStreams();
          early.clear();
        }
        if (answer.size() < hp::kAnswerSize) continue;
        if (!started) Fail("", "");  // not an answer the host gives
        if (conn >= 0) ::close(conn);
        conn = -1;
        return true;
      }
      // The host let the connection go, or this end did.
      ::close(conn);
      conn = -1;
      if (killed) return true;
      if (!started && !retried) {
        retried = true;
        answer.clear();
        if (Send()) continue;
        return true;
      }
      Fail("the sandbox ended before the command", "");
      return true;
    }
    return true;
  }
};

// The request of `args` when they are the relay's "enter" line (the relay this program
// uses); a HostRun that already failed when the line is unusable.
std::unique_ptr<HostRun> HostRunOf(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[1] != "enter" || !detail::IsRelayProgram(args[0])) return nullptr;
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  auto run = std::make_unique<HostRun>();
  std::string why, detail;
  if (!hp::ParseEnter(static_cast<int>(argv.size()), argv.data(), &run->request, &why, &detail)) run->Fail(why, detail);
  return run;
}

}  // namespace

struct Process::Impl {
  ProcessOptions opts;
  base::Context ctx;
  uint64_t ctx_hook = 0;
  pid_t pid = 0;
  std::string path;
  int out_fd = -1, err_fd = -1, data_in_fd = -1;
  // Readable once the child has exited (a pidfd); -1 where the kernel has none, and then
  // the waiter task tells.
  int exit_fd = -1;
  std::string_view pending_stdin;
  WakePipe wake;
  Clock::time_point started;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool exited = false;
  bool reaped = false;
  bool done = false;
  bool ctx_done = false;
  bool stop_requested = false;
  bool killed = false;
  StopReason stop_reason = StopReason::kNone;
  Clock::time_point kill_at = Clock::time_point::max();
  ProcessExit result;

  std::mutex stdin_mu;
  int pipe_in_fd = -1;

  // Set when the sandbox's host started the program (pid is then 0); its state is
  // under mu.
  std::unique_ptr<HostRun> host;

  // The child's waiter (without exit_fd) and its monitor (unless the caller runs the
  // monitor loop itself); the monitor joins the waiter, Process's destructor waits for
  // the monitor, and the group joins both when the state goes.
  base::TaskGroup tasks{"process"};
  base::TaskHandle waiter;
  base::TaskHandle monitor;

  ~Impl() {
    for (int fd : {out_fd, err_fd, data_in_fd, pipe_in_fd, exit_fd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Under mu.
  void SignalGroupLocked(int sig) {
    if (host) {
      if (!reaped) host->Signal(sig);
      return;
    }
    if (pid <= 0 || reaped) return;
    if (::kill(-pid, sig) != 0 && errno == ESRCH) ::kill(pid, sig);
  }

  // Under mu.
  void RequestStopLocked(StopReason why, bool force) {
    if (!stop_requested) {
      stop_requested = true;
      stop_reason = why;
      if (force || opts.kill_grace.count() <= 0) {
        SignalGroupLocked(SIGKILL);
        killed = true;
      } else {
        SignalGroupLocked(SIGTERM);
        kill_at = Clock::now() + opts.kill_grace;
      }
    } else if (force && !killed) {
      SignalGroupLocked(SIGKILL);
      killed = true;
    }
  }

  void Deliver(bool is_stdout, std::string_view chunk) {
    const OutputCallback& cb = is_stdout ? opts.on_stdout : opts.on_stderr;
    if (cb) {
      cb(chunk);
      return;
    }
    std::string& text = is_stdout ? result.stdout_text : result.stderr_text;
    size_t& dropped = is_stdout ? result.stdout_dropped : result.stderr_dropped;
    size_t room = opts.collect_limit > text.size() ? opts.collect_limit - text.size() : 0;
    size_t take = std::min(room, chunk.size());
    text.append(chunk.substr(0, take));
    dropped += chunk.size() - take;
  }

  // Reads what is available on `fd`; closes it at end of stream.
  void Drain(int& fd, bool is_stdout, char* buf) {
    for (int i = 0; i < 16 && fd >= 0; ++i) {
      ssize_t n = ::read(fd, buf, kReadChunk);
      if (n > 0) {
        Deliver(is_stdout, std::string_view(buf, static_cast<size_t>(n)));
        if (static_cast<size_t>(n) < kReadChunk) return;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      ::close(fd);
      fd = -1;
    }
  }

  void FeedStdin() {
    while (data_in_fd >= 0 && !pending_stdin.empty()) {
      ssize_t n = WriteNoSigpipe(data_in_fd, pending_stdin);
      if (n > 0) {
        pending_stdin.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      break;  // the child closed its end
    }
    if (data_in_fd >= 0) {
      ::close(data_in_fd);
      data_in_fd = -1;
    }
  }

  void WaitLoop() {
    siginfo_t info{};
    for (;;) {
      int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
      if (rc == 0 || errno != EINTR) break;
    }
    {
      std::lock_guard lk(mu);
      exited = true;
    }
    wake.Wake();
  }

  void MonitorLoop() {
    std::vector<char> buf(kReadChunk);
    const Clock::time_point timeout_at =
        opts.timeout.count() > 0 ? started + opts.timeout : Clock::time_point::max();
    Clock::time_point pipe_deadline = Clock::time_point::max();
    bool abandoned = false;
    FeedStdin();
    for (;;) {
      bool has_exited = false;
      Clock::time_point next = Clock::time_point::max();
      {
        std::lock_guard lk(mu);
        auto now = Clock::now();
        if (!stop_requested && !exited) {
          if (ctx_done) {
            RequestStopLocked(StopReason::kCanceled, false);
            result.context_error = ctx.Err();
          } else if (now >= timeout_at) {
            RequestStopLocked(StopReason::kTimeout, false);
          }
        }
        if (stop_requested && !killed && now >= kill_at) {
          SignalGroupLocked(SIGKILL);
          killed = true;
        }
        has_exited = exited;
        if (!stop_requested) next = std::min(next, timeout_at);
        if (stop_requested && !killed) next = std::min(next, kill_at);
      }
      bool outputs_open = out_fd >= 0 || err_fd >= 0;
      if (has_exited) {
        if (!outputs_open) break;
        if (pipe_deadline == Clock::time_point::max()) pipe_deadline = Clock::now() + opts.pipe_grace;
        if (Clock::now() >= pipe_deadline) {
          abandoned = true;
          break;
        }
        next = std::min(next, pipe_deadline);
      }

      pollfd fds[5];
      int nfds = 0;
      int out_i = -1, err_i = -1, in_i = -1, exit_i = -1;
      fds[nfds] = {wake.read_fd(), POLLIN, 0};
      nfds++;
      int end_fd = exit_fd;
      if (host) {
        std::lock_guard lk(mu);
        end_fd = host->conn;
      }
      if (end_fd >= 0 && !has_exited) {
        exit_i = nfds;
        fds[nfds++] = {end_fd, POLLIN, 0};
      }
      if (out_fd >= 0) {
        out_i = nfds;
        fds[nfds++] = {out_fd, POLLIN, 0};
      }
      if (err_fd >= 0) {
        err_i = nfds;
        fds[nfds++] = {err_fd, POLLIN, 0};
      }
      if (data_in_fd >= 0) {
        in_i = nfds;
        fds[nfds++] = {data_in_fd, POLLOUT, 0};
      }
      int timeout_ms = -1;
      if (next != Clock::time_point::max()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
        timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
      }
      int rc = ::poll(fds, static_cast<nfds_t>(nfds), timeout_ms);
      if (rc < 0) {
        if (errno == EINTR) continue;
        // Should not happen; avoid a busy loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (fds[0].revents) wake.Drain();
      if (exit_i >= 0 && fds[exit_i].revents) {
        std::lock_guard lk(mu);
        exited = !host || host->Take();
      }
      if (out_i >= 0 && fds[out_i].revents) Drain(out_fd, true, buf.data());
      if (err_i >= 0 && fds[err_i].revents) Drain(err_fd, false, buf.data());
      if (in_i >= 0 && fds[in_i].revents) FeedStdin();
    }
    for (int* fd : {&out_fd, &err_fd, &data_in_fd}) {
      if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
      }
    }
    {
      std::lock_guard lk(mu);
      // A stop ends the whole group, including members that outlived the leader; so
      // does the leader's own end when the caller asked for that.
      if ((stop_requested || opts.end_group_on_exit) && !killed) {
        SignalGroupLocked(SIGKILL);
        killed = true;
      }
    }
    waiter.Wait();
    int status = 0;
    pid_t r = -1;  // the status is known when r == pid (0 for the host's program)
    if (host) {
      // What the host could not run is told on standard error, as the relay told it.
      if (host->failed && !host->complaint.empty()) Deliver(opts.combine_output, host->complaint);
      if (host->answer.size() == host_protocol::kAnswerSize) {
        int32_t st = 0;
        std::memcpy(&st, host->answer.data() + 1, sizeof st);
        status = st;
        r = pid;
      } else if (host->killed && !host->failed) {
        status = SIGKILL;  // as a wait status: ended by that signal
        r = pid;
      }
    } else {
      do {
        r = ::waitpid(pid, &status, 0);
      } while (r < 0 && errno == EINTR);
    }
    ctx.RemoveOnDone(ctx_hook);
    std::lock_guard lk(mu);
    reaped = true;
    result.pid = pid;
    if (host && host->failed) {
      result.exit_code = 125;
      result.signal = 0;
    } else if (r == pid && WIFEXITED(status)) {
      result.exit_code = WEXITSTATUS(status);
      result.signal = 0;
    } else if (r == pid && WIFSIGNALED(status)) {
      result.exit_code = -1;
      result.signal = WTERMSIG(status);
    } else {
      result.exit_code = -1;
    }
    result.stop_reason = stop_reason;
    if (stop_reason == StopReason::kCanceled && !result.context_error) result.context_error = ctx.Err();
    result.pipes_abandoned = abandoned;
    result.elapsed = Clock::now() - started;
    done = true;
    cv.notify_all();
  }
};

Process::Process(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Process::~Process() {
  if (!impl_) return;
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->done) impl_->RequestStopLocked(StopReason::kStopped, true);
  }
  impl_->wake.Wake();
  impl_->monitor.Wait();
}

namespace {

// A child's exit as a descriptor (pidfd), or -1 where the kernel has none.
int OpenExitFd(pid_t pid) {
#if defined(SYS_pidfd_open)
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by itself
#else
  (void)pid;
  return -1;
#endif
}

// Starts the child and the tasks that watch it; with `monitor_task` false the caller
// runs the monitor loop itself. With a pidfd no waiter task is needed: a process run
// to its end by RunProcess then takes no thread of its own.
base::Result<std::shared_ptr<Process::Impl>> Launch(const base::Context& ctx, ProcessOptions opts, bool monitor_task) {
  if (opts.args.empty()) return base::Fail(Error("exec: no program given"));
  if (auto st = ctx.Check(); !st) return base::Fail(st.error());

  Fd stdin_child, stdout_r, stdout_w, stderr_r, stderr_w, stdin_w;
  auto pipe_err = [](std::string_view what) {
    return base::Fail(Error(fmt::format("{}: {}", what, ErrnoText(errno))));
  };
  if (opts.stdin_mode == StdinMode::kNull) {
    stdin_child = Fd(AboveStdio(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
    if (!stdin_child) return pipe_err("open /dev/null");
  } else if (!MakePipe(stdin_child, stdin_w)) {
    return pipe_err("pipe");
  }
  if (!MakePipe(stdout_r, stdout_w)) return pipe_err("pipe");
  if (!opts.combine_output && !MakePipe(stderr_r, stderr_w)) return pipe_err("pipe");
  // Bigger pipes mean fewer wake-ups for chatty children; failure is harmless.
#ifdef F_SETPIPE_SZ
  ::fcntl(stdout_w.get(), F_SETPIPE_SZ, 256 * 1024);
  if (stderr_w) ::fcntl(stderr_w.get(), F_SETPIPE_SZ, 256 * 1024);
#endif

  auto impl = std::make_shared<Process::Impl>();
  pid_t pid = 0;
  if (auto host = HostRunOf(opts.args)) {
    // The command's streams go to the host, which hands them to the command.
    const int out = stdout_w.Release();
    const int err = opts.combine_output ? ::fcntl(out, F_DUPFD_CLOEXEC, 3) : stderr_w.Release();
    host->streams[0] = stdin_child.Release();
    host->streams[1] = out;
    host->streams[2] = err;
    if (err < 0) {
      host->Fail("cannot pass its output", ErrnoText(errno));
    } else if (!host->failed) {
      host->Send();
    }
    impl->exited = host->failed;
    impl->path = opts.args[0];
    impl->host = std::move(host);
  } else {
    SpawnSpec spec;
    spec.args = opts.args;
    spec.dir = opts.dir;
    spec.env = opts.env;
    spec.extra_env = opts.extra_env;
    spec.stdin_fd = stdin_child.get();
    spec.stdout_fd = stdout_w.get();
    spec.stderr_fd = opts.combine_output ? stdout_w.get() : stderr_w.get();
    auto spawned = Spawn(spec);
    if (!spawned) return base::Fail(spawned.error());
    pid = spawned->pid;
    stdin_child.Reset();
    stdout_w.Reset();
    stderr_w.Reset();
    impl->path = spawned->path;
  }
  impl->pid = pid;
  impl->ctx = ctx;
  impl->started = Clock::now();
  SetNonBlocking(stdout_r.get());
  impl->out_fd = stdout_r.Release();
  if (stderr_r) {
    SetNonBlocking(stderr_r.get());
    impl->err_fd = stderr_r.Release();
  }
  if (opts.stdin_mode == StdinMode::kData) {
    SetNonBlocking(stdin_w.get());
    impl->data_in_fd = stdin_w.Release();
  } else if (opts.stdin_mode == StdinMode::kPipe) {
    impl->pipe_in_fd = stdin_w.Release();
  }
  impl->opts = std::move(opts);
  impl->pending_stdin = impl->opts.stdin_data;
  impl->result.pid = pid;
  impl->result.timeout = impl->opts.timeout;

  Process::Impl* raw = impl.get();
  if (!impl->host) impl->exit_fd = OpenExitFd(pid);
  if (!impl->host && impl->exit_fd < 0) impl->waiter = impl->tasks.Spawn("wait", [raw](const base::Context&) { raw->WaitLoop(); });
  std::weak_ptr<Process::Impl> weak = impl;
  impl->ctx_hook = ctx.OnDone([weak] {
    if (auto p = weak.lock()) {
      {
        std::lock_guard lk(p->mu);
        p->ctx_done = true;
      }
      p->wake.Wake();
    }
  });
  if (monitor_task) impl->monitor = impl->tasks.Spawn("monitor", [raw](const base::Context&) { raw->MonitorLoop(); });
  return impl;
}

}  // namespace

base::Result<std::unique_ptr<Process>> Process::Start(const base::Context& ctx, ProcessOptions opts) {
  auto impl = Launch(ctx, std::move(opts), true);
  if (!impl) return base::Fail(impl.error());
  return std::unique_ptr<Process>(new Process(std::move(*impl)));
}

int Process::Pid() const { return impl_->pid; }
const std::string& Process::Path() const { return impl_->path; }

void Process::Stop() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->reaped) return;
    impl_->RequestStopLocked(StopReason::kStopped, false);
  }
  impl_->wake.Wake();
}

void Process::Kill() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->reaped) return;
    impl_->RequestStopLocked(StopReason::kStopped, true);
  }
  impl_->wake.Wake();
}

void Process::Signal(int sig) {
  std::lock_guard lk(impl_->mu);
  impl_->SignalGroupLocked(sig);
}

base::Status Process::WriteStdin(std::string_view data) {
  std::lock_guard lk(impl_->stdin_mu);
  if (impl_->pipe_in_fd < 0) return base::Fail(Error("write to standard input: closed"));
  while (!data.empty()) {
    ssize_t n = WriteNoSigpipe(impl_->pipe_in_fd, data);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return base::Fail(Error(fmt::format("write to standard input: {}", ErrnoText(errno))));
  }
  return {};
}

void Process::CloseStdin() {
  std::lock_guard lk(impl_->stdin_mu);
  if (impl_->pipe_in_fd >= 0) {
    ::close(impl_->pipe_in_fd);
    impl_->pipe_in_fd = -1;
  }
}

bool Process::Done() const {
  std::lock_guard lk(impl_->mu);
  return impl_->done;
}

const ProcessExit& Process::Wait() {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return impl_->done; });
  return impl_->result;
}

bool Process::WaitFor(std::chrono::steady_clock::duration d) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, d, [&] { return impl_->done; });
}

base::Result<ProcessExit> RunProcess(const base::Context& ctx, ProcessOptions opts) {
  // The caller waits anyway: it runs the monitor loop, which ends once the child was
  // reaped and its output delivered.
  auto impl = Launch(ctx, std::move(opts), false);
  if (!impl) return base::Fail(impl.error());
  (*impl)->MonitorLoop();
  std::lock_guard lk((*impl)->mu);
  return (*impl)->result;
}

std::vector<std::string> ShellArgs(std::string_view line) { return {"/bin/sh", "-c", std::string(line)}; }

base::Result<std::string> LookPath(std::string_view name) { return SearchPath(name, env::Get("PATH")); }

bool FileExists(std::string_view path) {
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0;
}

bool RunningAsSuperuser() { return ::geteuid() == 0; }

base::Status RunAttached(const std::vector<std::string>& args) {
  if (args.empty()) return base::Fail(Error("exec: no program given"));
  auto path = LookPath(args[0]);
  if (!path) return base::Fail(path.error());
  CArgs argv(args);
  CArgs envp(env::Environ());

  // The child keeps this process's group and terminal; only the signal set-up this
  // process made for itself (blocked signals for its signal task) is undone.
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  const sigset_t defaults = DefaultedSignals();
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path->c_str(), nullptr, &attr, argv.data(), envp.data());
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Fail(Error(fmt::format("exec {}: {}", *path, ErrnoText(rc))));

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Fail(Error(fmt::format("wait {}: {}", *path, ErrnoText(errno))));
  }
  ProcessExit exit;
  exit.pid = pid;
  if (WIFSIGNALED(status)) {
    exit.signal = WTERMSIG(status);
  } else {
    exit.exit_code = WEXITSTATUS(status);
  }
  return exit.Check();
}

}  // namespace quorvane::platform
