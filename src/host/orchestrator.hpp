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

// Turns the program and arguments of a command into those that run it confined (a
// sandbox's command line). A command whose context carries one never runs without it: a
// failure to wrap fails the command.
using CommandWrapper = std::function<base::Result<std::vector<std::string>>(const std::vector<std::string>& args)>;

// A child of `ctx` whose commands run through `wrap`.
base::Context WithCommandWrapper(const base::Context& ctx, CommandWrapper wrap);
// The wrapper carried by `ctx`, or an empty function.
CommandWrapper CommandWrapperFromContext(const base::Context& ctx);

class CommandOrchestrator {
 public:
  explicit CommandOrchestrator(std::string cwd);
  // Ends every command still running and waits for the background tasks.
  ~CommandOrchestrator();
  CommandOrchestrator(const CommandOrchestrator&) = delete;
  CommandOrchestrator& operator=(const CommandOrchestrator&) = delete;

  // Starts a command. The time-out is the first positive value of `timeouts` in
  // seconds (none: no time-out). A foreground call returns the final state once the
  // command ended, whatever its outcome; a background call returns the state once the
  // process started (an error when it could not). Fails without a state only when
  // the log folder cannot be made.
  base::Result<CommandState> Execute(const base::Context& ctx, const std::string& command, bool background,
                                     const std::vector<int>& timeouts = {});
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
