// The command orchestrator: runs the shell commands of one working folder.
//
// A command runs in the foreground (the call returns when it ended) or in the
// background (the call returns once it started), optionally with a time-out. What it
// prints goes raw to a private log file of its own, bounded (command_log.hpp: the head
// and the tail, with a note of what was cut between); output events go to the sink carried in
// the request context; when it ends, bounded previews of its output are kept in its
// state. A command leads its own process group, so a time-out, the end of the run's
// context or a stop request ends everything it started.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/task_group.hpp"

namespace quorvane::host {

using SystemTime = std::chrono::system_clock::time_point;

// The status of a command: running until it ends, then how it ended. Its words are
// "running", "completed", "failed", "timeout", "killed" and "aborted".
enum class CommandLabel { kRunning, kCompleted, kFailed, kTimeout, kKilled, kAborted };
std::string_view ToString(CommandLabel s);
// The status a word names, or nullopt for any other text.
std::optional<CommandLabel> ParseCommandLabel(std::string_view word);

// The state of one command. Times are the zero time point while unset.
struct CommandState {
  std::string ID;             // random UUID
  std::string Command;        // the command line as given
  CommandLabel Status = CommandLabel::kRunning;
  std::string Output;         // combined preview
  std::string StdoutPreview;
  std::string StderrPreview;
  std::string Error;          // failure text
  int ExitCode = 0;
  std::string ExitSignal;     // "", "timeout", "aborted" or "killed"
  bool Truncated = false;
  std::string LogFile;
  std::string Shell;          // "bash" or "sh"
  int ProcessID = 0;          // 0 until the process started
  bool Background = false;
  SystemTime StartTime{};
  SystemTime EndTime{};       // zero while the command runs
};

// One event of a command: its start (Started), a chunk of output (Stream "stdout" or
// "stderr", Status "running") or its end (Stream "system", the final status).
struct CommandOutputEvent {
  std::string ID;
  std::string Command;
  std::string Cwd;
  std::string Shell;
  std::string Stream;  // "system", "stdout" or "stderr"
  int64_t Sequence = 0;
  std::string Source;  // always "execute_command"
  bool Background = false;
  int ProcessID = 0;
  std::string TerminalID;  // never set here
  std::string LogFile;
  std::string Output;  // one chunk, with carriage returns and backspaces applied
  std::string ResultPreview;
  std::string StdoutPreview;
  std::string StderrPreview;
  CommandLabel Status = CommandLabel::kRunning;
  std::string Error;
  int ExitCode = 0;
  std::string ExitSignal;
  SystemTime StartTime{};
  SystemTime EndTime{};
  bool Truncated = false;
  bool Started = false;
};

// Receives a command's events. The final event arrives while the orchestrator holds its
// lock: a sink must never call back into the orchestrator.
using CommandEventSink = std::function<void(const CommandOutputEvent&)>;

// A child of `ctx` that carries the sink.
base::Context WithCommandEventSink(const base::Context& ctx, CommandEventSink sink);
// The sink carried by `ctx`, or an empty function.
CommandEventSink CommandEventSinkFromContext(const base::Context& ctx);

// How one command runs confined (in a sandbox), given with the command to the host's
// command call. A host that cannot run a command so refuses it: it never runs it as it
// would run an unconfined one.
class CommandConfinement {
 public:
  virtual ~CommandConfinement() = default;
  // The program and arguments that run `args` confined, with `dir` (the folder the
  // host runs its commands in) as the working folder. Fails when the sandbox cannot
  // show `dir` or cannot start: the command then does not run.
  [[nodiscard]] virtual base::Result<std::vector<std::string>> Wrap(const std::string& dir,
                                                                   const std::vector<std::string>& args) = 0;
  // Asked once the command ended, before what it printed is handed on: why it must not
  // be (a file the sandbox hides appeared or was replaced while it ran), or nullopt.
  virtual std::optional<std::string> Withheld() = 0;
};

// How a command is to run.
struct CommandRun {
  bool background = false;    // the call returns once it started
  std::vector<int> timeouts;  // seconds; the first positive one applies (none: no time-out)
  // Set: the command runs confined as this says, or not at all.
  std::shared_ptr<CommandConfinement> confine;
};

class CommandOrchestrator {
 public:
  explicit CommandOrchestrator(std::string cwd);
  // Ends every command still running and waits for the background tasks.
  ~CommandOrchestrator();
  CommandOrchestrator(const CommandOrchestrator&) = delete;
  CommandOrchestrator& operator=(const CommandOrchestrator&) = delete;

  // Starts a command as `run` says. A foreground call returns the final state once the
  // command ended, whatever its outcome; a background call returns the state once the
  // process started (an error when it could not). Fails without a state only when
  // the log folder cannot be made, or when the command was to run confined and cannot.
  // A confined command's output is withheld when its confinement says so: its previews
  // and log then hold only why.
  base::Result<CommandState> Execute(const base::Context& ctx, const std::string& command, const CommandRun& run);
  std::optional<CommandState> GetStatus(const std::string& id) const;
  std::vector<CommandState> ListCommands() const;
  // Stops a running command (force: "killed", else "aborted") and waits up to 1.5 s,
  // or until `ctx` ends, for its end. A finished command is returned unchanged.
  std::optional<CommandState> StopCommand(const base::Context& ctx, const std::string& id, bool force);
  // The line limit of the previews of commands started afterwards; below 1 means 500.
  void SetOutputLineLimit(int limit);
  int OutputLineLimit() const;
  const std::string& Cwd() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  base::TaskGroup background_{"background commands"};
};

std::shared_ptr<CommandOrchestrator> NewCommandOrchestrator(std::string cwd);

// The program and arguments that run a command line: /bin/bash (or bash from the search
// path) with "-o pipefail -c", else sh with "-c". `shell` receives "bash" or "sh".
std::vector<std::string> CommandShell(const std::string& command, std::string* shell);

}  // namespace quorvane::host
