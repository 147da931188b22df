// The command tools (shell commands, their status and stop, Python scripts), the
// interactive terminals, and the command events both publish.
//
// Every event goes to the workspace's command_events.jsonl (one JSON line, under one
// lock for the process) and then to the host as a "command_event" message. A command or
// terminal carries at most kMaxEventOutput bytes of output in its events; after that
// one note says so and only its final event follows. The command's own log file keeps
// the first 8 MiB and the last 2 MiB of its output.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "format/format.hpp"
#include "host/orchestrator.hpp"
#include "paths/paths.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "protocol/context_values.hpp"
#include "protocol/records.hpp"
#include "protocol/redact.hpp"
#include "tools/args.hpp"
#include "tools/executor.hpp"

namespace quorvane::tools {

namespace stdfs = std::filesystem;

namespace {

// A command line as questions show it: as typed, or quoted with its control characters
// escaped when it holds any.
std::string ShownCommandLine(std::string_view command) {
  // The question must show the whole line that will run; a raw newline or escape sequence could
  // hide part of it or pass for text of the question itself.
  return base::Printable(command) ? std::string(command) : base::Quote(command);
}

constexpr size_t kMaxEventOutput = size_t{1} << 20;
// The bound of a Python run's output, like a command's preview.
constexpr size_t kMaxPythonOutput = 256 * 1024;
constexpr std::string_view kEventOutputNote =
    "[output of this command is no longer sent as events after 1 MiB; its log file keeps the first 8 MiB and "
    "the last 2 MiB]";
constexpr std::string_view kStreamEditorRefusal =
    "❌ DO NOT use sed/awk to modify files. Use 'replace_file_content' tool instead. This ensures proper diff "
    "visualization, checkpoints, and undo capability";

std::mutex& LogMutex() {
  static std::mutex mu;
  return mu;
}

// Appends one event to the log; every failure is swallowed (the log never makes a
// tool fail).
void RecordCommandEvent(const std::string& workspace, const std::string& line) {
  stdfs::path dir = paths::GetLogDir(workspace);
  // The folder and the log are open to their owner only (0700 and 0600), as command lines and
  // output can hold private data. If the folder can't be made, the event is left out of the log
  // and EmitCommandEvent still sends it to the host.
  if (!platform::MakeDirs(dir, 0700)) return;
  std::lock_guard lock(LogMutex());
  base::log::Dropped(platform::AppendFile(dir / "command_events.jsonl", line + "\n", 0600), "command event log");
}

bool IsStreamEditorWrite(const std::string& trimmed) {
  static const RE2 pattern(R"((?i)^(sed|awk|perl)\s+.*[>|]\s*\S+\.)");
  if (RE2::PartialMatch(trimmed, pattern)) return true;
  // The pattern needs a ">" or "|" with a dotted word after it, so it passes over "sed -i s/a/b/
  // notes.txt" and "sed s/a/b/ in > out". For sed alone these are caught by plain substring tests;
  // awk and perl are judged by the pattern only.
  return base::StartsWith(trimmed, "sed") && (base::Contains(trimmed, ">") || base::Contains(trimmed, "-i"));
}

// How much output a command or terminal has put into events so far.
struct OutputBudget {
  std::mutex mu;
  size_t sent = 0;
  bool noted = false;
  // The part of `chunk` still to send (possibly empty), and whether the note is due now.
  std::pair<std::string, bool> Take(std::string chunk) {
    std::lock_guard lock(mu);
    if (noted) return {std::string(), false};
    // With 1,048,000 bytes sent, a chunk of 1,000 would make 1,049,000, more than the limit of
    // 1,048,576: at most 576 bytes of it go out and the note falls due. A chunk that fills the
    // budget exactly passes without the note; the next non-empty one then returns an empty part
    // together with the note.
    if (sent + chunk.size() <= kMaxEventOutput) {
      sent += chunk.size();
      return {std::move(chunk), false};
    }
    // The cut keeps UTF-8 characters whole and may leave a few bytes of the budget unused, so
    // `sent` is set to the limit instead of being added up.
    std::string part(base::TruncateUTF8(chunk, kMaxEventOutput - sent));
    sent = kMaxEventOutput;
    noted = true;
    return {std::move(part), true};
  }
};

// `p` is `root` or lies below it, as written or where their links lead.
bool InFolder(const std::string& p, const std::string& root) {
  auto under = [](std::string_view a, std::string_view b) {
    // The slash test keeps siblings apart: "/work/app2" starts with "/work/app", but the next
    // character is "2", so it is not below it. "/" is handled first, because it already ends in
    // the slash the test looks for.
    return b == "/" || a == b || (base::StartsWith(a, b) && a.size() > b.size() && a[b.size()] == '/');
  };
  if (under(paths::Clean(p), paths::Clean(root))) return true;
  auto real_p = platform::ResolveLinks(p);
  auto real_root = platform::ResolveLinks(root);
  return real_p && real_root && under(paths::Clean(real_p->string()), paths::Clean(real_root->string()));
}

// A command approved only as read-only: it runs in the sandbox over the workspace, which
// hides what the read rules refuse; once it ended, what it printed is handed on only if
// no such file appeared or was replaced meanwhile. Holds what it needs itself: a command
// in the background outlives the call that started it.
class SandboxedRun : public host::CommandConfinement {
 public:
  SandboxedRun(std::shared_ptr<safeguard::Sandbox> sandbox, std::string root,
               std::shared_ptr<safeguard::ReadRules> rules, bool terminal)
      : sandbox_(std::move(sandbox)), root_(std::move(root)), rules_(std::move(rules)), terminal_(terminal) {}

  // Called before the command starts. It describes the sandbox for this folder, turns the
  // arguments into those that start the program inside it, and keeps the description, since
  // Withheld needs it later.
  base::Result<std::vector<std::string>> Wrap(const std::string& dir, const std::vector<std::string>& args) override {
    if (dir.empty() || !InFolder(dir, root_)) {
      return base::Fail(base::Errorf("the sandbox shows the workspace {}, and this command would run in {}",
                                     base::Quote(root_), base::Quote(dir)));
    }
    const safeguard::IgnoreMatcher::Pin pin(rules_->Ignore());  // one look at the ignore file for the walk
    auto c = sandbox_->Describe(root_, dir, MayRead(), rules_->Revision());
    if (!c) return base::Fail(c.error());
    c->terminal = terminal_;
    auto wrapped = sandbox_->Wrap(*c, args);
    // Stored only on success: after a failed wrap nothing ran, and Withheld then has nothing to
    // hold back. The move has to come after sandbox_->Wrap, which still uses the description.
    if (wrapped) {
      std::lock_guard lock(mu_);
      described_ = std::move(*c);
    }
    return wrapped;
  }

  std::optional<std::string> Withheld() override {
    std::lock_guard lock(mu_);
    if (!described_) return std::nullopt;
    // A reason, once found, is kept, so a file put back afterwards doesn't release the output. As
    // long as there is none, each call looks again, which a terminal needs because its output is
    // read many times while it runs.
    if (!withheld_) {
      const safeguard::IgnoreMatcher::Pin pin(rules_->Ignore());
      withheld_ = sandbox_->Changed(*described_, MayRead(), rules_->Revision());
    }
    return withheld_;
  }

 private:
  // The function holds its own reference to the rules, so it stays usable even if the sandbox
  // keeps it longer than this object lives. A path counts as readable when the rules' check of it
  // succeeds.
  safeguard::MayRead MayRead() const {
    return [rules = rules_](std::string_view rel) { return rules->Check({std::string(rel)}).has_value(); };
  }

  std::shared_ptr<safeguard::Sandbox> sandbox_;
  std::string root_;
  std::shared_ptr<safeguard::ReadRules> rules_;
  bool terminal_;
  std::mutex mu_;
  std::optional<platform::Confinement> described_;
  std::optional<std::string> withheld_;  // once said, said for good
};

}  // namespace

// Fills what the caller left empty, writes the event to the log, then sends it to the host. Values
// already set are kept, so a caller with its own ids, start time or folder just sets them
// beforehand.
void NativeExecutor::EmitCommandEvent(const base::Context& ctx, protocol::CommandEvent ev) {
  if (ev.SessionID.empty()) ev.SessionID = SessionIDOrDefault(ctx);
  if (ev.RunID.empty()) ev.RunID = protocol::RunIDFrom(ctx);
  // Must follow the RunID step: an event without a turn takes the run's id, including one filled
  // in just above.
  if (ev.TurnID.empty()) ev.TurnID = ev.RunID;
  if (ev.ToolUseID.empty()) ev.ToolUseID = protocol::ToolUseIDFrom(ctx);
  const int64_t now = base::UnixMilli();
  if (ev.Timestamp == 0) ev.Timestamp = now;
  if (ev.StartedAt == 0) ev.StartedAt = now;
  if (ev.Cwd.empty()) ev.Cwd = Workspace();
  // Output may be cut anywhere by the process; the log and the peers get valid text.
  ev.OutputChunk = base::SanitizeUTF8(ev.OutputChunk);
  std::string line = base::json::Dump(protocol::ToJson(ev));
  // The log keeps no token of the command line; the host gets the event as it is.
  RecordCommandEvent(Workspace(), protocol::RedactForLog(line));
  protocol::RPCMessage msg;
  msg.Type = "command_event";
  msg.Payload = base::RawJson{line};
  deps_.host->SendMessage(msg);
}

// The result has three cases: an error means the command may not run, a null pointer means it may
// run unconfined, and an object means it must be run through that object. A caller therefore has
// to test the pointer as well as the result.
base::Result<std::shared_ptr<host::CommandConfinement>> NativeExecutor::ApproveCommand(const base::Context& ctx,
                                                                                      std::string_view command,
                                                                                      bool* confined_out) {
  if (confined_out) *confined_out = false;
  if (base::TrimSpace(command).empty()) return base::Fail("empty command");
  bool confined = false;
  if (auto st = ApproveCommandLine(ctx, std::string(command), "Execute command: " + ShownCommandLine(command), nullptr,
                                   &confined);
      !st) {
    return base::Fail(st.error());
  }
  if (confined_out) *confined_out = confined;
  if (!confined) return std::shared_ptr<host::CommandConfinement>();
  // Can still fail when the sandbox is missing or can't start; the caller then gets an error and
  // not the null pointer that would mean an unconfined run.
  return Sandboxed(false);
}

// Looks for a reason in the sandbox after a confined command failed; nullopt means there is none
// to report. The sandbox is described anew here, over the workspace with an empty folder, because
// the SandboxedRun's own description stays private to it.
std::optional<std::string> NativeExecutor::SandboxCauseOf(std::string_view command, std::string_view output,
                                                          int exit_code) const {
  const safeguard::ApprovalPolicy* policy = deps_.safeguard ? deps_.safeguard->Approval() : nullptr;
  const auto& sandbox = policy ? policy->CommandSandbox() : nullptr;
  if (!sandbox) return std::nullopt;
  if (auto why = sandbox->Unavailable()) return fmt::format("the sandbox cannot start: {}", *why);
  const safeguard::IgnoreMatcher::Pin pin(read_rules_->Ignore());
  auto c = sandbox->Describe(Workspace(), {}, [this](std::string_view rel) { return Readable(rel, rel); },
                             read_rules_->Revision());
  if (!c) return c.error().message();
  return safeguard::SandboxCause(*c, command, output, exit_code);
}

// Tells whether the fixed rules refuse a call, without asking anybody: reads and writes are judged
// by their paths, commands and scripts by the line they run. The first refusal ends the check.
// ApproveCommandLine and the tools repeat such checks when the call runs, so a pass here is not
// yet consent.
base::Status NativeExecutor::RefusedByRules(std::string_view tool, const CallTargets& targets,
                                            const modes::Mode& mode) {
  auto category = DispatchCategory(tool);
  if (category == ToolCategory::kRead) {
    for (const auto& path : targets.paths) {
      if (auto st = KeptRefusal(path); !st) return st;
    }
    return base::Ok();
  }
  if (category == ToolCategory::kWrite) {
    for (const auto& path : targets.paths) {
      if (auto st = EditRefusedByRules(path, mode); !st) return st;
    }
    return base::Ok();
  }
  if (category != ToolCategory::kExecute || targets.payload == ToolPayload::kNone) return base::Ok();
  if (targets.payload == ToolPayload::kCommand) {
    const std::string trimmed(base::TrimSpace(targets.runs));
    if (tool == "execute_command" && IsStreamEditorWrite(trimmed)) return base::Fail(std::string(kStreamEditorRefusal));
    if (!trimmed.empty()) {
      if (auto st = Ignore().CheckCommand(trimmed); !st) return base::Fail(base::Error::Wrap("quorvaneignore", st.error()));
    }
  }
  // A script is judged by its program only where the project has rules, as the tool does.
  if (!deps_.safeguard || (targets.payload == ToolPayload::kScript && !deps_.safeguard->Permissions())) {
    return base::Ok();
  }
  const std::string line(RulesCommandLine(targets.payload, targets.runs));
  if (line.empty()) return base::Ok();
  // kNeedsUserApproval is an error here too, but it means "ask", not "no"; it passes, since asking
  // is the work of the consent step.
  if (auto st = deps_.safeguard->CheckCommand(line); !st && !st.error().Is(safeguard::kNeedsUserApproval)) {
    return base::Fail(base::Error::Wrap("safeguard", st.error()));
  }
  return base::Ok();
}

// Shared by ExecuteCommand and ApproveCommand. The refusals come before CommandConsent, so the
// user is not asked about a line that would be turned down anyway. On success *confined says
// whether the consent holds only for a run in the sandbox.
base::Status NativeExecutor::ApproveCommandLine(const base::Context& ctx, const std::string& command,
                                                std::string_view description, const PreparedCall* call,
                                                bool* confined) {
  if (confined) *confined = false;
  const std::string trimmed(base::TrimSpace(command));
  if (IsStreamEditorWrite(trimmed)) return base::Fail(std::string(kStreamEditorRefusal));
  if (auto st = Ignore().CheckCommand(trimmed); !st) return base::Fail(base::Error::Wrap("quorvaneignore", st.error()));
  return CommandConsent(ctx, "execute_command", command, command, description, false, call, confined);
}

// A missing or unavailable sandbox is an error and never a null pointer, because ApproveCommand's
// callers read null as leave to run unconfined. `terminal` is passed on to the description that
// the sandbox wraps.
base::Result<std::shared_ptr<host::CommandConfinement>> NativeExecutor::Sandboxed(bool terminal) const {
  const safeguard::ApprovalPolicy* policy = deps_.safeguard ? deps_.safeguard->Approval() : nullptr;
  std::shared_ptr<safeguard::Sandbox> sandbox = policy ? policy->CommandSandbox() : nullptr;
  if (!sandbox) return base::Fail("sandbox: no sandbox to run the command in");
  if (auto why = sandbox->Unavailable()) return base::Fail(base::Errorf("sandbox: the sandbox cannot start: {}", *why));
  return std::shared_ptr<host::CommandConfinement>(
      std::make_shared<SandboxedRun>(std::move(sandbox), Workspace(), read_rules_, terminal));
}

void NativeExecutor::TellSandboxFallback() {
  const safeguard::ApprovalPolicy* policy = deps_.safeguard ? deps_.safeguard->Approval() : nullptr;
  if (!policy || !policy->CommandSandbox() || !deps_.host) return;
  if (std::string notice = policy->CommandSandbox()->TakeFallbackNotice(); !notice.empty()) {
    deps_.host->ShowMessage("warning", notice);
  }
}

base::Result<std::string> NativeExecutor::ExecuteCommand(const base::Context& ctx, const base::RawJson& args,
                                                         const PreparedCall* call) {
  std::string command;
  bool background = false;
  int timeout = 0;
  if (auto st = DecodeArgs(args, {{"command", &command}, {"background", &background}, {"timeout_seconds", &timeout}});
      !st) {
    return base::Fail(InvalidArguments(st.error()));
  }
  const std::string trimmed(base::TrimSpace(command));
  std::string description = "Execute command: " + ShownCommandLine(command);
  if (background) description += " (in background)";
  bool confined = false;
  if (auto st = ApproveCommandLine(ctx, command, description, call, &confined); !st) return base::Fail(st.error());

  // Taken after the consent, so the time the user needed to answer doesn't count in DurationMs.
  const int64_t started = base::UnixMilli();
  // Shared between this call and the sink, because a background command goes on reporting after
  // this function has returned and its locals are gone.
  struct SinkState {
    std::atomic<bool> final_seen{false};
    OutputBudget budget;
  };
  auto state = std::make_shared<SinkState>();
  // Background commands outlive this call: their events keep the call's ids but not
  // its cancellation.
  base::Context event_ctx = ctx;
  // Turns the host's reports into command events. All but `this` is captured by value, so the sink
  // can outlive the call; the executor itself must live as long as the command does.
  auto sink = [this, state, trimmed, started, event_ctx, confined](const host::CommandOutputEvent& h) {
    protocol::CommandEvent ev;
    ev.Sandboxed = confined;
    // Tested before the status, since a start report could otherwise pass for output or a failure.
    // Any label other than completed and running ends up as a failure and keeps its own text as
    // the status.
    if (h.Started) {
      ev.Event = protocol::kCommandStarted;
      ev.Status = "running";
    } else if (h.Status == host::CommandLabel::kCompleted) {
      ev.Event = protocol::kCommandSucceeded;
      ev.Status = "completed";
    } else if (h.Status == host::CommandLabel::kRunning) {
      ev.Event = protocol::kCommandOutput;
      ev.Status = "running";
    } else {
      ev.Event = protocol::kCommandFailed;
      ev.Status = std::string(host::ToString(h.Status));
    }
    const bool final = ev.Event == protocol::kCommandSucceeded || ev.Event == protocol::kCommandFailed;
    ev.CommandID = h.ID;
    ev.Cwd = h.Cwd;
    ev.Shell = h.Shell;
    ev.Stream = h.Stream;
    ev.Sequence = h.Sequence;
    ev.Background = h.Background;
    ev.ProcessID = h.ProcessID;
    ev.LogFile = h.LogFile;
    ev.ResultPreview = h.ResultPreview;
    ev.StdoutPreview = h.StdoutPreview;
    ev.StderrPreview = h.StderrPreview;
    ev.Error = h.Error;
    ev.ExitCode = h.ExitCode;
    ev.ExitSignal = h.ExitSignal;
    ev.Truncated = h.Truncated;
    ev.Source = base::TrimSpace(h.Source).empty() ? "execute_command" : h.Source;
    ev.Command = trimmed;
    ev.StartedAt = started;
    if (h.EndTime != host::SystemTime{}) {
      ev.CompletedAt = host::UnixMillis(h.EndTime);
      ev.DurationMs = ev.CompletedAt - started;
    }
    if (ev.Event == protocol::kCommandOutput) {
      if (h.Output.empty()) return;
      auto [part, note] = state->budget.Take(h.Output);
      if (!part.empty()) {
        ev.OutputChunk = std::move(part);
        EmitCommandEvent(event_ctx, ev);
      }
      // Sent after the last piece of output and on the "system" stream, so readers don't take the
      // note for something the command printed. The final event doesn't pass through the budget
      // and still goes out.
      if (note) {
        ev.Stream = "system";
        ev.OutputChunk = std::string(kEventOutputNote);
        EmitCommandEvent(event_ctx, ev);
      }
      return;
    }
    // Lets the error path below see that an end was already told, so a command gets one final
    // event and not two.
    if (final) state->final_seen.store(true);
    EmitCommandEvent(event_ctx, std::move(ev));
  };
  host::CommandRun run{.background = background, .timeouts = {timeout}};
  // The consent covered only a sandboxed run, so a failure to set it up ends the call before
  // anything starts.
  if (confined) {
    auto sandboxed = Sandboxed(false);
    if (!sandboxed) return base::Fail(base::Error::Wrap("execution failed", sandboxed.error()));
    run.confine = std::move(*sandboxed);
  }
  base::Context run_ctx = host::WithCommandEventSink(ctx, sink);
  auto result = deps_.host->ExecuteCommand(run_ctx, command, run);
  if (confined) TellSandboxFallback();
  // The host may fail before or after it reported an end. Only if the sink saw none is a failure
  // event made here, so that listeners are not left with a command that never finishes.
  if (!result) {
    if (!state->final_seen.load()) {
      protocol::CommandEvent ev;
      ev.Event = protocol::kCommandFailed;
      ev.Status = "failed";
      ev.Source = "execute_command";
      ev.Command = trimmed;
      ev.Sandboxed = confined;
      ev.Cwd = Workspace();
      ev.Error = result.error().message();
      ev.StartedAt = started;
      ev.CompletedAt = base::UnixMilli();
      EmitCommandEvent(ctx, std::move(ev));
    }
    return base::Fail(base::Error::Wrap("execution failed", result.error()));
  }
  // A background command has only started at this point, so the answer is its id and no output;
  // the sink goes on sending events.
  if (background) {
    return fmt::format("Command started in background{}. ID: {}\nUse command_status to check progress.",
                       confined ? " in the sandbox" : "", result->ID);
  }
  if (!confined) return std::move(result->Output);
  // The model is told where the command ran, and when it failed, whether the sandbox may
  // be why.
  const bool failed = result->ExitCode != 0 || result->Status != host::CommandLabel::kCompleted;
  std::optional<std::string> why;
  // Needs the output, so it must come before the move below. A cancelled call is left out, because
  // the cancellation explains the failure already.
  if (failed && !ctx.Done()) why = SandboxCauseOf(command, result->Output, result->ExitCode);
  std::string out = std::move(result->Output);
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += safeguard::kRanInSandbox;
  if (why) out += fmt::format("\n[the sandbox may be why it failed: {}]", *why);
  return out;
}

namespace {

// A terminal's status, keys in alphabetical order.
base::Json TerminalStatus(host::PTYSession& s) {
  auto [running, exit_err] = host::SnapshotStatus(s);
  int pid = 0;
  {
    std::lock_guard lock(s.mu);
    pid = s.PTY ? s.PTY->Pid() : 0;
  }
  base::Json j = base::Json::object();
  j["background"] = true;
  j["command"] = s.Command;
  j["cwd"] = s.Cwd;
  if (!running && !exit_err.empty()) j["error"] = exit_err;
  j["id"] = s.ID;
  j["process_id"] = pid;
  j["source"] = "pty";
  j["started_at"] = base::UnixMilli(s.CreatedAt);
  j["status"] = running ? "running" : (exit_err.empty() ? "completed" : "failed");
  j["terminal_id"] = s.ID;
  return j;
}

}  // namespace

// One id is looked for in three places, in this order: swarm workers, terminals, the host's
// commands. The first that knows the id answers.
base::Result<std::string> NativeExecutor::GetCommandStatus(const base::Context& /*ctx*/, const base::RawJson& args) {
  std::string id;
  if (auto st = DecodeArgs(args, {{"id", &id}}); !st) return base::Fail(InvalidArguments(st.error()));
  if (auto swarm = Swarm()) {
    // Workers may be named with or without the prefix: "3" is looked up as "agent-3". If no worker
    // answers, "3" goes on to the terminals and commands, while an id that came with the prefix
    // stops at the next test.
    std::string worker = base::StartsWith(id, "agent-") ? id : "agent-" + id;
    if (auto status = swarm->GetSubtaskStatus(worker)) return std::move(*status);
  }
  if (base::StartsWith(id, "agent-")) return base::Fail(base::Errorf("swarm worker not found: {}", id));
  if (auto session = pty_->GetSession(id)) return base::json::Dump(TerminalStatus(*session), 2);
  auto status = deps_.host->GetCommandStatus(id);
  if (!status) return base::Fail(base::Errorf("command not found: {}", id));
  return base::json::Dump(host::ToJson(*status), 2);
}

base::Result<std::string> NativeExecutor::StopCommand(const base::Context& ctx, const base::RawJson& args,
                                                      const PreparedCall* call) {
  std::string id;
  bool force = false;
  if (auto st = DecodeArgs(args, {{"id", &id}, {"force", &force}}); !st) return base::Fail(InvalidArguments(st.error()));
  id = std::string(base::TrimSpace(id));
  if (id.empty()) return base::Fail("command id is required");
  if (auto st = EnsureConsent(ctx, "command_stop", id, fmt::format("Stop command or terminal: {}", id), call); !st) {
    return base::Fail(st.error());
  }
  if (auto session = pty_->GetSession(id)) {
    int pid = 0;
    {
      std::lock_guard lock(session->mu);
      pid = session->PTY ? session->PTY->Pid() : 0;
    }
    if (auto st = pty_->Close(id); !st) return base::Fail(st.error());
    {
      std::lock_guard lock(terminals_mu_);
      confined_terminals_.erase(id);
    }
    protocol::CommandEvent ev;
    ev.Event = protocol::kCommandFailed;
    ev.Status = "killed";
    ev.Stream = "system";
    ev.Source = "pty";
    ev.Background = true;
    ev.CommandID = id;
    ev.TerminalID = id;
    ev.Command = session->Command;
    ev.Shell = session->Command;
    ev.Cwd = session->Cwd;
    ev.ExitSignal = "killed";
    ev.ProcessID = pid;
    ev.CompletedAt = base::UnixMilli();
    EmitCommandEvent(ctx, std::move(ev));
    return fmt::format("Terminal stopped: {}", id);
  }
  auto status = deps_.host->StopCommand(ctx, id, force);
  if (!status) return base::Fail(base::Errorf("command not found: {}", id));
  return base::json::Dump(host::ToJson(*status), 2);
}

base::Result<std::string> NativeExecutor::ExecutePythonTool(const base::Context& ctx, const base::RawJson& args) {
  std::string script;
  if (auto st = DecodeArgs(args, {{"script", &script}}); !st) return base::Fail(InvalidArguments(st.error()));
  // The project's command rules see the program that runs the script: a rule that
  // denies it stops the script, whoever approved the call.
  if (deps_.safeguard && deps_.safeguard->Permissions()) {
    // Only the program's name is judged, not the script's text. An answer that the user has to
    // approve is let through, as only a flat denial stops the script at this point.
    if (auto st = deps_.safeguard->CheckCommand(kPythonProgram); !st && !st.error().Is(safeguard::kNeedsUserApproval)) {
      return base::Fail(base::Error::Wrap("safeguard", st.error()));
    }
  }
  return ExecutePython(ctx, script);
}

// A script that ran but failed is not an error of the tool if it printed something: its output
// comes back with the code at the end. An error is returned when it could not be run, or failed
// without output.
base::Result<std::string> NativeExecutor::ExecutePython(const base::Context& ctx, const std::string& script) {
  // A private folder of its own: no other user can place or swap the script.
  auto dir = platform::MakeTempDir("quorvane_exec_");
  if (!dir) return base::Fail(base::Error::Wrap("failed to create temp dir", dir.error()));
  // Removes the folder on every return below, including the failures. It has to stay alive until
  // RunProcess is done, as python3 reads the script from there. The error_code form reports a
  // failed removal without throwing, which a destructor must not do.
  struct Cleanup {
    stdfs::path dir;
    ~Cleanup() {
      std::error_code ec;
      stdfs::remove_all(dir, ec);
    }
  } cleanup{*dir};
  const stdfs::path file = *dir / fmt::format("script_{}.py", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                  std::chrono::system_clock::now().time_since_epoch())
                                                                  .count());
  if (auto st = platform::WriteFileAtomic(file, script, 0600); !st) {
    return base::Fail(base::Error::Wrap("failed to write script file", st.error()));
  }
  platform::ProcessOptions opts;
  opts.args = {std::string(kPythonProgram), file.string()};
  opts.combine_output = true;
  opts.collect_limit = kMaxPythonOutput;
  auto run = platform::RunProcess(ctx, std::move(opts));
  if (!run) return base::Fail(base::Errorf("python execution failed: {}", run.error().message()));
  std::string output = base::SanitizeUTF8(run->stdout_text);
  if (run->stdout_dropped > 0) output += fmt::format("\n... [output truncated: {} more bytes]", run->stdout_dropped);
  auto st = run->Check();
  if (st) return output.empty() ? std::string("(No output)") : output;
  if (output.empty()) return base::Fail(base::Errorf("python execution failed: {}", st.error().message()));
  return fmt::format("{}\n\n(Execution failed with code: {})", output, st.error().message());
}

// --- terminals -------------------------------------------------------------------------

base::Result<std::string> NativeExecutor::StartTerminal(const base::Context& ctx, const base::RawJson& args,
                                                        const PreparedCall* call) {
  std::string command, cwd;
  if (auto st = DecodeArgs(args, {{"command", &command}, {"cwd", &cwd}}); !st) {
    return base::Fail(InvalidArguments(st.error()));
  }
  // A call the gate judged runs the line and the folder of the gate's own parse.
  if (call && call->tool == "start_terminal" && call->targets.payload == ToolPayload::kCommand) {
    // Overwrites the decoded values, so that what was judged and what runs can't differ through
    // two readings of the same arguments.
    command = call->targets.runs;
    cwd = call->targets.folder;
  }
  // The folder as the gate judged it: links resolved, outside the workspace marked.
  auto where = ResolvePath(cwd);
  if (!where) return base::Fail(base::Error::Wrap("terminal folder", where.error()));
  if (auto kind = platform::StatFile(where->real); !kind || !kind->is_dir) {
    return base::Fail(base::Errorf("terminal folder {} is not a folder", ShownPath(*where)));
  }
  const std::string dir = where->real;
  // True for a subfolder of the workspace as well as for one outside: only the workspace's own
  // root has the relative path ".". The question then names the folder, so that the user sees
  // where the shell opens.
  const bool other_folder = where->outside || where->relative != ".";
  if (command.empty()) command = kDefaultTerminalProgram;
  if (auto st = Ignore().CheckCommand(command); !st) return base::Fail(base::Error::Wrap("quorvaneignore", st.error()));
  std::string description = "Start interactive terminal: " + ShownCommandLine(command);
  if (other_folder) description += fmt::format("\nIn folder: {}", ShownPath(*where));
  bool confined = false;
  if (auto st = CommandConsent(ctx, "start_terminal", command, command, description, other_folder, call, &confined);
      !st) {
    return base::Fail(st.error());
  }
  // The line runs as the gate read it, a shell command line, in the shell every command
  // line runs in; never as one program path (a repository may hold a folder "cat ." with
  // a program "evil" in it).
  std::vector<std::string> program_args;
  std::string program(kDefaultTerminalProgram);
  // The default shell is started bare and so reads from the terminal. Any other line, say "python3
  // -i", becomes the arguments of a command shell; the first one is the program and the rest
  // follow it.
  if (command != kDefaultTerminalProgram) {
    std::vector<std::string> argv = host::CommandShell(command, nullptr);
    program = argv.front();
    program_args.assign(argv.begin() + 1, argv.end());
  }
  std::shared_ptr<host::CommandConfinement> sandboxed;
  if (confined) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), program_args.begin(), program_args.end());
    auto made = Sandboxed(true);
    if (!made) return base::Fail(made.error());
    sandboxed = std::move(*made);
    // The wrapped list replaces program and arguments, so from here on the terminal's program is
    // the one that sets up the sandbox. ExecuteCommand instead hands the object to the host
    // through run.confine.
    auto wrapped = sandboxed->Wrap(dir, argv);
    if (!wrapped) return base::Fail(base::Error::Wrap("sandbox", wrapped.error()));
    program = wrapped->front();
    program_args.assign(wrapped->begin() + 1, wrapped->end());
  }
  const int64_t started = base::UnixMilli();
  struct TerminalState {
    std::atomic<int64_t> sequence{0};
    OutputBudget budget;
    // A terminal's events follow its start event: a program that writes and ends at once
    // (before the start is told) waits for it.
    std::promise<void> started;
    // Must be declared after the promise, as members are initialised in that order and this one
    // takes its future. It is shared because both callbacks wait on it, and OnOutput at every
    // chunk.
    std::shared_future<void> told = started.get_future().share();
  };
  auto state = std::make_shared<TerminalState>();
  auto base_event = [command, dir, confined](host::PTYSession& s) {
    protocol::CommandEvent ev;
    ev.Sandboxed = confined;
    ev.CommandID = s.ID;
    ev.TerminalID = s.ID;
    ev.Command = command;
    ev.Shell = command;
    ev.Cwd = dir;
    ev.Source = "pty";
    ev.Background = true;
    return ev;
  };
  auto pid_of = [](host::PTYSession& s) {
    std::lock_guard lock(s.mu);
    return s.PTY ? s.PTY->Pid() : 0;
  };
  base::Context event_ctx = ctx;
  host::PTYCallbacks callbacks;
  // Waits for the start event, then sends the processed text. The budget counts the text after
  // ProcessTerminalOutput, which is what the events carry.
  callbacks.OnOutput = [this, state, base_event, pid_of, started, event_ctx](host::PTYSession& s, std::string chunk) {
    state->told.wait();
    auto [part, note] = state->budget.Take(format::ProcessTerminalOutput(chunk));
    auto ev = base_event(s);
    ev.Event = protocol::kCommandOutput;
    ev.Status = "running";
    ev.ProcessID = pid_of(s);
    ev.StartedAt = started;
    if (!part.empty()) {
      ev.Stream = "pty";
      ev.Sequence = ++state->sequence;
      ev.OutputChunk = std::move(part);
      EmitCommandEvent(event_ctx, ev);
    }
    if (note) {
      ev.Stream = "system";
      ev.Sequence = ++state->sequence;
      ev.OutputChunk = std::string(kEventOutputNote);
      EmitCommandEvent(event_ctx, ev);
    }
  };
  callbacks.OnExit = [this, state, base_event, pid_of, started, event_ctx](host::PTYSession& s,
                                                                           const std::optional<base::Error>& err) {
    state->told.wait();
    auto ev = base_event(s);
    int pid = pid_of(s);
    const std::string exit_err = host::SnapshotStatus(s).second;
    ev.Error = err ? err->message() : exit_err;
    // The exit status is known only through the end's error text ("exit status 3").
    int code = ev.Error.empty() ? 0 : -1;
    // "exit status 3" is cut after its 12-character prefix and gives 3. Another text, such as that
    // of a signal, keeps -1, and so does a number that stoi can't read or hold. An empty text
    // means a normal end and gives 0.
    constexpr std::string_view kStatus = "exit status ";
    if (base::StartsWith(ev.Error, kStatus)) {
      try {
        code = std::stoi(ev.Error.substr(kStatus.size()));
      } catch (...) {
        code = -1;
      }
    }
    ev.ExitCode = code;
    const bool ok = ev.Error.empty() && code == 0;
    ev.Event = ok ? protocol::kCommandSucceeded : protocol::kCommandFailed;
    ev.Status = ok ? "completed" : "failed";
    ev.Stream = "system";
    ev.ProcessID = pid;
    ev.StartedAt = started;
    ev.CompletedAt = base::UnixMilli();
    ev.DurationMs = ev.CompletedAt - started;
    EmitCommandEvent(event_ctx, std::move(ev));
  };
  auto session = pty_->StartWithCallbacks(program, program_args, dir, {}, std::move(callbacks));
  if (!session) return base::Fail(base::Error::Wrap("failed to start terminal", session.error()));
  if (sandboxed) {
    std::lock_guard lock(terminals_mu_);
    confined_terminals_[(*session)->ID] = sandboxed;
  }
  // From a successful start to set_value below there must be no return, or the callbacks would
  // wait without end for a start event.
  protocol::CommandEvent ev = base_event(**session);
  ev.Event = protocol::kCommandStarted;
  ev.Status = "running";
  ev.Stream = "system";
  ev.ProcessID = pid_of(**session);
  ev.StartedAt = started;
  EmitCommandEvent(ctx, std::move(ev));
  state->started.set_value();
  return fmt::format("Terminal started. ID: {}. Use send_input/read_terminal to interact.", (*session)->ID);
}

base::Result<std::string> NativeExecutor::SendTerminalInput(const base::Context& ctx, const base::RawJson& args,
                                                            const PreparedCall* call) {
  std::string id, text;
  if (auto st = DecodeArgs(args, {{"id", &id}, {"text", &text}}); !st) return base::Fail(InvalidArguments(st.error()));
  // The question shows what would be typed, not only where.
  constexpr size_t kShown = 2000;
  // Shortened for the question only: consent and the terminal both get the full text. The mark
  // shows the user that something is left out.
  std::string shown(base::TruncateUTF8(text, kShown));
  if (shown.size() < text.size()) shown += "…";
  if (auto st = CommandConsent(ctx, "send_input", id, text, fmt::format("Send input to terminal {}:\n{}", id, shown),
                               false, call);
      !st) {
    return base::Fail(st.error());
  }
  if (auto st = pty_->WriteInput(id, text); !st) return base::Fail(base::Error::Wrap("failed to send input", st.error()));
  return std::string("Input sent.");
}

base::Result<std::string> NativeExecutor::ReadTerminalOutput(const base::Context& /*ctx*/, const base::RawJson& args) {
  std::string id;
  if (auto st = DecodeArgs(args, {{"id", &id}}); !st) return base::Fail(InvalidArguments(st.error()));
  // A copy of the pointer, so the check below runs without the lock and the object lives on even
  // if StopCommand erases the entry meanwhile.
  std::shared_ptr<host::CommandConfinement> sandboxed;
  {
    std::lock_guard lock(terminals_mu_);
    if (auto it = confined_terminals_.find(id); it != confined_terminals_.end()) sandboxed = it->second;
  }
  // A confined terminal whose sandbox may have shown a hidden file is ended, and what it
  // printed and was not read yet goes nowhere.
  if (auto why = sandboxed ? sandboxed->Withheld() : std::nullopt) {
    // The session may be gone already, after an earlier read ended it. The map entry is kept, so
    // later reads of this id are refused for the same reason.
    if (pty_->GetSession(id)) base::log::Dropped(pty_->Close(id), "confined terminal");
    return base::Fail(base::Errorf("terminal {} was ended and its output withheld: {}", id, *why));
  }
  auto out = pty_->ReadOutput(id);
  if (!out) return base::Fail(base::Error::Wrap("failed to read output", out.error()));
  if (out->empty()) return std::string("(No new output)");
  return std::move(*out);
}

}  // namespace quorvane::tools
