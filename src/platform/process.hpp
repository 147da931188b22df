// Child processes.
//
// One runner for every outside program the system starts (shell commands, git, hooks,
// MCP servers, quality checks). A child always leads a process group of its own, so
// stopping it — on request, at its time-out or when its context ends — reaches every
// process it started, not just the first one: SIGTERM to the group, then SIGKILL after
// a grace period.
//
// Output is read by a monitor task that never blocks on the child: each stream goes to
// a callback in chunks, or is collected into the result. After the child exits, pipes
// still held open by descendants that escaped the group are read for a short grace and
// then closed, so a call never hangs on a stray grandchild.
//
//   ProcessOptions o;
//   o.args = {"git", "status", "--porcelain"};
//   o.dir = workspace;
//   o.timeout = std::chrono::seconds(30);
//   auto r = RunProcess(ctx, std::move(o));
//   if (!r) return Fail(r.error());            // could not start
//   if (auto st = r->Check(); !st) ...          // non-zero exit, signal, time-out
//   use(r->stdout_text);
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace quorvane::platform {

// Receives one chunk of a stream's output, on the process's monitor task. The view is
// valid only during the call.
using OutputCallback = std::function<void(std::string_view chunk)>;

enum class StdinMode {
  kNull,  // the child reads from the null device (the default)
  kData,  // the child reads `stdin_data`, then end of input
  kPipe,  // the caller writes with Process::WriteStdin and ends it with CloseStdin
};

struct ProcessOptions {
  // The program and its arguments. A program name without a slash is looked up in the
  // search path (PATH of the child's environment); one with a slash is used as it is.
  std::vector<std::string> args;
  // Working folder of the child; empty keeps the current one.
  std::string dir;
  // The child's whole environment as "NAME=value" entries; nullopt inherits this
  // process's environment.
  std::optional<std::vector<std::string>> env;
  // Entries laid over the environment above; a later entry replaces an earlier one of
  // the same name.
  std::vector<std::string> extra_env;

  StdinMode stdin_mode = StdinMode::kNull;
  std::string stdin_data;  // for StdinMode::kData

  // Output: a stream with a callback is streamed to it; one without is collected into
  // the result, up to `collect_limit` bytes (the rest is counted and dropped).
  OutputCallback on_stdout;
  OutputCallback on_stderr;
  size_t collect_limit = std::numeric_limits<size_t>::max();
  // Sends standard error into the standard output stream (one pipe, so the two stay
  // in the order the child wrote them).
  bool combine_output = false;

  // Zero: no time-out. Otherwise the process is stopped when it passes.
  std::chrono::milliseconds timeout{0};
  // Time between SIGTERM and SIGKILL when stopping; zero kills at once.
  std::chrono::milliseconds kill_grace{2000};
  // How long output is still read after the child exited while descendants keep its
  // pipes open.
  std::chrono::milliseconds pipe_grace{500};
  // When the child ends on its own, whatever is left of its process group (helpers it
  // started) is killed with it. The group is signalled before the child is reaped, so
  // its id cannot belong to another group yet.
  bool end_group_on_exit = false;
};

// Why a process was stopped by the runner.
enum class StopReason {
  kNone,
  kTimeout,   // ProcessOptions::timeout passed
  kCanceled,  // the context given to Start ended (cancelled or its deadline passed)
  kStopped,   // Process::Stop or Process::Kill was called
};

struct ProcessExit {
  int pid = 0;
  int exit_code = -1;  // the exit status; -1 when a signal ended the process
  int signal = 0;      // the signal that ended the process, 0 when it exited
  StopReason stop_reason = StopReason::kNone;
  // Context error when stop_reason is kCanceled ("context canceled" / deadline).
  std::optional<base::Error> context_error;
  // Collected output of the streams without a callback.
  std::string stdout_text;
  std::string stderr_text;
  size_t stdout_dropped = 0;  // bytes past collect_limit
  size_t stderr_dropped = 0;
  // The output pipes were closed while a descendant still held them open.
  bool pipes_abandoned = false;
  std::chrono::steady_clock::duration elapsed{};
  std::chrono::milliseconds timeout{0};  // the time-out that applied (zero: none)

  bool Success() const { return signal == 0 && exit_code == 0; }
  // The exit as an error: "exit status 3" or "signal: killed"; nullopt on success.
  std::optional<base::Error> ExitError() const;
  // Ok on success. Otherwise: the context's error when the context ended it,
  // "timed out after 30s" (a deadline kind) at its time-out, else ExitError().
  base::Status Check() const;
};

// A started child process. Destroying the object stops the child's group if it still
// runs and waits for the monitor task.
class Process {
 public:
  // Starts the child. Fails when the program cannot be found or started, or the
  // working folder cannot be entered ("chdir <dir>: no such file or directory").
  static base::Result<std::unique_ptr<Process>> Start(const base::Context& ctx, ProcessOptions opts);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // 0 for a program the sandbox kept up between commands started (Start was given the
  // relay's "enter" line: the host is asked directly, no relay runs; the program's own
  // number lies in the sandbox's). Stop, Kill and Signal reach its process group there.
  int Pid() const;
  // The resolved program path that was started.
  const std::string& Path() const;

  // Stops the whole group: SIGTERM, then SIGKILL after the kill grace if anything of
  // it still runs. Returns at once; Wait reports the end.
  void Stop();
  // SIGKILL to the whole group at once.
  void Kill();
  // Sends `sig` to the whole group (no-op once the process was reaped).
  void Signal(int sig);

  // Writes to the child's standard input (StdinMode::kPipe). Blocks while the pipe is
  // full; fails once the child closed its end or after CloseStdin.
  base::Status WriteStdin(std::string_view data);
  void CloseStdin();

  // True once the process ended and its output was delivered.
  bool Done() const;
  // Blocks until the process ended and every callback returned.
  const ProcessExit& Wait();
  // Waits at most `d`; true when done.
  bool WaitFor(std::chrono::steady_clock::duration d);

  struct Impl;

 private:
  explicit Process(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Starts the process and waits for it. The error is only for a failed start; how the
// process ended is in the result (see ProcessExit::Check).
base::Result<ProcessExit> RunProcess(const base::Context& ctx, ProcessOptions opts);

// The arguments that run `line` through the POSIX shell: {"/bin/sh", "-c", line}.
std::vector<std::string> ShellArgs(std::string_view line);

// The full path of an executable found in the search path (this process's PATH), or a
// not-found error.
base::Result<std::string> LookPath(std::string_view name);
// True when the file exists (any type).
bool FileExists(std::string_view path);
// True when this process runs with the superuser's rights.
bool RunningAsSuperuser();

// Runs a program the user works in (a text editor) on this process's own terminal and
// standard streams and waits for it to end. The child stays in this process's group, so
// the terminal's keys reach it; nothing stops it early. Fails when the program cannot
// be found or started, or with its exit ("exit status 1", "signal: killed").
base::Status RunAttached(const std::vector<std::string>& args);

}  // namespace quorvane::platform
