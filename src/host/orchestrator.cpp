/*
 * Runs shell commands as child processes and keeps a record of each under a random id, also after
 * its end. Execute registers the record; Run then creates the log, starts the process, passes
 * output to log, previews and sink, waits, and hands the result to Finish, which settles the
 * status and sends the last event. A foreground call does this on the caller's thread, a
 * background call in a task that shares the record. One reader-writer lock guards the map and the
 * changing parts of the records.
 */
#include "host/orchestrator.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/core.h>

#include "base/digest.hpp"
#include "base/log.hpp"
#include "format/format.hpp"
#include "host/command_log.hpp"
#include "host/output_preview.hpp"
#include "paths/paths.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace quorvane::host {

using base::Error;
using std::chrono::system_clock;

namespace {

const char kSinkTag = 0;
const base::ContextKey kSinkKey{&kSinkTag, "command_event_sink"};

constexpr const char* kSource = "execute_command";

// Zero and negative entries are skipped, so {0, -5, 30, 60} gives 30. The result 0 means that none
// was positive, which Execute takes as no time-out.
int FirstPositive(const std::vector<int>& values) {
  for (int v : values) {
    if (v > 0) return v;
  }
  return 0;
}

}  // namespace

std::string_view ToString(CommandLabel s) {
  switch (s) {
    case CommandLabel::kRunning: return "running";
    case CommandLabel::kCompleted: return "completed";
    case CommandLabel::kFailed: return "failed";
    case CommandLabel::kTimeout: return "timeout";
    case CommandLabel::kKilled: return "killed";
    case CommandLabel::kAborted: return "aborted";
  }
  return "failed";
}

std::optional<CommandLabel> ParseCommandLabel(std::string_view word) {
  // Words are compared through ToString, so both directions agree. A new status has to be added to
  // this list too, or its word gives nullopt.
  for (auto s : {CommandLabel::kRunning, CommandLabel::kCompleted, CommandLabel::kFailed, CommandLabel::kTimeout,
                 CommandLabel::kKilled, CommandLabel::kAborted}) {
    if (ToString(s) == word) return s;
  }
  return std::nullopt;
}

base::Context WithCommandEventSink(const base::Context& ctx, CommandEventSink sink) {
  return ctx.WithValue(kSinkKey, std::move(sink));
}

CommandEventSink CommandEventSinkFromContext(const base::Context& ctx) {
  if (const auto* s = ctx.ValueAs<CommandEventSink>(kSinkKey)) return *s;
  return {};
}

// The command line is passed as one argument, so the shell does all the parsing and nothing is
// quoted here. With pipefail a pipeline fails when any part of it fails: "false | true" exits with
// 1 under bash, but with 0 under the sh fallback.
std::vector<std::string> CommandShell(const std::string& command, std::string* shell) {
  if (shell) *shell = "bash";
  if (platform::FileExists("/bin/bash")) return {"/bin/bash", "-o", "pipefail", "-c", command};
  if (auto bash = platform::LookPath("bash")) return {*bash, "-o", "pipefail", "-c", command};
  if (shell) *shell = "sh";
  return {"sh", "-c", command};
}

// One command as the map, Run and StopCommand share it. The shared pointer keeps it alive for
// whoever still works on it. Once it is in the map, the fields that change are used under
// Impl::mu, apart from the atomic counter, which the output callbacks raise without that lock.
struct Entry {
  CommandState state;
  base::CancelFunc cancel;
  bool has_cancel = false;
  // True only from the process start to Finish, whereas state.Status reads running from
  // registration on.
  bool running = false;
  std::atomic<int64_t> sequence{0};
  std::shared_ptr<platform::Process> proc;
};

struct Previews {
  OutputPreview::Result combined, out, err;
};

struct CommandOrchestrator::Impl {
  std::string cwd;
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Entry>> commands;
  int line_limit = kDefaultOutputLineLimit;

  // The caller holds mu, shared or exclusive, because LogFile and ProcessID are filled in after
  // the record became visible. cwd needs no lock: it is set once in the constructor.
  CommandOutputEvent BaseEvent(const CommandState& s) const {
    CommandOutputEvent ev;
    ev.ID = s.ID;
    ev.Command = s.Command;
    ev.Cwd = cwd;
    ev.Shell = s.Shell;
    ev.Source = kSource;
    ev.Background = s.Background;
    ev.ProcessID = s.ProcessID;
    ev.LogFile = s.LogFile;
    ev.StartTime = s.StartTime;
    return ev;
  }

  // Records the end of a command and delivers the final event, all under the lock.
  void Finish(Entry& e, const base::Context& cmd_ctx, const platform::ProcessExit* exit,
              std::optional<Error> err, const Previews* previews, const CommandEventSink& sink) {
    // Held until the sink returns, so nobody can read the final state before the final event has
    // been delivered.
    std::unique_lock lk(mu);
    CommandState& s = e.state;
    e.running = false;
    e.cancel = base::CancelFunc();
    e.has_cancel = false;
    s.EndTime = system_clock::now();
    if (exit) {
      err = exit->ExitError();
      if (exit->stop_reason == platform::StopReason::kCanceled && s.ExitSignal.empty()) {
        s.ExitSignal = exit->context_error && exit->context_error->IsDeadline() ? "timeout" : "aborted";
      }
    }
    // No error gives 0, and a positive exit code such as 2 is kept. A death by signal, or a
    // command that never started, gives -1.
    if (!err) {
      s.ExitCode = 0;
    } else if (exit && exit->signal == 0 && exit->exit_code > 0) {
      s.ExitCode = exit->exit_code;
    } else {
      s.ExitCode = -1;
    }
    auto ctx_err = cmd_ctx.Err();
    // The order of these tests decides when several reasons hold. A deadline comes first, even
    // over a noted kill, and a noted stop comes before the plain exit result: a process that was
    // told to stop and still exits with 0 is aborted, with ExitCode 0.
    if (s.ExitSignal == "timeout" || (ctx_err && ctx_err->IsDeadline())) {
      s.Status = CommandLabel::kTimeout;
      s.Error = "command timed out";
      s.ExitSignal = "timeout";
    } else if (s.ExitSignal == "killed") {
      s.Status = CommandLabel::kKilled;
      s.Error = "command killed";
    } else if (s.ExitSignal == "aborted") {
      s.Status = CommandLabel::kAborted;
      s.Error = "command aborted";
    } else if (err) {
      s.Status = CommandLabel::kFailed;
      s.Error = err->message();
    } else {
      s.Status = CommandLabel::kCompleted;
    }
    if (previews) {
      s.Output = previews->combined.text;
      s.StdoutPreview = previews->out.text;
      s.StderrPreview = previews->err.text;
      // Cut lines in stdout or stderr alone need no test: the combined preview has at least as
      // many lines under the same limit, so it is cut as well.
      s.Truncated = previews->combined.lines_cut || previews->combined.over_cap || previews->out.over_cap ||
                    previews->err.over_cap;
    }
    if (sink) {
      CommandOutputEvent ev = BaseEvent(s);
      ev.Sequence = ++e.sequence;
      ev.Stream = "system";
      ev.Status = s.Status;
      ev.Error = s.Error;
      ev.ExitCode = s.ExitCode;
      ev.ExitSignal = s.ExitSignal;
      ev.ResultPreview = s.Output;
      ev.StdoutPreview = s.StdoutPreview;
      ev.StderrPreview = s.StderrPreview;
      ev.EndTime = s.EndTime;
      ev.Truncated = s.Truncated;
      sink(ev);
    }
  }

  // Runs a registered command to its end. `started` (background) learns whether the
  // process started.
  void Run(const std::shared_ptr<Entry>& entry, const base::Context& cmd_ctx, const CommandEventSink& sink,
           std::vector<std::string> args, const std::shared_ptr<CommandConfinement>& confine, int limit,
           std::promise<std::optional<Error>>* started) {
    Entry& e = *entry;
    base::CancelFunc cancel;
    std::string log_path;
    {
      // Copied now because Finish empties e.cancel, while Run still calls it afterwards on each
      // way out.
      std::shared_lock lk(mu);
      cancel = e.cancel;
      log_path = e.state.LogFile;
    }
    // A promise takes one value only, so the pointer is cleared after the first report. Each way
    // through Run has to report, or the Execute call waiting on the future gets no answer.
    // Foreground runs pass null and skip this.
    auto report = [&](std::optional<Error> err) {
      if (started) {
        started->set_value(std::move(err));
        started = nullptr;
      }
    };
    auto made = CommandLog::Create(log_path);
    if (!made) {
      report(made.error());
      Finish(e, cmd_ctx, nullptr, Error::Wrap("failed to create log file", made.error()), nullptr, sink);
      cancel();
      return;
    }
    std::unique_ptr<CommandLog> log = std::move(*made);

    // Guards the log and the previews. Both streams write to the log and to combined, and one lock
    // around the pair keeps their order the same in both.
    std::mutex out_mu;
    // Held until the start event is out: the reading threads may see output before
    // Start returns, and no output event may come before the start.
    std::mutex start_mu;
    std::unique_lock start_lock(start_mu);
    OutputPreview combined(limit), out(limit), err(limit);
    auto on_chunk = [&](const char* stream, OutputPreview& preview, std::string_view chunk) {
      {
        std::lock_guard lk(out_mu);
        if (!log->Write(chunk)) base::log::Debugf("[Command] writing log {} failed", log_path);
        combined.Write(chunk);
        preview.Write(chunk);
      }
      if (!sink || chunk.empty()) return;
      { std::lock_guard after_start(start_mu); }
      CommandOutputEvent ev;
      {
        // Released before the sink is called. The sink therefore runs without mu for output
        // events, and calls for the two streams may overlap.
        std::shared_lock lk(mu);
        ev = BaseEvent(e.state);
      }
      ev.Sequence = ++e.sequence;
      ev.Stream = stream;
      ev.Status = CommandLabel::kRunning;
      ev.Output = format::ProcessTerminalOutput(chunk);
      sink(ev);
    };

    platform::ProcessOptions opts;
    opts.args = std::move(args);
    opts.dir = cwd;
    opts.kill_grace = std::chrono::milliseconds(0);  // a stopped command is killed at once
    opts.on_stdout = [&](std::string_view c) { on_chunk("stdout", out, c); };
    opts.on_stderr = [&](std::string_view c) { on_chunk("stderr", err, c); };
    auto proc = platform::Process::Start(cmd_ctx, std::move(opts));
    if (!proc) {
      report(proc.error());
      Finish(e, cmd_ctx, nullptr, proc.error(), nullptr, sink);
      log->Close();
      cancel();
      return;
    }
    std::shared_ptr<platform::Process> p = std::move(*proc);
    CommandOutputEvent start_ev;
    {
      // Set in one step: StopCommand finds either no running process and returns the state as it
      // is, or one that it can kill.
      std::unique_lock lk(mu);
      e.state.ProcessID = p->Pid();
      e.running = true;
      e.proc = p;
      start_ev = BaseEvent(e.state);
    }
    if (sink) {
      start_ev.Sequence = ++e.sequence;
      start_ev.Started = true;
      start_ev.Stream = "system";
      start_ev.Status = CommandLabel::kRunning;
      sink(start_ev);
    }
    // Has to come before Wait, or a reading thread that waits on start_mu would never get on.
    start_lock.unlock();
    report(std::nullopt);

    const platform::ProcessExit& exit = p->Wait();
    Previews previews;
    {
      std::lock_guard lk(out_mu);
      previews.combined = combined.Finish();
      previews.out = out.Finish();
      previews.err = err.Finish();
    }
    log->Close();
    if (auto why = confine ? confine->Withheld() : std::nullopt) {
      // What the command printed may hold what the sandbox was to hide: only why is kept.
      const std::string note = fmt::format("[output withheld: {}]\n", *why);
      previews = Previews{};
      previews.combined.text = note;
      if (auto st = platform::WriteFileAtomic(log_path, note, 0600); !st) {
        base::log::Warnf("[Command] failed to replace log {}: {}", log_path, st.error().message());
      }
    }
    Finish(e, cmd_ctx, &exit, std::nullopt, &previews, sink);
    cancel();
    std::unique_lock lk(mu);
    e.proc.reset();
  }
};

CommandOrchestrator::CommandOrchestrator(std::string cwd) : impl_(std::make_shared<Impl>()) {
  impl_->cwd = std::move(cwd);
}

CommandOrchestrator::~CommandOrchestrator() {
  {
    std::unique_lock lk(impl_->mu);
    for (auto& [id, e] : impl_->commands) {
      if (e->proc) e->proc->Kill();
      if (e->has_cancel) e->cancel();
    }
  }
  // Done after the lock is released: the tasks take it in Finish, and Join would otherwise wait
  // for them forever.
  background_.Cancel();
  background_.Join();
}

std::shared_ptr<CommandOrchestrator> NewCommandOrchestrator(std::string cwd) {
  return std::make_shared<CommandOrchestrator>(std::move(cwd));
}

const std::string& CommandOrchestrator::Cwd() const { return impl_->cwd; }

void CommandOrchestrator::SetOutputLineLimit(int limit) {
  std::unique_lock lk(impl_->mu);
  impl_->line_limit = limit < 1 ? kDefaultOutputLineLimit : limit;
}

int CommandOrchestrator::OutputLineLimit() const {
  std::shared_lock lk(impl_->mu);
  return impl_->line_limit;
}

base::Result<CommandState> CommandOrchestrator::Execute(const base::Context& ctx, const std::string& command,
                                                        const CommandRun& run) {
  auto impl = impl_;
  auto entry = std::make_shared<Entry>();
  CommandState& s = entry->state;
  s.ID = base::NewUUID();
  s.StartTime = system_clock::now();
  const bool background = run.background;
  int timeout = FirstPositive(run.timeouts);
  std::vector<std::string> args = CommandShell(command, &s.Shell);
  // The refusal is kept rather than returned at once, so that the command is still registered and
  // ends with a failed record and a final event.
  std::optional<Error> unwrapped;
  std::shared_ptr<CommandConfinement> confine = run.confine;
  if (confine) {
    if (auto wrapped = confine->Wrap(impl->cwd, args)) {
      args = std::move(*wrapped);
    } else {
      unwrapped = wrapped.error();
    }
  }
  // A background command outlives the call and the run that made it.
  base::Context base_ctx = background ? base::Context::Background() : ctx;
  // The time-out counts from here, so making the log folder and starting the process use part of
  // it. In the foreground the end of ctx also ends the command.
  auto [cmd_ctx, cancel] =
      timeout > 0 ? base::WithTimeout(base_ctx, std::chrono::seconds(timeout)) : base::WithCancel(base_ctx);
  s.Command = command;
  s.Status = CommandLabel::kRunning;
  s.Background = background;
  entry->cancel = cancel;
  entry->has_cancel = true;
  CommandEventSink sink = CommandEventSinkFromContext(ctx);
  int limit;
  {
    std::unique_lock lk(impl->mu);
    impl->commands[s.ID] = entry;
    limit = impl->line_limit;
  }

  auto log_dir = paths::GetLogDir(impl->cwd);
  // Output may hold secrets: the logs are the user's alone.
  if (auto st = platform::MakeDirs(log_dir, 0700); !st) {
    Error err = Error::Wrap("failed to create log directory", st.error());
    cancel();
    // The command never starts; it must not stay "running".
    impl->Finish(*entry, cmd_ctx, nullptr, err, nullptr, sink);
    return base::Fail(err);
  }
  {
    std::unique_lock lk(impl->mu);
    s.LogFile = (log_dir / fmt::format("{}.log", s.ID)).string();
  }
  if (unwrapped) {
    // The command was to run confined and cannot: it does not run at all.
    Error err = Error::Wrap("sandbox", *unwrapped);
    // Canceling first does not make the status aborted: Finish asks the context only about a
    // deadline and otherwise uses err.
    cancel();
    impl->Finish(*entry, cmd_ctx, nullptr, err, nullptr, sink);
    return base::Fail(err);
  }

  if (!background) {
    impl->Run(entry, cmd_ctx, sink, std::move(args), confine, limit, nullptr);
    std::shared_lock lk(impl->mu);
    return entry->state;
  }

  std::promise<std::optional<Error>> started;
  auto started_future = started.get_future();
  // The task's context is the command's, also ended when the orchestrator goes away.
  background_.Spawn("command " + s.ID, cmd_ctx,
                    [impl, entry, sink, args = std::move(args), confine, limit,
                     started = std::move(started)](const base::Context& task_ctx) mutable {
                      impl->Run(entry, task_ctx, sink, std::move(args), confine, limit, &started);
                    });
  std::optional<Error> start_err = started_future.get();
  if (start_err) return base::Fail(*start_err);
  // A short command may have ended by now, so this state can already be final.
  std::shared_lock lk(impl->mu);
  return entry->state;
}

std::optional<CommandState> CommandOrchestrator::GetStatus(const std::string& id) const {
  std::shared_lock lk(impl_->mu);
  auto it = impl_->commands.find(id);
  if (it == impl_->commands.end()) return std::nullopt;
  return it->second->state;
}

std::vector<CommandState> CommandOrchestrator::ListCommands() const {
  std::shared_lock lk(impl_->mu);
  std::vector<CommandState> out;
  out.reserve(impl_->commands.size());
  for (const auto& [id, e] : impl_->commands) out.push_back(e->state);
  return out;
}

std::optional<CommandState> CommandOrchestrator::StopCommand(const base::Context& ctx, const std::string& id,
                                                             bool force) {
  std::shared_ptr<Entry> entry;
  std::shared_ptr<platform::Process> proc;
  base::CancelFunc cancel;
  bool has_cancel = false;
  {
    std::unique_lock lk(impl_->mu);
    auto it = impl_->commands.find(id);
    if (it == impl_->commands.end()) return std::nullopt;
    entry = it->second;
    CommandState& s = entry->state;
    // Covers a command that ended and one that is registered but not yet started; neither is
    // changed.
    if (!entry->running || s.EndTime != SystemTime{}) return s;
    // Noted before the kill, so Finish can tell a requested stop from a failure. Force replaces an
    // earlier aborted, but a later plain stop does not weaken killed.
    if (force) {
      s.ExitSignal = "killed";
    } else if (s.ExitSignal.empty()) {
      s.ExitSignal = "aborted";
    }
    proc = entry->proc;
    cancel = entry->cancel;
    has_cancel = entry->has_cancel;
  }
  // The process is killed either way; force changes only the recorded reason.
  if (proc) proc->Kill();
  if (has_cancel) cancel();
  auto give_up = base::Clock::now() + std::chrono::milliseconds(1500);
  for (;;) {
    {
      std::shared_lock lk(impl_->mu);
      if (!entry->running || entry->state.EndTime != SystemTime{}) return entry->state;
    }
    if (base::Clock::now() >= give_up) break;
    if (ctx.WaitFor(std::chrono::milliseconds(25))) break;
  }
  // After giving up, the state may still read running, with ExitSignal already set.
  std::shared_lock lk(impl_->mu);
  return entry->state;
}

}  // namespace quorvane::host
